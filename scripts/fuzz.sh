#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang, libFuzzer, AddressSanitizer
# and UBSan into build-fuzz/, then runs each for the given time:
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# Each target starts from its seed corpus tests/fuzz/corpus/<name>/ and keeps
# what it finds new in build-fuzz/runs/<name>/corpus/. A crash input is written
# into tests/fuzz/corpus/<name>/ as crash-<hash>: commit it, and the normal
# suite replays it (fuzz_replay.<name>) until the fault is fixed.
# A target stops after KL3_FUZZ_RUNS executions (default 10 million) when
# that comes first. KL3_FUZZ_PARALLEL targets run at once (default 3), one
# core each. An input that runs longer than KL3_FUZZ_TIMEOUT seconds (default
# 20) is a finding; raise it for runs at low priority on a busy machine, where
# a starved process can wait longer than that for the processor.
# KL3_WERROR=ON makes warnings fail the build (as in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
parallel="${KL3_FUZZ_PARALLEL:-3}"
runs_limit="${KL3_FUZZ_RUNS:-10000000}"
timeout="${KL3_FUZZ_TIMEOUT:-20}"

bash scripts/deps.sh test
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL3_FUZZ=ON \
  ${KL3_WERROR:+-DKL3_WERROR="$KL3_WERROR"} -DKL3_SANITIZE="address,undefined,fuzzer-no-link" \
  -DCMAKE_C_FLAGS="-fno-sanitize-recover=undefined" -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" >/dev/null
cmake --build build-fuzz -j "$parallel" --target fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The ini target writes its file for every input: keep that in memory.
[ -d /dev/shm ] && export TMPDIR=/dev/shm
runs=build-fuzz/runs
mkdir -p "$runs"
run_target() {
  local name=$1
  mkdir -p "$runs/$name/corpus" "tests/fuzz/corpus/$name"
  "build-fuzz/bin/fuzz_$name" -max_total_time="$seconds" -runs="$runs_limit" -timeout="$timeout" -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="tests/fuzz/corpus/$name/" "$runs/$name/corpus" "tests/fuzz/corpus/$name" \
    >"$runs/$name.log" 2>&1
}

pids=()
names=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$name.log" | grep -o '[0-9]*$' || echo "?")
  echo "$name: $status, $executions executions in ${seconds}s (log: $runs/$name.log)"
done
exit "$failed"
