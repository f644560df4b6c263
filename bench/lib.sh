# Shared by the benchmark scripts that start the daemon beside nginx: source it after `cd` to
# the source tree. It installs what is missing, makes the work folder with its cleanup, and
# finds free ports.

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
