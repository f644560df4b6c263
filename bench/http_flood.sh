#!/usr/bin/env bash
# How long the owner waits while peers without the key flood the HTTP API with connections, on
# the real daemon with its production limits. One local process opens connections at a rate
# (200 a second, then as fast as it can) and holds each until the daemon closes it, sending
# either nothing or the first part of a head; meanwhile the owner sends its keyed request
# ("指令清单", answered without a model) at once on a fresh connection every 2 s. Printed per run:
# the owner's waits (from before its connect to the answer's end, and the connect alone), the
# connections the flood opened and the daemon closed, and the daemon's CPU time during the
# flood, in the 3 s after (when it takes the connections left once the flooding process ends),
# and both per connection opened. Each run at a descriptor limit of 64 (16 slots) and of 4096
# (1024 slots).
# Bounded: FLOOD_SECONDS (15) of flood per run, 8 runs, about 3 minutes in all; the flooding
# process holds at most 15,000 connections. Not part of the test suite; everything listens on
# 127.0.0.1. Needs python3 and prlimit.
# Usage: bench/http_flood.sh [path/to/kavo]; LIMITS ("64 4096"), KINDS ("nothing half") and
# RATES ("200 0", 0 for as fast as one process can) choose the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
kavo=$(bench_kavo "${1:-}")
seconds=${FLOOD_SECONDS:-15}

api_port=$(free_port)
closed_port=$(free_port)
sample_work "$work" "$api_port" "http://127.0.0.1:$closed_port/v1"
cd "$work"

cat >flood.py <<'EOF'
# One process opening connections to 127.0.0.1:port: `rate` a second (0: as fast as it can)
# for `seconds`, each sending `sent` once it is connected, held until the daemon closes it.
import errno, resource, select, socket, sys, time

port, sent, rate, seconds = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), float(sys.argv[4])
CAP = 15000
resource.setrlimit(resource.RLIMIT_NOFILE, (CAP + 1000, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
ep = select.epoll()
socks = {}  # fd -> (socket, connected)
opened = closed = failed = 0
start = time.monotonic()
end = start + seconds


def drop(fd):
    ep.unregister(fd)
    socks.pop(fd)[0].close()


while time.monotonic() < end:
    now = time.monotonic()
    due = int((now - start) * rate) if rate else opened + 256
    while opened < due and len(socks) < CAP:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        e = s.connect_ex(("127.0.0.1", port))
        opened += 1
        if e not in (0, errno.EINPROGRESS):
            s.close()
            failed += 1
            continue
        socks[s.fileno()] = (s, False)
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)
    for fd, ev in ep.poll(0 if rate == 0 else 0.002):
        s, connected = socks[fd]
        if not connected and ev & select.EPOLLOUT and not ev & (select.EPOLLERR | select.EPOLLHUP):
            socks[fd] = (s, True)
            ep.modify(fd, select.EPOLLIN | select.EPOLLRDHUP)
            if sent:
                try:
                    s.send(sent)
                except OSError:
                    pass
            continue
        if ev & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLERR | select.EPOLLHUP):
            try:
                while s.recv(65536):
                    pass
                ended = True
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                if connected:
                    closed += 1
                else:
                    failed += 1
                drop(fd)
print(f"{opened} {closed} {failed} {len(socks)} {time.monotonic() - start:.2f}", flush=True)
EOF

cat >owner.py <<'EOF'
# The flood in one process beside; the owner's request every 2 s on a fresh connection, sent
# at once; the daemon's CPU before, during and after.
import os, socket, statistics, subprocess, sys, time

port, pid, sent, rate, seconds, slots = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4]),
                                         float(sys.argv[5]), sys.argv[6])
body = '{"messages":[{"role":"user","content":"指令清单"}]}'.encode()
req = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-key\r\n"
       b"Content-Type: application/json\r\nConnection: close\r\n" + f"Content-Length: {len(body)}\r\n\r\n".encode() +
       body)


def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask():
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
    except OSError:
        return None, None
    t1 = time.monotonic()
    try:
        s.sendall(req)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        ok = data.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    s.close()
    return t1 - t0, (time.monotonic() - t0) if ok else None


c0 = cpu()
flood = subprocess.Popen([sys.executable, "flood.py", str(port), sent, str(rate), str(seconds)], stdout=subprocess.PIPE,
                         text=True)
start = time.monotonic()
waits, connects = [], []
i = 1
while 2 * i < seconds:
    time.sleep(max(0, start + 2 * i - time.monotonic()))
    connected, answered = ask()
    connects.append(connected)
    waits.append(answered)
    i += 1
opened, closed, failed, held, lasted = flood.communicate()[0].split()
c1 = cpu()
time.sleep(3)
c2 = cpu()
ok = [w for w in waits if w is not None]
fmt = lambda xs: "/".join(f"{x * 1000:.0f}" if x is not None else "—" for x in xs)
kind = "nothing sent" if not sent else "half heads"
what = f"{int(opened) / float(lasted):,.0f}/s" if rate == 0 else f"{rate}/s"
print(f"{slots} slots, {kind}, {what}: owner answered {len(ok)}/{len(waits)}, waits ms {fmt(waits)} "
      f"(connect ms {fmt(connects)}); flood opened {int(opened):,}, daemon closed {int(closed):,}, "
      f"{int(failed):,} failed, {held} still held at its end; daemon CPU {c1 - c0:.2f} s, {c2 - c1:.2f} s in the 3 s "
      f"after (taking what was left), {(c2 - c0) / max(1, int(opened)) * 1e6:.0f} µs per connection opened",
      flush=True)
EOF

for limit in ${LIMITS:-64 4096}; do
  limited=$(limited_kavo "$kavo" "$limit")
  for kind in ${KINDS:-nothing half}; do
    sent=
    [ "$kind" = half ] && sent=$'GET /health HTTP/1.1\r\nHo'
    for rate in ${RATES:-200 0}; do
      start_kavo "$limited" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
        KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"
      slots=$((limit == 64 ? 16 : 1024))
      python3 owner.py "$api_port" "$kavo_pid" "$sent" "$rate" "$seconds" "$slots"
      kill -INT "$kavo_pid"
      wait "$kavo_pid" || true
      kavo_pid=
    done
  done
done
