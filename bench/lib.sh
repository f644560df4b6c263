# Shared by the benchmark scripts that start the daemon: source it after `cd` to the source
# tree. It installs what is missing, builds or finds the daemon, makes the work folder with its
# cleanup, finds free ports, prepares the daemon's folder and starts the daemon.

# Installs the Debian packages named for the commands that are missing: `need_tools cmd:pkg ...`.
# A command also counts as present under /usr/sbin (nginx is there).
need_tools() {
  local need=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || [ -x "/usr/sbin/${pair%%:*}" ] || need+=("${pair#*:}")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
}

# The work folder; the daemon and nginx started with their pids in these two variables are
# ended, and the folder removed, when the script ends.
work=$(mktemp -d)
sample=$PWD/sample
kavo_pid=
nginx_pid=
# Quiet as a whole, since the shell may report the daemon killed here as "Killed" on a later line.
cleanup() {
  [ -n "$kavo_pid" ] && kill -9 "$kavo_pid" || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" || true
  wait || true
  rm -rf "$work"
} 2>/dev/null
trap cleanup EXIT

# A port of 127.0.0.1 that nothing listens on right now, below the range the kernel hands
# out to outgoing connections (one of those in use would make the listener's bind fail).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Builds the targets named in Release into build-bench/.
bench_build() {
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j 3 --target "$@" >/dev/null
}

# The daemon to measure: the path given, else a Release build into build-bench/.
bench_kavo() {
  local kavo=${1:-}
  if [ -z "$kavo" ]; then
    bench_build kavo
    kavo=$PWD/build-bench/src/kavo
  fi
  realpath "$kavo"
}

# Sets kavo and fake_mcp to the two paths given, else to a Release build of both into
# build-bench/ (one build for whichever is missing).
bench_kavo_mcp() {
  kavo=${1:-}
  fake_mcp=${2:-}
  if [ -z "$kavo" ] || [ -z "$fake_mcp" ]; then
    bench_build kavo fake_mcp
    kavo=${kavo:-build-bench/src/kavo}
    fake_mcp=${fake_mcp:-build-bench/testing/fake_mcp}
  fi
  kavo=$(realpath "$kavo")
  fake_mcp=$(realpath "$fake_mcp")
}

# Makes the folder $1 a copy of sample/ without MCP servers, its HTTP channel on 127.0.0.1:$2
# and its model endpoints at the base URL $3; $4, when given, is the fallback tier's instead.
sample_work() {
  local dir=$1 port=$2 url=$3 fallback=${4:-$3}
  mkdir -p "$dir"
  cp -r "$sample/." "$dir/"
  : >"$dir/mcp.toml"
  sed -i -e "s|^bind = .*|bind = \"127.0.0.1:$port\"|" \
         -e "s|^base_url = .*|base_url = \"$url\"|" \
         -e "/^\[brain.cloud.fallback\]/,/^\[/ s|^base_url = .*|base_url = \"$fallback\"|" \
         "$dir/config.toml"
}

# Prints the path of a program that runs the daemon $1 under a limit of $2 open descriptors
# (soft and hard) with the same process id, so that kavo_pid still names the daemon.
limited_kavo() {
  local path=$work/kavo-$2
  printf '#!/bin/sh\nexec prlimit --nofile=%s:%s -- "%s" "$@"\n' "$2" "$2" "$1" >"$path"
  chmod +x "$path"
  echo "$path"
}

# Starts the daemon $2 in the current directory (output to out.txt and err.txt) with the
# environment assignments that follow, sets kavo_pid and waits until out.txt holds the text $1;
# ends the script when it does not within a minute.
start_kavo_until() {
  local ready=$1 kavo=$2
  shift 2
  env "$@" "$kavo" >out.txt 2>err.txt &
  kavo_pid=$!
  for _ in $(seq 1 12000); do
    grep -q "$ready" out.txt 2>/dev/null && return
    sleep 0.005
  done
  echo "kavo did not get ready:"
  cat out.txt err.txt
  exit 1
}

# start_kavo_until the HTTP channel listens.
start_kavo() {
  start_kavo_until "通道层 HTTP 已监听" "$@"
}

# The daemon's ($kavo_pid) resident memory now, and the most it has held, in MiB.
rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$kavo_pid/status"; }
peak() { awk '/^VmHWM/ {print int($2 / 1024)}' "/proc/$kavo_pid/status"; }

# Starts nginx as the model endpoint on 127.0.0.1:$1 with $2 worker processes: every
# chat-completions call is answered "好" at once, bodies of any size taken. $3, when given,
# adds location lines to its server. Sets nginx_pid.
start_nginx() {
  local port=$1 workers=$2 extra=${3:-}
  mkdir -p "$work/nginx/tmp"
  cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$port;
    $extra
    location = /v1/chat/completions {
      default_type application/json;
      return 200 '{"choices":[{"message":{"role":"assistant","content":"好"}}]}';
    }
  }
}
EOF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}
