#!/bin/sh
# Erasure-code fault campaign: every subset of m + 1 bad blocks with every mix of the five
# faults (missing, bit flip, short, stale generation, another group's block), for k = 2, m = 1
# and k = 4, m = 2, then random mixes (random flipped bit and cut length) until the time is up.
# Also replays the table of single bad blocks. Not part of the test command, which replays a
# fixed sample. Runs under nice; prints its seed; a run is repeated by giving the same seed.
#
#   scripts/reliability/erasure_faults.sh [BUILD_DIR]
#   SEED=123 SECONDS_PER_SHAPE=600 scripts/reliability/erasure_faults.sh build
set -eu

BUILD=${1:-build}
TEST="$BUILD/tests/quarnet_erasure_fault_test"
SEED=${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
SECONDS_PER_SHAPE=${SECONDS_PER_SHAPE:-120}
LOG=${LOG:-/tmp/erasure_faults.$$.log}   # the nodes' standard error

[ -x "$TEST" ] || { echo "no test binary at $TEST (build the target quarnet_erasure_fault_test first)" >&2; exit 1; }
echo "erasure faults: seed $SEED, $SECONDS_PER_SHAPE s of random mixes per shape"
QUARNET_FAULTS_SEED=$SEED QUARNET_FAULTS_ALL=1 QUARNET_FAULTS_SECONDS=$SECONDS_PER_SHAPE \
  timeout $((4 * SECONDS_PER_SHAPE + 600)) nice -n 19 "$TEST" 2> "$LOG"
