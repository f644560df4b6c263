#!/usr/bin/env bash
# The HTTP API under load, next to nginx: wrk against the daemon's GET /health and against
# nginx serving a static file with the same body (same threads and connections, one run),
# then POST /v1/chat/completions with an instant model endpoint (nginx answering the
# chat-completions call at once). Also the idle daemon's resident memory and the time from
# start to "KAVO 启动完成". Not part of the test suite; everything listens on 127.0.0.1.
# Usage: bench/http.sh [path/to/kavo] [seconds] [threads] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
kavo=${1:-}
secs=${2:-10}
threads=${3:-4}
conns=${4:-64}

# The benchmark's own tools (Debian packages), the work folder and free ports.
. bench/lib.sh
need_tools wrk:wrk nginx:nginx-light

kavo=$(bench_kavo "$kavo")

api_port=$(free_port)
nginx_port=$(free_port)
closed_port=$(free_port)

# nginx: the static health file, and the instant model endpoint. It runs as many worker
# processes as the daemon runs runtime threads (one per core), so that both serve /health
# with the same number of workers under the same wrk load.
workers=$(nproc)
mkdir -p "$work/nginx/www"
printf '%s' '{"soul":"loaded","status":"ok"}' >"$work/nginx/www/health"
start_nginx "$nginx_port" "$workers" \
  "location = /health { default_type application/json; alias $work/nginx/www/health; }"

# The daemon's working directory: the sample, an empty mcp file, the model at nginx and the
# Feishu platform at a closed port (the long connection fails and backs off).
sample_work "$work/kavo" "$api_port" "http://127.0.0.1:$nginx_port/v1"

cd "$work/kavo"
start_ns=$(date +%s%N)
start_kavo "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
  KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
# The start-up line's own time stamp against the moment of the start, and against the first
# line the daemon logs (the part the daemon's own start-up takes, without loading the program).
stamp_ns() { date -d "$(grep -m1 "$1" out.txt | cut -d' ' -f1)" +%s%N; }
done_ns=$(stamp_ns "KAVO 启动完成")
first_ns=$(stamp_ns "SOUL.md 校验通过")
start_ms=$(( (done_ns - start_ns) / 1000000 ))
inner_ms=$(( (done_ns - first_ns) / 1000000 ))
# A bare process start of the same program for comparison (the admin road, no configuration).
bare_start=$(date +%s%N)
"$kavo" admin >/dev/null 2>&1 || true
bare_ms=$(( ($(date +%s%N) - bare_start) / 1000000 ))
sleep 1
rss_kib=$(awk '/^VmRSS/ {print $2}' "/proc/$kavo_pid/status")

# A chat through the pipeline, and one that the care gate answers (the HTTP side alone: key
# check, body reader, identity check, the bus, the gate).
for name in post:你好 gate:惦记清单; do
  cat >"$work/${name%%:*}.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"messages":[{"role":"user","content":"${name#*:}"}]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-key"
EOF
done

# "name: N req/s, p50 X, p99 Y" from one wrk run.
run_wrk() {
  local name=$1
  shift
  local out
  out=$(wrk --latency "$@")
  if echo "$out" | grep -qE "Non-2xx|Socket errors"; then
    echo "$out"
    echo "$name: errors during the run"
    exit 1
  fi
  printf '%-52s %10s req/s   p50 %8s   p99 %8s\n' "$name" \
    "$(echo "$out" | awk '/Requests\/sec/ {print $2}')" \
    "$(echo "$out" | awk '$1 == "50%" {print $2}')" \
    "$(echo "$out" | awk '$1 == "99%" {print $2}')"
}

echo "kavo: $kavo ($(nproc) cores: kavo $workers runtime threads, nginx $workers workers;" \
     "wrk $threads threads, $conns connections, ${secs}s each)"
echo "start to \"KAVO 启动完成\": ${start_ms} ms (first log line to it: ${inner_ms} ms; a bare start of the program: ${bare_ms} ms)"
echo "idle resident memory: $((rss_kib / 1024)) MiB ($rss_kib KiB); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
run_wrk "GET /health  kavo" -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$api_port/health"
run_wrk "GET /health  nginx (static file, same body)" -t"$threads" -c"$conns" -d"${secs}s" \
  "http://127.0.0.1:$nginx_port/health"
run_wrk "POST chat    model endpoint alone (nginx), 1 conn" -t1 -c1 -d"${secs}s" -s "$work/post.lua" \
  "http://127.0.0.1:$nginx_port/v1/chat/completions"
# What one model call costs the daemon: each opens a connection of its own, so the endpoint
# is also timed with a new connection per request (the chat's overhead outside the model is
# the pipeline chat's figure less this one).
run_wrk "POST chat    model endpoint alone, new connection each" -t1 -c1 -d"${secs}s" -s "$work/post.lua" \
  -H "Connection: close" "http://127.0.0.1:$nginx_port/v1/chat/completions"
run_wrk "POST chat    kavo, answered by a gate, 1 conn" -t1 -c1 -d"${secs}s" -s "$work/gate.lua" \
  "http://127.0.0.1:$api_port/v1/chat/completions"
run_wrk "POST chat    kavo, 1 conn" -t1 -c1 -d"${secs}s" -s "$work/post.lua" \
  "http://127.0.0.1:$api_port/v1/chat/completions"
run_wrk "POST chat    kavo" -t"$threads" -c"$conns" -d"${secs}s" -s "$work/post.lua" \
  "http://127.0.0.1:$api_port/v1/chat/completions"
kill -INT "$kavo_pid"
wait "$kavo_pid" && echo "kavo stopped with status 0"
kavo_pid=
