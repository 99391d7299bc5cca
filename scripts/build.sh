#!/usr/bin/env bash
# Configures and builds into build/ (programs, plug-ins and tests share
# build/bin). Arguments name the targets to build; without any, everything is
# built (tests, benchmarks and fuzz targets included).
# KL3_WERROR=ON (or OFF) sets whether warnings fail the build; unset, the
# build folder keeps what it was configured with (off when new).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${KL3_BUILD_TYPE:-RelWithDebInfo}"
# shellcheck disable=SC2086
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${KL3_WERROR:+-DKL3_WERROR="$KL3_WERROR"} \
  ${KL3_CMAKE_ARGS:-} >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build -j "$(nproc)" "${targets[@]}"
