#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The lab's views are the ladder tool's: for each run of a small corpus,
what vyrtcp-lab printed (standard output not a terminal), its SVG and its
page equal byte for byte what vyrtcp-ladder gives afterwards from the record;
every PDU and step of the record is on its own line of the text, the lost
ones crossed, every line within 80 columns, and the summary counts the
record's PDUs. A record read live while it is cut short draws as the file
cut there does.

    test_lab_agreement.py LAB LADDER
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
import exchange  # noqa: E402

LAB = LADDER = None
# A cross build's lab runs through the emulator its tests are given.
EMULATOR = os.environ.get("VYRTCP_TEST_EMULATOR", "").split()
# The manual's lessons, random loss over several seeds, --drop on each side,
# --duplicate, --reorder, a lost SYN.
CORPUS = [
    ["--messages", "3", "--timeout", "50", "--drop", "client:3"],
    ["--messages", "3", "--timeout", "50", "--drop", "server:4"],
    ["--messages", "4", "--timeout", "50", "--duplicate", "1", "--seed", "3"],
    ["--messages", "4", "--timeout", "50", "--reorder", "1", "--seed", "3"],
    ["--messages", "4", "--timeout", "50", "--drop", "client:1"],
    ["--messages", "5", "--timeout", "20", "--loss", "30", "--seed", "1"],
    ["--messages", "5", "--timeout", "20", "--loss", "30", "--seed", "2"],
    ["--messages", "5", "--timeout", "20", "--loss", "40", "--seed", "3"],
    # The named lessons, a line with a delay among them; one drawn to time scale.
    *[["--lesson", name] for name in ("lost-data", "lost-ack", "lost-syn", "lost-handshake-ack", "duplicate",
                                      "reorder", "premature-timeout", "delayed-line", "overtaking")],
    ["--lesson", "lost-ack", "--time-scale"],
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Agreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.runs = []
        for n, args in enumerate(CORPUS):
            base = os.path.join(cls.dir.name, "run%d" % n)
            lab = subprocess.run([*EMULATOR, LAB, *args, "--events", base + ".jsonl", "--svg", base + ".svg",
                                  "--html", base + ".html"], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=60)
            cls.runs.append((args, base, lab))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_the_lab_prints_and_writes_what_the_tool_draws_from_its_record(self):
        for args, base, lab in self.runs:
            with self.subTest(" ".join(args)):
                self.assertIn(lab.returncode, (0, 1), lab.stderr)
                scale = ["--time-scale"] if "--time-scale" in args else []
                tool = subprocess.run([sys.executable, LADDER, base + ".jsonl", "--svg", base + ".2.svg", "--html",
                                       base + ".2.html", *scale], capture_output=True, timeout=60)
                self.assertEqual(tool.returncode, lab.returncode, tool.stderr)
                self.assertEqual(tool.stdout.decode(), lab.stdout.decode())
                self.assertEqual(read(base + ".2.svg"), read(base + ".svg"))
                self.assertEqual(read(base + ".2.html"), read(base + ".html"))
                # A lesson's text begins with the whole command it stands for,
                # lines ending " \\" where it goes on.
                with open(base + ".jsonl", encoding="utf-8") as f:
                    equivalent = json.loads(f.readline())["settings"]["command_equivalent"]
                lines = lab.stdout.decode().split("\n")
                first = lines[0]
                if "--lesson" in args:
                    command = [first]
                    while command[-1].endswith(" \\"):
                        command[-1] = command[-1][:-2]
                        command.append(lines[len(command)].removeprefix("    "))
                    self.assertEqual(" ".join(command), " ".join(equivalent))
                    self.assertEqual(equivalent[:2], ["vyrtcp-lab", "--messages"])
                    self.assertTrue(lines[len(command)].startswith("VYR-TCP lab run: vyrtcp-lab --lesson "))
                else:
                    self.assertIsNone(equivalent)
                    self.assertTrue(first.startswith("VYR-TCP lab run: "), first)

    def test_every_pdu_and_step_once_within_80_columns(self):
        for args, base, lab in self.runs:
            with self.subTest(" ".join(args)):
                with open(base + ".jsonl", encoding="utf-8") as f:
                    events = [json.loads(line) for line in f][1:]
                text = lab.stdout.decode()
                self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])
                rows = exchange.ladder_rows(text)
                sent = [e for e in events if e["event"] == "datagram" and e["action"] in ("sent", "dropped")]
                self.assertEqual([r["index"] for r in rows], [e["pdu"] for e in sent])
                self.assertEqual([r["lost"] for r in rows], [e["action"] == "dropped" for e in sent])
                steps = [line for line in text.splitlines() if line[17:20] in ("c: ", "s: ") and "#" not in line[:6]]
                self.assertEqual(len(steps), sum(e["event"] == "step" for e in events))
                self.assertIn("  PDUs: %d (" % len(sent), text)

    def test_a_record_read_live_as_it_is_cut_draws_as_the_file_cut_there(self):
        _, base, _ = self.runs[0]
        data = read(base + ".jsonl")
        for cut in (data.index(b"\n") + 1, len(data) // 2, data.rindex(b"\n", 0, len(data) - 1) + 1):
            with self.subTest(cut=cut):
                path = os.path.join(self.dir.name, "cut.jsonl")
                with open(path, "wb") as f:
                    f.write(data[:cut])
                live = subprocess.run([sys.executable, LADDER, "--live", "-"], input=data[:cut],
                                      capture_output=True, timeout=60)
                after = subprocess.run([sys.executable, LADDER, path], capture_output=True, timeout=60)
                self.assertEqual((live.returncode, live.stdout), (after.returncode, after.stdout))
                self.assertEqual(live.returncode, 1)
                self.assertIn(b"the run was cut short", live.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    LAB, LADDER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as probe:
        subprocess.run([*EMULATOR, LAB, "--messages", "1", "--timeout", "5", "--events", os.path.join(probe, "r.jsonl")],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        with open(os.path.join(probe, "r.jsonl"), encoding="utf-8") as f:
            version = json.loads(f.readline()).get("version")
    if version == 1:
        print("skipped: this lab writes record version 1 and draws its own ladder")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
