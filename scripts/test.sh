#!/usr/bin/env bash
# Installs, builds and runs the whole test suite twice: plainly, then under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# So that a cold run stays within its time on a small machine: the plain build carries no debug
# information and its tests' own code is only lightly optimised, the sanitized build keeps line
# tables only, and both link with gold. The benchmarks are not built here: no test runs them
# (README says how to build them).
bash scripts/build.sh build -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DOSTREL_TEST_COMPILE_OPTIONS=-O1" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold
(cd build && ctest --output-on-failure -j "$(nproc)")
bash scripts/build.sh build-asan -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=gold
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)")
