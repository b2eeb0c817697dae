# shellcheck shell=bash
# What scripts/demo, the scripts/bench-* scripts and tests/package/check share,
# sourced from the checkout's top folder after `set -euo pipefail`:
#   - clean-up on exit: at_exit COMMAND, and $scratch, a private folder for the
#     script's files that is removed on exit;
#   - the sandbox service: start_sandbox PROGRAM [ARGS...] starts it on a free port
#     of 127.0.0.1, waits until it serves and stops it on exit (or at stop_sandbox);
#     free_port prints a port nothing listens on;
#   - the benchmarks' verdicts: verdict, at_most, at_least, equals, missed,
#     bench_exit.
# Messages start with the script's name, $script_name, which a script may set
# before sourcing this.

script_name=${script_name:-${0##*/}}

# ---- clean-up on exit

_at_exit=()
# at_exit COMMAND: runs COMMAND (one string, expanded then) when the script exits,
# the latest first; one that fails does not stop the others.
at_exit() { _at_exit+=("$1"); }
_run_at_exit() {
  local i
  for ((i = ${#_at_exit[@]} - 1; i >= 0; i--)); do
    eval "${_at_exit[i]}" || true
  done
}
trap _run_at_exit EXIT

scratch=$(mktemp -d)
at_exit 'rm -rf "$scratch"'

# ---- the sandbox service

declare -gA _sandbox_pids=()
# start_sandbox PROGRAM [ARGS...]: starts the sandbox PROGRAM with ARGS on a port of
# 127.0.0.1 that it picks itself (--port 0) and waits up to 20 s until it prints
# the URL it serves; that URL is then in $sandbox_url. Its error output is shown
# when it does not start. It is stopped on exit.
start_sandbox() {
  local dir pid url _
  dir=$(mktemp -d -p "$scratch" sandbox-XXXXXX)
  "$@" --port 0 >"$dir/url" 2>"$dir/log" &
  pid=$!
  at_exit "kill $pid 2>/dev/null; wait $pid 2>/dev/null"
  for _ in $(seq 400); do
    [[ -s $dir/url ]] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  url=$(head -n1 "$dir/url")
  if [[ $url != http*://127.0.0.1:* ]]; then
    echo "$script_name: the sandbox did not start" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  _sandbox_pids[$url]=$pid
  # shellcheck disable=SC2034 # for the scripts
  sandbox_url=$url
}

# stop_sandbox URL: stops the sandbox serving URL and waits for its end.
stop_sandbox() {
  local pid=${_sandbox_pids[$1]}
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# free_port: a TCP port of 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- benchmark verdicts

# verdict HELD: prints "ok" when HELD is 1, else "MISSED" and records the miss.
verdict() {
  if [[ $1 == 1 ]]; then echo "ok"; else missed; echo "MISSED"; fi
}
# missed: records a missed target, without printing anything. The record is a
# file: verdicts are mostly printed from inside $( ), where a variable set is lost.
missed() { : >"$scratch/.missed"; }
# at_most VALUE LIMIT, at_least VALUE LIMIT (decimal numbers), equals A B (text):
# 1 when it holds, else 0.
at_most() { awk -v v="$1" -v l="$2" 'BEGIN { print (v + 0 <= l + 0) ? 1 : 0 }'; }
at_least() { awk -v v="$1" -v l="$2" 'BEGIN { print (v + 0 >= l + 0) ? 1 : 0 }'; }
equals() { if [[ $1 == "$2" ]]; then echo 1; else echo 0; fi; }
# bench_exit: ends the script, with status 1 when a target was missed.
bench_exit() {
  [[ ! -e $scratch/.missed ]] || exit 1
  exit 0
}
