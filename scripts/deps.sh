#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests) need.
# Skips apt entirely when everything is already there.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config python3
  libboost-dev libboost-regex-dev
  libtomcrypt-dev libtommath-dev nettle-dev libssl-dev libhttp-parser-dev
  libsqlite3-dev sqlite3 libpqxx-dev libmariadb-dev libiniparser-dev
  protobuf-compiler libprotobuf-dev libzstd-dev nlohmann-json3-dev libmaxminddb-dev
  libgtest-dev libgmock-dev liburiparser-dev libssh-dev
  libopus-dev libspeex-dev libspeexdsp-dev
)
test_packages=(
  libbenchmark-dev libsodium-dev ca-certificates openssl
  libmaxminddb0 libmaxmind-db-writer-perl
  postgresql mariadb-server mariadb-client curl zstd
  clang libclang-rt-14-dev clang-tidy clang-format
  openssh-client sshpass tmux
)

wanted=("${build_packages[@]}")
if [ "${1:-}" = "test" ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
