#!/bin/bash
# The house at a glance: the folders with their lines of C++, the include arrows between folders
# (how many #include lines of one folder name a header of another), and every include that runs
# from a lower folder to a higher one in the layering
#   base < logging, generated < protocol, crash < process < screenshot < record < launcher
# The arrows of the libraries are counted apart from those of their tests (*_test.cc), which
# may use testing/.
#
#   scripts/include-graph.sh            # the working tree
#   scripts/include-graph.sh 3bbfe1b    # the tree of a commit
set -euo pipefail

cd "$(dirname "$0")/.."
rev="${1:-}"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT

if [[ -n "$rev" ]]; then
  git archive "$rev" | tar -x -C "$tree"
else
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -x -C "$tree"
fi

cd "$tree"
mapfile -t sources < <(find . -path ./scripts/lint -prune -o \( -name '*.cc' -o -name '*.h' \) \
  -type f -print | sed 's|^\./||' | grep / | sort)

echo "Lines of C++ per folder (.cc and .h):"
for file in "${sources[@]}"; do
  printf '%s %s\n' "${file%%/*}" "$(wc -l <"$file")"
done | awk '{ lines[$1] += $2; files[$1]++ } END {
  for (f in lines) printf "  %-12s %4d files %7d lines\n", f, files[f], lines[f] }' | sort

# One line per include of another folder: kind (lib or test), from, to, file.
arrows="$(for file in "${sources[@]}"; do
  from="${file%%/*}"
  kind=lib
  [[ "$file" == *_test.cc ]] && kind=test
  grep -oE '^#include "[a-z0-9_]+/' "$file" | sed -E 's/^#include "([a-z0-9_]+)\//\1/' |
    while read -r to; do
      [[ "$to" != "$from" && -d "$to" ]] && echo "$kind $from $to $file"
    done
done || true)"

for kind in lib test; do
  if [[ "$kind" == lib ]]; then
    echo "Include arrows between folders, code other than tests (from -> to: includes):"
  else
    echo "Include arrows of the tests (*_test.cc) to other folders:"
  fi
  awk -v kind="$kind" '$1 == kind { n[$2 " -> " $3]++ } END {
    for (a in n) printf "  %-28s %4d\n", a, n[a] }' <<<"$arrows" | sort
done

# The rank of each library folder; folders without one (testing/, e2e/, bench/, probe/, ...)
# stand above every library and may include any of them.
rank() {
  case "$1" in
    base) echo 0 ;;
    logging | generated) echo 1 ;;
    protocol | crash) echo 2 ;;
    process) echo 3 ;;
    screenshot) echo 4 ;;
    record) echo 5 ;;
    launcher) echo 6 ;;
    *) echo 9 ;;
  esac
}

echo "Includes from a lower folder to a higher one (or between folders of one rank):"
up=0
while read -r kind from to file; do
  [[ -z "${kind:-}" || "$kind" != lib ]] && continue
  rf="$(rank "$from")"
  rt="$(rank "$to")"
  if ((rf < 9 && rt >= rf)); then
    grep -nE "^#include \"$to/" "$file" | sed "s|^|  $file:|"
    up=$((up + 1))
  fi
done < <(sort -u <<<"$arrows")
((up == 0)) && echo "  none"
exit 0
