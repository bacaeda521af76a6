#!/usr/bin/env bash
# Runs one seeded long run of a test binary: the disabled long-run tests matching a filter,
# bounded in time. Called by the scripts beside it:
#   long_run.sh <name> <test target> <gtest filter> [seconds] [first seed] [build dir]
# Defaults: 600 seconds, a seed from the clock, build/. The seed is printed first; rerunning with
# the same seed and seconds replays the same cases. A failure names the seed (and the call).
set -euo pipefail
cd "$(dirname "$0")/../.."
name="$1" target="$2" filter="$3"
seconds="${4:-600}"
seed="${5:-$(date +%s)}"
build="${6:-build}"
cmake --build "$build" -j2 --target "$target" >/dev/null
echo "$name: seed $seed, $seconds s, load $(cut -d' ' -f1-3 /proc/loadavg)"
OSTREL_FAULT_SEED="$seed" OSTREL_FAULT_SECONDS="$seconds" \
  nice -n 19 "$build/tests/$target" --gtest_also_run_disabled_tests --gtest_filter="$filter"
