#!/usr/bin/env bash
# Installs what the build needs, builds, and runs kl3server on its defaults in
# run/ (the database, logs and other files it makes land there). Extra
# arguments are passed to the server as name=value start parameters.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
mkdir -p run
cp -r sql run/
[ -d serverquerydocs ] && cp -r serverquerydocs run/
cd run
exec ../build/bin/kl3server "$@"
