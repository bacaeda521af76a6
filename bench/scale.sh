#!/bin/sh
# The scale run: for 100,000 and 1,000,000 users, builds a database by import (and the same data
# in SQLite) and prints file size, import time, open and first lookup, lookup, one-entity read,
# durable create and edit, login, compaction and the peak memory of each phase, ours beside
# SQLite's (bench/scale_bench.cc). Not part of the test run: the 1,000,000-user run needs about
# 6 GB of free disk and may take a long while, so each size is bounded by SCALE_TIMEOUT seconds.
#
#   bench/scale.sh [BUILD_DIRECTORY]                 (default build; needs -DOSTREL_BUILD_BENCH=ON)
#   SCALE_SIZES=100000 bench/scale.sh                 (only the smaller run)
#   SCALE_DIR=/big/disk/scale bench/scale.sh          (where the databases go; removed afterwards)
set -eu

BUILD=${1:-build}
BIN=$BUILD/bench/scale_bench
[ -x "$BIN" ] || { echo "no $BIN: configure with -DOSTREL_BUILD_BENCH=ON and build the scale_bench target" >&2; exit 1; }
DIR=${SCALE_DIR:-${TMPDIR:-/tmp}/ostrel-scale-$$}

for users in ${SCALE_SIZES:-100000 1000000}; do
  status=0
  timeout "${SCALE_TIMEOUT:-5400}" "$BIN" "$users" "$DIR" || status=$?
  [ "$status" -eq 0 ] || echo "$users users: stopped before the end (exit $status; 124: past SCALE_TIMEOUT)"
  rm -rf "$DIR"
  echo
done
