#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ladder tool on the kept captures and on crafted ones.

    test_ladder.py DISSECTOR LADDER
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
import crafted  # noqa: E402
import exchange  # noqa: E402
from crafted import CLIENT, HANDSHAKE, SERVER, ack, data, header, hs_ack, syn, synack  # noqa: E402

LADDER = None
CAPTURES = os.path.join(HERE, "captures")


class Ladder:
    """The parsed output of one run: rows in order, each with its marks."""

    def __init__(self, capture, *extra):
        proc = subprocess.run([sys.executable, LADDER, capture, *extra], capture_output=True, text=True)
        self.status, self.text, self.err = proc.returncode, proc.stdout, proc.stderr
        self.rows = exchange.ladder_rows(self.text)
        # The summary's lines, each wrapped one joined again.
        self.lines = []
        for line in self.text.split("\n")[self.text.split("\n").index("summary") + 1:] if "summary" in self.text \
                else []:
            if line.startswith("    ") and self.lines:
                self.lines[-1] += " " + line.strip()
            elif line.startswith("  "):
                self.lines.append(line[2:])

    def row(self, index):
        return next(r for r in self.rows if r["index"] == index)

    def faults(self):
        return {r["index"]: [m for m in r["marks"] if m.startswith("!")] for r in self.rows
                if any(m.startswith("!") for m in r["marks"])}

    def summary(self, key):
        return next((line[len(key) + 2:] for line in self.lines if line.startswith(key + ": ")), None)

    def gap(self, index):
        m = re.search(r"after ([\d.]+) (s|ms)", " ".join(self.row(index)["marks"]))
        return float(m.group(1)) * (1.0 if m.group(2) == "s" else 0.001)


class KeptCaptures(unittest.TestCase):
    def test_a_big_endian_hosts_exchange_read_in_its_order(self):
        # Made under qemu-s390x: read as it was sent, it is the clean
        # exchange; read little-endian, its numbers are not.
        path = os.path.join(CAPTURES, "big-endian.pcapng")
        lad = Ladder(path, "--byte-order", "big")
        self.assertEqual(lad.status, 0, lad.err)
        self.assertEqual(lad.faults(), {})
        self.assertEqual(lad.summary("messages"), "4 sent, 4 acknowledged, 4 delivered, 34 payload bytes")
        self.assertEqual(lad.summary("repeats"), "2 (SYN-ACK 1 sent at once, handshake ACK 1 answering a repeat)")
        self.assertNotEqual(Ladder(path).faults(), {})

    def test_a_big_endian_pcapng_section_is_read_in_its_own_order(self):
        # The file's own numbers (block lengths, time stamps) in the order its
        # section header gives, whatever the PDUs' order.
        with open(os.path.join(CAPTURES, "clean.pcapng"), "rb") as f:
            raw = f.read()
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "big-section.pcapng")
            with open(path, "wb") as f:
                f.write(crafted.pcapng_big_endian(raw))
            swapped = Ladder(path)
        clean = Ladder(os.path.join(CAPTURES, "clean.pcapng"))
        self.assertEqual(swapped.status, 0, swapped.err)
        self.assertEqual([(r["index"], r["ms"], r["label"]) for r in swapped.rows],
                         [(r["index"], r["ms"], r["label"]) for r in clean.rows])
        self.assertEqual(len(swapped.rows), 13)

    def test_clean_exchange_has_no_fault_and_shows_the_repeats(self):
        lad = Ladder(os.path.join(CAPTURES, "clean.pcapng"))
        self.assertEqual(lad.status, 0, lad.err)
        self.assertEqual(lad.faults(), {})
        self.assertEqual([r["label"] for r in lad.rows], [
            "SYN seq=0", "SYN-ACK seq=0 ack=0", "SYN-ACK seq=0 ack=0", "handshake ACK ack=0",
            "DATA seq=0 len=7", "handshake ACK ack=0", "ACK ack=0", "DATA seq=1 len=7", "ACK ack=1",
            "DATA seq=0 len=15", "ACK ack=0", "DATA seq=1 len=5", "ACK ack=1"])
        self.assertEqual([r["from_client"] for r in lad.rows[:4]], [True, False, False, True])
        self.assertEqual(lad.row(3)["marks"], ["~ the repeating thread's first copy, sent at once"])
        self.assertEqual(lad.row(6)["marks"], ["~ repeat: answers 3, a repeated SYN-ACK"])
        self.assertIn("* handshake complete", lad.row(4)["marks"][0])
        self.assertEqual(lad.summary("delivered"),
                         "4 of 4, exactly once, in order (as the server's bit shows on the wire)")
        self.assertEqual(lad.summary("messages"), "4 sent, 4 acknowledged, 4 delivered, 34 payload bytes")
        self.assertEqual(lad.summary("repeats"), "2 (SYN-ACK 1 sent at once, handshake ACK 1 answering a repeat)")
        self.assertRegex(lad.summary("handshake time"), r"^1\.0\d\d s ")
        self.assertRegex(lad.summary("time per message"), r"^mean \d+\.\d+ ms, ")
        self.assertEqual(lad.summary("faults marked"), "0")
        self.assertTrue(all(len(line) <= 80 for line in lad.text.splitlines()))

    def test_faulty_exchange_marks_retransmissions_and_duplicates(self):
        lad = Ladder(os.path.join(CAPTURES, "faulty.pcap"))
        self.assertEqual(lad.status, 0, lad.err)
        self.assertEqual(lad.faults(), {3: ["! DATA before the handshake completed: the server drops it"]})
        # The first copy never reached an established server: no duplicate.
        self.assertEqual(lad.row(6)["marks"], ["~ repeat of 3 after 1.016 s"])
        for index in (9, 10):
            self.assertRegex(lad.row(index)["marks"][0],
                             r"^~ repeat of %d after .*; the server has it already$" % (index - 1))
            self.assertAlmostEqual(lad.gap(index), (lad.row(index)["ms"] - lad.row(index - 1)["ms"]) / 1e3,
                                   delta=0.002)
        self.assertEqual(lad.summary("messages"), "4 sent, 4 acknowledged, 4 delivered, 34 payload bytes")
        self.assertEqual(lad.summary("repeats"), "4 (SYN-ACK 1 sent at once, DATA 3 after a time-out)")
        self.assertRegex(lad.summary("time per message"), r"max 2\.0\d\d s ")
        self.assertEqual(lad.summary("faults marked"), "1")

    def test_svg_draws_the_same_ladder(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "ladder.svg")
            lad = Ladder(os.path.join(CAPTURES, "faulty.pcap"), "--svg", out)
            self.assertEqual(lad.status, 0, lad.err)
            root = ET.parse(out).getroot()
        ns = {"s": "http://www.w3.org/2000/svg"}
        groups = root.findall(".//s:g[@data-what='pdu']", ns)
        self.assertEqual([int(g.get("data-pdu")) for g in groups], [r["index"] for r in lad.rows])
        for g, r in zip(groups, lad.rows):
            # Words wrapped to the lane come back whole, joined at the cuts.
            label = " ".join(t.text for t in g.findall("s:text[@class='label']", ns))
            self.assertTrue(label.startswith("%d %s" % (r["index"], r["label"])), (label, r["label"]))
            marks = " ".join(t.text for t in g.findall("s:text[@class='mark']", ns))
            self.assertEqual(marks, " ".join(r["marks"]))
            line = g.find("s:line[@class='flight']", ns)
            # Client on the left: its PDUs run left to right.
            self.assertEqual(float(line.get("x1")) < float(line.get("x2")), r["from_client"])
            self.assertEqual(line.get("stroke") == "#c00000", any(m.startswith("!") for m in r["marks"]))
        summary = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text") if t.get("class") == "summary"]
        self.assertIn("  faults marked: 1", summary)

    def test_a_lab_record_is_read_and_drawn_with_what_a_capture_cannot_see(self):
        record = os.path.join(CAPTURES, "lab-run.jsonl")
        with open(record, encoding="utf-8") as f:
            events = [json.loads(line) for line in f][1:]
        moved = [e for e in events if e["event"] == "datagram" and e["action"] != "received"]
        steps = [e for e in events if e["event"] == "step"]
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "run.svg")
            lad = Ladder(record, "--svg", out)
            self.assertEqual(lad.status, 0, lad.err)
            root = ET.parse(out).getroot()
            scaled = os.path.join(work, "scaled.svg")
            self.assertEqual(Ladder(record, "--svg", scaled, "--time-scale").status, 0)
            scaled_root = ET.parse(scaled).getroot()
            # A version this tool does not know is refused.
            newer = os.path.join(work, "newer.jsonl")
            with open(newer, "w", encoding="utf-8") as f:
                f.write('{"format":"vyrtcp-lab-record","version":3}\n')
            refused = Ladder(newer)
            self.assertEqual(refused.status, 2)
            self.assertEqual(refused.err, "vyrtcp-ladder: %s:1: version: 3: this tool reads versions 1 and 2\n"
                             % newer)
        # Every PDU in the text and the picture, the lost ones crossed, and
        # the wait in the socket dotted.
        self.assertEqual([r["index"] for r in lad.rows], [e["pdu"] for e in moved])
        self.assertEqual([r["index"] for r in lad.rows if r["lost"]],
                         [e["pdu"] for e in moved if e["action"] == "dropped"])
        # The picture has every step too, a row each.
        ns = {"s": "http://www.w3.org/2000/svg"}
        for picture in (root, scaled_root):
            rows = picture.findall(".//s:g[@class='ev']", ns)
            self.assertEqual([int(g.get("data-row")) for g in rows], list(range(len(moved) + len(steps))))
            groups = [g for g in rows if g.get("data-what") == "pdu"]
            self.assertEqual([int(g.get("data-pdu")) for g in groups], [e["pdu"] for e in moved])
            self.assertEqual(sum(g.get("data-lost") == "1" for g in groups),
                             sum(e["action"] == "dropped" for e in moved))
            kinds = [g.get("data-kind") for g in groups]
            self.assertIn("handshake ACK", kinds)
        # To scale, the wait in the socket is dotted.
        self.assertGreater(len(scaled_root.findall(".//s:line[@class='waiting']", ns)), 0)

    def test_unreadable_input_is_an_error(self):
        with tempfile.TemporaryDirectory() as work:
            junk = os.path.join(work, "junk")
            with open(junk, "wb") as f:
                f.write(b"this is no capture")
            for path in (junk, os.path.join(work, "missing")):
                lad = Ladder(path)
                self.assertEqual(lad.status, 2)
                self.assertIn(path, lad.err)


# Crafted exchanges: the datagrams, then for each PDU index the marks expected
# ("!" faults; every other PDU must have none).
CASES = {
    "ack for a number not in flight": (
        HANDSHAKE + [data(0, "a"), ack(1), ack(0), ack(0), data(1, "b"), ack(0), ack(1)],
        {5: ["! ACK for seq=1, which is not in flight (in flight: seq=0)"],
         7: ["! ACK for seq=0, which is not in flight (seq=0 is acknowledged already)"],
         9: ["! ACK for seq=0, which is not in flight (in flight: seq=1)"]}),
    "alternation broken": (
        HANDSHAKE + [data(0, "a"), ack(0), data(0, "b"), ack(0), data(1, "c"), ack(1)],
        {6: ["! alternation broken: seq=0, expected 1; the server takes it for a repeat and does not deliver it"]}),
    "a new message before the acknowledgement": (
        HANDSHAKE + [data(0, "a"), data(1, "b"), ack(1)],
        {5: ["! new DATA while DATA seq=0 is not acknowledged"]}),
    "data before the handshake": (
        [syn(), synack(), data(0, "a"), hs_ack(), data(0, "a"), ack(0)],
        {3: ["! DATA before the handshake completed: the server drops it"],
        }),
    "pdus that fit no kind": (
        HANDSHAKE + [(CLIENT, header(seq=0, ack=2)), (CLIENT, header(seq=0, syn=2, ack=255)), (CLIENT, b"\x01" * 10),
                     (CLIENT, b""), (CLIENT, header(seq=0, ack_num=0, syn=1, ack=1)),
                     (SERVER, header(seq=0, source_port=1234)), (SERVER, header(seq=0, syn=1))],
        {4: ["! fits no kind: ack flag byte neither 0 nor 1, with no syn"],
         5: ["! fits no kind: ack flag byte neither 0 nor 1, with no syn"],
         6: ["! fits no kind: 10-byte datagram, shorter than the 15-byte header"],
         7: ["! fits no kind: 0-byte datagram, shorter than the 15-byte header"],
         8: ["! fits no kind: SYN-ACK from the client"], 9: ["! fits no kind: DATA from the server"],
         10: ["! fits no kind: SYN from the server"]}),
    "numbers a kind does not carry": (
        [(CLIENT, header(seq=0, ack_num=7, syn=1)), synack(), hs_ack(), (CLIENT, header(seq=0, ack_num=0) + b"x"),
         (SERVER, header(seq=3, ack_num=0, ack=1, source_port=1234))],
        {1: ["! ack_num is 7; this kind carries 0xFFFFFFFF there"],
         4: ["! ack_num is 0; this kind carries 0xFFFFFFFF there"],
         5: ["! seq_num is 3; this kind carries 0xFFFFFFFF there"]}),
    "a handshake that does not match": (
        [syn(0), synack(seq=1, ack_num=1), hs_ack(0), synack(seq=0, ack_num=0)],
        {2: ["! acknowledges 1, the SYN carried seq=0"], 3: ["! acknowledges 0, the SYN-ACK carried seq=1"],
         4: ["! SYN-ACK differs from the first one"]}),
    "answers without a question": (
        [synack(), hs_ack(), ack(0)],
        {1: ["! SYN-ACK with no SYN before it"], 3: ["! ACK for seq=0, which is not in flight (no DATA sent yet)"]}),
}


class CraftedCaptures(unittest.TestCase):
    def ladder_of(self, datagrams, *extra):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "crafted.pcap")
            crafted.write_pcap(path, datagrams)
            lad = Ladder(path, *extra)
        self.assertEqual(lad.status, 0, lad.err)
        return lad

    def test_each_fault_is_marked_where_it_happens(self):
        for name, (datagrams, expected) in CASES.items():
            with self.subTest(name):
                lad = self.ladder_of(datagrams)
                self.assertEqual(len(lad.rows), len(datagrams), lad.text)
                self.assertEqual(lad.faults(), expected, lad.text)
                self.assertEqual(lad.summary("faults marked"), str(sum(map(len, expected.values()))))

    def test_repeated_syn_acks_and_syns_are_told_apart(self):
        lad = self.ladder_of([syn(), syn(), synack(), synack(), synack(), hs_ack(), data(0, "x"), hs_ack(), ack(0)])
        self.assertEqual(lad.faults(), {})
        self.assertEqual(lad.row(2)["marks"], ["~ repeat of 1 after 10.000 ms"])
        self.assertEqual(lad.row(4)["marks"], ["~ the repeating thread's first copy, sent at once"])
        self.assertEqual(lad.row(5)["marks"], ["~ repeat of 4 after 10.000 ms"])
        self.assertEqual(lad.row(8)["marks"], ["~ repeat: answers 5, a repeated SYN-ACK"])
        self.assertEqual(lad.summary("repeats"), "4 (SYN 1 after a time-out, SYN-ACK 1 after a time-out, SYN-ACK 1 "
                                                 "sent at once, handshake ACK 1 answering a repeat)")
        self.assertEqual(lad.summary("handshake time"), "50.000 ms (first SYN to handshake ACK)")
        self.assertEqual(lad.summary("time per message"),
                         "mean 20.000 ms, min 20.000 ms, max 20.000 ms (first copy of DATA to its ACK)")

    def test_a_second_handshake_starts_a_new_connection(self):
        lad = self.ladder_of(HANDSHAKE + [data(0, "a"), ack(0)] + HANDSHAKE + [data(0, "b"), ack(0)])
        self.assertEqual(lad.faults(), {})
        self.assertIn("connection 2", lad.text.splitlines())
        self.assertEqual([line for line in lad.lines if line.startswith("messages: ")],
                         ["messages: 1 sent, 1 acknowledged, 1 delivered, 3 payload bytes"] * 2)

    def test_big_endian_senders(self):
        lad = self.ladder_of([crafted.big_endian(d) for d in HANDSHAKE + [data(0, "z"), ack(0)]], "--byte-order", "big")
        self.assertEqual([r["label"] for r in lad.rows][3:], ["DATA seq=0 len=3", "ACK ack=0"])
        self.assertEqual(lad.faults(), {})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    LADDER = sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
