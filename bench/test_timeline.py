#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""timeline.py on a hand-written `perf script` text whose figures are known.

fixtures/timeline.txt holds a client (pid 100, a second thread 101 asleep in a
futex), and a server (pid 200) whose reception thread 201 answers and whose
application thread 200 writes. Times are µs after 5000 s. The client's DATA
sends begin at 0, 30, 70, 100, 140, 170 and 200; the DATA of 170 is lost and
sent again at 200 and received at 206, after the client's record has ended
(at 204), so that cycle is left out. Each whole cycle, by hand:

    cycle  sent  got  ack  back  again  whole  late
    0      7     3    8    12    2      30
    1      9     4    9    18    3      40
    2      6     5    6    13    22     30     yes: its next receive begins at 106, the DATA sent by 104
    3      8     2    10   20    1      40
    4      11    6    7    6     12     30     no: it begins at 172, while the DATA of 170 is still being sent

The client's receive of cycle 1's ACK begins (at 42) before the ACK's send
(at 43), as a blocking receive does.
"""

import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "timeline.py")
FIXTURE = os.path.join(HERE, "fixtures", "timeline.txt")


def run(text_or_path):
    args = [sys.executable, TOOL, "--arch", "x86_64"]
    if os.path.exists(text_or_path):
        return subprocess.run(args + [text_or_path], capture_output=True, text=True)
    return subprocess.run(args, input=text_or_path, capture_output=True, text=True)


def rows(text):
    """Every table row as a tuple of its cells, header rows and rules left out."""
    out = []
    for line in text.splitlines():
        if line.startswith("| ") and not line.startswith("|---"):
            out.append(tuple(cell.strip() for cell in line.strip("|").split("|")))
    return out


class Timeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = run(FIXTURE)
        cls.rows = rows(cls.proc.stdout)

    def test_runs(self):
        self.assertEqual(self.proc.returncode, 0, self.proc.stderr)
        self.assertIn("7 DATA sent by the client", self.proc.stdout)
        self.assertIn("5 whole cycles, 1 left out", self.proc.stdout)

    def test_segments(self):
        # p50 and p90 by nearest rank over the five cycles above.
        want = [
            ("client send → server got the DATA", "8.00", "8.20", "11.00", "11.00"),
            ("server got → ACK send", "4.00", "4.00", "6.00", "6.00"),
            ("ACK send → client got", "8.00", "8.00", "10.00", "10.00"),
            ("client got → next send", "13.00", "13.80", "20.00", "20.00"),
            ("ACK sent → reception's next receive started", "3.00", "8.00", "22.00", "22.00"),
            ("whole cycle", "30.00", "34.00", "40.00", "40.00"),
        ]
        self.assertEqual([r for r in self.rows if len(r) == 5 and r[0] != "segment"], want)

    def test_late_once(self):
        self.assertIn("after the next DATA was sent: 1 of 5 cycles (20.0 %)", self.proc.stdout)

    def test_threads_found_by_what_they_do(self):
        labels = [r[0] for r in self.rows if len(r) == 7 and r[0] != "thread"]
        self.assertEqual(list(dict.fromkeys(labels)), ["client 100", "reception 201", "application 200", "other 101"])

    def test_system_calls(self):
        # Both sides were recorded from -0.5 µs (the reception thread's first
        # event) to 204 (the client's last): 204.5 µs and seven DATA, over
        # which every thread's figures are taken. The reception thread's
        # receive that ends at 206 is left out.
        want = [
            ("reception 201", "write", "0.714", "3.00", "5.00", "15.00", "12.2 %"),
            ("reception 201", "sendmsg", "0.714", "3.00", "3.00", "3.00", "7.3 %"),
            ("reception 201", "recvfrom", "0.714", "2.00", "2.00", "2.00", "4.9 %"),
            ("reception 201", "recvfrom → EAGAIN", "0.857", "1.00", "1.00", "1.00", "2.9 %"),
            ("reception 201", "futex", "0.143", "4.00", "4.00", "4.00", "2.0 %"),
            ("reception 201", "in no system call", "", "", "", "", "70.7 %"),
            ("reception 201", "switched out asleep; preempted", "0.143; 0.000", "", "", "", ""),
            ("application 200", "write", "0.286", "4.00", "4.85", "5.70", "4.7 %"),
            ("application 200", "futex", "0.143", "9.00", "9.00", "9.00", "4.4 %"),
            ("application 200", "in no system call", "", "", "", "", "90.9 %"),
            ("application 200", "switched out asleep; preempted", "0.000; 0.143", "", "", "", ""),
        ]
        got = [r for r in self.rows if r[0] in ("reception 201", "application 200")]
        self.assertEqual(got, want)

    def test_without_a_reception_thread(self):
        with open(FIXTURE, encoding="utf-8") as f:
            client_only = "".join(line for line in f if line.lstrip().startswith("100/"))
        proc = run(client_only)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("found 1 and 0", proc.stderr)
        self.assertEqual(proc.stdout, "")


if __name__ == "__main__":
    unittest.main()
