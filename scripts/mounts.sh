# shellcheck shell=bash
# Sourced by the scripts that run mmdebstrap. mmdebstrap's file-mirror-automount hook bind-mounts
# the .deb into the new root, and a failed run leaves that mount in place, so a plain rm -rf of
# the tree fails on it.

# Unmounts whatever is mounted inside DIR, innermost first, then removes DIR without crossing
# into another file system. Uses the caller's SUDO array (empty when run as root).
remove_mounted_tree() {
  local dir="$1" mount_point
  [[ -e "$dir" ]] || return 0
  while read -r mount_point; do
    "${SUDO[@]}" umount "$mount_point" 2>/dev/null || "${SUDO[@]}" umount -l "$mount_point" || true
  done < <(awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/self/mounts | sort -r)
  "${SUDO[@]}" rm -rf --one-file-system "$dir"
}
