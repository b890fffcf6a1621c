#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""segments.py on marks written by hand, whose figures are known.

Each exchange has ten messages, one every 12 µs. By hand, in µs from the
message's start:

    sender     DATA_SEND 0, DATA_SENT 4, ACK_READ 9, SEND_DONE 9.5
    receiver   READ_DONE 4.5, ACK_SENT 8.5, HANDLED 10, its next READ_START 10
    queue      QUEUED 9.8 (receiver), TAKEN 11 (application thread)

so every segment of the programs is: send 4, DATA flight 0.5, turn 4, ACK
flight 0.5, after the ACK 0.5, between sends 2.5, cycle 12, after the ACK sent
1.5, queue 1.2. The ping-pong's receiver turns 1 µs quicker (ACK sent at 7.5),
so its ACK flight is 1 µs longer; it has no queue. Two irregular messages of
the programs: message 3's sender reads a datagram that is not its ACK at 6 (the
ACK read stays the one at 9), and message 6's receiver is done at 17, so that
its next read begins at 89, 1 µs after message 7's DATA was sent (at 88).
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "segments.py")
RECORD = struct.Struct("=iiq")
N = 10
BASE = 5_000_000_000


def write(folder, pid, records):
    with open(os.path.join(folder, f"marks-{pid}.bin"), "wb") as f:
        for point, tid, us in records:
            f.write(RECORD.pack(point, tid, BASE + int(round(us * 1000))))


def exchange(folder, turn_us=4.0, irregular=True, queue=True, acks=N):
    sender, receiver = [], [(10, 201, -2.0)]
    for i in range(N):
        t = 12.0 * i
        sender += [(1, 100, t), (2, 100, t + 4), (3, 100, t + 9), (4, 100, t + 9.5)]
        if irregular and i == 3:
            sender.append((3, 100, t + 6))
        if i < acks:
            done = t + (17 if irregular and i == 6 else 10)
            receiver += [(11, 201, t + 4.5), (12, 201, t + 4.5 + turn_us), (13, 201, done), (10, 201, done)]
            if queue:
                receiver += [(20, 201, t + 9.8), (21, 200, t + 11)]
    write(folder, 1000, sender)
    write(folder, 2000, receiver)


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def row(out, title):
    for line in out.splitlines():
        if line.startswith(f"| {title} |"):
            return [c.strip() for c in line.strip("|").split("|")][1:]
    raise AssertionError(f"no row {title!r} in:\n{out}")


class Segments(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.programs = os.path.join(self.tmp.name, "programs")
        self.pingpong = os.path.join(self.tmp.name, "pingpong")
        os.mkdir(self.programs)
        os.mkdir(self.pingpong)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_segment_of_both_exchanges(self):
        exchange(self.programs)
        exchange(self.pingpong, turn_us=3.0, irregular=False, queue=False)
        r = run("--skip", "0", self.programs, self.pingpong)
        self.assertEqual(r.returncode, 0, r.stderr)
        # p50, mean, p99 of each, then the difference of the means.
        cases = [
            ("sender: DATA send call", ["4.00", "4.00", "4.00", "4.00", "4.00", "4.00", "+0.00"]),
            ("DATA sent → receiver's read returned", ["0.50"] * 6 + ["+0.00"]),
            ("receiver: read returned → ACK sent", ["4.00", "4.00", "4.00", "3.00", "3.00", "3.00", "+1.00"]),
            ("ACK sent → sender's read returned", ["0.50", "0.50", "0.50", "1.50", "1.50", "1.50", "-1.00"]),
            ("sender: ACK read → send returns", ["0.50"] * 6 + ["+0.00"]),
            ("sender: send returned → next DATA send", ["2.50"] * 6 + ["+0.00"]),
            ("whole cycle", ["12.00"] * 6 + ["+0.00"]),
            ("queued → taken by the application", ["1.20", "1.20", "1.20", "", "", "", ""]),
        ]
        for title, want in cases:
            with self.subTest(title):
                self.assertEqual(row(r.stdout, title), want)
        # Message 6 is done at 7 µs past the others: the mean over ten grows by 0.7.
        self.assertEqual(row(r.stdout, "receiver: ACK sent → done with the DATA")[:3], ["1.50", "2.20", "8.50"])
        # One read late by 1 µs among nine.
        late = row(r.stdout, "receiver late: next read began after the DATA was sent (wait, over every message)")
        self.assertEqual(late[:3], ["0.00", "0.11", "1.00"])
        self.assertIn("for 11.1 % of them", r.stdout.splitlines()[0])
        self.assertIn("programs: 10 messages, the first 0 left out; 83333 messages per second", r.stdout)

    def test_the_warm_up_is_left_out(self):
        exchange(self.programs)
        exchange(self.pingpong, irregular=False, queue=False)
        r = run("--skip", "0.5", self.programs, self.pingpong)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("programs: 10 messages, the first 5 left out", r.stdout)
        # Message 6's slow end and message 7's late read are both kept.
        self.assertEqual(row(r.stdout, "receiver: ACK sent → done with the DATA")[1], "2.90")

    def test_refusals(self):
        exchange(self.programs, acks=N - 1)
        exchange(self.pingpong, irregular=False, queue=False)
        r = run(self.programs, self.pingpong)
        self.assertEqual(r.returncode, 1)
        self.assertIn("10 messages sent, 10 acknowledged, 9 ACKs sent", r.stderr)
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        r = run(empty, self.pingpong)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no sender or no receiver", r.stderr)
        for args in ([self.programs], ["--skip", "1", self.programs, self.pingpong]):
            with self.subTest(args=args):
                self.assertEqual(run(*args).returncode, 2)


if __name__ == "__main__":
    unittest.main()
