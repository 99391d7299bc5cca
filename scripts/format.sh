#!/usr/bin/env bash
# The tree's one format: .clang-format at the root, applied by Debian's
# clang-format 14 to every C++ source and header the repository tracks
# (src/, tests/, benchmarks/).
#   scripts/format.sh           formats them in place
#   scripts/format.sh --check   changes nothing; lists the files that are not
#                               formatted and exits with 1 if there are any
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format-14 >/dev/null || bash scripts/deps.sh test
mode=format
if [ "${1:-}" = "--check" ]; then mode=check; fi

files=$(git ls-files -- '*.cpp' '*.h' '*.cc')
if [ "$mode" = format ]; then
  printf '%s\n' $files | xargs -r -P "$(nproc)" -n 25 clang-format-14 -i
  exit 0
fi

# --dry-run names each place that would change; only the file names are kept.
unformatted=$(printf '%s\n' $files | xargs -r -P "$(nproc)" -n 25 clang-format-14 --dry-run 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$unformatted" ]; then
  echo "format: these files are not formatted as .clang-format says (run scripts/format.sh):" >&2
  printf '  %s\n' $unformatted >&2
  exit 1
fi
echo "format: $(printf '%s\n' $files | wc -l) files formatted"
