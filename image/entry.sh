#!/bin/bash
# Entry of the ruvexlauncher container image, installed as /usr/lib/ruvexlauncher/entry and run
# under tini as the container's first process: starts a private Xvfb, waits until it serves its
# display, and replaces itself with ruvexlauncher, which connects to the driver and starts the
# browser when the driver asks for it.
#
# Settings, all from the environment:
#   RUVEX_DRIVER_HOST       the driver's host name or IPv4 address (required)
#   RUVEX_DRIVER_PORT       the driver's TCP port, 1 to 65535 (required)
#   RUVEX_ID                identifier sent in the handshake (default: host name and port)
#   RUVEX_VERBOSITY         FINEST, FINE, INFO, WARNING or SEVERE (default: INFO)
#   RUVEX_BROWSER           chromium or firefox-esr (default: chromium)
#   RUVEX_SCREEN            the screen as WIDTHxHEIGHTxDEPTH (default: 1920x1080x24)
#   RUVEX_URL               the first page the browser shows (default: about:blank)
#   RUVEX_CONNECT_TIMEOUT   milliseconds to keep trying to reach the driver, 0 for ever
#                           (default: the launcher's, 5000)
#   RUVEX_CRASH_DIR         directory for a minidump of every crash of the browser or its
#                           helpers (default: none written)
#   RUVEX_SANITIZE_DUMPS    1: keep only pointers and small numbers in the stacks of minidumps
#                           (default: 0)
#   RUVEX_RECORD_DIR        directory for a video of the screen of every browser run
#                           (default: none recorded)
#
# A missing or invalid setting prints one line to standard error and exits with code 2; an X
# server that does not come up exits with code 1. The launcher's log goes to standard output.
set -u

die_usage() {
  printf 'ruvexlauncher entry: %s\n' "$*" >&2
  exit 2
}

die() {
  printf 'ruvexlauncher entry: %s\n' "$*" >&2
  exit 1
}

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export PATH="${PATH:-/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin}"

HOST="${RUVEX_DRIVER_HOST:-}"
PORT="${RUVEX_DRIVER_PORT:-}"
BROWSER="${RUVEX_BROWSER:-chromium}"
SCREEN="${RUVEX_SCREEN:-1920x1080x24}"
URL="${RUVEX_URL:-about:blank}"

# --- The settings are checked before anything is started. ---

if [[ -z "$HOST" && -z "$PORT" ]]; then
  die_usage "RUVEX_DRIVER_HOST and RUVEX_DRIVER_PORT are not set; they name the driver to connect to"
fi
[[ -n "$HOST" ]] || die_usage "RUVEX_DRIVER_HOST is not set; it names the driver's host to connect to"
[[ -n "$PORT" ]] || die_usage "RUVEX_DRIVER_PORT is not set; it names the driver's port to connect to"
# The launcher would read "8080x" as 8080 and 65536 as 0; a mistyped port is refused here instead.
if [[ ! "$PORT" =~ ^[0-9]{1,5}$ ]] || (( 10#$PORT < 1 || 10#$PORT > 65535 )); then
  die_usage "RUVEX_DRIVER_PORT is \"$PORT\"; it must be a port number from 1 to 65535"
fi
PORT=$(( 10#$PORT ))

if [[ ! "$SCREEN" =~ ^([1-9][0-9]{0,4})x([1-9][0-9]{0,4})x([1-9][0-9]?)$ ]]; then
  die_usage "RUVEX_SCREEN is \"$SCREEN\"; it must be WIDTHxHEIGHTxDEPTH, such as 1920x1080x24"
fi
WIDTH="${BASH_REMATCH[1]}"
HEIGHT="${BASH_REMATCH[2]}"

case "$BROWSER" in
  chromium) BROWSER_BIN=/usr/bin/chromium ;;
  firefox-esr) BROWSER_BIN=/usr/bin/firefox-esr ;;
  *) die_usage "RUVEX_BROWSER is \"$BROWSER\"; it must be chromium or firefox-esr" ;;
esac
[[ -x "$BROWSER_BIN" ]] || die_usage "RUVEX_BROWSER is $BROWSER, but $BROWSER_BIN is not installed"

case "${RUVEX_VERBOSITY:-INFO}" in
  FINEST|FINE|INFO|WARNING|SEVERE) ;;
  *) die_usage "RUVEX_VERBOSITY is \"$RUVEX_VERBOSITY\"; it must be FINEST, FINE, INFO, WARNING or SEVERE" ;;
esac

if [[ -n "${RUVEX_CONNECT_TIMEOUT:-}" && ! "$RUVEX_CONNECT_TIMEOUT" =~ ^[0-9]{1,9}$ ]]; then
  die_usage "RUVEX_CONNECT_TIMEOUT is \"$RUVEX_CONNECT_TIMEOUT\"; it must be milliseconds (at most 9 digits), 0 for ever"
fi

case "${RUVEX_SANITIZE_DUMPS:-0}" in
  0|1) ;;
  *) die_usage "RUVEX_SANITIZE_DUMPS is \"$RUVEX_SANITIZE_DUMPS\"; it must be 1 (sanitise the stacks of minidumps) or 0" ;;
esac

# The launcher sits in bin/ beside the lib/ruvexlauncher/ that holds this script.
LAUNCHER="$HERE/../../bin/ruvexlauncher"
[[ -x "$LAUNCHER" ]] || LAUNCHER="$(command -v ruvexlauncher)" ||
  die "ruvexlauncher is not installed"

# The browsers' arguments lie beside the entry.
[[ -r "$HERE/browser-args.txt" ]] || die "no list of the browsers' arguments at $HERE/browser-args.txt"

# --- The X server. ---

WORK="$(mktemp -d /tmp/ruvex-entry-XXXXXX)" || die "cannot make a directory in /tmp"
mkfifo "$WORK/display" || die "cannot make a pipe in $WORK"
# Xvfb writes its display number to the pipe once it accepts clients (-displayfd). It is started
# from a subshell that ends at once, so it becomes a child of the first process (tini), which
# reaps it, and not of the launcher that replaces this shell: every child of the launcher is
# taken to belong to the browser. Once the launcher has ended, the end of the container ends it.
(Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp \
  3>"$WORK/display" </dev/null >"$WORK/xvfb.log" 2>&1 &)
# Opening the pipe waits for Xvfb to open its end; the read ends with the number, or with
# nothing when Xvfb exits first (its end closes).
NUMBER=""
read -r -t 30 NUMBER <"$WORK/display"
if [[ ! "$NUMBER" =~ ^[0-9]+$ ]]; then
  # Its last words, without the transport chatter and the "(EE)" marks around them.
  REASON="$(grep -v '^_XSERVTrans' "$WORK/xvfb.log" 2>/dev/null | sed 's/(EE)//g; s/^ *//; s/ *$//' |
    grep . | tail -n 1)"
  rm -rf "$WORK"
  die "Xvfb did not start at $SCREEN: ${REASON:-no reason given}"
fi
rm -f "$WORK/display"

# --- The browser and the launcher. ---

PROFILE="$WORK/profile"
mkdir -p "$PROFILE"
# The browser's words come from browser-args.txt beside the entry, the one list of them.
BROWSER_ARGS=()
while read -r name word; do
  [[ "$name" == "$BROWSER" ]] || continue
  word="${word//\{profile\}/"$PROFILE"}"
  word="${word//\{width\}/"$WIDTH"}"
  BROWSER_ARGS+=("${word//\{height\}/"$HEIGHT"}")
done < "$HERE/browser-args.txt"
if [[ "$BROWSER" == chromium ]]; then
  # Chromium's own sandbox refuses to run as root; a container is the sandbox then.
  (( EUID == 0 )) && BROWSER_ARGS+=(--no-sandbox)
else
  # Keeps the fresh profile off the network and away from first-run pages.
  if [[ -f "$HERE/firefox-user.js" ]]; then
    cp "$HERE/firefox-user.js" "$PROFILE/user.js"
  fi
fi
BROWSER_ARGS+=("$URL")

OPTIONS=(-console -display ":$NUMBER" -host "$HOST" -port "$PORT")
[[ -n "${RUVEX_ID:-}" ]] && OPTIONS+=(-id "$RUVEX_ID")
[[ -n "${RUVEX_VERBOSITY:-}" ]] && OPTIONS+=(-verbosity "$RUVEX_VERBOSITY")
[[ -n "${RUVEX_CONNECT_TIMEOUT:-}" ]] && OPTIONS+=(-connecttimeout "$RUVEX_CONNECT_TIMEOUT")
[[ -n "${RUVEX_CRASH_DIR:-}" ]] && OPTIONS+=(-crashdir "$RUVEX_CRASH_DIR")
[[ "${RUVEX_SANITIZE_DUMPS:-}" == 1 ]] && OPTIONS+=(-sanitizedumps)
[[ -n "${RUVEX_RECORD_DIR:-}" ]] && OPTIONS+=(-record "$RUVEX_RECORD_DIR")

# The browser is stopped whenever the driver's connection ends: -noquit is never given here.
exec "$LAUNCHER" "${OPTIONS[@]}" -bin "$BROWSER_BIN" "${BROWSER_ARGS[@]}"
