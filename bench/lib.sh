# Shared by the benchmark scripts that start the daemon: source it after `cd` to the source
# tree. It installs what is missing, builds or finds the daemon, makes the work folder with its
# cleanup, finds free ports and starts the daemon.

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
kavo_pid=
nginx_pid=
cleanup() {
  [ -n "$kavo_pid" ] && kill -9 "$kavo_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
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


# The daemon to measure: the path given, else a Release build into build-bench/.
bench_kavo() {
  local kavo=${1:-}
  if [ -z "$kavo" ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-bench -j 3 --target kavo >/dev/null
    kavo=$PWD/build-bench/src/kavo
  fi
  realpath "$kavo"
}

# Starts the daemon $1 in the current directory (output to out.txt and err.txt) with the
# environment assignments that follow, sets kavo_pid and waits until it listens; ends the
# script when it does not.
start_kavo() {
  local kavo=$1
  shift
  env "$@" "$kavo" >out.txt 2>err.txt &
  kavo_pid=$!
  for _ in $(seq 1 2000); do
    grep -q "通道层 HTTP 已监听" out.txt 2>/dev/null && return
    sleep 0.005
  done
  echo "kavo did not start:"
  cat out.txt err.txt
  exit 1
}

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
