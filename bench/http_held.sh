#!/usr/bin/env bash
# What connections that hold on cost the daemon: N connections (default 500) with a wrong key,
# each sending a head that declares 2 MiB and then 2 MiB - 64 bytes of body at once, then one
# more byte every 20 s (within the 30 s pause limit; a body read past gets 30 s in all, so they
# are let go before the second round). Prints the
# daemon's resident memory idle, once every body is sent, and after each round of bytes; its
# peak; the connections it holds and its descriptor limits. Not part of the test suite;
# everything listens on 127.0.0.1. Needs python3 for the client.
# Usage: bench/http_held.sh [path/to/kavo] [connections] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
kavo=$(bench_kavo "${1:-}")
conns=${2:-500}
rounds=${3:-3}

api_port=$(free_port)
closed_port=$(free_port)

# The sample with the model and the Feishu platform at a closed port: nothing here asks them.
sample_work "$work" "$api_port" "http://127.0.0.1:$closed_port/v1"
cd "$work"
start_kavo "$kavo" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
  KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
sleep 1

echo "kavo: $kavo; $conns connections, $rounds rounds of one byte every 20 s"
echo "descriptor limit (soft hard): $(awk '/^Max open files/ {print $4, $5}' "/proc/$kavo_pid/limits")"
python3 - "$api_port" "$kavo_pid" "$conns" "$rounds" <<'EOF'
import os, select, socket, sys, time

port, pid, n, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
limit = 2 * 1024 * 1024


def memory():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()[0] if value.split() else ""
    return int(fields["VmRSS"]) / 1024, int(fields["VmHWM"]) / 1024


def sockets():
    held = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            held += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return held


def report(what):
    rss, peak = memory()
    print(f"{what:<34} resident {rss:8.1f} MiB   peak {peak:8.1f} MiB   sockets held {sockets()}", flush=True)


report("idle")
head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
        f"Content-Type: application/json\r\nContent-Length: {limit}\r\n\r\n").encode()
conns, pending = [], {}
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    conns.append(s)
    pending[s] = memoryview(head + b"b" * (limit - 64))
# All bodies at once, as fast as the daemon takes them; a connection that waits in the listen
# queue takes only what the kernel buffers for it.
deadline = time.monotonic() + 120
while pending and time.monotonic() < deadline:
    _, writable, _ = select.select([], list(pending), [], 1.0)
    for s in writable:
        try:
            sent = s.send(pending[s])
        except BlockingIOError:
            continue
        pending[s] = pending[s][sent:]
        if not pending[s]:
            del pending[s]
print(f"bodies sent whole on {n - len(pending)} of {n} connections", flush=True)
time.sleep(2)
report("every body sent")
for r in range(rounds):
    time.sleep(20)
    for s in conns:
        try:
            s.send(b"b")
        except OSError:
            pass
    time.sleep(1)
    report(f"after round {r + 1} of one byte")
for s in conns:
    s.close()
EOF
kill -INT "$kavo_pid"
wait "$kavo_pid" && echo "kavo stopped with status 0"
kavo_pid=
