#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs one of them, or each in turn.
#
#   scripts/fuzz.sh TARGET [SECONDS=60] [libFuzzer options ...]
#   scripts/fuzz.sh all [SECONDS=20] [libFuzzer options ...]
#
# The build goes to build-fuzz/ (or $KAVO_FUZZ_BUILD_DIR), compiled by clang-16 (or
# $KAVO_FUZZ_CXX) with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, using
# $KAVO_JOBS parallel jobs (default: all cores). The seed corpus fuzz/corpus/TARGET/ is only
# read; inputs that a run finds go to build-fuzz/found/TARGET/ (emptied when the target's run
# starts, so it holds the last run's finds), and a crashing input to
# build-fuzz/artifacts/TARGET-crash-… . Nothing is left outside the build folder. Ends
# non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

target=${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS] [libFuzzer options ...]}
secs=${2:-}
shift $(($# >= 2 ? 2 : 1))
build=$(realpath -m "${KAVO_FUZZ_BUILD_DIR:-build-fuzz}")
jobs=${KAVO_JOBS:-$(nproc)}
cxx=${KAVO_FUZZ_CXX:-clang++-16}

if [ "$target" = all ]; then
  secs=${secs:-20}
  targets=$(cd fuzz/corpus && ls)
  build_target=fuzz_all
else
  secs=${secs:-60}
  targets=$target
  build_target=fuzz_$target
  [ -d "fuzz/corpus/$target" ] || { echo "no fuzz target $target (no fuzz/corpus/$target)" >&2; exit 2; }
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DKAVO_FUZZ=ON -DKAVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "$build_target"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Stack traces with names: any llvm-symbolizer will do.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer $(command -v llvm-symbolizer-16 llvm-symbolizer 2>/dev/null); do
    if [ -x "$(realpath -m "$s")" ]; then export ASAN_SYMBOLIZER_PATH=$(realpath "$s"); break; fi
  done
fi
# Inputs of up to 64 KiB reach the readers' own limits and long lines. Three targets keep
# libFuzzer's default (4 KiB, or the longest seed): their cost grows with the input while
# nothing they check needs more (the tokenizer looks a few characters ahead; the card index
# and the archive are records of a few bytes each, and the archive's limits lie beyond 64 KiB
# anyway), so they run several times as many inputs.
max_len() {
  case $1 in
    tokenize|store_index|archive) ;;
    *) echo -max_len=65536 ;;
  esac
}
mkdir -p "$build/artifacts"
status=0
for t in $targets; do
  found="$build/found/$t"
  rm -rf "$found"
  mkdir -p "$found"
  log="$build/artifacts/$t.log"
  echo "== fuzz_$t for $secs s (log: $log)"
  # Paths are absolute: a target may change its working directory.
  if "$build/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2560 $(max_len "$t") \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$@" "$found" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(Done [0-9]+ runs|stat::peak_rss_mb)' "$log" || true
    echo "   new inputs: $found"
  else
    status=1
    echo "!! fuzz_$t found a fault:"
    tail -n 80 "$log"
  fi
done
exit $status
