#!/usr/bin/env bash
# Static analysis: clang-tidy (Debian's clang-tidy 14) with the checks of
# .clang-tidy over the sources of src/, as build/compile_commands.json
# compiles them:
#   scripts/tidy.sh                  every file of src/
#   scripts/tidy.sh <path regex>...  only the files of src/ whose path matches
#   scripts/tidy.sh --changed [base] the files of src/ that differ from base
#                                    (default: where HEAD left main, or the
#                                    last commit on main itself), and for a
#                                    changed header one file that includes it
# Each finding is printed once (one in a header comes from every file that
# includes it); any finding makes the script exit with 1. KL3_TIDY_JOBS sets
# how many files are analysed at once (default 4). The generated protobuf
# headers must exist, so build/ is configured and they are built first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs="${KL3_TIDY_JOBS:-4}"

# The files of src/ (relative to it) a change touches: changed sources, and
# for a changed header one source that includes it (its own .cpp where there
# is one), through which its findings come.
changed_sources() {
  local base="$1"
  if [ -z "$base" ]; then
    base=$(git merge-base HEAD main 2>/dev/null || true)
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base=HEAD~1; fi
  fi
  local file
  git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp' 'src/*.h' | sed 's|^src/||' | while read -r file; do
    case "$file" in
      *.cpp) echo "$file" ;;
      *.h)
        if [ -f "src/${file%.h}.cpp" ]; then
          echo "${file%.h}.cpp"
        else
          # A header only other headers include has no such source: it is
          # left out, and the list goes on.
          { grep -rlF --include='*.cpp' "#include \"$file\"" src || true; } | sed 's|^src/||' | sort | head -n 1
        fi
        ;;
    esac
  done | sort -u
}

exact=0
if [ "${1:-}" = "--changed" ]; then
  exact=1
  mapfile -t sources < <(changed_sources "${2:-}")
  if [ ${#sources[@]} -eq 0 ]; then
    echo "clang-tidy: no source of src/ changed"
    exit 0
  fi
  echo "clang-tidy: ${#sources[@]} changed source(s)"
  set -- $(printf '%s\n' "${sources[@]}" | sed 's/[][\.*^$+?(){}|]/\\&/g; s/$/$/')
fi

command -v run-clang-tidy >/dev/null || bash scripts/deps.sh test
bash scripts/build.sh kl3_identity >/dev/null

# The sources of src/ only (the compile database also has the tests and the
# generated protobuf sources under build/); the same for the headers.
src_re="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/src/"
filters=()
if [ $# -gt 0 ]; then
  if [ "$exact" -eq 1 ]; then
    for pattern in "$@"; do filters+=("$src_re$pattern"); done
  else
    for pattern in "$@"; do filters+=("$src_re.*$pattern"); done
  fi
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
