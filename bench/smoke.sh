#!/bin/sh
# SPDX-License-Identifier: MIT
# Smoke run of the benchmark with tiny counts: every measurement path runs
# once and must finish with a table, whatever its figures.
set -eu
bench=$1 server=$2 client=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" compare --deadline 100 --dir "$dir/scratch" --server "$server" --client "$client" --reps 1 --sizes 16 --msgs 50 --short 5 \
  --lib-msgs 20 --rss-msgs 0 --off-server "$server" --off-client "$client" --off-bench "$bench" >"$dir/compare.txt"
for row in 'UDP ping-pong, polled CPU' 'ratio programs / UDP (rate)' 'ratio library / polled UDP (p99)' \
  'ratio library on / off (CPU)' 'ratio programs on /dev/null on / off (rate)' 'ratio library on / off (p99)' \
  'ratio programs / polled UDP (CPU)'; do
  grep -q "$row" "$dir/compare.txt"
done
"$bench" idle --deadline 30 --dir "$dir/scratch" --server "$server" --client "$client" --idle-s 1 >"$dir/idle.txt"
grep -q 'server + client, connected, no messages' "$dir/idle.txt"
"$bench" loss --deadline 60 --dir "$dir/scratch" --losses 0,30 --loss-msgs 20 --repeats 10 --timeout 5 --size 100 --csv "$dir/loss.csv" >"$dir/loss.txt"
test "$(wc -l <"$dir/loss.csv")" -eq 3
cat "$dir/compare.txt" "$dir/idle.txt" "$dir/loss.txt"
"$bench" waits --deadline 30 --dir "$dir/scratch" --timeouts 5 --wait-s 1 --off-server "$server" --off-client "$client" \
  --off-bench "$bench" --builds one,other >"$dir/waits.txt"
grep -q '^  one  *5 ms  *[0-9]' "$dir/waits.txt"
grep -q '^  other  *5 ms  *[0-9]' "$dir/waits.txt"
cat "$dir/waits.txt"
"$bench" soak --deadline 60 --soak-msgs 200 --soak-loss 20 --soak-timeout 1 >"$dir/soak.txt"
grep -q 'every one of the 200 messages arrived exactly once, in order' "$dir/soak.txt"
cat "$dir/soak.txt"
# bench/crowded.sh's runs, on the first CPU this test may use, with a busy
# process there, the same build on both sides.
cpu=$(taskset -pc $$ | sed 's/.*: //; s/[-,].*//')
mkdir "$dir/crowded"
bash "$(dirname "$0")/crowded.sh" --in-namespace "$dir/crowded" "$(dirname "$server")" "$(dirname "$client")" 1 300 100 \
  "$cpu" 1 "one build" "the same" >"$dir/crowded.txt"
grep -q '^ratio one build / the same (rate) *[0-9.]* ' "$dir/crowded.txt"
cat "$dir/crowded.txt"
"$bench" child-pingpong 16 200 >"$dir/pingpong.txt"
grep -q '^polled UDP ping-pong, 16 B, 200 ms: [0-9]* msgs/s' "$dir/pingpong.txt"
cat "$dir/pingpong.txt"
# The programs' CPU thread by thread (one pair, here in this namespace), and
# what writing the server's output costs alone.
awk 'BEGIN { for (i = 0; i < 200; i++) print "a line of the threads run" }' >"$dir/threads-in.txt"
python3 "$(dirname "$0")/threads.py" --in-namespace "$(dirname "$server")" "$dir/threads-in.txt" "$dir" 200 \
  >"$dir/threads.txt"
grep -Eq '^([0-9.]+ ){4}[1-9][0-9.]* [0-9.]+ [0-9.]+$' "$dir/threads.txt"
"$(dirname "$bench")/vyrtcp_write_cost" 877 2000 32 "$dir/cost.txt" >"$dir/cost.out"
grep -q '^877 B per message: [0-9.]* us CPU per message, one fwrite each; [0-9.]* us in fwrites of 32 messages$' \
  "$dir/cost.out"
test ! -e "$dir/cost.txt"
cat "$dir/threads.txt" "$dir/cost.out"
# A lost DATA's repeat in the lab's record.
python3 "$(dirname "$0")/lab_timeouts.py" --timeouts 5 --runs 1 "$(dirname "$server")/vyrtcp-lab" >"$dir/timeouts.txt"
grep -Eq '^  T=5 ms .*vyrtcp-lab: -?[0-9]+ \| -?[0-9]+$' "$dir/timeouts.txt"
cat "$dir/timeouts.txt"
