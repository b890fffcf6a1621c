#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Wireshark dissector, through tshark, on the kept captures and on crafted
ones; and its agreement with the ladder tool, which decodes on its own.

    test_dissector.py DISSECTOR LADDER

Ends with status 77 (skipped) when tshark is not installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
import crafted  # noqa: E402
import exchange  # noqa: E402
from crafted import CLIENT, HANDSHAKE, SERVER, ack, data, header  # noqa: E402

DISSECTOR = LADDER = None
CAPTURES = os.path.join(HERE, "captures")
WARN, NOTE = "6291456", "4194304"  # tshark's numbers for the two severities
FIELDS = ["frame.number", "vyrtcp.kind", "vyrtcp.source_port", "vyrtcp.dest_port", "vyrtcp.seq_num",
          "vyrtcp.ack_num", "vyrtcp.syn", "vyrtcp.ack", "vyrtcp.fin", "vyrtcp.payload", "vyrtcp.payload_len",
          "vyrtcp.repeat_of", "vyrtcp.copy", "_ws.col.Info", "_ws.expert.message", "_ws.expert.severity"]


def dissect(path, extra=()):
    rows = exchange.dissect(path, DISSECTOR, FIELDS, extra)
    for r in rows:
        r["experts"] = list(zip(r["_ws.expert.message"].split("|"), r["_ws.expert.severity"].split("|"))) \
            if r["_ws.expert.message"] else []
    return rows


def dissect_crafted(datagrams, extra=()):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "crafted.pcap")
        crafted.write_pcap(path, datagrams)
        return dissect(path, extra)


class KeptCaptures(unittest.TestCase):
    def test_loads_without_lua_errors(self):
        proc = subprocess.run(exchange.tshark_command(["-r", os.path.join(CAPTURES, "clean.pcapng"),
                                                       "-X", "lua_script:" + DISSECTOR], DISSECTOR),
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotRegex(proc.stderr, r"(?i)lua|error")

    def test_every_pdu_decodes_as_the_ladder_reads_it(self):
        # The two tools decode the same bytes on their own: each PDU must get
        # the same kind, numbers and length from both.
        for name in ("clean.pcapng", "faulty.pcap"):
            with self.subTest(name):
                rows = dissect(os.path.join(CAPTURES, name))
                ladder = subprocess.run([sys.executable, LADDER, os.path.join(CAPTURES, name)],
                                        capture_output=True, text=True, check=True).stdout
                labels = [r["label"] for r in exchange.ladder_rows(ladder)]
                infos = [re.sub(r" \[.*\]$", "", r["_ws.col.Info"]).replace("Handshake ACK", "handshake ACK")
                         for r in rows]
                self.assertEqual(infos, labels)
                self.assertTrue(all(r["vyrtcp.kind"] != "other" and not any(s == WARN for _, s in r["experts"])
                                    for r in rows))

    def test_a_big_endian_hosts_capture_read_with_the_preference(self):
        # Made under qemu-s390x from the same four messages as clean.pcapng:
        # the PDUs that are no repeat must read alike, and only in its order.
        def firsts(rows):
            return [tuple(r[k] for k in FIELDS[1:11]) for r in rows if not r["vyrtcp.repeat_of"]]

        path = os.path.join(CAPTURES, "big-endian.pcapng")
        big = dissect(path, ("-o", "vyrtcp.byte_order:big"))
        self.assertEqual(firsts(big), firsts(dissect(os.path.join(CAPTURES, "clean.pcapng"))))
        self.assertTrue(all(r["vyrtcp.kind"] != "other" and not r["experts"] for r in big))
        self.assertNotEqual(firsts(dissect(path)), firsts(big))

    def test_a_big_endian_hosts_capture_says_the_same_numbers_as_the_little_endian_one(self):
        # What a person reads: the Info column, and the numbers' lines in the
        # tree with "(not carried)" beside a number the PDU does not carry.
        # Both are said from the numbers as the preference reads them.
        def said(name, extra=()):
            path = os.path.join(CAPTURES, name)
            args = ["-n", "-r", path, "-X", "lua_script:" + DISSECTOR, "-T", "pdml"] + list(extra)
            out = subprocess.run(exchange.tshark_command(args, DISSECTOR), check=True, capture_output=True,
                                 text=True).stdout
            lines = [{f.get("name"): f.get("showname") for f in packet.iter("field")}
                     for packet in ElementTree.fromstring(out).iter("packet")]
            rows = dissect(path, extra)
            self.assertEqual(len(lines), len(rows))
            return [(re.sub(r" \[.*\]$", "", r["_ws.col.Info"]), shown["vyrtcp.seq_num"], shown["vyrtcp.ack_num"])
                    for r, shown in zip(rows, lines) if not r["vyrtcp.repeat_of"]]

        little = said("clean.pcapng")
        self.assertIn("DATA seq=1 len=7", [info for info, _, _ in little])
        self.assertIn("Sequence number: 4294967295 (not carried)", [seq for _, seq, _ in little])
        self.assertIn("Acknowledgement number: 4294967295 (not carried)", [ack for _, _, ack in little])
        self.assertEqual(said("big-endian.pcapng", ("-o", "vyrtcp.byte_order:big")), little)

    def test_faulty_capture_shows_retransmissions_and_repeats(self):
        rows = {int(r["frame.number"]): r for r in dissect(os.path.join(CAPTURES, "faulty.pcap"))}
        repeats = {n: (int(r["vyrtcp.repeat_of"]), int(r["vyrtcp.copy"])) for n, r in rows.items()
                   if r["vyrtcp.repeat_of"]}
        self.assertEqual(repeats, {4: (2, 2), 6: (3, 2), 9: (8, 2), 10: (8, 3)})
        self.assertEqual(rows[10]["_ws.col.Info"], "DATA seq=1 len=7 [retransmission 2]")
        self.assertEqual(rows[10]["experts"], [("Retransmission: copy 3 of the DATA in frame 8", NOTE)])
        self.assertEqual(rows[4]["_ws.col.Info"], "SYN-ACK seq=0 ack=0 [repeat 1]")
        self.assertEqual(rows[4]["experts"], [])
        self.assertEqual(rows[8]["vyrtcp.payload"], b"world\n\0".hex())


# Crafted datagrams: (direction, bytes) -> the kind, the info column and the
# expert messages with their severity.
CASES = [
    ("the wire example", (SERVER, bytes.fromhex("D204000001000000FFFFFFFF000100")),
     "ACK", "ACK ack=-", []),
    ("SYN", crafted.syn(), "SYN", "SYN seq=0", []),
    ("SYN-ACK", crafted.synack(), "SYN-ACK", "SYN-ACK seq=0 ack=0", []),
    ("handshake ACK", crafted.hs_ack(1), "Handshake ACK", "Handshake ACK ack=1", []),
    ("DATA", crafted.data(1, "hello"), "DATA", "DATA seq=1 len=7", []),
    ("ACK", crafted.ack(0), "ACK", "ACK ack=0", []),
    ("a SYN carrying bytes", (CLIENT, header(seq=0, syn=1) + b"xyz"), "SYN", "SYN seq=0 len=3", []),
    ("empty datagram", (CLIENT, b""), "other", "Other: short datagram len=0",
     [("Datagram of 0 bytes is shorter than the 15-byte header", WARN)]),
    ("14 bytes", (SERVER, header()[:14]), "other", "Other: short datagram len=14",
     [("Datagram of 14 bytes is shorter than the 15-byte header", WARN)]),
    # The flags as the server's dispatcher reads them: a syn byte of 2 with
    # no ack is DATA, fin is never read.
    ("syn byte 2", (CLIENT, header(seq=5, syn=2)), "DATA", "DATA seq=5 len=0",
     [("syn flag byte is 2, not 0 or 1", WARN)]),
    ("ack and fin bytes 255", (SERVER, header(ack=255, fin=255)), "other",
     "Other: ack flag byte neither 0 nor 1, with no syn syn=0 ack=255 fin=255 seq=- ack=-",
     [("ack flag byte is 255, not 0 or 1", WARN), ("fin flag byte is 255, not 0 or 1", WARN),
      ("PDU fits no kind: ack flag byte neither 0 nor 1, with no syn", NOTE)]),
    ("fin set", (CLIENT, header(seq=6, fin=1)), "DATA", "DATA seq=6 len=0", []),
    ("SYN from the server", (SERVER, header(seq=0, syn=1)), "other",
     "Other: SYN from the server syn=1 ack=0 fin=0 seq=0 ack=-", [("PDU fits no kind: SYN from the server", NOTE)]),
    ("DATA to the client", (SERVER, header(seq=0) + b"hi"), "other",
     "Other: DATA from the server syn=0 ack=0 fin=0 seq=0 ack=- len=2",
     [("PDU fits no kind: DATA from the server", NOTE)]),
    ("SYN-ACK from the client", (CLIENT, header(seq=0, ack_num=0, syn=1, ack=1)), "other",
     "Other: SYN-ACK from the client syn=1 ack=1 fin=0 seq=0 ack=0",
     [("PDU fits no kind: SYN-ACK from the client", NOTE)]),
]


class CraftedCaptures(unittest.TestCase):
    def test_kinds_info_and_warnings(self):
        rows = dissect_crafted([c[1] for c in CASES])
        self.assertEqual(len(rows), len(CASES))
        for (name, _dgram, kind, info, experts), row in zip(CASES, rows):
            with self.subTest(name):
                self.assertEqual((row["vyrtcp.kind"], row["_ws.col.Info"], row["experts"]), (kind, info, experts))

    def test_header_fields_in_the_preferred_byte_order(self):
        dgram = (CLIENT, bytes.fromhex("3412CDAB04030201D0C0B0A0000000") + b"\x00\xff")
        little = [str(0x1234), str(0xABCD), str(0x01020304), str(0xA0B0C0D0), "0", "0", "0", "00ff", "2"]
        big = [str(0x3412), str(0xCDAB), str(0x04030201), str(0xD0C0B0A0), "0", "0", "0", "00ff", "2"]
        for name, extra, want in [("by default", (), little),
                                  ("little", ("-o", "vyrtcp.byte_order:little"), little),
                                  ("big", ("-o", "vyrtcp.byte_order:big"), big)]:
            with self.subTest(name):
                (row,) = dissect_crafted([dgram], extra)
                self.assertEqual([row[k] for k in FIELDS[2:11]], want)

    def test_a_big_endian_exchange_read_with_the_preference(self):
        little = HANDSHAKE + [data(0, "z"), ack(0)]
        rows = dissect_crafted([crafted.big_endian(d) for d in little], ("-o", "vyrtcp.byte_order:big"))
        self.assertEqual([r["_ws.col.Info"] for r in rows], [r["_ws.col.Info"] for r in dissect_crafted(little)])
        self.assertEqual([r["_ws.col.Info"] for r in rows][3:], ["DATA seq=0 len=3", "ACK ack=0"])

    def test_installed_as_a_personal_plugin_alone_and_beside_a_copy_named_for_the_run(self):
        # Two copies register the protocol once, without a word on standard
        # error, and decode as one.
        with tempfile.TemporaryDirectory() as home:
            plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
            os.makedirs(plugins)
            shutil.copy(DISSECTOR, plugins)
            env = dict(os.environ, HOME=home)
            for extra in ([], ["-X", "lua_script:" + DISSECTOR]):
                with self.subTest(extra=extra):
                    args = ["-n", "-r", os.path.join(CAPTURES, "clean.pcapng"), "-T", "fields", "-e",
                            "_ws.col.Info", "-c", "5"] + extra
                    proc = subprocess.run(exchange.tshark_command(args, DISSECTOR, env), capture_output=True,
                                          text=True, env=env)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertNotRegex(proc.stderr, r"(?i)lua|error")
                    self.assertEqual(proc.stdout.splitlines(),
                                     ["SYN seq=0", "SYN-ACK seq=0 ack=0", "SYN-ACK seq=0 ack=0 [repeat 1]",
                                      "Handshake ACK ack=0", "DATA seq=0 len=7"])


if __name__ == "__main__":
    DISSECTOR, LADDER, rest = exchange.tools_or_exit(__doc__, 2)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
