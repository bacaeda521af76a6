#!/usr/bin/env bash
# Installs, builds and runs the whole test suite twice: plainly, then under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The tests' own code is built lightly optimised and without debug information (the library
# keeps its build type's), and the sanitized build keeps line tables only: a cold run of this
# script stays within its time on a small machine.
bash scripts/build.sh build -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=ON "-DOSTREL_TEST_COMPILE_OPTIONS=-O1;-g0"
(cd build && ctest --output-on-failure -j "$(nproc)")
bash scripts/build.sh build-asan -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)")
