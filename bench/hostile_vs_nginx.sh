#!/usr/bin/env bash
# bench/hostile_vs_nginx.sh [build dir] [base build dir]: what another local program can do to the
# page's heartbeat, for the program before (the base build dir, else BASE_BUILD, else this checkout's
# own build/release, which then stands on both sides),
# the program now (build/release), and nginx serving a file of the same bytes as its /api/alive,
# each started afresh for each load:
#   silent      4200 connections that connect and send nothing, at the default descriptor limit
#   silent-200  42 of them, with the server's descriptor limit at 200 (ulimit -n 200)
#   unread-200  150 connections without the key, each pipelining GETs of index.html and reading
#               nothing (their answers stick in the server's sends), past the cap of 136 that a
#               descriptor limit of 200 gives
#   unread      the same with 1100 connections at the default limit (cap 1024): only with
#               HOSTILE_FULL=1, as each such connection holds a send queue the kernel lets grow to
#               some 2.6 MB on loopback, and 1100 of them put a shared machine's TCP memory under
#               pressure
# While the load sits, a fresh connection asks /api/alive with the key, one after another; each
# wait is timed up to 10 s. Prints the median and worst wait of those answered 200 and counts the
# others as misses (no answer within 10 s, or another status), then each program's ratio to nginx.
# nginx runs one worker with the same descriptor limit as the program in each row.
# Never run by ./test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
ours="${1:-$top/build/release}"
base="${2:-${BASE_BUILD:-$top/build/release}}"
probes="${PROBES:-7}"
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/nginx*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
. "$top/bench/bench_program.sh"

# The load and the probes, from a process of their own. Prints "median worst misses detail".
probe() {  # port path key load count
  python3 - "$@" "$probes" <<'PY'
import resource, socket, statistics, sys, time
port, path, key, load, count, probes = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
# More than the send queue the kernel grows for a connection on loopback holds.
pipelined = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 64
for _ in range(count):
    s = socket.socket()
    if load == "unread":
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    if load == "unread":
        s.sendall(pipelined)
    held.append(s)
# The load settles: answers nobody reads fill the sends, the silent ones are all in.
time.sleep(3)
head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n" % (path, ("X-Pelorin-Key: %s\r\n" % key) if key != "-" else "")).encode()
waits, misses = [], {}
for _ in range(probes):
    t0 = time.perf_counter()
    got = b""
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(head)
        while True:
            c.settimeout(max(0.001, 10 - (time.perf_counter() - t0)))
            b = c.recv(65536)
            if not b:
                break
            got += b
        c.close()
        status = got[9:12].decode() if got.startswith(b"HTTP/1.1 ") else "nothing"
    except (socket.timeout, TimeoutError):
        status = "no answer in 10 s"
    except OSError as e:
        status = type(e).__name__
    took = (time.perf_counter() - t0) * 1000
    if status == "200":
        waits.append(took)
    else:
        misses[status] = misses.get(status, 0) + 1
    time.sleep(0.05)
said = ",".join("%s:%d" % kv for kv in sorted(misses.items())) or "-"
if waits:
    print("%.2f %.2f %d %s" % (statistics.median(waits), max(waits), sum(misses.values()), said))
else:
    print("- - %d %s" % (sum(misses.values()), said))
PY
}

start_nginx() {  # limit: the descriptor limit of its worker
  local limit="$1" conns
  conns=$((limit > 8192 ? 8192 : limit - 16))
  nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat >"$work/nginx-$nport.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile $limit;
pid $work/nginx-$nport.pid;
error_log $work/nginx.err;
events { worker_connections $conns; }
http {
  access_log off;
  server { listen 127.0.0.1:$nport backlog=4096; root $work/www; location / { add_header Cache-Control no-store; } }
}
CONF
  nginx -c "$work/nginx-$nport.conf" -p "$work" 2>/dev/null
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/alive" && break; sleep 0.1; done
}
stop_nginx() { kill "$(cat "$work/nginx-$nport.pid")" 2>/dev/null || true; sleep 0.3; }

# One program build, under a descriptor limit ("-" for the default), for one load.
run_program() {  # bin_dir limit load count
  local dir="$1"
  if [ "$2" != "-" ]; then
    dir="$work/limited-$RANDOM"
    mkdir -p "$dir"
    printf '#!/bin/sh\nulimit -n %s\nexec "%s/pelorin" "$@"\n' "$2" "$1" >"$dir/pelorin"
    chmod 755 "$dir/pelorin"
  fi
  build="$dir"
  start_program
  local pid="${pids[-1]}"
  probe "$port" /api/alive "$key" "$3" "$4"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work/local" "$work/data" "$work/run" "$work/tmp"
}

mkdir -p "$work/www"
build="$ours"
start_program
printf '%s' "$answer" >"$work/www/alive"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true
rm -rf "$work/local" "$work/data" "$work/run" "$work/tmp"
cp "$top/web/index.html" "$work/www/index.html"
chmod 755 "$work/www"; chmod 644 "$work/www/"*

printf '%-11s %-7s %10s %10s %7s  %s\n' load server "median ms" "worst ms" misses "ratio to nginx (median)"
rows=("silent - 4200" "silent-200 200 42" "unread-200 200 150")
[ "${HOSTILE_FULL:-0}" = 1 ] && rows+=("unread - 1100")
for row in "${rows[@]}"; do
  set -- $row
  name="$1" limit="$2" count="$3" load="${1%-200}"
  start_nginx "$([ "$limit" = - ] && echo 16384 || echo "$limit")"
  read -r nmed nworst nmiss nsaid < <(probe "$nport" /alive - "$load" "$count")
  stop_nginx
  printf '%-11s %-7s %10s %10s %7s  %s\n' "$name" nginx "$nmed" "$nworst" "$nmiss" "($nsaid)"
  for who in before now; do
    bin="$([ "$who" = before ] && echo "$base" || echo "$ours")"
    read -r med worst miss said < <(run_program "$bin" "$limit" "$load" "$count")
    ratio="-"
    [ "$med" != - ] && [ "$nmed" != - ] && ratio="$(python3 -c "print('%.3gx' % ($med / $nmed))")"
    printf '%-11s %-7s %10s %10s %7s  %s\n' "$name" "$who" "$med" "$worst" "$miss" "$ratio ($said)"
  done
done
