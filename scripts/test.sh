#!/usr/bin/env bash
# Runs the whole test suite on a Debian 12 machine: installs the missing build and test
# packages, configures and builds the project, and runs every test with CTest.
#
# Run as root or as a user with sudo. The tests start their own Xvfb; no X server is needed.
#
# Environment:
#   RUVEX_BUILD_DIR   build directory (default: build/ in the repository)
#   RUVEX_JOBS        parallel build jobs (default: the number of processors)
#   RUVEX_TEST_JOBS   parallel tests (default: half the processors, at least 1, at most 8)
set -euo pipefail

# Debian packages needed to build and test. Add new ones here.
PACKAGES=(
  cmake
  ninja-build
  g++
  pkg-config
  protobuf-compiler
  libprotobuf-dev
  libpng-dev
  libx11-dev
  libxext-dev
  libssl-dev
  libgtest-dev
  xvfb
  xauth
  chromium
  firefox-esr
)

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${RUVEX_BUILD_DIR:-$ROOT/build}"
JOBS="${RUVEX_JOBS:-$(nproc)}"
if [[ -z "${RUVEX_TEST_JOBS:-}" ]]; then
  RUVEX_TEST_JOBS=$(( $(nproc) / 2 ))
  if (( RUVEX_TEST_JOBS < 1 )); then RUVEX_TEST_JOBS=1; fi
  if (( RUVEX_TEST_JOBS > 8 )); then RUVEX_TEST_JOBS=8; fi
fi

log() { printf '== %s\n' "$*"; }

install_packages() {
  local missing=() pkg
  for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if (( ${#missing[@]} == 0 )); then
    log "all ${#PACKAGES[@]} packages present"
    return
  fi
  local sudo=()
  if (( EUID != 0 )); then
    if ! command -v sudo >/dev/null; then
      echo "missing packages: ${missing[*]}; run as root or install sudo" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  log "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

main() {
  install_packages

  log "configure $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja
  log "build with $JOBS jobs"
  cmake --build "$BUILD_DIR" -j "$JOBS"
  log "test with $RUVEX_TEST_JOBS jobs"
  (cd "$BUILD_DIR" && ctest --output-on-failure -j "$RUVEX_TEST_JOBS")

  # --- Later stage: sanitizer builds (ASan+UBSan, TSan) go here. ---

  # --- Later stage: fuzz smoke runs go here. ---

  log "all tests passed"
}

# Bash reads a script while it runs it; calling main from the last line makes it parse the whole
# file first, so editing the script during a run cannot change that run.
main "$@"
exit
