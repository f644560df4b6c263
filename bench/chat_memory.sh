#!/usr/bin/env bash
# The daemon's resident memory chat after chat, with large prompts. Three cases, each on a
# daemon of its own, started on a copy of sample/ with both model endpoints at nginx (which
# answers every chat-completions call at once) and the Feishu platform at a closed port:
#   tools  an MCP server (testing/programs/fake_mcp) whose "tools/list" answer lists TOOLS
#          tools in one line; every chat is "你好"
#   text   no MCP server; every chat is a question of TEXT_KB KiB, so that the prompt also
#          carries the six recent questions before it (about 7 times the question)
#   small  no MCP server; every chat is "你好" (the floor)
# For each: the resident memory (VmRSS) once the start-up and the MCP warm-up are done, then
# after every STEP chats, and the peak (VmHWM). Chats run PAR at a time (curl), CHATS in all.
# Not part of the test suite; everything listens on 127.0.0.1.
# Usage: bench/chat_memory.sh [build folder with src/kavo and testing/fake_mcp]
#        env: CHATS (80), STEP (10), PAR (1), TOOLS (100000), TEXT_KB (1900), CASES ("tools text small"),
#             SETTLE (0.5: seconds between the last chat of a step and the reading)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-}
chats=${CHATS:-80}
step=${STEP:-10}
par=${PAR:-1}
tools=${TOOLS:-100000}
text_kb=${TEXT_KB:-1900}
cases=${CASES:-tools text small}
settle=${SETTLE:-0.5}

. bench/lib.sh
need_tools nginx:nginx-light

bench_kavo_mcp "${build:+$build/src/kavo}" "${build:+$build/testing/fake_mcp}"

nginx_port=$(free_port)
closed_port=$(free_port)

start_nginx "$nginx_port" 2

# The tool list: one "tools/list" result with $tools tools, written once.
awk -v n="$tools" 'BEGIN {
  printf "{\"tools\":["
  for (i = 0; i < n; i++) {
    if (i) printf ","
    printf "{\"name\":\"tool_%06d\",\"description\":\"Tool number %d of the bench\",", i, i
    printf "\"inputSchema\":{\"properties\":{\"path\":{\"type\":\"string\"}}}}"
  }
  printf "]}\n"
}' >"$work/tools.json"

# The request bodies: "你好", and a question of $text_kb KiB.
printf '%s' '{"messages":[{"role":"user","content":"你好"}]}' >"$work/small.json"
{
  printf '%s' '{"messages":[{"role":"user","content":"'
  head -c $((text_kb * 1024)) /dev/zero | tr '\0' 'x'
  printf '%s' '"}]}'
} >"$work/text.json"


run_case() {
  local name=$1 body mcp=""
  local dir="$work/$name"
  rm -rf "$dir"
  case $name in
    tools)
      body=$work/small.json
      mcp="[[server]]
name = \"big\"
command = \"$fake_mcp\"
args = [\"--tools-file\", \"$work/tools.json\"]
timeout_ms = 60000"
      ;;
    text) body=$work/text.json ;;
    *) body=$work/small.json ;;
  esac
  local api_port
  api_port=$(free_port)
  sample_work "$dir" "$api_port" "http://127.0.0.1:$nginx_port/v1"
  printf '%s\n' "$mcp" >"$dir/mcp.toml"
  local ready="通道层 HTTP 已监听"
  [ -n "$mcp" ] && ready="MCP 预热"
  cd "$dir"
  start_kavo_until "$ready" "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
    KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
  grep -q "MCP 预热失败" "$dir/out.txt" && { echo "the MCP warm-up failed:"; grep "MCP 预热" "$dir/out.txt"; exit 1; }
  sleep 0.5
  local row="$(printf '%-6s' "$name") start $(rss)"
  local done_n=0
  while [ "$done_n" -lt "$chats" ]; do
    local pids=()
    for _ in $(seq 1 "$par"); do
      curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
        -H 'Authorization: Bearer bench-key' --data-binary @"$body" \
        "http://127.0.0.1:$api_port/v1/chat/completions" >>"$dir/codes.txt" &
      pids+=($!)
    done
    wait "${pids[@]}"
    done_n=$((done_n + par))
    if [ $((done_n % step)) -eq 0 ]; then
      # What the chats left behind, not what the last one still holds on its way out.
      sleep "$settle"
      row="$row | $done_n: $(rss)"
    fi
  done
  row="$row | peak $(peak) MiB"
  local bad
  bad=$(grep -vc '^200$' "$dir/codes.txt" || true)
  [ "$bad" -eq 0 ] || row="$row ($bad answers not 200)"
  echo "$row"
  kill -INT "$kavo_pid"
  wait "$kavo_pid" || true
  kavo_pid=
}

echo "kavo: $kavo; $chats chats, $par at a time; $tools tools; questions of $text_kb KiB;" \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory in MiB after start-up, then after every $step chats"
for c in $cases; do run_case "$c"; done
