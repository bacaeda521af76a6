#!/usr/bin/env bash
# Configures and builds into the folder given as $1 with the CMake options that follow.
set -euo pipefail
dir=$1; shift
cmake -S "$(dirname "$0")/.." -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
