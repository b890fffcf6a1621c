#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the captures kept under captures/ (run inside a network namespace):

    tests/netns-run python3 tests/tools/make_captures.py BUILD_DIR
    VYRTCP_TEST_EMULATOR="qemu-s390x -L /usr/s390x-linux-gnu" tests/netns-run python3 \\
        tests/tools/make_captures.py build/s390x big-endian

clean.pcapng: `server` and `client` exchange four messages on a loss-free
loopback.

big-endian.pcapng, from a big-endian build alone (s390x, the programs under
its emulator): the same exchange, each header in that host's byte order.

faulty.pcap: the same exchange between two copies of the lossy peer (the
server's and the client's code with the core's loss emulator on): the client
drops 25 % of its datagrams and the server 30 %, each drawing from the
generator seeded with the numbers below. The kept capture holds what those
drops did, as the wire shows it: the client's first handshake ACK was lost,
so its first DATA reached a server still waiting for the handshake and was
dropped there, and went again a second later; the server's ACK of DATA seq=1
was lost twice, so that DATA went three times and reached the server twice
as a duplicate, acknowledged again but not delivered; the first copy of the
third message was lost before the wire. Thread timing on the server can move
its draws from run to run, so a new run may lose other datagrams: read its
ladder before keeping it.
"""

import os
import sys
import tempfile

sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MESSAGES = ["hello", "world", "third message", "bye"]
CLIENT_LOSS, CLIENT_SEED = "25", "3"
SERVER_LOSS, SERVER_SEED = "30", "3"


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["big-endian"]):
        print(__doc__, file=sys.stderr)
        return 2
    build = sys.argv[1]
    peer = os.path.join(build, "tests", "tools", "vyrtcp_lossy_peer")
    out = os.path.join(HERE, "captures")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        if sys.argv[2:]:
            exchange.run_exchange(os.path.join(out, "big-endian.pcapng"), [os.path.join(build, "server")],
                                  [os.path.join(build, "client")], MESSAGES, work)
            return 0
        exchange.run_exchange(os.path.join(out, "clean.pcapng"), [os.path.join(build, "server")],
                              [os.path.join(build, "client")], MESSAGES, work)
        exchange.run_exchange(os.path.join(out, "faulty.pcap"), [peer, "server", SERVER_LOSS, SERVER_SEED],
                              [peer, "client", CLIENT_LOSS, CLIENT_SEED], MESSAGES, work, file_format="pcap")
    return 0


if __name__ == "__main__":
    sys.exit(main())
