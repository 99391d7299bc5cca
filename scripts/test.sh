#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test through ctest.
# Warnings fail the build (KL3_WERROR, default ON here).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
KL3_WERROR="${KL3_WERROR:-ON}" bash scripts/build.sh
# Throw-away PostgreSQL and MariaDB servers for the plug-in tests.
source scripts/db-services.sh
kl3_db_start
cd build
ctest --output-on-failure --timeout 300 -j "$(nproc)"
