#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""report.py's names of the trace's functions against what the programs link.

report.py finds the trace's share of instructions by the functions' linked
names; a printer renamed, or moved into another namespace, would drop out of
the share without a word. Every name it lists must be defined in the server
or the client program given on the command line, and its reading of
callgrind_annotate's lines must find them there.

    test_report.py SERVER CLIENT
"""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report  # noqa: E402

PROGRAMS = []


def defined_symbols(path):
    out = subprocess.run(["nm", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWw":
            names.add(parts[2])
    return names


class LinkedNames(unittest.TestCase):
    def test_every_trace_function_is_linked(self):
        linked = set()
        for program in PROGRAMS:
            linked |= defined_symbols(program)
        missing = [n for n in report.LIBRARY_TRACE_SYMBOLS if n not in linked]
        self.assertEqual(missing, [], "report.py names trace functions the programs do not link")

    def test_lines_of_the_tree(self):
        # As callgrind_annotate --tree=calling prints a function and a callee.
        cases = [
            ("/src/api/vyrtcp_core_trace.cpp:_ZN6vyrtcp6detail10trace_putsEPKc (48x)", True),
            ("src/apps/message_lines.cpp:_Z14print_receivedPKci [/build/server]", True),
            ("./libio/./libio/ioputs.c:puts (25x) [/usr/lib/x86_64-linux-gnu/libc.so.6]", True),
            ("???:vyr_tcp_display_vyr_tcp_pdu", True),
            ("???:vyr_tcp_display_vyr_tcp_pdu (4,404x) [/build/server]", True),
            ("/src/vyrtcp/vyrtcp_dispatch.cpp:_ZL8dispatchRK11vyr_tcp_pdu17vyr_tcp_sock_addrRN6vyrtcp6detail10TraceLinesE",
             False),
            ("./socket/../sysdeps/unix/sysv/linux/sendmsg.c:sendmsg (3x) [/usr/lib/x86_64-linux-gnu/libc.so.6]", False),
            # Demangled names are not what the report reads.
            ("src/api/vyrtcp_core_trace.cpp:vyrtcp::detail::trace_puts(char const*) (2x)", False),
        ]
        for line, trace in cases:
            with self.subTest(line=line):
                self.assertEqual(report.is_trace(line), trace)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAMS = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
