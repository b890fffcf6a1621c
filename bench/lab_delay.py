#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The rate stop-and-wait reaches over the lab's line with a delay, beside its bound.

    python3 bench/lab_delay.py [--lab build/default/vyrtcp-lab] [--delays 0,1,5,20,50] [--messages 20] [--runs 3]

For each delay D (ms each way, no jitter, no loss, a time-out long enough
that nothing is repeated) the lab runs --messages N, --runs times; from each
record:
- the round trip: the median, over the messages, of the time from the
  client's send of a DATA to its ACK reaching the client's socket;
- the rate: N - 1 messages over the time from the first DATA's send to the
  last one's;
- the bound: one message per round trip of the line (2 D) plus the ends' own
  time, which is the time per message measured in the same run of this
  script at D = 0 (loopback, no line).
The ratio rate / bound says how much of the line's time the lab adds; the
median run of each delay is printed.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def record_of(lab, delay, messages):
    timeout = max(100, 4 * delay + 100)
    with tempfile.TemporaryDirectory(prefix="vyrtcp-lab-delay-") as tmp:
        path = os.path.join(tmp, "run.jsonl")
        args = [lab, "--messages", str(messages), "--timeout", str(timeout), "--seed", "1",
                "--events", path]
        if delay:
            args += ["--delay", str(delay)]
        proc = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=600)
        if proc.returncode != 0:
            sys.exit("lab_delay: %s ended with status %d: %s" % (" ".join(args), proc.returncode, proc.stderr))
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f.read().split("\n") if line]


def figures(events, messages):
    dg = [e for e in events if e.get("event") == "datagram"]
    first_data = {}
    for e in dg:
        if e["side"] == "client" and e["action"] == "sent" and e["kind"] == "DATA":
            first_data.setdefault(e["message"], e)
    sent = {e["pdu"]: e for e in dg if e["action"] == "sent"}
    ack_arrival = {}
    for e in dg:
        if e["action"] == "received" and e["side"] == "client" and e["kind"] == "ACK" and e["pdu"] in sent:
            ack_arrival.setdefault(sent[e["pdu"]]["message"], e["socket_usec"])
    if sorted(first_data) != list(range(1, messages + 1)):
        sys.exit("lab_delay: a run did not send every message once")
    trips = [ack_arrival[m] - first_data[m]["time_usec"] for m in first_data if m in ack_arrival]
    span = first_data[messages]["time_usec"] - first_data[1]["time_usec"]
    return statistics.median(trips) / 1e3, span / 1e3 / (messages - 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lab", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                      "build", "default", "vyrtcp-lab"))
    parser.add_argument("--delays", default="0,1,5,20,50")
    parser.add_argument("--messages", type=int, default=20)
    parser.add_argument("--runs", type=int, default=3)
    a = parser.parse_args()
    delays = [int(d) for d in a.delays.split(",")]
    if 0 not in delays:
        delays.insert(0, 0)
    rows = {}
    for d in delays:
        runs = sorted((figures(record_of(a.lab, d, a.messages), a.messages) for _ in range(a.runs)),
                      key=lambda f: f[1])
        rows[d] = runs[len(runs) // 2]
    own_ms = rows[0][1]
    print("lab_delay: %d messages a run, median of %d runs; the ends' own time per message %.3f ms (no line)"
          % (a.messages, a.runs, own_ms))
    print("%8s %14s %14s %14s %14s %7s" % ("delay", "round trip", "per message", "rate", "bound", "ratio"))
    for d in delays:
        trip, per = rows[d]
        bound_ms = 2 * d + own_ms
        print("%5d ms %11.3f ms %11.3f ms %10.1f /s %10.1f /s %7.3f"
              % (d, trip, per, 1e3 / per, 1e3 / bound_ms, bound_ms / per))


if __name__ == "__main__":
    main()
