#!/usr/bin/env bash
# bench/build-cost.sh [build-dir] [jobs] [cmake options...]
#
# A clean Release build of the whole tree (default build-cost/, -j4) in which every compiler
# run is measured. Prints the CPU time (user + sys) of the whole build, the sum over the
# compiler runs, and the slowest and the largest translation units with their CPU time and
# peak resident memory. The per-run figures stay in <build-dir>/compile-cost.txt
# ("user sys peak-KiB object" a line).
#
# On a shared machine wall time follows the other load; CPU time much less so, though it still
# grows when every core is busy. Compare two trees by building them at the same time.
set -euo pipefail

if [ -n "${KAVO_BUILD_COST_LOG:-}" ]; then
    # Called as the compiler launcher: run the compiler under /usr/bin/time, note the figures.
    out=unknown
    prev=
    for a in "$@"; do
        [ "$prev" = "-o" ] && out=$a
        prev=$a
    done
    t=$(mktemp)
    rc=0
    /usr/bin/time -f '%U %S %M' -o "$t" "$@" || rc=$?
    printf '%s %s\n' "$(tail -n1 "$t")" "$out" >>"$KAVO_BUILD_COST_LOG"
    rm -f "$t"
    exit "$rc"
fi

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-build-cost}")
jobs=${2:-4}
shift $(($# < 2 ? $# : 2))
self=$(realpath "$0")

rm -rf "$build"
mkdir -p "$build"
export KAVO_BUILD_COST_LOG=$build/compile-cost.txt
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$self" "$@" >"$build/configure.log"
/usr/bin/time -f '%U %S %e' -o "$build/build-time.txt" \
    cmake --build "$build" -j "$jobs" >"$build/build.log"

read -r user sys wall <"$build/build-time.txt"
awk -v u="$user" -v s="$sys" -v w="$wall" '
    { cpu += $1 + $2; n++ }
    $3 > 500 * 1024 { big++ }
    END {
        printf "whole build: %.0f s CPU (user %.0f + sys %.0f), %.0f s wall\n", u + s, u, s, w
        printf "compiler runs: %d, %.0f s CPU, %d above 500 MiB\n", n, cpu, big
    }' "$KAVO_BUILD_COST_LOG"
short() { sed "s|$build/||; s|CMakeFiles/[^/]*\.dir/||"; }
echo "slowest translation units (CPU s, peak MiB):"
awk '{ printf "  %6.1f %5d  %s\n", $1 + $2, $3 / 1024, $4 }' "$KAVO_BUILD_COST_LOG" | sort -rn | head -5 | short
echo "largest translation units (CPU s, peak MiB):"
awk '{ printf "  %6.1f %5d  %s\n", $1 + $2, $3 / 1024, $4 }' "$KAVO_BUILD_COST_LOG" | sort -k2,2 -rn | head -5 | short
