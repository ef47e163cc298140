#!/usr/bin/env bash
# bench/server_vs_nginx.sh [seconds] [build dir]: requests per second and p99 of the local server
# answering /api/alive to 200 keep-alive connections (wrk), first alone, then while another client
# trickles a request body at a few bytes a second, beside nginx serving a static file of the same
# size on loopback in the same run. Prints each figure and the ratios. Never run by ./test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-10}"
build="${2:-$top/build/release}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -x "$build/serve_dev" ] || cmake --build "$build" --target serve_dev >/dev/null

# The server, in a profile and root of its own.
LOCALAPPDATA="$work/profile" CORVANE_DATA="$work/data" "$build/serve_dev" --port 0 >"$work/serve.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
url="$(head -1 "$work/serve.out")"
port="$(echo "$url" | sed -E 's#http://127.0.0.1:([0-9]+)/.*#\1#')"
key="${url##*#k=}"
answer="$(curl -s -H "X-Pelorin-Key: $key" "http://127.0.0.1:$port/api/alive")"

# nginx with a static file of the same size.
nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www"
printf '%s' "$answer" >"$work/www/alive"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nport; root $work/www; location / { add_header Cache-Control no-store; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
sleep 0.5

run_wrk() {  # url [header] -> "rps p99_ms"
  local out
  if [ -n "${2:-}" ]; then out="$(wrk -t4 -c200 -d"${secs}s" --latency -H "$2" "$1")"
  else out="$(wrk -t4 -c200 -d"${secs}s" --latency "$1")"; fi
  local rps p99
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}')"
  echo "$rps $p99"
}

read -r s_rps s_p99 < <(run_wrk "http://127.0.0.1:$port/api/alive" "X-Pelorin-Key: $key")

# A slow client: a 1 MiB body at 20 bytes a second, kept going through the next run.
python3 - "$port" "$key" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(("POST /api/alive HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelorin-Key: %s\r\nContent-Length: 1048576\r\n\r\n" % sys.argv[2]).encode())
while True:
    s.sendall(b"x")
    time.sleep(0.05)
PY
pids+=($!)
sleep 0.5
read -r t_rps t_p99 < <(run_wrk "http://127.0.0.1:$port/api/alive" "X-Pelorin-Key: $key")
read -r n_rps n_p99 < <(run_wrk "http://127.0.0.1:$nport/alive")

echo "answer: $answer"
printf 'server /api/alive          %10.0f req/s  p99 %8.2f ms\n' "$s_rps" "$s_p99"
printf 'server, slow client on     %10.0f req/s  p99 %8.2f ms\n' "$t_rps" "$t_p99"
printf 'nginx static file          %10.0f req/s  p99 %8.2f ms\n' "$n_rps" "$n_p99"
python3 -c "
s, t, n = $s_rps, $t_rps, $n_rps
sp, tp, np_ = $s_p99, $t_p99, $n_p99
print('ratio server/nginx req/s: %.2f   p99: %.2f' % (s / n, sp / np_))
print('slow client: req/s %.2f of alone, p99 %.2f of alone' % (t / s, tp / sp))
"
