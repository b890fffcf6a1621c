# SPDX-License-Identifier: MIT
"""vyrtcp-ladder: a VYR-TCP exchange, from a capture or from the lab's record,
drawn as a ladder diagram. The modules: captures (pcap and pcapng), record (the
lab's record, read strictly), analysis (the one reading of a run that every
view draws), text (the ladder and the summary), svg and page (the pictures),
cli (the command line)."""
