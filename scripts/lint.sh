#!/usr/bin/env bash
# Checks the format (.clang-format) and the lint findings (.clang-tidy) of our own C++ sources
# and fails on any. Generated code, the build directories and the fuzz corpus are not ours and
# are not checked.
#
# First it lints scripts/lint/planted_finding.cc, which holds one finding of each kind on
# purpose, and fails unless all of them are reported: a stage that silently checks nothing
# (a missing configuration, a check that no longer runs) would pass any tree.
#
# clang-tidy needs the compile commands of a configured build with its generated headers:
# the script configures RUVEX_BUILD_DIR and builds the generated code when they are missing.
#
# Environment:
#   RUVEX_BUILD_DIR   build directory (default: build/ in the repository)
#   RUVEX_JOBS        files checked at once (default: the number of processors)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${RUVEX_BUILD_DIR:-$ROOT/build}"
JOBS="${RUVEX_JOBS:-$(nproc)}"
PLANTED="$ROOT/scripts/lint/planted_finding.cc"
# The checks that must each report the finding planted for them.
PLANTED_CHECKS=(
  bugprone-implicit-widening-of-multiplication-result
  performance-inefficient-vector-operation
  readability-function-cognitive-complexity
)

log() { printf '== lint: %s\n' "$*"; }
fail() { printf '== lint: FAILED: %s\n' "$*" >&2; exit 1; }

for tool in clang-tidy clang-format; do
  command -v "$tool" >/dev/null || fail "$tool is missing: install the Debian package $tool"
done

OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT

# Headers are checked where our own files include them: those one folder below the root, which
# leaves out the generated protobuf headers under the build directory.
ROOT_RE="$(printf '%s' "$ROOT" | sed 's/[][\.*^$+?(){}|]/\\&/g')"
HEADER_FILTER="^$ROOT_RE/[^/]+/[^/]+\\.h\$"

# Our own .cc and .h files, relative to the root, without the planted one.
own_sources() {
  if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$ROOT" ls-files --cached --others --exclude-standard -- '*.cc' '*.h'
  else
    (cd "$ROOT" && find . -path './build*' -prune -o -path './.git' -prune -o \
      \( -name '*.cc' -o -name '*.h' \) -type f -print | sed 's|^\./||')
  fi | grep -v '^scripts/lint/' | sort
}

# The findings in clang-tidy's output: "path:line:col: severity: text [check,...]", once each
# (a header's findings come once for every file that includes it).
findings_of() {
  grep -hE '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' "$@" | sort -u || true
}

check_planted() {
  local out="$OUT/planted.txt" check missing=()
  (cd "$ROOT" && clang-tidy --quiet "$PLANTED" -- -std=c++17) >"$out" 2>&1 || true
  for check in "${PLANTED_CHECKS[@]}"; do
    if ! grep -qE "\\[$check[],]" "$out"; then missing+=("$check"); fi
  done
  if ! clang-format --dry-run --Werror "$PLANTED" >/dev/null 2>&1; then :; else
    missing+=(clang-format)
  fi
  if (( ${#missing[@]} > 0 )); then
    cat "$out" >&2
    fail "the planted findings of ${missing[*]} in ${PLANTED#"$ROOT"/} were not reported"
  fi
  log "the planted findings are reported (${PLANTED_CHECKS[*]} clang-format)"
}

ensure_compile_commands() {
  if [[ ! -f "$BUILD_DIR/compile_commands.json" ]]; then
    log "configure $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
  fi
  # The sources include the message classes generated at build time.
  cmake --build "$BUILD_DIR" --target ruvex_proto >/dev/null
}

check_format() {
  local out="$OUT/format.txt"
  log "clang-format over $(own_sources | wc -l) files"
  if ! (cd "$ROOT" && own_sources | xargs -r -P "$JOBS" -n 8 clang-format --dry-run --Werror) \
    >"$out" 2>&1; then
    grep -E ': error: ' "$out" >&2 || cat "$out" >&2
    fail "$(grep -cE ': error: ' "$out") places not formatted; run clang-format -i on the files above"
  fi
}

check_tidy() {
  local files=() file i=0
  # The translation units of the compile commands that are our own sources.
  mapfile -t files < <(sed -nE 's|^ *"file": "(.*)",?$|\1|p' "$BUILD_DIR/compile_commands.json" |
    grep -F "$ROOT/" | grep -vF "$BUILD_DIR/" | grep -vE "^$ROOT_RE/build[^/]*/" | sort -u)
  (( ${#files[@]} > 0 )) || fail "no sources in $BUILD_DIR/compile_commands.json"
  log "clang-tidy over ${#files[@]} files with $JOBS jobs"
  for file in "${files[@]}"; do
    printf '%s\0%s\0' "$file" "$OUT/tidy-$((i++)).txt"
  done | xargs -0 -r -n 2 -P "$JOBS" sh -c \
    'clang-tidy --quiet -p "$0" --header-filter="$1" "$2" >"$3" 2>&1 || echo "$2" >"$3.failed"' \
    "$BUILD_DIR" "$HEADER_FILTER"

  local real="$OUT/findings.txt"
  findings_of "$OUT"/tidy-*.txt | sed "s|^$ROOT_RE/||" >"$real"
  if [[ -s "$real" ]]; then
    cat "$real" >&2
    fail "$(wc -l <"$real") clang-tidy findings"
  fi
  # A file that clang-tidy could not check without saying why (a compile error is a finding).
  local failed
  for failed in "$OUT"/tidy-*.txt.failed; do
    [[ -e "$failed" ]] || continue
    if [[ -z "$(findings_of "${failed%.failed}")" ]]; then
      cat "${failed%.failed}" >&2
      fail "clang-tidy failed on $(cat "$failed")"
    fi
  done
}

main() {
  check_planted
  ensure_compile_commands
  check_format
  check_tidy
  log "no findings"
}

main "$@"
exit
