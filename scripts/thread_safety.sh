#!/usr/bin/env bash
# Checks the thread-safety annotations of src/ (thread/thread_annotations.h):
# every source file of src/ in build/compile_commands.json is parsed by clang
# (-fsyntax-only, no code made) with -Wthread-safety as an error and every
# other warning off, so only a member touched without its lock, a function
# called without the lock it requires, or a lock left held fails the run.
# Arguments narrow the check to the files whose path (from the repository
# root) starts with one of them: scripts/thread_safety.sh src/common/time
# KL3_JOBS sets the parallelism (default: the number of cores); KL3_BUILD_DIR
# the configured build directory (default build/; scripts/build.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${KL3_BUILD_DIR:-build}"
jobs="${KL3_JOBS:-$(nproc)}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "thread_safety: no $build/compile_commands.json; configure first (scripts/build.sh)" >&2
  exit 2
fi
# The protobuf headers that identity/ includes are made by the build (each
# beside its generated .pb.cc); made here when missing.
missing=()
build_path="$(cd "$build" && pwd)"
while read -r source; do
  [ -f "${source%.cc}.h" ] || missing+=("${source#"$build_path/"}")
done < <(sed -n 's/^ *"file": "\(.*\.pb\.cc\)",*$/\1/p' "$build/compile_commands.json")
if [ ${#missing[@]} -gt 0 ]; then
  cmake --build "$build" --target "${missing[@]%.cc}.h" >/dev/null
fi

python3 - "$build/compile_commands.json" "$jobs" "$@" <<'EOF'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

database, jobs, prefixes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
root = os.getcwd() + "/"
# clang parses what gcc builds: sized deallocation is gcc's default, and only
# the thread-safety warnings are wanted here.
checks = ["-fsyntax-only", "-fsized-deallocation", "-Wno-everything", "-Wthread-safety",
          "-Werror=thread-safety"]

def wanted(path):
    if not path.startswith(root + "src/"):
        return False
    relative = path[len(root):]
    return not prefixes or any(relative.startswith(p) for p in prefixes)

def command(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg not in ("-c", entry["file"]) and not arg.startswith("-W"):
            kept.append(arg)
    return ["clang++"] + checks + kept + [entry["file"]]

def check(entry):
    result = subprocess.run(command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr

entries = [e for e in json.load(open(database)) if wanted(e["file"])]
failed = 0
with ThreadPoolExecutor(max(1, jobs)) as pool:
    for status, output in pool.map(check, entries):
        if output:
            sys.stdout.write(output)
        failed += status != 0
print(f"thread_safety: {len(entries)} files, {failed} failed")
sys.exit(1 if failed else 0)
EOF
