#!/bin/sh
# Nine nodes in one process, k = 6, m = 3: the spread of blocks over the nodes for many random
# group ids, every one of the 84 ways to stop three nodes with many groups read under each, and
# the replacement of every node in turn (blocks written during each rebalance). Not part of the
# test command, which runs the same checks smaller. Runs under nice; prints its seed.
#
#   scripts/reliability/nine_nodes.sh [BUILD_DIR]
#   SEED=123 GROUP_COUNT=5000 READ_COUNT=500 scripts/reliability/nine_nodes.sh build
set -eu

BUILD=${1:-build}
TEST="$BUILD/tests/quarnet_nine_nodes_test"
SEED=${SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
GROUP_COUNT=${GROUP_COUNT:-1000}
READ_COUNT=${READ_COUNT:-200}
LOG=${LOG:-/tmp/nine_nodes.$$.log}   # the nodes' standard error

[ -x "$TEST" ] || { echo "no test binary at $TEST (build the target quarnet_nine_nodes_test first)" >&2; exit 1; }
echo "nine nodes: seed $SEED, $GROUP_COUNT groups, $READ_COUNT read under each set of three stopped nodes"
QUARNET_NINE_SEED=$SEED QUARNET_NINE_GROUPS=$GROUP_COUNT QUARNET_NINE_READS=$READ_COUNT QUARNET_NINE_REPLACE=9 \
  timeout 1800 nice -n 19 "$TEST" 2> "$LOG"
