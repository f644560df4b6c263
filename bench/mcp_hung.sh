#!/usr/bin/env bash
# What a hostile MCP server leaves in the daemon: one that never answers and ignores the end of
# its input (testing/programs/fake_mcp --hang-init --ignore-eof). The daemon is started on a
# copy of sample/ with both model endpoints at nginx, whose every answer proposes one call of
# that server's tool, and the Feishu platform at a closed port; CALLS chats then each run one
# MCP call that ends after TIMEOUT_MS with "超时已弃". Shown: the daemon's threads and child
# processes (running or not yet reaped) after the warm-up, the most seen after any chat, right
# after the last chat, and SETTLE seconds later.
# Not part of the test suite; everything listens on 127.0.0.1.
# Usage: bench/mcp_hung.sh [build folder with src/kavo and testing/fake_mcp]
#        env: CALLS (20), TIMEOUT_MS (1000), SETTLE (6)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
calls=${CALLS:-20}
timeout_ms=${TIMEOUT_MS:-1000}
settle=${SETTLE:-6}

. bench/lib.sh
need_tools nginx:nginx-light

bench_kavo_mcp "${build:+$build/src/kavo}" "${build:+$build/testing/fake_mcp}"

nginx_port=$(free_port)
closed_port=$(free_port)
api_port=$(free_port)

# The answer carries the proposal with its JSON quotes written \u0022, so that nginx's own
# quoting leaves it alone.
start_nginx "$nginx_port" 1 'location = /deaf/chat/completions {
      default_type application/json;
      return 200 '"'"'{"choices":[{"message":{"role":"assistant","content":"[[EXEC deaf {\u0022tool\u0022:\u0022echo\u0022}]]"}}]}'"'"';
    }'

dir=$work/kavo
sample_work "$dir" "$api_port" "http://127.0.0.1:$nginx_port/deaf"
cat >"$dir/mcp.toml" <<EOF
[[server]]
name = "deaf"
command = "$fake_mcp"
args = ["--hang-init", "--ignore-eof"]
timeout_ms = $timeout_ms
EOF

threads() { ls "/proc/$kavo_pid/task" | wc -l; }
# The daemon's children, running or zombies (a process may end while the table is read).
child_pids() { { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v p="$kavo_pid" '$4 == p {print $1}'; }
children() { child_pids | wc -l; }
# The script's end kills the daemon: the children it still has are ended first.
end_children() {
  local c
  for c in $(child_pids); do kill -9 "$c" 2>/dev/null || true; done
}

trap 'end_children; cleanup' EXIT
cd "$dir"
start_kavo_until "MCP 预热" "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
  KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
sleep 0.5

echo "kavo: $kavo; $calls calls of timeout_ms $timeout_ms; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "after the warm-up: threads $(threads), children $(children)"
most_t=0 most_c=0 gave_up=0 handshake=0
for _ in $(seq 1 "$calls"); do
  answer=$(curl -s -H 'Content-Type: application/json' -H 'Authorization: Bearer bench-key' \
    --data-binary '{"messages":[{"role":"user","content":"你好"}]}' \
    "http://127.0.0.1:$api_port/v1/chat/completions")
  case $answer in
    *超时已弃*) gave_up=$((gave_up + 1)) ;;
    *握手超时*) handshake=$((handshake + 1)) ;;  # both limits ended on the same tick
  esac
  t=$(threads) c=$(children)
  [ "$t" -gt "$most_t" ] && most_t=$t
  [ "$c" -gt "$most_c" ] && most_c=$c
done
echo "of $calls calls: $gave_up ended \"超时已弃\", $handshake \"握手超时\""
echo "most after any call: threads $most_t, children $most_c"
echo "after the last call: threads $(threads), children $(children)"
sleep "$settle"
echo "${settle} s later: threads $(threads), children $(children)"
