#!/usr/bin/env bash
# Installs what the build needs, builds what it runs (kl3server, the database
# plug-ins and kldnsserver; no test), and runs kl3server on its defaults in
# run/ (the database, logs and other files it makes land there). Extra
# arguments are passed to the server as name=value start parameters.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh kl3server kl3db_sqlite3 kl3db_postgresql kl3db_mariadb kldnsserver
mkdir -p run
cp -r sql run/
[ -d serverquerydocs ] && cp -r serverquerydocs run/
cd run
exec ../build/bin/kl3server "$@"
