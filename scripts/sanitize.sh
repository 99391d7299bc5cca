#!/usr/bin/env bash
# Builds the whole tree with a sanitizer and runs every test under it:
#   scripts/sanitize.sh address   AddressSanitizer, LeakSanitizer and UBSan, in build-asan/
#   scripts/sanitize.sh thread    ThreadSanitizer, in build-tsan/
# More arguments go to ctest (e.g. -R Kl3Server). A report ends the test that
# caused it; the kl3server processes that end-to-end tests start write theirs
# into the test's folder (log_path), and the test fails when it finds one.
# KL3_SANITIZE_JOBS sets the build and test parallelism (default 3);
# KL3_SANITIZE_TARGETS builds only the named targets (default: everything)
# and leaves out the test entries of unbuilt GoogleTest binaries (the fuzz
# replays still need -LE fuzz_replay when fuzz_targets is not named).
# KL3_WERROR=ON makes warnings fail the build (as in CI).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-address}"
[ $# -gt 0 ] && shift
case "$kind" in
  address) dir=build-asan; sanitize="address,undefined"; flags="-fno-sanitize-recover=undefined" ;;
  thread) dir=build-tsan; sanitize="thread"; flags="" ;;
  *) echo "usage: $0 [address|thread] [ctest arguments]" >&2; exit 2 ;;
esac
jobs="${KL3_SANITIZE_JOBS:-3}"

bash scripts/deps.sh test
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKL3_SANITIZE="$sanitize" \
  ${KL3_WERROR:+-DKL3_WERROR="$KL3_WERROR"} -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j "$jobs" ${KL3_SANITIZE_TARGETS:+--target $KL3_SANITIZE_TARGETS}

suppressions="$PWD/scripts/sanitizer"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=0:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$suppressions/tsan.supp"
# Sanitized builds run several times slower: end-to-end waits stretch with this.
export KL3_TEST_SLOWDOWN="${KL3_TEST_SLOWDOWN:-$([ "$kind" = thread ] && echo 10 || echo 5)}"

# Throw-away PostgreSQL and MariaDB servers for the plug-in tests.
source scripts/db-services.sh
kl3_db_start
cd "$dir"
# With named targets, the test binaries left unbuilt stand in ctest as
# <target>_NOT_BUILT entries: those are not run.
not_built=()
[ -n "${KL3_SANITIZE_TARGETS:-}" ] && not_built=(-E '_NOT_BUILT$')
ctest --output-on-failure --timeout 1800 -j "$jobs" "${not_built[@]}" "$@"
