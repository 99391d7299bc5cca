#!/usr/bin/env bash
# Configures and builds everything into build/ (programs, plug-ins and tests
# share build/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
build_type="${KL3_BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${KL3_CMAKE_ARGS:-} >/dev/null
cmake --build build -j "$(nproc)"
