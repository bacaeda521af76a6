#!/bin/sh
# Builds a large domain database by importing batches of generated users, then times a lookup,
# an edit, a second lookup and `ostrel check` on it. Not part of the test run: at the default
# size (2.5 GiB, about 1.2 million users of about 2 KB) it needs that much free disk space and a
# few minutes.
#
#   scripts/scale_check.sh [OSTREL_BINARY] [DATABASE]
#   SCALE_BYTES=50000000 scripts/scale_check.sh      # a smaller run
#
# The database is created anew; an existing file at its path is refused.
set -eu

OSTREL=${1:-build/tools/ostrel}
DB=${2:-/tmp/ostrel-scale.db}
TARGET=${SCALE_BYTES:-2684354560}   # 2.5 GiB
BATCH=${SCALE_BATCH:-20000}         # users per imported document (the import holds one in memory)

[ -x "$OSTREL" ] || { echo "no ostrel binary at $OSTREL (build it first)" >&2; exit 1; }
[ -e "$DB" ] && { echo "$DB exists; give a new path" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# One document of $BATCH users numbered from $1: name, mail, password hash and a 1.5 KB avatar.
batch() {
  python3 - "$1" "$BATCH" > "$WORK/batch.json" <<'PY'
import base64, json, sys, uuid
first, count = int(sys.argv[1]), int(sys.argv[2])
def text(s): return base64.b64encode(s.encode() + b"\0").decode()
avatar = base64.b64encode(bytes(range(256)) * 6).decode()
records = []
for n in range(first, first + count):
    rid = str(uuid.UUID(int=n + 1))
    for name, storage, data, size in (
        ("username", 1, text("user%d" % n), len("user%d" % n) + 1),
        ("mail", 1, text("user%d@example.org" % n), len("user%d@example.org" % n) + 1),
        ("pwhash", 1, text("%0128x" % n), 129),
        ("avatar", 2, avatar, 1536)):
        records.append({"ruid": rid, "type": 1, "storage": storage, "fieldname": name, "datasize": size, "data": data})
json.dump({"version": 1, "records": records}, sys.stdout)
PY
}

now() { date +%s.%N; }
took() { echo "$1 $(awk "BEGIN { printf \"%.3f\", $(now) - $2 }") s"; }

start=$(now)
n=0
"$OSTREL" --db "$DB" --domain scale.example.org user list > /dev/null
while [ "$(stat -c %s "$DB")" -lt "$TARGET" ]; do
  batch "$n"
  "$OSTREL" --db "$DB" import "$WORK/batch.json" > /dev/null
  n=$((n + BATCH))
  echo "$n users, $(stat -c %s "$DB") bytes"
done
took "import of $n users:" "$start"

middle="user$((n / 2))"
t=$(now); "$OSTREL" --db "$DB" user show "$middle" | head -2; took "lookup of $middle:" "$t"
t=$(now); "$OSTREL" --db "$DB" user edit "$middle" --mail "changed@example.org"; took "edit of $middle:" "$t"
t=$(now); "$OSTREL" --db "$DB" user show "$middle" | grep mail; took "lookup after the edit:" "$t"
t=$(now); "$OSTREL" --db "$DB" check | tail -3; took "check:" "$t"
ls -l "$DB"
