#!/usr/bin/env bash
# Descriptors over time while the economy model tier hangs: the daemon runs with a low limit
# on open descriptors (default 256, so 64 connection slots), its manager tier answers at once
# and its fallback tier (the economy tier of care extraction) takes every request and never
# answers. N clients (default 20) chat with a time word over and over for S seconds (default
# 240), so every answer waits out the extraction's 20 s. Every 10 s it prints the daemon's
# open descriptors and sockets, the connections the hung tier holds, the chats answered and
# failed, the episodes on disk and the lines "L1 落盘失败!" and "Too many open files" in the
# daemon's log. Both model endpoints are a small python3 server of this script on 127.0.0.1.
# Not part of the test suite.
# Usage: bench/hung_econ.sh [path/to/kavo] [clients] [seconds] [descriptor limit]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
kavo=$(bench_kavo "${1:-}")
clients=${2:-20}
secs=${3:-240}
fdlimit=${4:-256}

api_port=$(free_port)
model_port=$(free_port)
econ_port=$(free_port)
closed_port=$(free_port)

# The two model endpoints: the manager's answers at once, the economy tier's never.
cat >"$work/models.py" <<'EOF'
import asyncio, json, sys

model_port, econ_port, status_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = 0
ANSWER = json.dumps({"choices": [{"finish_reason": "stop",
                                  "message": {"role": "assistant", "content": "好的, 记住了"}}]}).encode()


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    await reader.readexactly(length)


async def answer(reader, writer):
    try:
        while True:
            await read_request(reader)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(ANSWER)).encode() + b"\r\n\r\n" + ANSWER)
            await writer.drain()
    except Exception:
        pass
    writer.close()


async def hang(reader, writer):
    global held
    held += 1
    try:
        while await reader.read(4096):
            pass
    except Exception:
        pass
    held -= 1
    writer.close()


async def report():
    while True:
        with open(status_file + ".tmp", "w") as f:
            f.write(str(held))
        import os
        os.replace(status_file + ".tmp", status_file)
        await asyncio.sleep(1)


async def main():
    await asyncio.start_server(answer, "127.0.0.1", model_port, backlog=1024)
    await asyncio.start_server(hang, "127.0.0.1", econ_port, backlog=1024)
    await report()

asyncio.run(main())
EOF
python3 "$work/models.py" "$model_port" "$econ_port" "$work/held" &
models_pid=$!
trap 'kill $models_pid 2>/dev/null || true; cleanup' EXIT
# Both endpoints listen once the server has written its first count.
for _ in $(seq 1 2000); do
  [ -s "$work/held" ] && break
  sleep 0.01
done
[ -s "$work/held" ] || { echo "the model endpoints did not start"; exit 1; }

sample_work "$work/kavo" "$api_port" "http://127.0.0.1:$model_port/v1" "http://127.0.0.1:$econ_port/v1"
cd "$work/kavo"
start_kavo "$(limited_kavo "$kavo" "$fdlimit")" KAVO_HTTP_KEY=bench-key KAVO_MANAGER_KEY=x KAVO_FALLBACK_KEY=x \
  KAVO_FEISHU_BASE_URL="http://127.0.0.1:$closed_port/open-apis"

echo "kavo: $kavo; $clients clients with a time word for $secs s; the economy tier never answers"
echo "descriptor limit (soft hard): $(awk '/^Max open files/ {print $4, $5}' "/proc/$kavo_pid/limits")"
python3 - "$api_port" "$kavo_pid" "$clients" "$secs" "$work/held" "$PWD" <<'EOF'
import glob, http.client, json, os, sys, threading, time

port, pid, n, secs, held_file, home = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                       int(sys.argv[4]), sys.argv[5], sys.argv[6])
lock = threading.Lock()
answered = failed = 0
stop_at = time.monotonic() + secs


def client(i):
    global answered, failed
    k = 0
    while time.monotonic() < stop_at:
        k += 1
        body = json.dumps({"messages": [{"role": "user", "content": f"明天下午{k % 12 + 1}点提醒我开会 ({i}-{k})"}]})
        ok = False
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=150)
            c.request("POST", "/v1/chat/completions", body,
                      {"Authorization": "Bearer bench-key", "Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            ok = r.status == 200
            c.close()
        except Exception:
            pass
        with lock:
            if ok:
                answered += 1
            else:
                failed += 1
        if not ok:
            time.sleep(1)


def descriptors():
    fds = sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        fds += 1
        try:
            sockets += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return fds, sockets


def episodes():
    total = 0
    for p in glob.glob(os.path.join(home, "data/episodes/*.jsonl")):
        with open(p, "rb") as f:
            total += f.read().count(b"\n")
    return total


def log_count(text):
    with open(os.path.join(home, "out.txt"), "rb") as f:
        return f.read().count(text.encode())


def held():
    try:
        with open(held_file) as f:
            return int(f.read() or 0)
    except OSError:
        return -1


print(f"{'s':>5} {'fds':>5} {'sockets':>7} {'econ held':>9} {'answered':>8} {'failed':>6} "
      f"{'episodes':>8} {'L1 lost':>7} {'EMFILE':>6}", flush=True)
start = time.monotonic()
threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(n)]
for t in threads:
    t.start()
most = 0
while True:
    now = time.monotonic() - start
    fds, socks = descriptors()
    most = max(most, fds)
    with lock:
        a, f = answered, failed
    print(f"{now:5.0f} {fds:5d} {socks:7d} {held():9d} {a:8d} {f:6d} {episodes():8d} "
          f"{log_count('L1 落盘失败'):7d} {log_count('Too many open files'):6d}", flush=True)
    if now > secs and not any(t.is_alive() for t in threads):
        break
    time.sleep(10)
print(f"most descriptors seen: {most}", flush=True)
EOF
