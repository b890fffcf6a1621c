# SPDX-License-Identifier: MIT
"""The ladder as text, line by line as the run goes, and the summary: every
line fits 80 columns, each PDU and each step on one line of its own (its
marks under it), in colour on a terminal."""

import os
import textwrap
from typing import Callable, List, Optional

from .analysis import COLOURS, Pdu, Step, Summary

WIDTH = 80
MARK_INDENT = 30  # under the PDU's label
STEP_INDENT = 22  # under the step's text
ARROWS = {(True, False): "c ------> s", (False, False): "c <------ s", (True, True): "c ---x    s",
          (False, True): "c    x--- s"}


def head() -> str:
    return "%5s %9s  %-11s  %s" % ("#", "ms", "c: client", "PDU, then its marks; c:, s: a step of an end")


_CONTROLS = {c: "\ufffd" for c in list(range(0x20)) + list(range(0x7F, 0xA0))}


def printable(text: str) -> str:
    """A text from the input as a terminal may show it: no control character
    (an escape sequence in a file name or a command line) reaches it."""
    return text.translate(_CONTROLS)


def wrap(text: str, first: str, rest: str, width: int = WIDTH) -> List[str]:
    """`text` in lines of at most `width` columns, broken at word boundaries
    (a word longer than a line is cut); control characters shown as U+FFFD."""
    return textwrap.wrap(printable(text), width=width, initial_indent=first, subsequent_indent=rest,
                         break_on_hyphens=False) or [first.rstrip()]


def command_lines(words: List[str], width: int = WIDTH) -> List[str]:
    """A command line as a shell takes it pasted: its words in lines of at
    most `width` columns, each but the last ending " \\", never breaking a
    word; control characters shown as U+FFFD."""
    lines: List[str] = []
    line = ""
    for word in (printable(w) for w in words):
        if line and len(line) + 1 + len(word) + 2 > width:
            lines.append(line + " \\")
            line = "    " + word
        else:
            line = line + " " + word if line else word
    return lines + [line]


def shown_payload(p: Pdu, room: int) -> str:
    """The payload's first bytes as text within `room` columns, each byte
    outside printable ASCII a dot; "..." says there is more."""
    if not p.payload_size or room < 7:
        return ""
    chars = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x22 else "." for b in p.payload)
    whole = len(p.payload) == p.payload_size
    if whole and len(chars) + 2 <= room:
        return '"%s"' % chars
    return '"%s"...' % chars[:max(0, room - 5)]


class TextView:
    """Writes each item of the analysis as it comes; `write` takes one line."""

    def __init__(self, write: Callable[[str], None], origin: Optional[float], colour: bool = False):
        self.write = write
        self.origin = origin
        self.colour = colour
        self.steps_seen = 0

    def _out(self, line: str, role: Optional[str]) -> None:
        if self.colour and role is not None:
            line = "\033[%sm%s\033[0m" % (COLOURS[role][0], line)
        self.write(line)

    def _ms(self, t: float) -> str:
        return "%9.3f" % ((t - (self.origin or 0.0)) / 1e3)

    def item(self, item: tuple) -> None:
        kind = item[0]
        if kind == "pdu":
            self.pdu(item[1])
        elif kind == "step":
            self.step(item[1])
        elif kind == "note":
            _, t, side, text = item
            for line in wrap(text, "%5s %s  . " % ("", self._ms(t)), " " * STEP_INDENT):
                self._out(line, "step")
        elif kind == "connection":
            self._out("", None)
            self._out("connection %d" % item[1], None)

    def pdu(self, p: Pdu) -> None:
        line = "%5d %s  %s  %s" % (p.index, self._ms(p.time), ARROWS[(p.from_client, p.lost)], p.label())
        payload = shown_payload(p, WIDTH - len(line) - 2)
        if payload:
            line += "  " + payload
        self._out(line[:WIDTH], p.role)
        for sign, text in p.marks:
            for part in wrap("%s %s" % (sign, text), " " * MARK_INDENT, " " * (MARK_INDENT + 2)):
                self._out(part, p.role)

    def step(self, s: Step) -> None:
        text = "%s: %s  [%s]" % ("c" if s.side == "client" else "s", s.text, s.holds())
        for line in wrap(text, "%5s %s  " % ("", self._ms(s.time)), " " * STEP_INDENT):
            self._out(line, "alarm" if s.alarm else "step")

    def summary(self, summary: Summary) -> None:
        self._out("", None)
        self._out("summary", None)
        for text in summary.lines:
            for line in wrap(text, "  ", "    "):
                self._out(line, None)
