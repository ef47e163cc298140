#!/usr/bin/env bash
# bench/burst_vs_nginx.sh [build dir] [connections]: a burst of connections at once (3000 by
# default, past the program's cap of 1024), each asking GET /api/alive whole and reading its
# answer, against the program itself (started as a person starts it, without a window) and
# against nginx serving a file of the same bytes, in the same run. Counts the answers of each
# kind (200, 503, closed with nothing) and times the heartbeat of each (a fresh connection
# asking /api/alive every 10 ms) while the burst arrives. Never run by ./test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build/release}"
count="${2:-3000}"
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

. "$top/bench/bench_program.sh"
start_program

nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www"
printf '%s' "$answer" >"$work/www/alive"
chmod 755 "$work/www"; chmod 644 "$work/www/alive"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile 16384;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 8192; }
http {
  access_log off;
  server { listen 127.0.0.1:$nport backlog=4096; root $work/www; location / { add_header Cache-Control no-store; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
sleep 0.5

burst() {  # label port path key beat(0|1)
  python3 - "$@" "$count" <<'PY'
import asyncio, resource, sys, time
label, port, path, key, beat, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1", int(sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n" % (path, ("X-Pelorin-Key: %s\r\n" % key) if key != "-" else "")
async def ask():
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port)
        w.write(head.encode())
        await w.drain()
        got = await asyncio.wait_for(r.read(), 60)
        w.close()
        return got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "closed with nothing" if not got else "other"
    except Exception as e:
        return "failed to connect" if isinstance(e, OSError) else type(e).__name__
# The heartbeat from a process of its own, so the burst's own loop does not slow it.
HEART = """
import socket, sys, time
port, head = int(sys.argv[1]), sys.argv[2].encode()
while True:
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(head); got = b""
    while True:
        b = s.recv(65536)
        if not b: break
        got += b
    s.close()
    print("%.2f %s" % ((time.perf_counter() - t0) * 1000, got[9:12].decode() or "nothing"), flush=True)
    time.sleep(0.01)
"""
async def main():
    h = await asyncio.create_subprocess_exec(sys.executable, "-c", HEART, str(port), head, stdout=asyncio.subprocess.PIPE) if beat else None
    await asyncio.sleep(0.3)
    t0 = time.perf_counter()
    got = await asyncio.gather(*[ask() for _ in range(count)])
    took = time.perf_counter() - t0
    beats = []
    if h:
        h.terminate()
        out, _ = await h.communicate()
        for line in out.decode().split("\n"):
            if line.strip():
                ms, code = line.split()
                beats.append((float(ms), code))
    kinds = {}
    for g in got: kinds[g] = kinds.get(g, 0) + 1
    said = "  ".join("%s: %d" % kv for kv in sorted(kinds.items()))
    print("%-8s %d at once: %s   all answered in %.2f s" % (label, count, said, took))
    if beat:
        worst = max(beats)
        print("%-8s heartbeat while they came: slowest %.1f ms over %d beats (%s)  goal < 100 ms" % (label, worst[0], len(beats), worst[1]))
asyncio.run(main())
PY
}
burst program "$port" /api/alive "$key" 1
burst nginx "$nport" /alive - 1
