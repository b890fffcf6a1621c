#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A real exchange of `server` and `client`, captured by tshark on the loopback
interface, decoded with the dissector and drawn by the ladder tool. Runs in a
network namespace of its own (the two fixed ports and the capture are then
this test's alone).

    test_live_capture.py SERVER CLIENT DISSECTOR LADDER BYTE_ORDER

BYTE_ORDER (little or big) is that of the host the programs run on, which
the header travels in: the dissector and the ladder tool are told it. Ends
with status 77 (skipped) when tshark is not installed.
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
import exchange  # noqa: E402

NC = str(0xFFFFFFFF)
MESSAGES = ["hello", "world", "", "a somewhat longer third line", "bye"]
FIELDS = ["frame.number", "udp.srcport", "vyrtcp.kind", "vyrtcp.seq_num", "vyrtcp.ack_num", "vyrtcp.payload",
          "vyrtcp.repeat_of", "_ws.col.Info", "_ws.expert.message"]
FROM_CLIENT = {"SYN", "Handshake ACK", "DATA"}


def check(rows, ladder):
    """The problems found, as text; none when the exchange is as it must be."""
    problems = []
    for r in rows:
        if r["vyrtcp.kind"] in ("", "other") or r["_ws.expert.message"]:
            problems.append("frame %s not a clean PDU: %s" % (r["frame.number"], r["_ws.col.Info"]))
        elif (r["vyrtcp.kind"] in FROM_CLIENT) != (r["udp.srcport"] == "13485"):
            problems.append("frame %s: %s sent from UDP port %s" % (r["frame.number"], r["vyrtcp.kind"],
                                                                     r["udp.srcport"]))

    # The server repeats its SYN-ACK until the handshake ACK comes, and the
    # client answers each repeat it reads with the handshake ACK again; those
    # repeats aside, the exchange is exactly this.
    expected = [("SYN", "0", NC, ""), ("SYN-ACK", "0", "0", ""), ("Handshake ACK", NC, "0", "")]
    for i, text in enumerate(MESSAGES):
        expected.append(("DATA", str(i % 2), NC, (text + "\n\0").encode().hex()))
        expected.append(("ACK", NC, str(i % 2), ""))
    repeatable = ("SYN", "SYN-ACK", "Handshake ACK")
    firsts = [(r["vyrtcp.kind"], r["vyrtcp.seq_num"], r["vyrtcp.ack_num"], r["vyrtcp.payload"])
              for r in rows if not (r["vyrtcp.kind"] in repeatable and r["vyrtcp.repeat_of"])]
    if firsts != expected:
        problems.append("decoded sequence, repeats left out:\n  %s\nexpected:\n  %s"
                        % ("\n  ".join(map(str, firsts)), "\n  ".join(map(str, expected))))
    kinds = [r["vyrtcp.kind"] for r in rows]
    if kinds.count("SYN-ACK") < 2:
        problems.append("the SYN-ACK was not repeated, though the client reads it only after a pause")
    if kinds.count("Handshake ACK") > kinds.count("SYN-ACK"):
        problems.append("more handshake ACKs than SYN-ACKs to answer")
    data_infos = [r["_ws.col.Info"] for r in rows if r["vyrtcp.kind"] == "DATA"]
    if data_infos[:1] != ["DATA seq=0 len=7"]:
        problems.append("info column of the first DATA: %s" % data_infos[:1])

    # A SYN that comes before the server accepts is repeated, a SYN-ACK and
    # the handshake ACK too; no DATA is.
    n = len(MESSAGES)
    for line in ("  delivered: %d of %d, exactly once, in order" % (n, n),
                 "  messages: %d sent, %d acknowledged, %d delivered" % (n, n, n), "  faults marked: 0\n"):
        if line not in ladder:
            problems.append("ladder lacks %r" % line)
    if re.search(r"DATA \d+ after a time-out", ladder):
        problems.append("the ladder repeats DATA in a loss-free run")
    if [r["label"] for r in exchange.ladder_rows(ladder)] != [r["_ws.col.Info"].replace("Handshake", "handshake")
                                                           .split(" [")[0] for r in rows]:
        problems.append("the ladder's PDUs are not the dissector's")
    return problems


def main():
    if len(sys.argv) != 6 or sys.argv[5] not in ("little", "big"):
        sys.exit(__doc__)
    exchange.exit_unless_tshark()
    server, client, dissector, ladder_tool, byte_order = sys.argv[1:]
    with tempfile.TemporaryDirectory() as work:
        capture = os.path.join(work, "run.pcapng")
        status, server_out, client_out = exchange.run_exchange(capture, [server], [client], MESSAGES, work)
        rows = exchange.dissect(capture, dissector, FIELDS, ["-o", "vyrtcp.byte_order:" + byte_order])
        ladder = subprocess.run([sys.executable, ladder_tool, capture, "--byte-order", byte_order],
                                capture_output=True, text=True).stdout
    problems = [] if status == 0 else ["client exit status %d" % status]
    problems += check(rows, ladder)
    if problems:
        print("\n".join(problems))
        print("\n--- ladder\n" + ladder)
        print("--- client output (end)\n" + client_out[-3000:])
        print("--- server output (end)\n" + server_out[-3000:])
        return 1
    print(ladder)
    print("%d PDUs decoded as expected" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
