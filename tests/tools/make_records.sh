#!/bin/sh
# SPDX-License-Identifier: MIT
# Remakes the lab records kept in records/, the corpus every drawing is held
# to: each fault the lab's channel can make, and loss at random. Needs the lab
# built and the right to make a network namespace (root).
#
#     tests/tools/make_records.sh [LAB]
set -eu
lab=${1:-build/default/vyrtcp-lab}
out=$(dirname "$0")/records
mkdir -p "$out"
run() {
    name=$1; shift
    # The lab's status is the run's verdict: a run that loses a message on
    # purpose still makes a record worth keeping.
    "$lab" --timeout 50 --events "$out/$name.jsonl" "$@" </dev/null >/dev/null || true
}
run drop-client --messages 4 --seed 7 --drop client:3
run drop-server --messages 4 --seed 7 --drop server:5
run drop-both --messages 4 --seed 7 --drop client:3,server:5
run duplicate --messages 4 --seed 3 --duplicate 1
run reorder --messages 4 --seed 3 --reorder 1
run loss-11 --messages 6 --seed 11 --loss 30
run loss-12 --messages 6 --seed 12 --loss 30
run loss-13 --messages 5 --seed 13 --loss-client 40
# Lessons over a line with a delay: repeats before their time-out, datagrams
# overtaking each other.
for lesson in premature-timeout overtaking; do
    "$lab" --lesson "$lesson" --events "$out/lesson-$lesson.jsonl" </dev/null >/dev/null || true
done
# Payloads that would be markup, were they not escaped (short enough for the
# record to hold them whole).
printf '%s\n' '</script>' '<img src=x onerror=t=1>' '</script><script>t=2</script>' "a & b <b>c</b> \"q\" 'x'" |
    "$lab" --timeout 50 --seed 5 --events "$out/hostile.jsonl" >/dev/null || true
