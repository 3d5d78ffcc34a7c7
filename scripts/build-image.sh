#!/usr/bin/env bash
# Builds the ruvexlauncher container image from Debian packages only: the launcher's .deb
# (CPack), then a Debian 12 (bookworm, minbase) root file system made by mmdebstrap with that
# .deb, Xvfb, xauth, the browser, fonts and tini, written as OUTDIR/ruvexlauncher-rootfs.tar.
# When podman is installed, the tar is imported as the image ruvexlauncher:latest with its entry
# point (tini, then /usr/lib/ruvexlauncher/entry), environment defaults and labels.
#
# Usage: scripts/build-image.sh [OUTDIR]        (default OUTDIR: build-image/ in the repository)
#
# Run as root (mmdebstrap then builds in root mode) or as a user with sudo.
#
# Environment:
#   RUVEX_IMAGE_BROWSERS    the browsers to put in the image, chromium and/or firefox-esr,
#                           separated by blanks (default: chromium)
#   RUVEX_IMAGE_BUILD_DIR   build directory for the .deb (default: OUTDIR/build); an existing
#                           configured build directory is used as it is
#   RUVEX_IMAGE_MIRROR      apt source for mmdebstrap: a URL or a deb822 .sources file
#                           (default: this machine's /etc/apt/sources.list.d/debian.sources,
#                           else http://deb.debian.org/debian)
#   RUVEX_IMAGE_TAG         the podman image name (default: ruvexlauncher:latest)
#   RUVEX_IMAGE_IMPORT      0: do not import the tar into podman
#   RUVEX_IMAGE_REUSE       1: keep an existing tar built from the same .deb, packages and
#                           options instead of building it again
#   RUVEX_JOBS              parallel build jobs (default: the number of processors, at most 4)
#
# mmdebstrap works in OUTDIR/tmp, which is removed on exit with whatever it left mounted there;
# before it starts, the script checks that OUTDIR's file system has room for its work and the tar.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/mounts.sh
source "$ROOT/scripts/mounts.sh"
OUT_DIR="${1:-$ROOT/build-image}"
BROWSERS="${RUVEX_IMAGE_BROWSERS:-chromium}"
TAG="${RUVEX_IMAGE_TAG:-ruvexlauncher:latest}"
JOBS="${RUVEX_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
SUITE=bookworm

log() { printf '== %s\n' "$*"; }
die() { printf 'build-image: %s\n' "$*" >&2; exit 1; }

(( $# <= 1 )) || die "usage: $0 [OUTDIR]"
START_SECONDS=$SECONDS

SUDO=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || die "run as root or install sudo"
  SUDO=(sudo)
fi

# The build and test packages are listed once, in scripts/packages.txt (one a line, # for
# comments). The browsers in it go into the image, not onto this machine.
load_build_packages() {
  [[ -r "$ROOT/scripts/packages.txt" ]] || die "no package list at scripts/packages.txt"
  mapfile -t BUILD_PACKAGES < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' \
    -e '/^\(chromium\|firefox-esr\)$/d' "$ROOT/scripts/packages.txt")
}

install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  (( ${#missing[@]} == 0 )) && return 0
  log "installing: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 \
    install -y -q --no-install-recommends "${missing[@]}"
}

# What goes into the image besides the launcher's .deb: the X server and xauth, the browsers,
# the fonts a page needs (Liberation stands in for the common web fonts, DejaVu covers the rest
# of Unicode's Latin, Greek and Cyrillic), and tini, the first process that forwards signals and
# reaps orphans.
image_packages() {
  local browser
  IMAGE_PACKAGES=(tini xvfb xauth fontconfig fonts-liberation fonts-dejavu-core)
  for browser in $BROWSERS; do
    case "$browser" in
      chromium|firefox-esr) IMAGE_PACKAGES+=("$browser") ;;
      *) die "RUVEX_IMAGE_BROWSERS may hold chromium and firefox-esr, not \"$browser\"" ;;
    esac
  done
  [[ -n "$BROWSERS" ]] || die "RUVEX_IMAGE_BROWSERS names no browser"
}

choose_mirror() {
  if [[ -n "${RUVEX_IMAGE_MIRROR:-}" ]]; then
    MIRROR="$RUVEX_IMAGE_MIRROR"
  elif [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    MIRROR=/etc/apt/sources.list.d/debian.sources
  else
    MIRROR=http://deb.debian.org/debian
  fi
}

build_deb() {
  BUILD_DIR="${RUVEX_IMAGE_BUILD_DIR:-$OUT_DIR/build}"
  if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
    log "configure (Release) in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DRUVEX_BUILD_TESTS=OFF -DRUVEX_BUILD_BENCH=OFF >/dev/null
  fi
  log "build the launcher and its .deb in $BUILD_DIR"
  cmake --build "$BUILD_DIR" --target ruvex_package_contents -j "$JOBS"
  rm -rf "$OUT_DIR/deb"
  mkdir -p "$OUT_DIR/deb"
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$OUT_DIR/deb" >/dev/null
  shopt -s nullglob
  local debs=("$OUT_DIR"/deb/ruvexlauncher_*.deb)
  shopt -u nullglob
  (( ${#debs[@]} == 1 )) || die "cpack did not leave one .deb in $OUT_DIR/deb"
  DEB="${debs[0]}"
  log "package: $DEB"
}

# What the tar is made of: the .deb's control fields and file digests (not its time stamps), the
# package list and the options. RUVEX_IMAGE_REUSE keeps a tar whose key matches.
image_key() {
  {
    dpkg-deb -f "$DEB"
    dpkg-deb -I "$DEB" md5sums
    printf '%s\n' "$SUITE" "$MIRROR" "${IMAGE_PACKAGES[@]}" "${MMDEBSTRAP_OPTIONS[@]}"
    [[ -f "$MIRROR" ]] && cat "$MIRROR"
    true
  } | sha256sum | cut -d' ' -f1
}

# Documentation, manual pages and translations are left out of the image; the copyright files
# stay.
MMDEBSTRAP_OPTIONS=(
  --variant=minbase
  --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/doc/*'
  --dpkgopt='path-include=/usr/share/doc/*/copyright'
  --dpkgopt='path-exclude=/usr/share/locale/*'
  --dpkgopt='path-include=/usr/share/locale/locale.alias'
  --dpkgopt='path-exclude=/usr/share/info/*'
)

# Free space that mmdebstrap needs, in MiB: the new root unpacked in its temporary directory with
# the packages it downloaded, then the tar beside it. Measured builds peaked at 1.9 GiB with
# Chromium and 2.5 GiB with both browsers.
space_needed_mib() {
  local mib=400 browser
  for browser in $BROWSERS; do
    case "$browser" in
      chromium) mib=$(( mib + 800 )) ;;
      firefox-esr) mib=$(( mib + 350 )) ;;
    esac
  done
  echo $(( 2 * mib ))
}

check_free_space() {
  local free need
  free="$(df -Pm "$OUT_DIR" | awk 'NR == 2 { print $4 }')"
  need="$(space_needed_mib)"
  (( free >= need )) ||
    die "$OUT_DIR has $free MiB free; the image with $BROWSERS needs about $need MiB"
}

# A customize hook that removes the directories left in the new root where the hook above
# mounted the .deb: |dir| and its parents, as long as they are empty.
remove_empty_dirs_hook() {
  printf 'd="$1"%q; while [ "$d" != "$1" ] && rmdir "$d" 2>/dev/null; do d="${d%%/*}"; done' "$1"
}

make_rootfs() {
  TAR="$OUT_DIR/ruvexlauncher-rootfs.tar"
  local key
  key="$(image_key)"
  if [[ "${RUVEX_IMAGE_REUSE:-0}" == 1 && -f "$TAR" && -f "$TAR.key" &&
        "$(cat "$TAR.key")" == "$key" ]]; then
    log "reusing $TAR (same .deb, packages and options)"
    return
  fi
  rm -f "$TAR" "$TAR.key"
  check_free_space
  # mmdebstrap's temporary directory, inside OUT_DIR so that a failed build leaves nothing
  # elsewhere.
  WORK_TMP="$OUT_DIR/tmp"
  remove_mounted_tree "$WORK_TMP"
  mkdir -p "$WORK_TMP"
  trap 'remove_mounted_tree "$WORK_TMP"; "${SUDO[@]}" rm -f "$TAR.part"' EXIT
  local includes
  includes="$(IFS=,; echo "${IMAGE_PACKAGES[*]}")"
  log "mmdebstrap $SUITE (minbase) with $includes and the .deb"
  # The .deb is named by its path in an --include of its own, so apt installs it with the
  # dependencies it declares; mmdebstrap's file-mirror-automount hook makes that path exist
  # inside the new root too, where dpkg reads it, and removes it afterwards.
  "${SUDO[@]}" env TMPDIR="$WORK_TMP" mmdebstrap "${MMDEBSTRAP_OPTIONS[@]}" --format=tar \
    --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
    --customize-hook="$(remove_empty_dirs_hook "$(dirname "$DEB")")" \
    --include="$includes" --include="$DEB" \
    "$SUITE" "$TAR.part" "$MIRROR"
  mv "$TAR.part" "$TAR"
  printf '%s\n' "$key" >"$TAR.key"
  remove_mounted_tree "$WORK_TMP"
}

import_image() {
  if [[ "${RUVEX_IMAGE_IMPORT:-1}" == 0 ]]; then
    return
  fi
  if ! command -v podman >/dev/null; then
    log "podman is not installed: import the tar with podman or docker as the README shows"
    return
  fi
  local first
  first="$(printf '%s' "$BROWSERS" | awk '{print $1}')"
  log "podman import as $TAG"
  podman import \
    --change 'ENTRYPOINT ["/usr/bin/tini", "--", "/usr/lib/ruvexlauncher/entry"]' \
    --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change "ENV RUVEX_BROWSER=$first" \
    --change 'ENV RUVEX_SCREEN=1920x1080x24' \
    --change 'ENV RUVEX_URL=about:blank' \
    --change 'ENV RUVEX_VERBOSITY=INFO' \
    --change "LABEL org.opencontainers.image.title=ruvexlauncher" \
    --change "LABEL org.opencontainers.image.version=$VERSION" \
    --change "LABEL org.opencontainers.image.description=Browser launcher for a remote automation driver, with Xvfb and $BROWSERS" \
    "$TAR" "$TAG" >/dev/null
}

load_build_packages
install_missing "${BUILD_PACKAGES[@]}"
image_packages
choose_mirror
mkdir -p "$OUT_DIR"
OUT_DIR="$(cd "$OUT_DIR" && pwd)"
build_deb
VERSION="$(dpkg-deb -f "$DEB" Version)"
make_rootfs
import_image

SIZE_BYTES="$(stat -c %s "$TAR")"
log "image: $TAR"
log "image size: $(( SIZE_BYTES / 1048576 )) MiB ($SIZE_BYTES bytes), browsers: $BROWSERS"
log "build time: $(( SECONDS - START_SECONDS )) s"
