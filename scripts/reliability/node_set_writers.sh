#!/bin/bash
# Concurrent writers against a node set with node restarts: three `ostrel node` processes on
# loopback (TLS, a client key, k=2 m=1, memory stores) take rounds of concurrent `ostrel
# --cluster user add` commands (distinct names, and now and then one name twice), while one node
# at a time is killed with SIGKILL and started again empty; the next restart waits for the
# restarted node's "repaired" line. At the end every user whose command exited 0 must be in the
# domain, exactly once. Seeded (the seed is printed; give it again to replay the run's choices).
#
#   scripts/reliability/node_set_writers.sh [ROUNDS] [SEED]
#   WRITERS_BUILD=build WRITERS_PER_ROUND=3 scripts/reliability/node_set_writers.sh 60 12345
#
# Prints one figure line: seed, rounds, restarts, acknowledged changes, refused ones, lost (must
# be 0), duplicates (must be 0). Exit 0 when nothing was lost or doubled.
set -eu

ROUNDS=${1:-${WRITERS_ROUNDS:-40}}
SEED=${2:-${WRITERS_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
BUILD=${WRITERS_BUILD:-build}
PER_ROUND=${WRITERS_PER_ROUND:-3}
OSTREL="$BUILD/tools/ostrel"
[ -x "$OSTREL" ] || { echo "no $OSTREL (build the command first)" >&2; exit 1; }

WORK=$(mktemp -d)
PIDS=("" "" "")
cleanup() {
  for p in "${PIDS[@]}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=nodes -days 1 \
  -keyout "$WORK/node.key" -out "$WORK/node.crt" 2>/dev/null
echo "a reliability run key" > "$WORK/client.key"
chmod 600 "$WORK/client.key" "$WORK/node.key"

# Seeded choices: the i-th random number of the run.
RANDOM=$((SEED % 32768))
BASE=$((20000 + (SEED % 20000)))
PORTS=($BASE $((BASE + 1)) $((BASE + 2)))
SET=()
for p in "${PORTS[@]}"; do SET+=(--peer "127.0.0.1:$p"); done
SET+=(--cert "$WORK/node.crt" --key "$WORK/node.key" --client-name reliability --client-key-file "$WORK/client.key" -k 2 -m 1)

start_node() {
  local i=$1
  : > "$WORK/node$i.err"
  "$OSTREL" node --port "${PORTS[$i]}" --wait 0 "${SET[@]}" 2>"$WORK/node$i.err" &
  PIDS[$i]=$!
}
repaired() { grep -q "ostrel node: repaired" "$WORK/node$1.err"; }

for i in 0 1 2; do start_node $i; done
for i in 0 1 2; do
  for _ in $(seq 1 300); do repaired $i && break; sleep 0.1; done
done

run() { "$OSTREL" --cluster --domain writers.example.org --cluster-wait 10 "${SET[@]}" "$@"; }

: > "$WORK/acknowledged"
: > "$WORK/refusals"
restarts=0 refused=0 restarted=-1
for round in $(seq 1 "$ROUNDS"); do
  # A node restarted earlier must have said "repaired" before another goes.
  if [ $restarted -ge 0 ] && repaired $restarted; then restarted=-1; fi
  if [ $restarted -lt 0 ] && [ $((RANDOM % 4)) -eq 0 ]; then
    victim=$((RANDOM % 3))
    kill -9 "${PIDS[$victim]}"; wait "${PIDS[$victim]}" 2>/dev/null || true
    start_node $victim
    restarted=$victim
    restarts=$((restarts + 1))
  fi
  names=()
  for w in $(seq 1 "$PER_ROUND"); do names+=("r${round}w$w"); done
  [ $((RANDOM % 5)) -eq 0 ] && names[1]=${names[0]}  # one name twice at once
  pids=()
  for w in "${!names[@]}"; do
    run user add --no-password "${names[$w]}" >"$WORK/out.$w" 2>"$WORK/err.$w" &
    pids+=($!)
  done
  for w in "${!pids[@]}"; do
    if wait "${pids[$w]}"; then
      echo "${names[$w]}" >> "$WORK/acknowledged"
    else
      refused=$((refused + 1))
      grep '^ostrel: ' "$WORK/err.$w" | tail -1 | sed 's/user .* already/user NAME already/' >> "$WORK/refusals" || true
    fi
  done
done

run user list > "$WORK/list" 2>"$WORK/list.err" || { echo "the final listing failed:" >&2; cat "$WORK/list.err" >&2; exit 1; }
acknowledged=$(wc -l < "$WORK/acknowledged")
lost=0 duplicates=0
while read -r name; do
  n=$(grep -cw -- "$name" "$WORK/list" || true)
  [ "$n" -eq 0 ] && lost=$((lost + 1))
  [ "$n" -gt 1 ] && duplicates=$((duplicates + 1))
done < <(sort -u "$WORK/acknowledged")
[ -s "$WORK/refusals" ] && { echo "why commands were refused:" >&2; sort "$WORK/refusals" | uniq -c >&2; }
echo "seed=$SEED rounds=$ROUNDS restarts=$restarts acknowledged=$acknowledged refused=$refused lost=$lost duplicates=$duplicates"
[ "$lost" -eq 0 ] && [ "$duplicates" -eq 0 ]
