# Shell helpers of the benchmarks that run the daemon; sourced from the repository's root by
# bench/http.sh and bench/http_held.sh, not run by itself.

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

# A port of 127.0.0.1 that nothing listens on right now, below the range the kernel hands
# out to outgoing connections (one of those in use would make the listener's bind fail).
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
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
