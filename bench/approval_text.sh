#!/usr/bin/env bash
# Time and memory from a model answer that proposes a command with a huge argument to the
# owner's approval push, beside a plain answer of the same size. Each case runs on a daemon
# of its own, started on a copy of sample/ whose `touch` takes a path of up to 64 Mi characters,
# with the main model endpoint at nginx serving the case's answer (one chat) and the fallback
# endpoint, which the loop's remarks use, answering "好"; the Feishu platform at a closed port.
#   plain  the answer is SIZE MiB of FILL
#   touch  the answer proposes [[EXEC touch {"path":"…"}]] with SIZE MiB of FILL as the path
#   mcp    the answer proposes a call of the tool "echo" of an MCP server of level "write"
#          (testing/programs/fake_mcp) with {"args":{"text":"…"}} of SIZE MiB of FILL
# A proposal waits for the owner: the time from "模型提议执行" to "审批推送" is read from the two
# log lines' stamps, the owner then refuses ("拒绝") and the chat ends. For every case: the
# resident memory before the chat, the peak (VmHWM, reset just before the chat) when the push
# came and at the end, and the time of the whole chat (curl).
# Not part of the test suite; everything listens on 127.0.0.1.
# Usage: bench/approval_text.sh [path/to/kavo [path/to/fake_mcp]]
#        env: SIZES ("8 32", MiB), CASES ("plain touch mcp"), FILL ("x": one character, repeated)
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=${SIZES:-8 32}
cases=${CASES:-plain touch mcp}
fill=${FILL:-x}

. bench/lib.sh
need_tools nginx:nginx-light curl:curl

bench_kavo_mcp "${1:-}" "${2:-}"

# SIZE MiB (rounded down to whole characters) of the fill character.
filler() {
  local bytes=$(($1 * 1048576)) per
  per=$(printf '%s' "$fill" | wc -c)
  head -c $((bytes / per)) /dev/zero | sed "s/\x0/$fill/g"
}

# The model's answer for a case and size, under $work/answers/<case>-<size>/chat/completions;
# nginx serves the file to a POST through the 405 error page.
answer() {
  local name=$1 size=$2 dir="$work/answers/$1-$2/chat"
  mkdir -p "$dir"
  {
    printf '%s' '{"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":"'
    case $name in
      plain) filler "$size" ;;
      touch) printf '%s' '[[EXEC touch {\"path\":\"'; filler "$size"; printf '%s' '\"}]]' ;;
      mcp) printf '%s' '[[EXEC big {\"tool\":\"echo\",\"args\":{\"text\":\"'; filler "$size"; printf '%s' '\"}}]]' ;;
    esac
    printf '%s' '"}}]}'
  } >"$dir/completions"
}
for size in $sizes; do
  for c in $cases; do answer "$c" "$size"; done
done

nginx_port=$(free_port)
closed_port=$(free_port)
start_nginx "$nginx_port" 2 "location /answers/ { root $work; default_type application/json; error_page 405 =200 \$uri; }"

# Seconds since the epoch of the first log line of out.txt holding $1 (its stamp, UTC).
stamp() {
  local line
  line=$(grep -a -m1 -o "^[0-9T:.-]*Z *[a-z]* [a-z_:]*: $1" out.txt | cut -d' ' -f1)
  [ -n "$line" ] && date -u -d "${line%Z}" +%s.%N
}
chat() {
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --max-time 300 -H 'Content-Type: application/json' \
    -H 'Authorization: Bearer bench-key' --data-binary "{\"messages\":[{\"role\":\"user\",\"content\":\"$1\"}]}" \
    "http://127.0.0.1:$api_port/v1/chat/completions"
}

run_case() {
  local name=$1 size=$2
  local dir="$work/$name-$size"
  rm -rf "$dir"
  api_port=$(free_port)
  sample_work "$dir" "$api_port" "http://127.0.0.1:$nginx_port/answers/$name-$size" "http://127.0.0.1:$nginx_port/v1"
  sed -i 's|^params = { path = "str:1..256" }$|params = { path = "str:1..67108864" }|' "$dir/commands.toml"
  grep -q 'str:1..67108864' "$dir/commands.toml" || { echo "sample/commands.toml changed: touch not widened"; exit 1; }
  local ready="通道层 HTTP 已监听"
  if [ "$name" = mcp ]; then
    printf '[[server]]\nname = "big"\ncommand = "%s"\nlevel = "write"\ntimeout_ms = 60000\n' "$fake_mcp" >"$dir/mcp.toml"
    ready="MCP 预热"
  fi
  cd "$dir"
  start_kavo_until "$ready" "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
    KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
  sleep 1  # the loop's first pass
  local before
  before=$(rss)
  echo 5 >"/proc/$kavo_pid/clear_refs"  # the peak from here on
  chat "你好" >"$dir/chat.txt" &
  local curl_pid=$! row
  row="$(printf '%-5s %2s MiB' "$name" "$size") | before $before"
  if [ "$name" != plain ]; then
    for _ in $(seq 1 60000); do
      grep -aq "审批推送(终端通道)" out.txt && break
      sleep 0.005
    done
    local proposed pushed
    proposed=$(stamp "模型提议执行") pushed=$(stamp "审批推送(终端通道)") ||
      { echo "no approval push:"; grep -a -v "^.\{400\}" out.txt | tail -5; exit 1; }
    row="$row | proposal to push $(awk -v a="$proposed" -v b="$pushed" 'BEGIN {printf "%.2f", b - a}') s, peak $(peak)"
    sleep 0.5
    local refused
    refused=$(chat "拒绝")
    [ "${refused%% *}" = 200 ] || row="$row (refusal answered ${refused%% *})"
  fi
  wait "$curl_pid"
  local answered
  answered=$(cat "$dir/chat.txt")
  row="$row | chat $(printf '%.2f' "${answered#* }") s, peak $(peak) MiB"
  [ "${answered%% *}" = 200 ] || row="$row (answered ${answered%% *})"
  echo "$row"
  if [ "$name" != plain ]; then
    local outcome
    outcome=$(tail -n 1 "$dir/data/audit.log" 2>/dev/null | sed -n 's/.*"result":"\([^"]*\)".*/\1/p')
    echo "      audit: ${outcome:-none}"
  fi
  kill -INT "$kavo_pid"
  wait "$kavo_pid" || true
  kavo_pid=
  cd - >/dev/null
  rm -rf "$dir"
}

echo "kavo: $kavo; sizes $sizes MiB of \"$fill\"; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "resident memory in MiB; peaks counted from just before the chat"
for size in $sizes; do
  for c in $cases; do run_case "$c" "$size"; done
done
