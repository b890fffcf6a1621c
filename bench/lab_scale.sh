#!/bin/bash
# SPDX-License-Identifier: MIT
# The lab's cost per message beside the programs' own, at 1,000, 10,000 and
# 100,000 messages, measured side by side in one run:
#   bash bench/lab_scale.sh [BUILD]        (default: build/default)
# For each count, the programs alone (server and client in a network
# namespace of their own, no loss, their compiled-in time-out) and the lab
# (no loss, --timeout 20, the record written to a file) run one after the
# other, REPS times each. A run's time per message leaves out its start and
# handshake: (time for N - time for 1) / (N - 1), medians of the repetitions.
# The lab's live view is replaced by a reader that throws the record away:
# this measures the lab, not the drawing. Also printed: the lab's largest
# resident size (the lab or one of its ends, whichever is larger).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
reps=${REPS:-3}
[ -x "$build/vyrtcp-lab" ] && [ -x "$build/server" ] || { echo "no lab or programs in $build" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The lab finds its tool beside its own executable.
cp "$build/vyrtcp-lab" "$work/vyrtcp-lab"
printf 'import shutil, sys\nshutil.copyfileobj(sys.stdin.buffer, open("/dev/null", "wb"))\n' >"$work/vyrtcp-ladder"

seconds() { python3 -c 'import time; print("%.6f" % time.monotonic())'; }

programs() {  # N: the programs' time for N messages, in seconds
  seq "$1" | sed 's/^/message /' >"$work/in.txt"
  "$root/tests/netns-run" sh -c '
    "$1/server" >/dev/null 2>&1 & server=$!
    # Once its port is bound; the client then connects at once.
    while ! grep -q ":34AC " /proc/net/udp; do sleep 0.01; done
    start=$(python3 -c "import time; print(time.monotonic())")
    "$1/client" <"$2/in.txt" >/dev/null
    python3 -c "import time, sys; print(\"%.6f\" % (time.monotonic() - float(sys.argv[1])))" "$start"
    kill $server' sh "$build" "$work"
}

lab() {  # N: the lab's time for N messages, in seconds; its largest RSS in $work/rss
  local start end
  start=$(seconds)
  /usr/bin/time -f %M -o "$work/rss" "$work/vyrtcp-lab" --messages "$1" --timeout 20 --seed 1 \
    --events "$work/run.jsonl" >/dev/null
  end=$(seconds)
  python3 -c 'import sys; print("%.6f" % (float(sys.argv[2]) - float(sys.argv[1])))' "$start" "$end"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A time
for n in 1 1000 10000 100000; do
  time[programs,$n]=$(for _ in $(seq "$reps"); do programs "$n"; done | median)
  time[lab,$n]=$(for _ in $(seq "$reps"); do lab "$n"; cat "$work/rss" >>"$work/rss-$n"; done | median)
  time[rss,$n]=$(sort -g "$work/rss-$n" | tail -1)
done
printf '%9s  %22s  %22s  %6s  %12s\n' messages "programs, us/message" "lab, us/message" ratio "lab max RSS"
for n in 1000 10000 100000; do
  python3 - "$n" "${time[programs,1]}" "${time[programs,$n]}" "${time[lab,1]}" "${time[lab,$n]}" "${time[rss,$n]}" <<'EOF'
import sys
n, p1, pn, l1, ln, rss = int(sys.argv[1]), *map(float, sys.argv[2:6]), int(sys.argv[6])
p, l = (pn - p1) / (n - 1) * 1e6, (ln - l1) / (n - 1) * 1e6
print("%9d  %22.2f  %22.2f  %6.2f  %9.1f MB" % (n, p, l, l / p, rss / 1024))
EOF
done
