#!/usr/bin/env bash
# How long peers without the key can keep the owner out, and how long the waits past a request
# last, on the real daemon with its production limits:
#  1. every connection slot held by keyless peers in one way (idle; kept alive after GET
#     /health; the first byte of a refused 2 MiB body sent, the rest held back; the first byte
#     of a head sent, the rest held back), plus 8 more waiting in the listen queue: the time the
#     owner's keyed request (the command list, answered without a model) takes;
#     then one keyless peer that pipelines requests and never reads their answers, with idle
#     peers on every other slot: the owner's wait and the daemon's CPU time meanwhile; then 32
#     keyless peers reconnecting in a loop (nothing sent, half heads, trickled refused bodies,
#     kept-alive /health): how many of the owner's requests, sent 1, 5 and 20 ms after
#     connecting, are answered;
#  2. a refused head followed by one byte every 0.5 s: how long the connection stays open;
#  3. at the interrupt, a keyed body trickled one byte per 10 s, and separately five keyless
#     peers trickling refused bodies: how long the daemon takes to exit.
# The daemon runs under a descriptor limit of 64 (16 slots). Bounded: about 4 minutes in all.
# Not part of the test suite; everything listens on 127.0.0.1. Needs python3 and prlimit.
# Usage: bench/http_slots.sh [path/to/kavo]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
kavo=$(bench_kavo "${1:-}")

api_port=$(free_port)
closed_port=$(free_port)
sample_work "$work" "$api_port" "http://127.0.0.1:$closed_port/v1"
cd "$work"
kavo64=$(limited_kavo "$kavo" 64)

run() {  # starts the daemon and runs one python scenario against it
  start_kavo "$kavo64" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
    KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
  python3 - "$api_port" "$kavo_pid" "$@" <<'EOF'
import os, socket, sys, time

port, pid, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
KEYED = ("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-key\r\n"
         "Content-Type: application/json\r\n")
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def conn():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(300)
    return s


def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head.split(b"\r\n")[0].decode()


def exited(within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


if what == "slots":
    body = '{"messages":[{"role":"user","content":"指令清单"}]}'.encode()
    owner_req = (KEYED + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    for way in ["idle", "kept-alive /health", "trickled refused body", "slow head"]:
        held = []
        for _ in range(16 + 8):
            s = conn()
            if way == "kept-alive /health":
                s.sendall(HEALTH)
            elif way == "trickled refused body":
                s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                          b"Content-Length: 2097152\r\n\r\nb")
            elif way == "slow head":
                s.sendall(b"G")
            held.append(s)
        time.sleep(1)
        t0 = time.monotonic()
        o = conn()
        o.sendall(owner_req)
        status = answer(o)
        waited = time.monotonic() - t0
        print(f"every slot {way:<22}: owner answered {status!r} after {waited * 1000:8.1f} ms", flush=True)
        o.close()
        for s in held:
            s.close()
        time.sleep(1)
elif what == "never-reads":
    def cpu():
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    body = '{"messages":[{"role":"user","content":"指令清单"}]}'.encode()
    owner_req = (KEYED + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    peer.connect(("127.0.0.1", port))
    peer.setblocking(False)
    many = HEALTH * 1024
    sent = 0
    import select
    while select.select([], [peer], [], 0.3)[1]:
        try:
            sent += peer.send(many)
        except BlockingIOError:
            pass
    idle = [conn() for _ in range(15)]
    time.sleep(1)
    c0, t0 = cpu(), time.monotonic()
    o = conn()
    o.sendall(owner_req)
    status = answer(o)
    waited = time.monotonic() - t0
    c1 = cpu()
    time.sleep(5)
    c2 = cpu()
    print(f"one peer that never reads ({sent} bytes of requests taken), idle on every other slot: owner answered "
          f"{status!r} after {waited * 1000:.1f} ms; daemon CPU {c1 - c0:.2f} s meanwhile, {c2 - c1:.2f} s over the "
          f"next 5 s", flush=True)
    for s in idle + [o, peer]:
        s.close()
elif what == "reconnect":
    import threading
    body = '{"messages":[{"role":"user","content":"指令清单"}]}'.encode()
    owner_req = (KEYED + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    over = threading.Event()

    def peer(way):
        while not over.is_set():
            try:
                s = conn()
                s.settimeout(2)
                if way == 1:
                    s.sendall(b"GET /health HTTP/1.1\r\nHo")
                elif way == 2:
                    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                              b"Content-Length: 2097152\r\n\r\nb")
                    answer(s)
                    for _ in range(20):
                        s.sendall(b"b" * 64)
                        time.sleep(0.02)
                elif way == 3:
                    s.sendall(HEALTH)
                    answer(s)
                while s.recv(65536):
                    pass
            except OSError:
                pass
            finally:
                s.close()

    peers = [threading.Thread(target=peer, args=(i % 4,)) for i in range(32)]
    for t in peers:
        t.start()
    time.sleep(1)
    for delay in (0.001, 0.005, 0.020):
        answered, longest = 0, 0.0
        for _ in range(30):
            t0 = time.monotonic()
            o = conn()
            time.sleep(delay)
            try:
                o.sendall(owner_req)
                if answer(o):
                    answered += 1
            except OSError:
                pass
            longest = max(longest, time.monotonic() - t0)
            o.close()
        print(f"32 keyless peers reconnecting; the owner sending {delay * 1000:4.0f} ms after connecting: "
              f"{answered}/30 answered, longest {longest * 1000:.0f} ms", flush=True)
    over.set()
    for t in peers:
        t.join()
elif what == "linger":
    s = conn()
    s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n")
    status = answer(s)
    t0 = time.monotonic()
    try:
        for _ in range(240):
            s.sendall(b"b")
            time.sleep(0.5)
    except OSError:
        pass
    print(f"refused head ({status}), then a byte per 0.5 s: open {time.monotonic() - t0:5.1f} s", flush=True)
elif what == "stop-keyed":
    body = b'{"messages":[{"role":"user","content":"x"}]}' + b" " * 100
    s = conn()
    s.sendall((KEYED + f"Content-Length: {len(body)}\r\n\r\n").encode() + body[:5])
    time.sleep(0.5)
    os.kill(pid, 2)
    t0 = time.monotonic()
    for i in range(5, 18):
        if exited(10):
            break
        try:
            s.sendall(body[i:i + 1])
        except OSError:
            pass
    print(f"SIGINT with a keyed body trickling a byte per 10 s: exit after {time.monotonic() - t0:5.1f} s", flush=True)
elif what == "stop-keyless":
    peers = []
    for _ in range(5):
        s = conn()
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n"
                  b"Content-Length: 2097152\r\n\r\nb")
        answer(s)
        peers.append(s)
    os.kill(pid, 2)
    t0 = time.monotonic()
    while not exited(0.5) and time.monotonic() - t0 < 120:
        for s in peers:
            try:
                s.sendall(b"b")
            except OSError:
                pass
    print(f"SIGINT with 5 keyless peers trickling refused bodies: exit after {time.monotonic() - t0:5.1f} s", flush=True)
EOF
  if [ "$1" = stop-keyed ] || [ "$1" = stop-keyless ]; then
    wait "$kavo_pid" || echo "kavo ended with status $?"
  else
    kill -INT "$kavo_pid"
    wait "$kavo_pid" || true
  fi
  kavo_pid=
}

echo "kavo: $kavo; descriptor limit 64"
run slots
run never-reads
run reconnect
run linger
run stop-keyed
run stop-keyless
