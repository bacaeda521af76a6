#!/usr/bin/env bash
# Installs, builds and runs the whole test suite twice: plainly, then under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=ON
(cd build && ctest --output-on-failure -j "$(nproc)")
bash scripts/build.sh build-asan -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)")
