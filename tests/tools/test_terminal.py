#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The live ladder as a person meets it: in an 80-column terminal under
tmux, each line within the width, a loss red, a repeat yellow, each end its
colour; the same words as without a terminal, where no escape is written.

    test_terminal.py LADDER
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
LADDER = None
RECORD = os.path.join(HERE, "captures", "lab-run.jsonl")
SGR = re.compile(r"\x1b\[([0-9;]*)m")


class Terminal(unittest.TestCase):
    def test_the_live_ladder_in_colour_within_80_columns(self):
        with tempfile.TemporaryDirectory() as work:
            done = os.path.join(work, "done")
            socket = "vyrtcp-ladder-test-%d" % os.getpid()
            tmux = ["tmux", "-L", socket]
            command = "%s %s --live %s; touch %s; sleep 60" % (sys.executable, LADDER, RECORD, done)
            subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "200", command], check=True)
            try:
                for _ in range(200):
                    if os.path.exists(done):
                        break
                    time.sleep(0.05)
                else:
                    self.fail("the ladder did not end within 10 s in the terminal")
                screen = subprocess.run(tmux + ["capture-pane", "-p", "-e", "-S", "-", "-t", "0"],
                                        capture_output=True, text=True, check=True).stdout
            finally:
                subprocess.run(tmux + ["kill-server"], capture_output=True)
        plain = subprocess.run([sys.executable, LADDER, RECORD], capture_output=True, text=True).stdout
        self.assertNotIn("\x1b", plain)
        lines = [SGR.sub("", line).rstrip() for line in screen.rstrip("\n").split("\n")]
        self.assertEqual([line for line in lines if line], [line for line in plain.splitlines() if line])
        self.assertTrue(all(len(line) <= 80 for line in lines))

        # Each line's attributes at its first visible character: tmux writes
        # an attribute in an escape of its own where it changes, so that a
        # line in the colour of the one before has none.
        attributes, bold, fg = {}, False, None

        def apply(codes):
            nonlocal bold, fg
            for code in (codes or "0").split(";"):
                n = int(code or 0)
                if n == 0:
                    bold, fg = False, None
                elif n == 1:
                    bold = True
                elif n == 22:
                    bold = False
                elif 30 <= n <= 37:
                    fg = n
                elif n == 39:
                    fg = None

        for line in screen.split("\n"):
            at = None
            for m in re.finditer(r"\x1b\[([0-9;]*)m|([^ ])", line):
                if m.group(2) is None:
                    apply(m.group(1))
                elif at is None:
                    at = (bold, fg)
            attributes[SGR.sub("", line)] = at

        def colour_of(pattern):
            return next(a for line, a in attributes.items() if re.search(pattern, line))

        # The lost DATA, its repeat, a PDU of each end: each its colour.
        self.assertEqual(colour_of(r"^ +5 .* c ---x    s  DATA"), (True, 31))
        self.assertEqual(colour_of(r"^ +9 .* c ------> s  DATA"), (False, 33))
        self.assertEqual(colour_of(r"^ +12 .* c    x--- s  ACK"), (True, 31))
        self.assertEqual(colour_of(r"^ +1 .* c ------> s  SYN"), (False, 36))
        self.assertEqual(colour_of(r"^ +2 .* c <------ s  SYN-ACK"), (False, 32))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if shutil.which("tmux") is None:
        print("skipped: no tmux here (scripts/setup.sh installs it)")
        sys.exit(77)
    LADDER = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
