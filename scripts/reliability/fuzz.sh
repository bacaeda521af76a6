#!/usr/bin/env bash
# Fuzzing campaign: builds the libFuzzer targets of fuzz/ (clang, ASan+UBSan) and runs each for
# a bounded time from its corpus, seeded, at the lowest priority; prints executions and crashes
# per target. Not part of the test command: the suite replays the corpora (fuzz_corpus_test).
#
#   scripts/reliability/fuzz.sh [-t seconds] [-j parallel] [-s seed] [-m] [target...]
#
#   -t  seconds per target (default 600)
#   -j  targets run at once (default 1)
#   -s  libFuzzer seed (default 1)
#   -m  afterwards, minimise each corpus with what the run found (-merge=1 on edges only), in place
#   targets: names as in fuzz/<name>_fuzzer.cc (default: all)
#
# Inputs the run finds stay in the scratch directory ($FUZZ_OUT, default build-fuzz/runs), never
# in the repository; a crash, leak or timeout is written there as <target>/crash-... (and so
# on), to be minimised (-minimize_crash=1) and added to fuzz/<target>_corpus once mended.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=600 jobs=1 seed=1 minimise=0
while getopts "t:j:s:m" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) seed=$OPTARG ;;
    m) minimise=1 ;;
    *) sed -n '6,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=${FUZZ_BUILD:-build-fuzz}
out=${FUZZ_OUT:-$build/runs}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzzer.cc; do targets+=("$(basename "$f" _fuzzer.cc)"); done
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -DOSTREL_BUILD_FUZZ=ON -DOSTREL_BUILD_TOOLS=OFF -DOSTREL_BUILD_EXAMPLES=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
nice -n 19 cmake --build "$build" -j2 --target "${targets[@]/%/_fuzzer}"

run_one() {
  local name=$1 dir="$out/$1"
  rm -rf "$dir" && mkdir -p "$dir/found"
  # stdout is closed (-close_fd_mask=1): record deletion prints a line per deleted entity.
  nice -n 19 "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -seed="$seed" -timeout=60 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/" "$dir/found" "fuzz/${name}_corpus" >"$dir/log" 2>&1 || true
}

running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-16s %8s %12s %8s %8s\n' target seconds executions crashes corpus
status=0
for name in "${targets[@]}"; do
  dir="$out/$name"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  found=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$minimise" = 1 ] && [ "$found" = 0 ]; then
    rm -rf "$dir/merged" && mkdir -p "$dir/merged"
    nice -n 19 "$build/fuzz/${name}_fuzzer" -merge=1 -use_counters=0 -close_fd_mask=1 "$dir/merged" "fuzz/${name}_corpus" "$dir/found" >"$dir/merge.log" 2>&1
    rm -f "fuzz/${name}_corpus"/* && cp "$dir/merged"/* "fuzz/${name}_corpus/"
  fi
  printf '%-16s %8s %12s %8s %8s\n' "$name" "$seconds" "${execs:-?}" "$found" "$(ls "fuzz/${name}_corpus" | wc -l)"
  [ "$found" = 0 ] && [ -n "$execs" ] || status=1
done
exit $status
