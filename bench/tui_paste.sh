#!/usr/bin/env bash
# A paste into the terminal client as the owner sees it: the client runs in a tmux pane of
# 80x24 with no daemon (the API address is 127.0.0.1:1, so the status says offline and a sent
# message fails at once), tmux pastes N Thai characters and an Enter into it, and the time
# runs until the message stands in the chat view above the input row. Not part of the test
# suite. Usage: bench/tui_paste.sh [path/to/kavo_tui] [N ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/tui/kavo_tui}")
shift || true
sizes=("${@:-5000 10000 20000}")
work=$(mktemp -d)
sock=$work/tmux.sock
t() { tmux -f /dev/null -S "$sock" "$@"; }
trap 't kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

for n in ${sizes[@]}; do
  python3 -c "
w = 'ภาษาไทยเป็นภาษาที่สวยงาม น้ำใจ ขอบคุณครับ '
open('$work/paste.txt', 'w').write(''.join(w[i % len(w)] for i in range($n)) + '\r')"
  t new-session -d -x 80 -y 24 "cd '$work' && env KAVO_API=127.0.0.1:1 KAVO_DATA='$work/data' KAVO_COMMANDS='$work/c.toml' UPDATE_URL= '$bin'"
  for _ in $(seq 200); do t capture-pane -p | grep -q "Welcome to KAVO" && break; sleep 0.05; done
  t load-buffer "$work/paste.txt"
  t0=$(date +%s.%N)
  t paste-buffer
  # Row 23 is the input row, which shows the paste as it is typed; the message in the chat
  # view above it is there once Enter has been taken.
  for _ in $(seq 6000); do t capture-pane -p | awk 'NR != 23' | grep -q "│> ภาษาไทย" && break; sleep 0.01; done
  t1=$(date +%s.%N)
  printf '%6d characters: %.2f s\n' "$n" "$(echo "$t1 - $t0" | bc)"
  t kill-server
done
