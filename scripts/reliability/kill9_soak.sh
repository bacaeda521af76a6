#!/bin/sh
# kill -9 soak: library writer processes and a lane of `ostrel` commands create, edit, delete,
# import and compact one database under its lock file and are killed with SIGKILL at random
# moments; then the final image is compared with every operation the writers were told was done.
# Runs under nice; bounded in time; seeded (the seed is printed; give it again to replay a run).
#
#   scripts/reliability/kill9_soak.sh [SECONDS] [SEED]
#   SOAK_WRITERS=4 SOAK_BUILD=build scripts/reliability/kill9_soak.sh 600 12345
#
# Prints one figure line: seed, seconds, kills, acknowledged operations, in-flight operations
# settled either way, lost (must be 0). Exit 0 when nothing was lost and the image checks sound.
set -eu

SECONDS_TO_RUN=${1:-${SOAK_SECONDS:-180}}
SEED=${2:-${SOAK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
BUILD=${SOAK_BUILD:-build}
WRITERS=${SOAK_WRITERS:-3}

[ -x "$BUILD/tests/kill9_soak" ] || { echo "no $BUILD/tests/kill9_soak (build the tests first)" >&2; exit 1; }
[ -x "$BUILD/tools/ostrel" ] || { echo "no $BUILD/tools/ostrel (build the command first)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

nice -n 19 "$BUILD/tests/kill9_soak" run --dir "$WORK" --seconds "$SECONDS_TO_RUN" --seed "$SEED" \
  --writers "$WRITERS" --ostrel "$BUILD/tools/ostrel"
