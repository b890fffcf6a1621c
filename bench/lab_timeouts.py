#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How late a time-out's repeat comes, as the lab's record has it: the lab
sends five messages and loses the client's third datagram (the first DATA),
and each run's figure is the repeat of that DATA after the loss, less the
time-out. Beside it, the repeat after the client's last read or send before
it, less the time-out: the time-out counts from there, and a SYN-ACK copy the
client reads after the loss starts it again. Each build's lab in turn, RUNS
times per time-out; the figures sorted.

    python3 bench/lab_timeouts.py [--timeouts 1,5,20] [--runs 5] LAB...

LAB is a vyrtcp-lab program. Runs each in a network namespace of its own
(tests/netns-run, needs root).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def lateness(record):
    """(repeat after the loss, repeat after the client's last datagram), each less the time-out, in µs."""
    with open(record) as f:
        events = [json.loads(line) for line in f]
    timeout_us = events[0]["settings"]["timeout_ms"] * 1000
    datagrams = [e for e in events if e.get("event") == "datagram"]
    lost = next(e for e in datagrams if e["action"] == "dropped" and e["kind"] == "DATA")
    repeat = next(e for e in datagrams if e["action"] == "sent" and e["kind"] == "DATA"
                  and e["time_usec"] > lost["time_usec"])
    last = [e for e in datagrams if e["side"] == "client" and e["time_usec"] < repeat["time_usec"]][-1]
    return (repeat["time_usec"] - lost["time_usec"] - timeout_us,
            repeat["time_usec"] - last["time_usec"] - timeout_us)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--timeouts", default="1,5,20")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("labs", nargs="+")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="vyrtcp-timeouts-") as scratch:
        record = os.path.join(scratch, "run.jsonl")
        with open("/proc/loadavg") as f:
            print("load average before: " + " ".join(f.read().split()[:3]))
        print("a lost DATA's repeat, less the time-out, in µs, sorted: after the loss | after the client's last datagram")
        for t in (int(x) for x in a.timeouts.split(",")):
            seen = {lab: ([], []) for lab in a.labs}
            for _ in range(a.runs):
                for lab in a.labs:
                    r = subprocess.run([os.path.join(ROOT, "tests", "netns-run"), lab, "--messages", "5", "--drop",
                                        "client:3", "--timeout", str(t), "--events", record],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                    if r.returncode != 0:
                        sys.exit("lab_timeouts.py: %s failed: %s" % (lab, r.stderr.strip()))
                    after_loss, after_last = lateness(record)
                    seen[lab][0].append(after_loss)
                    seen[lab][1].append(after_last)
            for lab in a.labs:
                loss, last = (sorted(v) for v in seen[lab])
                print("  T=%d ms %s: %s | %s" % (t, lab, " ".join(map(str, loss)), " ".join(map(str, last))))


if __name__ == "__main__":
    main()
