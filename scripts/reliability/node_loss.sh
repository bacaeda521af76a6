#!/bin/sh
# Node loss: three `ostrel node` processes on loopback (TLS, one client key, k = 2, m = 1).
# Logins and changes of a cluster-backed domain run while one node is killed with SIGKILL; every
# acknowledged session must be fetchable and every acknowledged change readable from the
# survivors. Then one node's store is wiped, the node restarted and a scrub run: every group must
# be whole again; the heal is timed. Runs under nice; bounded; seeded (printed; give it again to
# replay a run).
#
#   scripts/reliability/node_loss.sh [SECONDS] [SEED] [GROUPS]
#   NODE_LOSS_BUILD=build scripts/reliability/node_loss.sh 120 12345 1000
#
# Prints one figure line: acknowledged sessions and domain changes, lost (must be 0), groups
# healed, heal time and heal time per 1,000 groups.
set -eu

SECONDS_TO_RUN=${1:-${NODE_LOSS_SECONDS:-60}}
SEED=${2:-${NODE_LOSS_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
GROUPS_TO_HEAL=${3:-${NODE_LOSS_GROUPS:-1000}}
BUILD=${NODE_LOSS_BUILD:-build}

[ -x "$BUILD/tests/node_loss" ] || { echo "no $BUILD/tests/node_loss (build the tests first)" >&2; exit 1; }
[ -x "$BUILD/tools/ostrel" ] || { echo "no $BUILD/tools/ostrel (build the command first)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

nice -n 19 "$BUILD/tests/node_loss" run --dir "$WORK" --seconds "$SECONDS_TO_RUN" --seed "$SEED" \
  --groups "$GROUPS_TO_HEAL" --ostrel "$BUILD/tools/ostrel"
