#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns a terminal's text with ANSI colour escapes into an SVG picture.

    ansi_to_svg.py < screen.txt > screen.svg

It knows what the project's programs print: the SGR codes for bold, reverse
video and the eight foreground colours, and the reset. Anything else in an
escape is left out.
"""

import re
import sys

sys.dont_write_bytecode = True  # keeps the source tree clean
from svg import Drawing  # noqa: E402

BACKGROUND = "#1e1e1e"
FOREGROUND = "#d4d4d4"
COLOURS = {30: "#000000", 31: "#f14c4c", 32: "#23d18b", 33: "#f5f543", 34: "#3b8eea", 35: "#d670d6",
           36: "#29b8db", 37: "#e5e5e5"}
SGR = re.compile(r"\x1b\[([0-9;]*)m")
OTHER_ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-ln-z]")
CHAR_W, LINE_H, PAD = 8.4, 17, 12


def runs(line, state):
    """(text, colour, bold, reverse) pieces of one line. The attributes go on
    from one line to the next, as a terminal keeps them: `state` carries them."""
    colour, bold, reverse = state
    at = 0
    for m in SGR.finditer(line):
        if m.start() > at:
            yield line[at:m.start()], colour, bold, reverse
        for code in [int(c) for c in m.group(1).split(";") if c] or [0]:
            if code == 0:
                colour, bold, reverse = FOREGROUND, False, False
            elif code == 1:
                bold = True
            elif code == 7:
                reverse = True
            elif code == 39:
                colour = FOREGROUND
            elif code in COLOURS:
                colour = COLOURS[code]
        at = m.end()
    if at < len(line):
        yield line[at:], colour, bold, reverse
    state[:] = [colour, bold, reverse]


def main():
    lines = [OTHER_ESCAPE.sub("", l.rstrip("\n")) for l in sys.stdin]
    while lines and not SGR.sub("", lines[-1]).strip():
        lines.pop()
    columns = max([len(SGR.sub("", l)) for l in lines] + [40])
    width = int(2 * PAD + columns * CHAR_W)
    height = int(2 * PAD + len(lines) * LINE_H)
    d = Drawing(width, height, font_family="DejaVu Sans Mono, monospace", font_size=14)
    d.add("rect", width="100%", height="100%", rx=6, fill=BACKGROUND)
    state = [FOREGROUND, False, False]
    for row, line in enumerate(lines):
        y = PAD + (row + 1) * LINE_H - 4
        x = 0
        for text, colour, bold, reverse in runs(line, state):
            x0 = PAD + x * CHAR_W
            fill = colour
            if reverse:
                d.add("rect", x=x0, y=y - LINE_H + 4, width=len(text) * CHAR_W, height=LINE_H, fill=colour)
                fill = BACKGROUND
            weight = {"font-weight": "bold"} if bold else {}
            d.add("text", text, x=x0, y=y, fill=fill, **weight, **{"xml:space": "preserve"})
            x += len(text)
    sys.stdout.write(d.text())

if __name__ == "__main__":
    main()
