#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Non-zero on any failure.
# In CI (CI=true), or with KAVO_SANITIZE=1, the suite runs a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer; in CI every fuzz target then runs for 20 s.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
[ -x scripts/prepare-tests.sh ] && bash scripts/prepare-tests.sh
build=${KAVO_BUILD_DIR:-build}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${CI:-}" = "true" ] || [ "${KAVO_SANITIZE:-}" = "1" ]; then
  cmake -S . -B "$build-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVO_SANITIZE=ON -DKAVO_BENCH=OFF >/dev/null
  cmake --build "$build-sanitize" -j "$jobs"
  # Every sanitizer report carries its stack, and any report ends the program that met it.
  (cd "$build-sanitize" && UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ctest --output-on-failure -j "$jobs" --timeout 600)
fi

if [ "${CI:-}" = "true" ]; then
  # Every fuzz target for 20 seconds over its seed corpus: a crash or sanitizer report fails.
  KAVO_JOBS=$jobs bash scripts/fuzz.sh all 20
fi
