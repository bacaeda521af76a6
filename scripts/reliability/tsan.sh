#!/usr/bin/env bash
# Builds the library, the ostrel command, the examples and the whole test suite with
# ThreadSanitizer, then runs ctest. Every process the tests start (the ostrel command, node
# processes, the installed-package consumer) carries the same instrumentation and inherits the
# same options, so each one writes its reports into one folder. The run fails when ctest fails
# or when any process wrote a report; the reports are summarised at the end.
#
# Usage: scripts/reliability/tsan.sh [build-dir]   (default: build-tsan at the project root)
#   JOBS=n         build parallelism (default 2)
#   TEST_JOBS=n    tests run at once (default 1: the cluster tests wait on real sockets and
#                  timers, and ThreadSanitizer slows every process several times over)
#   TSAN_EXTRA=... further ThreadSanitizer options, appended to the ones below
# Long run (tens of minutes on two cores): kept out of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build-tsan}
jobs=${JOBS:-2}
test_jobs=${TEST_JOBS:-1}
suppressions=$root/scripts/reliability/tsan.supp
reports=$dir/tsan-reports

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -DOSTREL_BUILD_TESTS=ON -DOSTREL_TSAN=ON -DOSTREL_SANITIZE=OFF \
  "${launcher[@]}" >/dev/null
nice -n 19 cmake --build "$dir" -j "$jobs"

rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error=0: a run collects every report, not only the first of each process.
# exitcode=66: a process that reported fails, so its test fails too.
# log_path: reports of child processes land in files (tsan.<pid>) even when the test reads or
# discards the child's standard error.
options="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4"
options+=" log_path=$reports/tsan suppressions=$suppressions"
export TSAN_OPTIONS="$options ${TSAN_EXTRA:-}"

started=$(date +%s)
status=0
(cd "$dir" && nice -n 19 ctest --output-on-failure -j "$test_jobs") || status=$?
elapsed=$(( $(date +%s) - started ))

shopt -s nullglob
files=("$reports"/tsan.*)
count=0
if (( ${#files[@]} > 0 )); then
  count=$(cat "${files[@]}" | grep -c '^WARNING: ThreadSanitizer' || true)
fi
echo "ThreadSanitizer run: ctest exit $status, ${elapsed} s, $count report(s) in ${#files[@]} process(es)"
if (( count > 0 )); then
  echo "Reports by kind and place (full reports in $reports):"
  cat "${files[@]}" | grep -h '^SUMMARY: ThreadSanitizer' | sort | uniq -c | sort -rn
fi
if (( status != 0 || count > 0 )); then
  exit 1
fi
