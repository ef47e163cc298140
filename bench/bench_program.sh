# Sourced by the shell benchmarks. start_program: the program itself, as a person starts it (no
# window), from "$build" on a free port over a profile, store and runtime folder of its own under
# "$work"; its pid goes into pids. Sets port, key (the first line of the profile's window.key) and
# answer (its /api/alive), or fails the script.
start_program() {
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$work/local/Corvane" "$work/data" "$work/run" "$work/tmp"
  chmod 700 "$work/local/Corvane" "$work/run"
  HOME="$work" LOCALAPPDATA="$work/local" CORVANE_DATA="$work/data" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" \
    CORVANE_REQUIRE_KEY=1 "$build/pelorin" --no-window --port "$port" >"$work/serve.out" 2>&1 &
  pids+=($!)
  key=""
  for _ in $(seq 100); do
    [ -s "$work/local/Corvane/window.key" ] && key="$(head -1 "$work/local/Corvane/window.key" | tr -d '[:space:]')"
    [ -n "$key" ] && curl -s -o /dev/null -H "X-Pelorin-Key: $key" "http://127.0.0.1:$port/api/alive" && break
    sleep 0.1
  done
  [ -n "$key" ] || { echo "the program wrote no window.key: $(head -c 300 "$work/serve.out")" >&2; exit 1; }
  answer="$(curl -s -H "X-Pelorin-Key: $key" "http://127.0.0.1:$port/api/alive")"
}
