#!/usr/bin/env bash
# Builds the suite with ThreadSanitizer and runs it. Run it by hand before landing a change to
# the runtime, the event bus, the file threads, the HTTP server or the long connection.
#
#   scripts/tsan.sh                              the whole suite once
#   scripts/tsan.sh --repeat until-fail:10       the whole suite once, then the concurrency
#                                                tests (listed below) ten times each
#   scripts/tsan.sh --repeat until-fail:30 'MemoryEpisodes|EventBus' ...
#                                                only the tests that match a regex, 30 times each
#   scripts/tsan.sh --repeat until-fail:3 all    the whole suite, three times each
#
# The repeat mode is passed to ctest as it is (until-fail:N, until-pass:N, after-timeout:N).
# The build goes to build-tsan/ (or $KAVO_TSAN_BUILD_DIR): Debug, no benchmarks, $KAVO_JOBS
# parallel jobs (default: all cores). Every report of every process (the daemon and the
# client that tests start included) goes to a file of build-tsan/tsan-reports/, printed at
# the end. Ends non-zero on any report and on any failed test. $TSAN_OPTIONS adds to or
# overrides the options set here.
set -euo pipefail
cd "$(dirname "$0")/.."
# The npm peers that the MCP and long-connection tests talk to, as test.sh installs them.
bash scripts/prepare-tests.sh

# The tests that hand work between threads: the runtime and its wake-ups, the event bus and
# its consumer, the episode writes on the file threads, the owner approvals, the HTTP server
# and the daemon around it, the long connection and its message tasks.
concurrency='EventBus|DrainBus|Callbacks|Bell|AsyncMutex|Runtime|MemoryEpisodes|Approvals|HttpApi|Daemon|Connection|ConnectionTls|Supervisor|WsStream|MessageTask'

repeat=
if [ "${1:-}" = --repeat ]; then
  repeat=${2:?usage: scripts/tsan.sh [--repeat MODE:N] [all | REGEX ...]}
  shift 2
fi
build=$(realpath -m "${KAVO_TSAN_BUILD_DIR:-build-tsan}")
jobs=${KAVO_JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVO_TSAN=ON -DKAVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# A report ends the process that made it, so the test fails even when the report itself went
# to a child's captured output; log_path keeps every report for the summary below.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/report ${TSAN_OPTIONS:-}"

# Runs ctest over the tests that match $1 (all when empty), repeated when $2 is set.
run() {
  local args=(--output-on-failure -j "$jobs" --timeout 600)
  [ -n "$1" ] && args+=(-R "$1")
  [ -n "$2" ] && args+=(--repeat "$2")
  echo "== ctest ${args[*]}"
  (cd "$build" && ctest "${args[@]}")
}

status=0
if [ $# -eq 0 ]; then
  run "" "" || status=1
  if [ -n "$repeat" ]; then run "^($concurrency)\\." "$repeat" || status=1; fi
elif [ "$*" = all ]; then
  run "" "$repeat" || status=1
else
  regex=$(IFS='|'; echo "$*")
  run "$regex" "$repeat" || status=1
fi

if [ -n "$(ls -A "$reports")" ]; then
  status=1
  echo "!! ThreadSanitizer reports ($reports):"
  for f in "$reports"/*; do
    echo "-- $f"
    cat "$f"
  done
else
  echo "== no ThreadSanitizer report"
fi
exit $status
