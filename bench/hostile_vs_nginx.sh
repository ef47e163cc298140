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
#   body        1100 connections without the key, each sending GET /index.html with a
#               Content-Length of 4000 and then nothing, each opened again at once when it is cut,
#               for BODY_SECONDS (20 by default; the goal holds for 60)
#   body-200    150 of them, at ulimit -n 200
#   burst       the page's kept-alive connection, keyed and answered once, then 1100 connections
#               at once without the key, each sending a GET of index.html whose answer it never
#               reads and the start of a second head; the kept connection is watched for 5 s,
#               then asks /api/alive
#   burst-200   150 of them, at ulimit -n 200
# While a silent or unread load sits, a fresh connection asks /api/alive with the key, one after
# another; each wait is timed up to 10 s. Prints the median and worst wait of those answered 200
# and counts the others as misses (no answer within 10 s, or another status), then each program's
# ratio to nginx. Under a body load the probes take turns, a fresh keyed /api/alive and a fresh
# page load (GET / as a browser navigates), one every 0.2 s, each a miss also when it took over
# 2 s, and the page's own kept-alive connection asks /api/alive between them: each time it was
# found cut counts as a miss ("kept cut"). A burst row times the kept connection's answer and
# says when it was cut, if it was.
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
  python3 - "$@" "$probes" "${BODY_SECONDS:-20}" <<'PY'
import resource, socket, statistics, sys, threading, time
port, path, key, load, count, probes, body_seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), float(sys.argv[7])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
keyline = ("X-Pelorin-Key: %s\r\n" % key) if key != "-" else ""
head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n" % (path, keyline)).encode()
kept_head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, keyline)).encode()
page_load = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\nSec-Fetch-Mode: navigate\r\n"
             b"Sec-Fetch-Dest: document\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n")
silent_body = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n"

def ask(request, limit=10.0):
    """One request on a fresh connection: (status, ms)."""
    t0 = time.perf_counter()
    got = b""
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=limit)
        c.sendall(request)
        while True:
            c.settimeout(max(0.001, limit - (time.perf_counter() - t0)))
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
    return status, (time.perf_counter() - t0) * 1000

def answer_on(c, limit=10.0):
    """One answer read whole from a kept-alive connection; None when it was cut."""
    got = b""
    c.settimeout(limit)
    try:
        while True:
            end = got.find(b"\r\n\r\n")
            if end >= 0:
                length = 0
                for line in got[:end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if len(got) >= end + 4 + length:
                    return got[9:12].decode()
            b = c.recv(65536)
            if not b:
                return None
            got += b
    except OSError:
        return None

def kept():
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(kept_head)
    answer_on(c)
    return c

def report(waits, misses):
    said = ",".join(["%d answered" % len(waits)] + ["%s:%d" % kv for kv in sorted(misses.items())])
    if waits:
        print("%.2f %.2f %d %s" % (statistics.median(waits), max(waits), sum(misses.values()), said))
    else:
        print("- - %d %s" % (sum(misses.values()), said))

waits, misses = [], {}
def miss(what):
    misses[what] = misses.get(what, 0) + 1

if load == "body":
    # Each connection opened again as soon as the server cuts it, as a hostile client would.
    import selectors
    sel = selectors.DefaultSelector()
    stop = threading.Event()
    def open_one():
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(silent_body)
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ)
                return
            except OSError:
                time.sleep(0.01)
    for _ in range(count):
        open_one()
    def keep_open():
        while not stop.is_set():
            for k, _ in sel.select(0.1):
                try:
                    more = k.fileobj.recv(65536)
                except OSError:
                    more = b""
                if not more:
                    sel.unregister(k.fileobj)
                    k.fileobj.close()
                    open_one()
    t = threading.Thread(target=keep_open, daemon=True)
    t.start()
    time.sleep(3)
    page = kept()
    end = time.perf_counter() + body_seconds
    turn = 0
    while time.perf_counter() < end:
        status, took = ask(page_load if turn % 2 else head)
        turn += 1
        if status != "200":
            miss(status)
        elif took > 2000:
            miss("over 2 s")
        else:
            waits.append(took)
        page.sendall(kept_head)
        if answer_on(page) != "200":
            miss("kept cut")
            page.close()
            page = kept()
        time.sleep(0.2)
    stop.set()
    report(waits, misses)
    sys.exit(0)

if load == "burst":
    import select
    page = kept()
    # A whole GET, whose answer nobody reads, then the next head begun and never ended.
    pipelined = b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /index.html HTTP/1.1\r\n"
    held = []
    t0 = time.perf_counter()
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(pipelined)
        held.append(s)
    cut_at = None
    while time.perf_counter() - t0 < 5:
        if select.select([page], [], [], 0.01)[0]:
            cut_at = time.perf_counter() - t0
            break
    if cut_at is not None:
        miss("kept cut at %.2f s" % cut_at)
    else:
        t1 = time.perf_counter()
        page.sendall(kept_head)
        if answer_on(page) == "200":
            waits.append((time.perf_counter() - t1) * 1000)
        else:
            miss("kept cut after 5 s")
    report(waits, misses)
    sys.exit(0)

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
for _ in range(probes):
    status, took = ask(head)
    if status == "200":
        waits.append(took)
    else:
        miss(status)
    time.sleep(0.05)
report(waits, misses)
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
rows=("silent - 4200" "silent-200 200 42" "unread-200 200 150" "body - 1100" "body-200 200 150" "burst - 1100" "burst-200 200 150")
[ -n "${HOSTILE_ROWS:-}" ] && read -r -a rows <<<"$HOSTILE_ROWS" && rows=("${rows[@]//:/ }")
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
