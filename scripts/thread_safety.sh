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
import json, os, re, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

database, jobs, prefixes = sys.argv[1], max(1, int(sys.argv[2])), sys.argv[3:]
root = os.getcwd() + "/"
# clang parses what gcc builds: sized deallocation is gcc's default, and only
# the thread-safety warnings are wanted here.
checks = ["-fsized-deallocation", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]

# Only a file that includes the attributes (directly or through its
# headers) can break them: the others are left out.
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
annotations = os.path.normpath(root + "src/thread/thread_annotations.h")
# Most of the server includes one of these headers, the largest parses of
# all: files of one set of flags that include one share a precompiled parse
# of it (the first of the list they include).
shared_headers = [os.path.normpath(root + "src/server/virtualserver/" + name)
                  for name in ("virtualserver_kl3.h", "base/virtualserverbase.h")]
seen = {}

def includes(path):
    if path not in seen:
        seen[path] = set()
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            return seen[path]
        found = set()
        for name in include.findall(text):
            for base in (root + "src/", os.path.dirname(path) + "/"):
                candidate = os.path.normpath(base + name)
                if os.path.exists(candidate):
                    found.add(candidate)
                    found |= includes(candidate)
                    break
        seen[path] = found
    return seen[path]

def wanted(path):
    if not path.startswith(root + "src/"):
        return False
    relative = path[len(root):]
    if prefixes and not any(relative.startswith(p) for p in prefixes):
        return False
    return os.path.normpath(path) == annotations or annotations in includes(path)

def flags(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg not in ("-c", entry["file"]) and not arg.startswith("-W"):
            kept.append(arg)
    return kept

def run(command, directory):
    result = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr

entries = [e for e in json.load(open(database)) if wanted(e["file"])]
failed = 0

# One precompiled parse of a shared header per set of flags; its inline
# functions are checked while it is made.
work = os.path.join(os.path.dirname(os.path.abspath(database)), "thread_safety")
os.makedirs(work, exist_ok=True)
groups = {}
for entry in entries:
    found = [h for h in shared_headers if h in includes(entry["file"])]
    if found:
        groups.setdefault((found[0], entry["directory"], tuple(flags(entry))), []).append(entry)
precompiled = {}
for index, ((shared, directory, group_flags), members) in enumerate(groups.items()):
    if len(members) < 4:
        continue
    header = os.path.join(work, f"shared-{index}.h")
    with open(header, "w") as out:
        out.write('#include "' + shared[len(root + "src/"):] + '"\n')
    status, output = run(["clang++", "-x", "c++-header"] + checks + list(group_flags) + [header, "-o", header + ".pch"],
                         directory)
    if output:
        sys.stdout.write(output)
    if status != 0:
        failed += 1
        continue
    for entry in members:
        precompiled[entry["file"]] = header + ".pch"

def check(entry):
    pch = precompiled.get(entry["file"])
    extra = ["-include-pch", pch] if pch else []
    return run(["clang++", "-fsyntax-only"] + checks + extra + flags(entry) + [entry["file"]], entry["directory"])

with ThreadPoolExecutor(jobs) as pool:
    for status, output in pool.map(check, entries):
        if output:
            sys.stdout.write(output)
        failed += status != 0
print(f"thread_safety: {len(entries)} files ({len(precompiled)} on a precompiled shared header), {failed} failed")
sys.exit(1 if failed else 0)
EOF
