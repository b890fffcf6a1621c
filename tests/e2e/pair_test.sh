#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The by-hand pair of scripts/pair.sh: the server in one "terminal", the
# client in another, meeting in the namespace the first made. This
# namespace's own two ports are held meanwhile, so a program that ran here
# instead would fail. Ends with 77 (skipped) where no namespace can be made.
#   pair_test.sh <source dir> <server> <client>
set -euo pipefail
src=$1 server=$2 client=$3

"${src}/tests/netns-run" true 2>/dev/null || exit 77

work=$(mktemp -d)
holder='' pair_server=''
cleanup() {
  for pid in ${pair_server} ${holder}; do kill -KILL "${pid}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "${work}"
}
trap cleanup EXIT

# A build folder of its own, so that the id file cannot meet a pair run by hand.
mkdir -p "${work}/build"
ln -s "${server}" "${work}/build/server"
ln -s "${client}" "${work}/build/client"
export VYRTCP_BUILD_DIR=${work}/build
export VYRTCP_EMULATOR=${VYRTCP_TEST_EMULATOR:-}

python3 -c '
import socket, sys, time
held = []
for port in (13484, 13485):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    held.append(s)
print("held", flush=True)
time.sleep(600)' >"${work}/holder.out" &
holder=$!

# Waits at most 10 s for `pattern` in `file`.
wait_for() {
  for _ in $(seq 100); do
    grep -q -a -F -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "never came in $1: $2" >&2
  cat "$1" >&2 || true
  return 1
}
wait_for "${work}/holder.out" held

bash "${src}/scripts/pair.sh" client </dev/null >"${work}/early.out" 2>&1 && {
  echo "a client started without a server from pair.sh" >&2
  exit 1
}
grep -q "no server started by scripts/pair.sh runs" "${work}/early.out" || { cat "${work}/early.out" >&2; exit 1; }

bash "${src}/scripts/pair.sh" server </dev/null >"${work}/server.out" 2>&1 &
pair_server=$!
# Its output goes to a file, block-buffered: the port it binds in its own
# namespace tells that it has started. A SYN sent before it accepts would only
# be repeated, two seconds later.
wait_for "${work}/build/pair/server.pid" ""
pid=$(cat "${work}/build/pair/server.pid")
wait_for "/proc/${pid}/net/udp" ":34AC "

# One line: a few seconds at most, under an emulator too.
printf 'hello from the other terminal\n' | timeout 20 bash "${src}/scripts/pair.sh" client >"${work}/client.out" 2>&1 || {
  echo "the client did not end well within 20 s (status $?): its line was not acknowledged by the server" >&2
  cat "${work}/client.out" >&2
  exit 1
}
grep -q -F '[WREXO] Appel de vyr_send valeur de retour : 31' "${work}/client.out" ||
  { echo "the client did not say it sent its line:" >&2; cat "${work}/client.out" >&2; exit 1; }
kill -TERM "${pair_server}"
wait "${pair_server}" && status=0 || status=$?
pair_server=
grep -q -F '[WREXO] Message Recu : hello from the other terminal' "${work}/server.out" ||
  { echo "the server did not print the line:" >&2; cat "${work}/server.out" >&2; exit 1; }
[ "${status}" -eq 143 ] || { echo "the server ended with status ${status}, not 143 (SIGTERM)" >&2; exit 1; }
echo "pair: the client reached the server in its namespace"
