#!/usr/bin/env bash
# Configures and builds into build/ (programs, plug-ins and tests share
# build/bin). Arguments name the targets to build; without any, everything is
# built (tests, benchmarks and fuzz targets included).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${KL3_BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${KL3_CMAKE_ARGS:-} >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build build -j "$(nproc)" "${targets[@]}"
