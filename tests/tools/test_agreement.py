#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The three readers of the wire format on one table of datagrams: the
Wireshark dissector (through tshark), the ladder tool and the library's own
decoder must each read the header fields and the payload length as the table
lays them out, the library must give each datagram the kind its flags make,
and the dissector and the ladder tool that kind in its direction.

    test_agreement.py DISSECTOR LADDER BYTE_ORDER DECODER...

BYTE_ORDER (little or big) is that of the host the decoder runs on: the table
lays its headers out in it, and the dissector and the ladder tool are told it.
DECODER... is the command that runs the library's decoder (decode_datagrams,
behind an emulator in a cross build). Ends with status 77 (skipped) when
tshark is not installed.
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
import crafted  # noqa: E402
import exchange  # noqa: E402
from crafted import CLIENT, NC, SERVER, header  # noqa: E402

DISSECTOR = LADDER = BYTE_ORDER = None
DECODER = []
FIELDS = ["vyrtcp.source_port", "vyrtcp.dest_port", "vyrtcp.seq_num", "vyrtcp.ack_num", "vyrtcp.syn",
          "vyrtcp.ack", "vyrtcp.fin", "vyrtcp.payload_len", "vyrtcp.kind"]

# (name, (from the client, bytes), kind, the library's kind): every kind in
# the direction it belongs to, then what fits none, numbers and ports at
# their edges, and the lengths around the header's. The library reads the
# flags alone, as the server's dispatcher does; the dissector and the ladder
# tool read the same, then tell the handshake ACK apart and refuse a kind in
# the wrong direction. Made once crafted.BYTE_ORDER is the host's.
TABLE = []


def make_table():
    return [
        ("SYN", crafted.syn(), "SYN", "SYN"),
        ("SYN-ACK", crafted.synack(seq=0, ack_num=1), "SYN-ACK", "SYN-ACK"),
        ("handshake ACK", crafted.hs_ack(1), "handshake ACK", "ACK"),
        ("DATA", crafted.data(1, "hello"), "DATA", "DATA"),
        ("empty DATA", (CLIENT, header(seq=0)), "DATA", "DATA"),
        ("ACK", crafted.ack(0), "ACK", "ACK"),
        ("the wire example", (SERVER, header(seq=1, ack=1, source_port=1234, dest_port=0)), "ACK", "ACK"),
        ("every header byte distinct", (CLIENT, bytes.fromhex("3412CDAB04030201D0C0B0A0000000") + b"\x00\xff"), "DATA",
         "DATA"),
        ("numbers and ports at their edges",
         (CLIENT, header(seq=0xFFFFFFFE, ack_num=0x80000000, source_port=0xFFFF, dest_port=0xFFFF)), "DATA", "DATA"),
        ("a SYN carrying bytes", (CLIENT, header(seq=0, syn=1) + b"xyz"), "SYN", "SYN"),
        ("the largest payload", (CLIENT, header(seq=1) + bytes(i % 251 for i in range(1485))), "DATA", "DATA"),
        ("syn byte 2: DATA, as the dispatcher delivers it", (CLIENT, header(seq=0, syn=2) + b"z"), "DATA", "DATA"),
        ("syn 1 and ack 2: a SYN", (CLIENT, header(seq=0, syn=1, ack=2)), "SYN", "SYN"),
        ("flag bytes 2 and 255", (SERVER, header(syn=2, ack=255, source_port=1234, dest_port=0)), "other", "other"),
        ("fin set: DATA, fin never read", (CLIENT, header(fin=1)), "DATA", "DATA"),
        ("SYN from the server", (SERVER, header(seq=0, syn=1, source_port=1234, dest_port=0)), "other", "SYN"),
        ("DATA from the server", (SERVER, header(seq=0) + b"hi"), "other", "DATA"),
        ("SYN-ACK from the client", (CLIENT, header(seq=0, ack_num=0, syn=1, ack=1)), "other", "SYN-ACK"),
        ("ACK with no number", (SERVER, header(ack_num=NC, ack=1, source_port=1234, dest_port=0)), "ACK", "ACK"),
        ("empty datagram", (CLIENT, b""), "other", None),
        ("14 bytes", (SERVER, header()[:14]), "other", None),
    ]


def table_reading(dgram):
    """The fields as the table lays them out: the test's own reading."""
    if len(dgram) < 15:
        return None
    return tuple(struct.unpack_from(crafted.BYTE_ORDER + crafted.HEADER_FORMAT, dgram, 0)) + (len(dgram) - 15,)


def load_ladder():
    """The tool's package, imported from its one file."""
    sys.path.insert(0, LADDER)
    from vyrtcp_ladder import analysis, captures
    return analysis, captures


class Agreement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "table.pcap")
            crafted.write_pcap(path, [row[1] for row in TABLE])
            cls.dissected = exchange.dissect(path, DISSECTOR, FIELDS, ["-o", "vyrtcp.byte_order:" + BYTE_ORDER])
            analysis, captures = load_ladder()
            with open(path, "rb") as f:
                cls.laddered = []
                for d in captures.udp_datagrams(captures.FrameReader(f)):
                    short = len(d.data) < analysis.HEADER_SIZE
                    header = None if short else analysis.Header.unpack(d.data, crafted.BYTE_ORDER)
                    kind = "other" if short else analysis.classify(header, d.sport == analysis.CLIENT_PORT)[0]
                    cls.laddered.append(types.SimpleNamespace(header=header, payload=d.data[15:], kind=kind))
        hex_lines = "".join(row[1][1].hex() + "\n" for row in TABLE)
        cls.decoded = subprocess.run(DECODER, input=hex_lines, capture_output=True, text=True,
                                     check=True).stdout.splitlines()

    def test_every_reader_sees_every_datagram(self):
        self.assertEqual((len(self.dissected), len(self.laddered), len(self.decoded)), (len(TABLE),) * 3)

    def test_header_fields_and_payload_length(self):
        for (name, (_, dgram), _, _), lua, py, cpp in zip(TABLE, self.dissected, self.laddered, self.decoded):
            with self.subTest(name):
                want = table_reading(dgram)
                lua_fields = None if lua[FIELDS[0]] == "" else tuple(int(lua[k]) for k in FIELDS[:8])
                py_fields = None if py.header is None else tuple(py.header) + (len(py.payload),)
                cpp_fields = None if cpp == "short" else tuple(int(v) for v in cpp.split()[:8])
                self.assertEqual({"dissector": lua_fields, "ladder": py_fields, "decoder": cpp_fields},
                                 {"dissector": want, "ladder": want, "decoder": want})

    def test_kind(self):
        for (name, _, kind, library_kind), lua, py, cpp in zip(TABLE, self.dissected, self.laddered, self.decoded):
            with self.subTest(name):
                # The dissector capitalises the kind that begins its info column.
                self.assertEqual((lua["vyrtcp.kind"].lower(), py.kind.lower()), (kind.lower(), kind.lower()))
                self.assertEqual(None if cpp == "short" else cpp.split()[8], library_kind)
                # Where the direction allows the kind, all three read the same.
                if kind != "other":
                    self.assertEqual(kind.replace("handshake ", ""), library_kind)


    def test_the_record_names_each_kind_as_the_tools_read_it(self):
        # The lab's record carries the library's kind of every datagram: the
        # ladder tool, reading the same flag bytes, must name the same.
        analysis, _ = load_ladder()
        with open(os.path.join(HERE, "captures", "lab-run.jsonl"), "rb") as f:
            events = [json.loads(line) for line in f][1:]
        datagrams = [e for e in events if e["event"] == "datagram"]
        self.assertGreater(len(datagrams), 0)
        for e in datagrams:
            header = analysis.Header(e["source_port"], e["dest_port"], e["seq_num"] or 0, e["ack_num"] or 0,
                                     e["syn"], e["ack"], e["fin"])
            self.assertEqual(analysis.flag_kind(header), e["kind"], e)


if __name__ == "__main__":
    DISSECTOR, LADDER, rest = exchange.tools_or_exit(__doc__, 4)
    if rest[0] not in ("little", "big"):
        sys.exit(__doc__)
    BYTE_ORDER, DECODER = rest[0], rest[1:]
    crafted.BYTE_ORDER = "<" if BYTE_ORDER == "little" else ">"
    TABLE = make_table()
    unittest.main(argv=[sys.argv[0]], verbosity=2)
