#!/usr/bin/env bash
# Static analysis: clang-tidy (Debian's clang-tidy 14) with the checks of
# .clang-tidy over the sources of src/, as build/compile_commands.json
# compiles them:
#   scripts/tidy.sh                  every file of src/
#   scripts/tidy.sh <path regex>...  only the files of src/ whose path matches
# Each finding is printed once (one in a header comes from every file that
# includes it); any finding makes the script exit with 1. KL3_TIDY_JOBS sets
# how many files are analysed at once (default 4). The generated protobuf
# headers must exist, so build/ is configured and they are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs="${KL3_TIDY_JOBS:-4}"

command -v run-clang-tidy >/dev/null || bash scripts/deps.sh test
bash scripts/build.sh kl3_identity >/dev/null

# The sources of src/ only (the compile database also has the tests and the
# generated protobuf sources under build/); the same for the headers.
src_re="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/src/"
filters=()
if [ $# -gt 0 ]; then
  for pattern in "$@"; do filters+=("$src_re.*$pattern"); done
else
  filters=("$src_re")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
started=$SECONDS
status=0
run-clang-tidy -j "$jobs" -p build -quiet -header-filter="$src_re" "${filters[@]}" >"$log" 2>&1 || status=$?

# run-clang-tidy colours its output; a finding is the line naming file,
# position, text and check.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u || true)
echo "clang-tidy: $((SECONDS - started)) s with $jobs jobs"
if [ -n "$findings" ]; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Error while processing)' >&2 || true
  echo "$findings" | sed "s|^$root/||"
  echo "clang-tidy: $(echo "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "clang-tidy: failed (status $status) without a finding" >&2
  exit "$status"
fi
echo "clang-tidy: no finding"
