#!/usr/bin/env bash
# The daemon's resident memory around peer answers made of many small JSON values. Three
# cases, each on a daemon of its own, started on a copy of sample/ with both model endpoints
# at nginx (static answers) and the Feishu platform at a closed port; every chat is "你好":
#   call  an MCP server of level "read" (testing/programs/fake_mcp) whose every "tools/call"
#         answer is one line {"content":[{},{},…]} of CALL_OBJECTS empty objects (10 MiB);
#         every model answer proposes a call of it, which needs no approval
#   args  every model answer proposes the registered command df with an argument text of
#         ARGS_ARRAYS empty arrays, {"c":[[],[],…]} (8 MB)
#   list  an MCP server whose "tools/list" answer is one line {"tools":[{},{},…]} of
#         LIST_OBJECTS empty objects (15 MiB, under the 16 MiB line bound); the warm-up
#         handshakes it, and every model answer proposes a call of it
# For each: the resident memory (VmRSS) once the start-up and the MCP warm-up are done, after
# each of CHATS chats (SETTLE seconds after it), idle IDLE seconds after the last, and the
# peak (VmHWM); then the last outcome the audit log holds.
# Not part of the test suite; everything listens on 127.0.0.1.
# Usage: bench/peer_json_memory.sh [path/to/kavo [path/to/fake_mcp]]
#        env: CHATS (4), CALL_OBJECTS (3400000), ARGS_ARRAYS (4000000), LIST_OBJECTS (5000000),
#             CASES ("call args list"), SETTLE (0.5), IDLE (3)
set -euo pipefail
cd "$(dirname "$0")/.."
kavo=${1:-}
fake_mcp=${2:-}
chats=${CHATS:-4}
call_objects=${CALL_OBJECTS:-3400000}
args_arrays=${ARGS_ARRAYS:-4000000}
list_objects=${LIST_OBJECTS:-5000000}
cases=${CASES:-call args list}
settle=${SETTLE:-0.5}
idle=${IDLE:-3}

. bench/lib.sh
need_tools nginx:nginx-light

bench_kavo_mcp "$kavo" "$fake_mcp"

# The model's answers, one static file per case under $work/answers/<case>/chat/completions;
# nginx serves a file to a POST through the 405 error page.
answer() {
  local name=$1 content_file=$2
  mkdir -p "$work/answers/$name/chat"
  {
    printf '%s' '{"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"'
    sed 's/\\/\\\\/g; s/"/\\"/g' "$content_file" | tr -d '\n'
    printf '%s' '"}}]}'
  } >"$work/answers/$name/chat/completions"
}
printf '%s' '[[EXEC big {"tool":"echo"}]]' >"$work/call.txt"
answer call "$work/call.txt"
answer list "$work/call.txt"
awk -v n="$args_arrays" 'BEGIN {
  printf "[[EXEC df {\"c\":["
  for (i = 0; i < n; i++) printf (i ? ",[]" : "[]")
  printf "]}]]"
}' >"$work/args.txt"
answer args "$work/args.txt"

nginx_port=$(free_port)
closed_port=$(free_port)
start_nginx "$nginx_port" 2 "location /answers/ { root $work; default_type application/json; error_page 405 =200 \$uri; }"


run_case() {
  local name=$1 mcp=""
  local dir="$work/$name"
  rm -rf "$dir"
  case $name in
    call) mcp="[[server]]
name = \"big\"
command = \"$fake_mcp\"
args = [\"--many\", \"tools/call\", \"content\", \"$call_objects\"]
timeout_ms = 60000" ;;
    list) mcp="[[server]]
name = \"big\"
command = \"$fake_mcp\"
args = [\"--many\", \"tools/list\", \"tools\", \"$list_objects\"]
timeout_ms = 60000" ;;
  esac
  local api_port
  api_port=$(free_port)
  sample_work "$dir" "$api_port" "http://127.0.0.1:$nginx_port/answers/$name"
  printf '%s\n' "$mcp" >"$dir/mcp.toml"
  local ready="通道层 HTTP 已监听"
  [ -n "$mcp" ] && ready="MCP 预热"
  cd "$dir"
  start_kavo_until "$ready" "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
    KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
  sleep "$settle"
  local row
  row="$(printf '%-5s' "$name") start $(rss) (peak $(peak))"
  for i in $(seq 1 "$chats"); do
    curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
      -H 'Authorization: Bearer bench-key' --data-binary '{"messages":[{"role":"user","content":"你好"}]}' \
      "http://127.0.0.1:$api_port/v1/chat/completions" >>"$dir/codes.txt"
    sleep "$settle"
    row="$row | $i: $(rss)"
  done
  sleep "$idle"
  row="$row | idle $(rss) | peak $(peak) MiB"
  local bad
  bad=$(grep -vc '^200$' "$dir/codes.txt" || true)
  [ "$bad" -eq 0 ] || row="$row ($bad answers not 200)"
  echo "$row"
  local outcome
  outcome=$(tail -n 1 "$dir/data/audit.log" 2>/dev/null | sed -n 's/.*"result":"\([^"]*\)".*/\1/p' | cut -c1-100)
  echo "      last outcome: ${outcome:-none}"
  kill -INT "$kavo_pid"
  wait "$kavo_pid" || true
  kavo_pid=
}

echo "kavo: $kavo; $chats chats; call answer $call_objects objects, argument text $args_arrays arrays," \
     "tool list $list_objects objects; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory in MiB after start-up, after each chat, idle, and the peak"
for c in $cases; do run_case "$c"; done
