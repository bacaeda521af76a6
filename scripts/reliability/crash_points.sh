#!/usr/bin/env bash
# Long run: seeded sequences of record store operations (create, edit, delete, import,
# compaction; sections held in memory or spilled into the journal), each crashed at every file
# system call; 0 acknowledged changes may be lost.
#   scripts/reliability/crash_points.sh [seconds] [first seed] [build dir]
exec "$(dirname "$0")/long_run.sh" crash_points crash_points_test 'CrashPointsLongRun.*' "$@"
