#!/usr/bin/env bash
# Starts throw-away PostgreSQL and MariaDB servers for the plug-in tests: data in
# a temporary directory, listening on free 127.0.0.1 ports, never the system
# services. Source it; it exports the KL3_PG_* and KL3_MARIADB_* variables the
# tests read and stops both servers when the shell exits.

kl3_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

kl3_db_stop() {
  if [ -n "${KL3_DB_DIR:-}" ] && [ -d "$KL3_DB_DIR" ]; then
    if [ -f "$KL3_DB_DIR/pg/data/postmaster.pid" ]; then
      runuser -u postgres -- "$KL3_PG_BIN/pg_ctl" -D "$KL3_DB_DIR/pg/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    if [ -f "$KL3_DB_DIR/my/mariadbd.pid" ]; then
      kill "$(cat "$KL3_DB_DIR/my/mariadbd.pid")" 2>/dev/null || true
      for _ in $(seq 1 50); do [ -f "$KL3_DB_DIR/my/mariadbd.pid" ] || break; sleep 0.1; done
    fi
    rm -rf "$KL3_DB_DIR"
  fi
}

kl3_db_start() {
  KL3_DB_DIR=$(mktemp -d /tmp/kl3-db.XXXXXX)
  chmod 755 "$KL3_DB_DIR"
  export KL3_DB_DIR
  trap kl3_db_stop EXIT

  local password
  password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')

  # PostgreSQL, run as the postgres user (initdb refuses root).
  KL3_PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  export KL3_PG_BIN
  mkdir -p "$KL3_DB_DIR/pg"
  chown postgres "$KL3_DB_DIR/pg"
  (umask 077; echo "$password" > "$KL3_DB_DIR/pg/pwfile")
  chown postgres "$KL3_DB_DIR/pg/pwfile"
  KL3_PG_PORT=$(kl3_free_port)
  runuser -u postgres -- "$KL3_PG_BIN/initdb" -D "$KL3_DB_DIR/pg/data" -U postgres \
    --auth=scram-sha-256 --pwfile="$KL3_DB_DIR/pg/pwfile" >"$KL3_DB_DIR/pg/initdb.log" 2>&1
  runuser -u postgres -- "$KL3_PG_BIN/pg_ctl" -D "$KL3_DB_DIR/pg/data" -w -l "$KL3_DB_DIR/pg/server.log" \
    -o "-p $KL3_PG_PORT -k $KL3_DB_DIR/pg -c listen_addresses=127.0.0.1 -c max_connections=200" start >/dev/null
  PGPASSWORD="$password" psql -q -h 127.0.0.1 -p "$KL3_PG_PORT" -U postgres -c "CREATE DATABASE kl3test" >/dev/null
  export KL3_PG_HOST=127.0.0.1 KL3_PG_PORT KL3_PG_USER=postgres KL3_PG_PASSWORD="$password" KL3_PG_DATABASE=kl3test

  # MariaDB, run as root from its own data directory. Its temporary files go
  # to a folder of its own: a MariaDB server starting (also the one that
  # installs a data directory) deletes every "#sql" file in its temporary
  # folder, which in a shared /tmp are the live temporary tables of the others.
  mkdir -p "$KL3_DB_DIR/my/tmp"
  KL3_MARIADB_PORT=$(kl3_free_port)
  TMPDIR="$KL3_DB_DIR/my/tmp" mariadb-install-db --user=root --datadir="$KL3_DB_DIR/my/data" --auth-root-authentication-method=socket \
    >"$KL3_DB_DIR/my/install.log" 2>&1
  mariadbd --no-defaults --user=root --datadir="$KL3_DB_DIR/my/data" --tmpdir="$KL3_DB_DIR/my/tmp" \
    --port="$KL3_MARIADB_PORT" \
    --bind-address=127.0.0.1 --socket="$KL3_DB_DIR/my/mariadbd.sock" --pid-file="$KL3_DB_DIR/my/mariadbd.pid" \
    --log-error="$KL3_DB_DIR/my/server.log" --max-connections=300 >/dev/null 2>&1 &
  for _ in $(seq 1 100); do
    mariadb-admin --socket="$KL3_DB_DIR/my/mariadbd.sock" ping >/dev/null 2>&1 && break
    sleep 0.2
  done
  mariadb --socket="$KL3_DB_DIR/my/mariadbd.sock" -u root <<SQL
CREATE DATABASE kl3test;
CREATE USER 'kl3'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'kl3'@'127.0.0.1';
SQL
  export KL3_MARIADB_HOST=127.0.0.1 KL3_MARIADB_PORT KL3_MARIADB_USER=kl3 KL3_MARIADB_PASSWORD="$password" \
    KL3_MARIADB_DATABASE=kl3test KL3_MARIADB_SOCKET="$KL3_DB_DIR/my/mariadbd.sock"
}
