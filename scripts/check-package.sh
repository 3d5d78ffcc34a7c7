#!/usr/bin/env bash
# Checks the launcher's .deb as a Debian 12 user gets it: makes it with cpack in a configured
# and built BUILD_DIR, runs lintian on it (any error or warning, or a hardening tag, fails) and
# hardening-check on both programs in it, and installs it with apt into a clean Debian 12
# (bookworm, minbase) root file system made by mmdebstrap, where both programs must load and
# print their usage. The root file system holds nothing but minbase and
# what the .deb's Depends pull in, so a shared library missing from Depends shows up as a program
# that cannot start.
#
# Usage: scripts/check-package.sh BUILD_DIR
#
# Run as root (mmdebstrap in root mode, chroot) or as a user with sudo. Prints lintian's findings and the programs'
# first usage lines.
#
# Environment:
#   RUVEX_IMAGE_MIRROR   apt source for mmdebstrap, as for build-image.sh (default: this
#                        machine's /etc/apt/sources.list.d/debian.sources, else
#                        http://deb.debian.org/debian)
set -euo pipefail

# shellcheck source=scripts/mounts.sh
source "$(dirname "${BASH_SOURCE[0]}")/mounts.sh"

log() { printf '== package: %s\n' "$*"; }
die() { printf '== package: FAILED: %s\n' "$*" >&2; exit 1; }

(( $# == 1 )) || die "usage: $0 BUILD_DIR"
BUILD_DIR="$(cd "$1" && pwd)"
[[ -f "$BUILD_DIR/CPackConfig.cmake" ]] || die "$BUILD_DIR is not a configured build directory"
SUDO=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || die "run as root or install sudo: mmdebstrap and chroot need root"
  SUDO=(sudo)
fi
for tool in cpack lintian mmdebstrap dpkg-deb hardening-check; do
  command -v "$tool" >/dev/null || die "$tool is missing (see scripts/packages.txt)"
done

OUT="$BUILD_DIR/package-check"
remove_mounted_tree "$OUT"
mkdir -p "$OUT/deb"
trap 'remove_mounted_tree "$OUT/rootfs"' EXIT

log "cpack in $BUILD_DIR"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$OUT/deb" >"$OUT/cpack.log" 2>&1 ||
  { cat "$OUT/cpack.log" >&2; die "cpack failed"; }
shopt -s nullglob
debs=("$OUT"/deb/ruvexlauncher_*.deb)
shopt -u nullglob
(( ${#debs[@]} == 1 )) || die "cpack did not leave one .deb in $OUT/deb"
DEB="${debs[0]}"
log "$DEB: Depends: $(dpkg-deb -f "$DEB" Depends)"

# lintian warns that it runs as root; that line is no finding. Its info tags are read too, for
# hardening-no-bindnow, hardening-no-fortify-functions and the other hardening tags.
log "lintian --fail-on error,warning"
status=0
lintian --fail-on error,warning --display-level '>=info' "$DEB" >"$OUT/lintian.txt" 2>&1 ||
  status=$?
grep -v -e '^running with root privileges is not recommended!$' -e '^I: ' "$OUT/lintian.txt" || true
(( status == 0 )) || die "lintian found errors or warnings (exit status $status)"
if grep -E '^[EWI]: .* hardening-' "$OUT/lintian.txt"; then
  die "lintian found the binaries not built hardened"
fi
log "lintian: no errors, warnings or hardening tags"

# Both programs as the package holds them, checked by hardening-check (devscripts): PIE, stack
# protector, fortified functions, read-only relocations, immediate binding; any of them missing
# fails. Not the control-flow markers (-fcf-protection): Debian 12's own start files carry none,
# so no program linked on it can have them, and its hardening flags leave them out. A program
# that calls no function that has a checked form can only get "no, only unprotected functions
# found!" for the fortified functions: then every compile command of BUILD_DIR must carry
# -D_FORTIFY_SOURCE=2 instead.
command -v hardening-check >/dev/null || die "hardening-check is missing (package devscripts)"
mkdir -p "$OUT/contents"
dpkg-deb -x "$DEB" "$OUT/contents"
fortify_in_every_compile_command() {
  local commands="$BUILD_DIR/compile_commands.json" all with
  [[ -f "$commands" ]] || return 1
  all=$(grep -c '"command":' "$commands" || true)
  with=$(grep '"command":' "$commands" | grep -c -- '-D_FORTIFY_SOURCE=2 ' || true)
  (( all > 0 && all == with ))
}
for program in ruvexlauncher ruvexprobe; do
  status=0
  report="$(hardening-check --nocfprotection "$OUT/contents/usr/bin/$program" 2>&1)" || status=$?
  printf '%s\n' "$report"
  (( status == 0 )) && continue
  failed="$(printf '%s\n' "$report" | grep ': no, ' | grep -v '(ignored)$' || true)"
  if [[ "$failed" == " Fortify Source functions: no, only unprotected functions found!" ]] &&
      fortify_in_every_compile_command; then
    log "$program: none of its calls needs a checked form; every compile command has -D_FORTIFY_SOURCE=2"
  else
    die "hardening-check: $program is not built hardened"
  fi
done
log "hardening-check: both programs built hardened"

if [[ -n "${RUVEX_IMAGE_MIRROR:-}" ]]; then
  MIRROR="$RUVEX_IMAGE_MIRROR"
elif [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  MIRROR=/etc/apt/sources.list.d/debian.sources
else
  MIRROR=http://deb.debian.org/debian
fi

# The .deb is named by its path, so apt installs it with the dependencies it declares; the
# file-mirror-automount hook makes that path exist inside the new root while apt runs.
log "mmdebstrap bookworm (minbase) with the .deb only"
"${SUDO[@]}" mmdebstrap --variant=minbase --format=directory --quiet \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --include="$DEB" bookworm "$OUT/rootfs" "$MIRROR" >"$OUT/mmdebstrap.log" 2>&1 ||
  { tail -n 40 "$OUT/mmdebstrap.log" >&2; die "mmdebstrap failed"; }

# ruvexlauncher -help writes its usage to standard error and exits with 1; ruvexprobe -help
# writes its usage to standard output and exits with 0. A program that cannot load a library
# exits with 127.
check_usage() {
  local program="$1" expected_status="$2" status=0 text
  text="$("${SUDO[@]}" chroot "$OUT/rootfs" "/usr/bin/$program" -help 2>&1)" || status=$?
  if (( status != expected_status )) || [[ "$text" != Usage:\ * ]]; then
    printf '%s\n' "$text" >&2
    die "$program -help in the clean root exited with $status, not $expected_status, or printed no usage"
  fi
  log "$program -help: $(printf '%s\n' "$text" | head -n 1)"
}
check_usage ruvexlauncher 1
check_usage ruvexprobe 0
for file in usr/share/doc/ruvexlauncher/copyright usr/share/doc/ruvexlauncher/changelog.gz \
    usr/share/man/man1/ruvexlauncher.1.gz usr/share/man/man1/ruvexprobe.1.gz \
    usr/lib/ruvexlauncher/entry; do
  [[ -f "$OUT/rootfs/$file" ]] || die "/$file is missing in the clean root"
done
log "installed into a clean Debian 12: both programs run"
