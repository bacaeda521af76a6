#!/usr/bin/env bash
# Installs what ostrel needs on Debian 12 (as root); packages already present are skipped.
set -euo pipefail
packages=(cmake g++ make pkg-config clang libclang-rt-14-dev libssl-dev libisal-dev liblmdb-dev
          uuid-dev libjson-c-dev libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
          libcli11-dev openssl libargon2-dev
          libsystemd-dev systemd
          libcrypt-dev libpam0g-dev whois
          libpq-dev postgresql-15
          valgrind
          )
# bench/flat_map_bench, which measures the index's map against two libraries' maps, also needs
# libboost1.81-dev and libabsl-dev; the test command does not, so they are not installed here.
# valgrind is for bench/instructions.sh alone (instructions per block-layer operation).
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
