#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The programs on CPUs that other busy processes share: the server and the
# client on two CPUs, with a process that never sleeps on each of them, built
# as configured by default and with polling built off, side by side in one run.
# Prints the programs' steady rate (messages of 16 B: a long run less a short
# one, so that start-up and the handshake drop out) for each build and the
# ratio of the two, repetition by repetition and as medians.
#
#   bash bench/crowded.sh [--reps 5] [--lines 20000] [--short 1000] [--cpus 0,1] [--busy 1] [--against DIR]
#
# --busy is how many busy processes go on each CPU (0: the CPUs to themselves).
# --against measures the programs of another build folder (built already, by
# any means) in place of the one with polling built off.
# The optimised trees in build-bench and build-bench-nopoll (or $BUILD and
# $BUILD_OFF) are built first, as bench/run.sh builds them. Every pair binds
# the fixed UDP ports, so the runs go into a network namespace of their own
# (needs root). Every process started is ended before the script exits.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
server_port_hex=$(printf '%04X' 13484)
. "$here/common.sh"

# --- inside the namespace ------------------------------------------------------
if [ "${1:-}" = --in-namespace ]; then
  shift
  scratch=$1 on=$2 off=$3 reps=$4 lines=$5 short=$6 cpus=$7 busy=$8 on_name=$9 off_name=${10}
  trap end_started EXIT

  IFS=, read -r -a cpu_list <<<"$cpus"
  for cpu in "${cpu_list[@]}"; do
    for ((i = 0; i < busy; i++)); do
      taskset -c "$cpu" sh -c 'while :; do :; done' &
      started+=($!)
    done
  done

  # Seconds the client took to send every line of $2 to a fresh server.
  client_seconds() {  # build dir, input
    local server sent t0 t1
    taskset -c "$cpus" "$1/server" >"$scratch/server.out" 2>/dev/null &
    server=$!
    for ((i = 0; i < 500; i++)); do
      grep -q ":$server_port_hex " /proc/net/udp && break
      sleep 0.01
    done
    t0=$(date +%s%N)
    taskset -c "$cpus" "$1/client" <"$2" >"$scratch/client.out" 2>/dev/null
    t1=$(date +%s%N)
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    sent=$(grep -c 'le bon Ack a été reçu' "$scratch/client.out" || true)
    if [ "$sent" != "$(wc -l <"$2")" ]; then
      echo "crowded.sh: the client of $1 sent $sent of $(wc -l <"$2") lines" >&2
      exit 1
    fi
    echo "$(( t1 - t0 ))"
  }
  rate() {  # build dir: the steady rate, messages per second
    local a b
    a=$(client_seconds "$1" "$scratch/short.txt")
    b=$(client_seconds "$1" "$scratch/long.txt")
    awk -v n=$(( lines - short )) -v ns=$(( b - a )) 'BEGIN { printf "%.0f", (ns > 0 ? n / (ns / 1e9) : 0) }'
  }
  median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

  head -c 15 /dev/zero | tr '\0' 'y' >"$scratch/line"
  awk -v n="$short" -v l="$(cat "$scratch/line")" 'BEGIN { for (i = 0; i < n; i++) print l }' >"$scratch/short.txt"
  awk -v n="$lines" -v l="$(cat "$scratch/line")" 'BEGIN { for (i = 0; i < n; i++) print l }' >"$scratch/long.txt"

  echo "CPUs $cpus, $busy busy process(es) on each; 16-byte messages, $lines-line run less $short-line run"
  : >"$scratch/on" && : >"$scratch/off" && : >"$scratch/ratio"
  for ((r = 1; r <= reps; r++)); do
    a=$(rate "$on")
    b=$(rate "$off")
    echo "$a" >>"$scratch/on"
    echo "$b" >>"$scratch/off"
    awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", (b > 0 ? a / b : 0) }' >>"$scratch/ratio"
    echo "  rep $r: $on_name $a msgs/s, $off_name $b msgs/s"
  done
  printf '%-40s %10s %10s %10s\n' "" median min max
  for k in on off; do
    name=${on_name}
    [ "$k" = off ] && name=${off_name}
    printf '%-40s %10s %10s %10s  msgs/s\n' "programs, $name" "$(median <"$scratch/$k")" \
      "$(sort -g "$scratch/$k" | head -1)" "$(sort -g "$scratch/$k" | tail -1)"
  done
  printf '%-40s %10s %10s %10s\n' "ratio $on_name / $off_name (rate)" "$(median <"$scratch/ratio")" \
    "$(sort -g "$scratch/ratio" | head -1)" "$(sort -g "$scratch/ratio" | tail -1)"
  exit 0
fi

# --- outside: build, then run inside a namespace -------------------------------
reps=5 lines=20000 short=1000 cpus=0,1 busy=1 against=
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift 2 ;;
    --lines) lines=$2; shift 2 ;;
    --short) short=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --busy) busy=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    *) usage ;;
  esac
done
for n in "$reps" "$lines" "$short" "$busy"; do
  [[ $n =~ ^[0-9]+$ ]] || usage
done
[[ $cpus =~ ^[0-9]+(,[0-9]+)*$ ]] || usage
[ "$reps" -ge 1 ] && [ "$lines" -gt "$short" ] && [ "$short" -ge 1 ] || usage

build=${BUILD:-$root/build-bench}
build_off=${BUILD_OFF:-$root/build-bench-nopoll}
configure "$build" ON vyrtcp_server vyrtcp_client
on_name="polling on" off_name="polling off"
if [ -n "$against" ]; then
  [ -x "$against/server" ] && [ -x "$against/client" ] || { echo "crowded.sh: no server and client in $against" >&2; exit 2; }
  build_off=$(cd "$against" && pwd) on_name="this build" off_name=$(basename "$build_off")
else
  configure "$build_off" OFF vyrtcp_server vyrtcp_client
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$root/tests/netns-run" bash "$0" --in-namespace "$scratch" "$build" "$build_off" "$reps" "$lines" "$short" "$cpus" \
  "$busy" "$on_name" "$off_name"
