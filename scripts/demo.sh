#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows VYR-TCP at work in one command: builds the two programs and the lab,
# starts `server`, feeds `client` a few lines, shows what the server printed
# for them and stops the server with SIGTERM (a background job of a script
# starts with SIGINT ignored, and keeps ignoring it); then runs one of the
# lab's lessons, a lost DATA and its repeat, drawn in the terminal, and says
# how to open the same run as a page.
#
# It needs a C++ compiler, CMake, make and python3 (the lab's drawing), and
# installs those alone when they are missing (as root); scripts/test.sh
# installs what the whole suite needs.
#
# It runs in a network namespace of its own when it may (tests/netns-run: as
# root, or through a user namespace), so that it never meets a server that
# already holds the fixed UDP ports; otherwise on the machine's loopback. It
# reads nothing from its standard input.
#
# It builds in build/demo (the programs and the lab alone, so that it needs
# no test framework); VYRTCP_BUILD_DIR names another build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VYRTCP_BUILD_DIR:-build/demo}

# What the demonstration uses, and nothing more.
need_tools() {
  local need=()
  command -v g++ >/dev/null || need+=(g++)
  command -v cmake >/dev/null || need+=(cmake)
  command -v make >/dev/null || need+=(make)
  command -v python3 >/dev/null || need+=(python3)
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]}; run: sudo apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  echo "== installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null </dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null </dev/null
}

if [ "${1:-}" = --lesson ]; then
  # The lab makes a network namespace of its own where it may.
  lesson=${build_dir}/run/lost-data.html
  mkdir -p "${build_dir}/run"
  echo "== the lab: a lost DATA and its repeat"
  status=0
  "${build_dir}/vyrtcp-lab" --lesson lost-data --html "${lesson}" </dev/null || status=$?
  echo "== the same run as a page to step through: open ${lesson} in a browser"
  echo "   (or: python3 -m webbrowser ${lesson})"
  exit "${status}"
fi

if [ "${1:-}" != --in-namespace ]; then
  need_tools
  echo "== building client, server and the lab in ${build_dir}"
  cmake -S . -B "${build_dir}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYRTCP_BUILD_TESTS=OFF -DVYRTCP_BUILD_BENCH=OFF >/dev/null </dev/null
  cmake --build "${build_dir}" --target vyrtcp_client vyrtcp_server vyrtcp_lab -j "$(nproc)" >/dev/null </dev/null
  status=0
  if tests/netns-run true 2>/dev/null; then
    tests/netns-run bash "$0" --in-namespace || status=$?
  else
    echo "(no private network namespace here: using the machine's loopback)"
    bash "$0" --in-namespace || status=$?
  fi
  [ "${status}" -eq 0 ] || exit "${status}"
  exec bash "$0" --lesson
fi

server=${build_dir}/server
client=${build_dir}/client
out_dir=${build_dir}/run
mkdir -p "${out_dir}"
server_out=${out_dir}/server.txt
client_out=${out_dir}/client.txt
rm -f "${server_out}" "${client_out}"

server_pid=
stop_server() {
  [ -n "${server_pid}" ] || return 0
  kill -TERM "${server_pid}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${server_pid}" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "${server_pid}" 2>/dev/null || true
  wait "${server_pid}" 2>/dev/null || true
  server_pid=
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait at most 10 s for `pattern` to show `count` times in the server's output.
wait_for_server() {
  local pattern=$1 count=$2
  for _ in $(seq 100); do
    [ "$(grep -a -c -F -- "${pattern}" "${server_out}" 2>/dev/null || true)" -ge "${count}" ] && return 0
    kill -0 "${server_pid}" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

lines=$'Bonjour\nhello, world\nVYR-TCP: one message per line\n\nla derniere ligne\n'
count=$(printf '%s' "${lines}" | wc -l)

# Line-buffered output lets this script follow the server as it prints.
stdbuf -oL "${server}" >"${server_out}" 2>&1 </dev/null &
server_pid=$!
# The client may start once the server waits in accept; an earlier SYN would
# only be repeated, a couple of seconds later.
if ! wait_for_server "Appel de la fonction: vyr_tcp_accept" 1; then
  echo "the server did not start (is another one holding UDP port 13484?):" >&2
  grep -a '\[WREXO\]' "${server_out}" >&2 || true
  exit 1
fi

echo "== client: sending ${count} lines"
printf '%s' "${lines}" | sed 's/^/   > /'
status=0
printf '%s' "${lines}" | timeout 60 "${client}" >"${client_out}" 2>&1 || status=$?
if [ "${status}" -ne 0 ]; then
  echo "the client failed (status ${status}):" >&2
  grep -a '\[WREXO\]' "${client_out}" >&2 || true
  exit 1
fi

ok=0
wait_for_server "[WREXO] Message Recu : " "${count}" || ok=1
stop_server

echo "== server: its own lines ([WREXO])"
grep -a -o '\[WREXO\].*' "${server_out}" | sed 's/^/   /'
echo "== full traces: ${server_out} (server), ${client_out} (client)"
if [ "${ok}" -ne 0 ]; then
  echo "the server did not print all ${count} messages" >&2
  exit 1
fi
