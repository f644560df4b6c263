#!/usr/bin/env bash
# Installs what is missing, builds the daemon and the terminal client in Release, prepares a
# working directory from the sample on first use and starts the daemon there. KAVO_HOME
# chooses the working directory. The client is build-release/tui/kavo_tui.
set -euo pipefail
top="$(cd "$(dirname "$0")" && pwd)"
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVO_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target kavo kavo_tui
home="${KAVO_HOME:-$top/work}"
if [ ! -f "$home/config.toml" ]; then
  mkdir -p "$home"
  cp -r "$top/sample/." "$home/"
  echo "prepared working directory $home from the sample"
fi
cd "$home"
exec "$top/build-release/src/kavo" "$@"
