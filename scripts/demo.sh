#!/usr/bin/env bash
# One-command demo on a Debian 12 machine: installs what is missing (the build packages that
# scripts/packages.txt lists, Xvfb and Chromium, or Firefox ESR when Chromium cannot be installed),
# builds the launcher and the probe (Release), and runs them once on a private Xvfb: the probe
# plays the driver, the launcher starts the browser on demo/index.html, the probe takes a
# screenshot, asks for the status, stops the browser and quits. Prints what the launcher
# answered and where the screenshot was written.
#
# Run as root or as a user with sudo. The browser always runs as an ordinary user with its own
# sandbox on: run by root, the launcher and the browser run as the user RUVEX_SANDBOX_USER (made
# when missing), from a copy of the launcher and the page in the run's own directory; run by
# another user, as that user.
#
# Environment:
#   RUVEX_DEMO_BUILD_DIR   build directory (default: build-demo/ in the repository)
#   RUVEX_JOBS             parallel build jobs (default: the number of processors, at most 4)
#   RUVEX_DEMO_BROWSER     chromium or firefox-esr (default: chromium, Firefox ESR as fallback)
#   RUVEX_SANDBOX_USER     the ordinary user that runs the browser when root runs the demo
#                          (default: ruvexsandbox)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${RUVEX_DEMO_BUILD_DIR:-$ROOT/build-demo}"
OUT_DIR="$BUILD_DIR/demo-output"
JOBS="${RUVEX_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
BROWSER="${RUVEX_DEMO_BROWSER:-chromium}"
SANDBOX_USER="${RUVEX_SANDBOX_USER:-ruvexsandbox}"

log() { printf '== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# The build and test packages are listed once, in scripts/packages.txt (one a line, # for
# comments). The browsers in it are chosen below instead.
load_build_packages() {
  [[ -r "$ROOT/scripts/packages.txt" ]] || die "no package list at scripts/packages.txt"
  mapfile -t BUILD_PACKAGES < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' \
    -e '/^\(chromium\|firefox-esr\)$/d' "$ROOT/scripts/packages.txt")
}

SUDO=()
if (( EUID != 0 )); then
  command -v sudo >/dev/null || die "run as root or install sudo"
  SUDO=(sudo)
fi

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Another apt run (an unattended upgrade, a parallel install) may hold the dpkg lock: wait for it
# rather than take its refusal as "cannot be installed".
APT_UPDATED=0
apt_install() {
  if (( APT_UPDATED == 0 )); then
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -q
    APT_UPDATED=1
  fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q "$@"
}

install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    is_installed "$pkg" || missing+=("$pkg")
  done
  (( ${#missing[@]} == 0 )) && return 0
  log "installing: ${missing[*]}"
  apt_install --no-install-recommends "${missing[@]}"
}

choose_browser() {
  case "$BROWSER" in
    chromium)
      if is_installed chromium || { log "installing chromium"; apt_install chromium; }; then
        BROWSER_BIN=/usr/bin/chromium
        return
      fi
      log "Chromium could not be installed; falling back to Firefox ESR"
      BROWSER=firefox-esr
      ;&
    firefox-esr)
      is_installed firefox-esr || { log "installing firefox-esr"; apt_install firefox-esr; } ||
        die "neither Chromium nor Firefox ESR could be installed"
      BROWSER_BIN=/usr/bin/firefox-esr
      ;;
    *) die "RUVEX_DEMO_BROWSER must be chromium or firefox-esr" ;;
  esac
}

load_build_packages
install_missing "${BUILD_PACKAGES[@]}"
choose_browser
[[ -x "$BROWSER_BIN" ]] || die "$BROWSER_BIN is not executable"

log "build (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DRUVEX_BUILD_TESTS=OFF -DRUVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" --target ruvex_package_contents -j "$JOBS"
LAUNCHER="$BUILD_DIR/launcher/ruvexlauncher"
PROBE="$BUILD_DIR/probe/ruvexprobe"

# Everything the run starts or creates is ended and removed on the way out, whatever happens.
WORK="$(mktemp -d /tmp/ruvex-demo-XXXXXX)"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A private X server on a display number of its own choosing (-displayfd).
exec {DISPLAY_FD}>"$WORK/display"
Xvfb -displayfd "$DISPLAY_FD" -screen 0 1280x1024x24 -nolisten tcp \
  >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
exec {DISPLAY_FD}>&-
for _ in $(seq 100); do
  [[ -s "$WORK/display" ]] && break
  kill -0 "${PIDS[0]}" 2>/dev/null || die "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  sleep 0.1
done
[[ -s "$WORK/display" ]] || die "Xvfb did not report its display"
DISPLAY_NAME=":$(tr -d '[:space:]' <"$WORK/display")"
log "Xvfb running on display $DISPLAY_NAME (1280x1024x24)"

# Root runs the launcher and the browser as an ordinary user, so that the browser's sandbox is
# on (Chromium refuses to run as root without --no-sandbox). That user reaches nothing of the
# repository or the build, which may lie below a directory closed to it: the launcher and the
# page are copied into the run's directory, and the browser's home and profile belong to it.
RUN_AS=()
SANDBOXED=1
if (( EUID == 0 )); then
  if ! id -u "$SANDBOX_USER" >/dev/null 2>&1; then
    log "adding the ordinary user $SANDBOX_USER to run the browser"
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$SANDBOX_USER"
  fi
  (( $(id -u "$SANDBOX_USER") != 0 )) || die "RUVEX_SANDBOX_USER=$SANDBOX_USER is root"
  RUN_AS=(setpriv --reuid="$(id -u "$SANDBOX_USER")" --regid="$(id -g "$SANDBOX_USER")"
    --init-groups --)
  chmod 755 "$WORK"
  cp "$LAUNCHER" "$WORK/ruvexlauncher"
  LAUNCHER="$WORK/ruvexlauncher"
  if ! "${RUN_AS[@]}" unshare --user --pid --fork -- true 2>/dev/null; then
    # Without those namespaces the browsers' sandboxes cannot start: the browser runs as root
    # with its sandbox off instead, as before.
    log "WARNING: this kernel refuses $SANDBOX_USER a new user and pid namespace" \
      "(user.max_user_namespaces=$(cat /proc/sys/user/max_user_namespaces 2>/dev/null || echo none));" \
      "running the browser as root with its sandbox off"
    RUN_AS=()
    SANDBOXED=0
  fi
fi
cp "$ROOT/demo/index.html" "$WORK/index.html"
chmod 644 "$WORK/index.html"
PAGE="file://$WORK/index.html"
BROWSER_HOME="$WORK/home"
PROFILE="$BROWSER_HOME/profile"
mkdir -p "$PROFILE"
# The browser's words come from demo/browser-args.txt, the one list of them.
BROWSER_ARGS=()
while read -r name word; do
  [[ "$name" == "$BROWSER" ]] || continue
  word="${word//\{profile\}/"$PROFILE"}"
  word="${word//\{width\}/1280}"
  BROWSER_ARGS+=("${word//\{height\}/1024}")
done < "$ROOT/demo/browser-args.txt"
if [[ "$BROWSER" == chromium ]]; then
  (( SANDBOXED )) || BROWSER_ARGS+=(--no-sandbox)
else
  # Keeps the fresh profile off the network and away from first-run pages.
  cp "$ROOT/demo/firefox-user.js" "$PROFILE/user.js"
fi
BROWSER_ARGS+=("$PAGE")
if (( ${#RUN_AS[@]} > 0 )); then
  chown -R "$SANDBOX_USER:$(id -gn "$SANDBOX_USER")" "$BROWSER_HOME"
  log "the launcher and $BROWSER run as $SANDBOX_USER, with the browser's sandbox on"
elif (( SANDBOXED )); then
  log "the launcher and $BROWSER run as $(id -un), with the browser's sandbox on"
fi

rm -rf "$OUT_DIR"
mkdir -p "$OUT_DIR"
# The probe is the driver: it listens on a free local port, waits for the launcher, and sends
# the requests in order. The sleep gives the browser the time it needs to paint its page.
"$PROBE" -port 0 -out "$OUT_DIR" handshake start sleep:5000 screenshot status stop quit \
  >"$WORK/probe.log" 2>&1 &
PROBE_PID=$!
PIDS+=("$PROBE_PID")
PORT=""
for _ in $(seq 100); do
  PORT="$(sed -n 's/^Listening on port \([0-9]\+\).*/\1/p' "$WORK/probe.log")"
  [[ -n "$PORT" ]] && break
  kill -0 "$PROBE_PID" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$PORT" ]] || die "the probe did not start listening: $(cat "$WORK/probe.log")"
log "probe listening on port $PORT; starting the launcher with $BROWSER"

set +e
env -u XAUTHORITY -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS HOME="$BROWSER_HOME" \
  "${RUN_AS[@]}" "$LAUNCHER" -display "$DISPLAY_NAME" -host 127.0.0.1 -port "$PORT" -id ruvex-demo \
  -verbosity FINE -bin "$BROWSER_BIN" "${BROWSER_ARGS[@]}" >"$OUT_DIR/launcher.log" 2>&1 &
LAUNCHER_PID=$!
PIDS+=("$LAUNCHER_PID")
wait "$PROBE_PID"
PROBE_RC=$?
wait "$LAUNCHER_PID"
LAUNCHER_RC=$?
set -e

log "what the driver saw"
cat "$WORK/probe.log"
# The launcher logs to the driver only; what is written here is the browser's own chatter
# (it shares the launcher's standard output and error).
log "the browser's own output ($(wc -l <"$OUT_DIR/launcher.log") lines): $OUT_DIR/launcher.log"
log "probe exit code $PROBE_RC, launcher exit code $LAUNCHER_RC"
(( PROBE_RC == 0 && LAUNCHER_RC == 0 )) || die "the demo did not finish cleanly"

shopt -s nullglob
PICTURES=("$OUT_DIR"/screenshot-*.png)
(( ${#PICTURES[@]} > 0 )) || die "no screenshot was written to $OUT_DIR"
log "screenshot of $BROWSER showing demo/index.html: ${PICTURES[*]}"
