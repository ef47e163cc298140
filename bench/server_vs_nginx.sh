#!/usr/bin/env bash
# bench/server_vs_nginx.sh [seconds] [build dir] [rounds]: requests per second and p99 of the
# program itself (build/release/pelorin, started as a person starts it, without a window) answering /api/alive to 200 keep-alive connections (wrk), beside nginx serving a
# static file of the same bytes on loopback in the same run, the two asked in turn for several
# rounds; then the server again while another client trickles a request body at a few bytes a
# second. Prints the median of the rounds of each figure and the ratios. Both sides must answer
# 200 with the same body first, and every request of every round must be answered 200, or the
# script fails: a ratio against error pages means nothing. Never run by ./test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-5}"
build="${2:-$top/build/release}"
rounds="${3:-3}"
work="$(mktemp -d)"
# nginx's workers run as another user (nobody): the folder mktemp made (0700) and the file must be
# readable to them, or every answer is a 403.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
[ -x "$build/pelorin" ] || cmake --build "$build" -j4 --target pelorin >/dev/null

# The program itself, as a person starts it (no window), on a free port over a profile, store and
# runtime folder of its own; its request key is the first line of the profile's window.key.
. "$top/bench/bench_program.sh"
start_program
[ -n "$answer" ] || { echo "the server gave no answer to /api/alive" >&2; exit 1; }

# nginx with a static file of the same size.
nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/www"
printf '%s' "$answer" >"$work/www/alive"
chmod 755 "$work/www"
chmod 644 "$work/www/alive"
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

# Both sides answer 200 with the same body, or nothing is measured.
check() {  # label url [header]
  local code
  if [ -n "${3:-}" ]; then code="$(curl -s -o "$work/body" -w '%{http_code}' -H "$3" "$2")"
  else code="$(curl -s -o "$work/body" -w '%{http_code}' "$2")"; fi
  [ "$code" = 200 ] || { echo "$1 answered $code, not 200" >&2; exit 1; }
  cmp -s "$work/body" "$work/www/alive" || { echo "$1 answered another body than the other side" >&2; exit 1; }
}
check server "http://127.0.0.1:$port/api/alive" "X-Pelorin-Key: $key"
check nginx "http://127.0.0.1:$nport/alive"

run_wrk() {  # label url [header] -> "rps p99_ms"
  local out
  if [ -n "${3:-}" ]; then out="$(wrk -t4 -c200 -d"${secs}s" --latency -H "$3" "$2")"
  else out="$(wrk -t4 -c200 -d"${secs}s" --latency "$2")"; fi
  if echo "$out" | grep -q -e 'Non-2xx' -e 'Socket errors'; then
    echo "$1: not every request was answered 200:" >&2
    echo "$out" | grep -e 'Non-2xx' -e 'Socket errors' >&2
    exit 1
  fi
  local rps p99
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}')"
  echo "$rps $p99"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

s_rps=(); s_p99=(); n_rps=(); n_p99=(); t_rps=(); t_p99=()
for r in $(seq "$rounds"); do
  # Each round starts with the other side, so neither always runs on a machine the other warmed.
  for side in $( [ $((r % 2)) = 1 ] && echo "server nginx" || echo "nginx server" ); do
    if [ "$side" = server ]; then
      read -r a b < <(run_wrk server "http://127.0.0.1:$port/api/alive" "X-Pelorin-Key: $key")
      s_rps+=("$a"); s_p99+=("$b")
    else
      read -r a b < <(run_wrk nginx "http://127.0.0.1:$nport/alive")
      n_rps+=("$a"); n_p99+=("$b")
    fi
    echo "round $r $side: $a req/s  p99 $b ms" >&2
  done
done

# A slow client: a 1 MiB body at 20 bytes a second, kept going through the next rounds.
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
for r in $(seq "$rounds"); do
  read -r a b < <(run_wrk "server, slow client on" "http://127.0.0.1:$port/api/alive" "X-Pelorin-Key: $key")
  t_rps+=("$a"); t_p99+=("$b")
  echo "round $r server, slow client on: $a req/s  p99 $b ms" >&2
done

S_RPS="$(median "${s_rps[@]}")"; S_P99="$(median "${s_p99[@]}")"
N_RPS="$(median "${n_rps[@]}")"; N_P99="$(median "${n_p99[@]}")"
T_RPS="$(median "${t_rps[@]}")"; T_P99="$(median "${t_p99[@]}")"
echo "answer (both sides, 200): $answer"
echo "medians of $rounds rounds of ${secs} s each:"
printf 'server /api/alive          %10.0f req/s  p99 %8.2f ms\n' "$S_RPS" "$S_P99"
printf 'nginx static file          %10.0f req/s  p99 %8.2f ms\n' "$N_RPS" "$N_P99"
printf 'server, slow client on     %10.0f req/s  p99 %8.2f ms\n' "$T_RPS" "$T_P99"
python3 -c "
s, t, n = $S_RPS, $T_RPS, $N_RPS
sp, tp, np_ = $S_P99, $T_P99, $N_P99
print('ratio server/nginx req/s: %.2f   p99: %.2f' % (s / n, sp / np_))
print('slow client: req/s %.2f of alone, p99 %.2f of alone' % (t / s, tp / sp))
"
