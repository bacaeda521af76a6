#!/usr/bin/env bash
# Long run: seeded simulated power losses (every sector written since its file's last sync kept
# new, kept old or torn; unsynced sizes and names may fall back) in seeded sequences of record
# store operations; 0 acknowledged changes lost, 0 unreadable images.
#   scripts/reliability/power_loss.sh [seconds] [first seed] [build dir]
exec "$(dirname "$0")/long_run.sh" power_loss power_loss_test 'PowerLossLongRun.*' "$@"
