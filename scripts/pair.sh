#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs `server` and `client` by hand, each in a terminal of its own, in one
# private network namespace: no other pair on the machine can meet them, nor
# can they meet one.
#
#   bash scripts/pair.sh server    # terminal 1: a new namespace, the server in it
#   bash scripts/pair.sh client    # terminal 2: the client, in the server's namespace
#
# CTRL+C stops the server, CTRL+D ends the client, as without this script. It
# needs the right to make a network namespace (root, or unprivileged user
# namespaces). The programs come from build/default, or from the directory
# VYRTCP_BUILD_DIR names; the server's process id is kept in pair/server.pid
# there, for the client to find its namespace. Programs of a cross build run
# through the emulator whose words VYRTCP_EMULATOR holds, e.g.
#   VYRTCP_BUILD_DIR=build/aarch64 VYRTCP_EMULATOR="qemu-aarch64 -L /usr/aarch64-linux-gnu"
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VYRTCP_BUILD_DIR:-build/default}
pid_file=${build_dir}/pair/server.pid

usage() {
  echo "usage: bash scripts/pair.sh server|client" >&2
  exit 2
}
[ $# -eq 1 ] || usage

program=${build_dir}/$1
read -r -a emulator <<<"${VYRTCP_EMULATOR:-}"
case $1 in
  server | client) ;;
  *) usage ;;
esac
if [ ! -x "${program}" ]; then
  echo "no ${program}: build it first (cmake --preset default && cmake --build --preset default)" >&2
  exit 1
fi

# The server started by `pair.sh server` in `build_dir`, if it still runs.
running_server() {
  local pid
  pid=$(cat "${pid_file}" 2>/dev/null) || return 1
  [ -n "${pid}" ] || return 1
  if [ ${#emulator[@]} -eq 0 ]; then
    [ "$(readlink -f "/proc/${pid}/exe" 2>/dev/null)" = "$(readlink -f "${build_dir}/server")" ] || return 1
  else
    # The emulator runs it, and names it on its command line.
    tr '\0' '\n' <"/proc/${pid}/cmdline" 2>/dev/null | grep -q -x -F -- "${build_dir}/server" || return 1
  fi
  echo "${pid}"
}

if [ "$1" = server ]; then
  if pid=$(running_server); then
    echo "a server started by scripts/pair.sh already runs (pid ${pid})" >&2
    exit 1
  fi
  mkdir -p "$(dirname "${pid_file}")"
  tests/netns-run true 2>/dev/null || {
    echo "no network namespace can be made here (try as root)" >&2
    exit 1
  }
  # The shell writes its own id, then gives its place to the server.
  # shellcheck disable=SC2016  # $$, $1 and $@ belong to the inner shell
  exec tests/netns-run sh -c 'echo $$ >"$1" && shift && exec "$@"' pair "${pid_file}" "${emulator[@]}" "${program}"
fi

if ! pid=$(running_server); then
  echo "no server started by scripts/pair.sh runs: start one first (bash scripts/pair.sh server)" >&2
  exit 1
fi
if [ "$(readlink "/proc/${pid}/ns/user")" = "$(readlink /proc/self/ns/user)" ]; then
  exec nsenter --target "${pid}" --net "${emulator[@]}" "${program}"
fi
exec nsenter --target "${pid}" --user --net --preserve-credentials "${emulator[@]}" "${program}"
