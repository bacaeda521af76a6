#!/usr/bin/env bash
# Instructions per block-layer operation beside the bare TLS reference, counted by callgrind
# (every thread of the process, the in-process nodes included), so that the figures do not move
# with the machine's load. Usage: bench/instructions.sh [BUILD_DIR] (default: build), with
# block_cluster_bench built there (-DOSTREL_BUILD_BENCH=ON, a Release build). RETRIEVES and
# STORES in the environment set the counted loops (default 200 and 20); KEEP=DIR keeps the
# callgrind dumps there for callgrind_annotate. Needs valgrind.
set -euo pipefail
build=${1:-build}
bench=$build/bench/block_cluster_bench
retrieves=${RETRIEVES:-200}
stores=${STORES:-20}
[ -x "$bench" ] || { echo "no $bench: configure with -DOSTREL_BUILD_BENCH=ON and build block_cluster_bench" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup.sh installs it)" >&2; exit 2; }

if [ -n "${KEEP:-}" ]; then
  out=$KEEP
  mkdir -p "$out"
  rm -f "$out"/callgrind.out.*
else
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

# Nothing is instrumented until the program has set up its nodes and connections; each counted
# loop then writes one dump named after it.
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/callgrind.out.%p" \
  "$bench" --instructions="$retrieves,$stores" >"$out/run.log" 2>"$out/valgrind.log" || {
  cat "$out/run.log" "$out/valgrind.log" >&2
  exit 1
}
if grep -q FAILED "$out/run.log"; then
  cat "$out/run.log" >&2
  exit 1
fi

# Each dump: "desc: Trigger: Client Request: <label>" and "summary: <instructions>".
declare -A count
for dump in "$out"/callgrind.out.*; do
  label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$dump")
  total=$(sed -n 's/^summary: //p' "$dump")
  [ -n "$label" ] && [ -n "$total" ] && count[$label]=$total
done

awk -v r="$retrieves" -v s="$stores" \
  -v ours_remote="${count[ours retrieve 256 B remote]:-0}" -v ours_local="${count[ours retrieve 256 B local]:-0}" \
  -v trip="${count[bare TLS round trip]:-0}" -v store="${count[ours store 1 MiB remote]:-0}" \
  -v stream="${count[bare TLS stream 1 MiB]:-0}" 'BEGIN {
  if (!trip || !stream || !ours_remote || !store) { print "a counted loop wrote no dump" > "/dev/stderr"; exit 1 }
  printf "instructions per operation (callgrind, every thread; %d retrieves and trips, %d stores and streams)\n", r, s
  printf "%-52s %14s %14s %6s  %s\n", "operation", "ours", "bare", "ratio", "goal"
  line("retrieve 256 B, every node remote / TLS round trip", ours_remote / r, trip / r, 2.0)
  line("retrieve 256 B, local node / TLS round trip", ours_local / r, trip / r, 0)
  line("store 1 MiB, every node remote / TLS stream 1 MiB", store / s, stream / s, 1.8)
}
function line(what, ours, bare, goal,   ratio, verdict) {
  ratio = ours / bare
  verdict = goal ? sprintf("<= %.1f%s", goal, ratio <= goal ? "" : "  MISSED") : "-"
  printf "%-52s %14.0f %14.0f %6.2f  %s\n", what, ours, bare, ratio, verdict
}'
[ -n "${KEEP:-}" ] && echo "callgrind dumps kept in $out (callgrind_annotate $out/callgrind.out.<pid>.<n>)"
exit 0
