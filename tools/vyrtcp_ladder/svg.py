# SPDX-License-Identifier: MIT
"""The ladder as an SVG picture, drawn from the analysis: time down an axis,
each PDU an arrow from its sending to its arrival (dotted on to its read),
a quiet stretch cut out, each label in a column of its own tied to its
arrow, each end's steps that matter beside its line, the summary below."""

import bisect
import math
from dataclasses import dataclass, field
from typing import List, Optional, Tuple
from xml.sax.saxutils import escape as _escape

from .analysis import COLOURS as ROLES
from .analysis import Pdu, Step

COLOURS = {role: svg for role, (_ansi, svg) in ROLES.items()}
MARK_COLOURS = {"!": COLOURS["lost"], "~": "#666666", "*": "#1f4e99", ".": "#666666"}


def escape(text: str) -> str:
    """Text for XML whatever it holds: the characters XML 1.0 cannot carry
    become U+FFFD."""
    clean = "".join(c if c in "\t\n\r" or 0x20 <= ord(c) < 0xD800 or 0xE000 <= ord(c) < 0xFFFE
                    or ord(c) >= 0x10000 else "\ufffd" for c in text)
    return _escape(clean, {'"': "&quot;"})


FONT_PX = 12
CHAR_PX = 0.6 * FONT_PX  # a monospace character's advance
LINE_PX = 15


@dataclass
class Flight:
    index: int
    from_client: bool
    kind: str
    label: str
    sent: float  # seconds, on one clock for the whole picture
    arrived: Optional[float]  # at the other socket; None when lost
    read: Optional[float]  # by the other program; None when not known
    lost: bool = False
    repeat: bool = False
    marks: List[Tuple[str, str]] = field(default_factory=list)
    channel: bool = False  # sent by the lab's channel on its own, not by an end


@dataclass
class SideNote:
    """What an end holds after a step that matters, written beside its line."""
    time: float
    from_client: bool
    text: str
    alarm: bool = False


@dataclass
class Picture:
    title: str
    subtitle: str
    flights: List[Flight]
    summary: List[str]
    quiet: float  # a stretch without events longer than this is cut out
    notes: List[SideNote] = field(default_factory=list)


def printable(data: bytes, most: int = 16) -> str:
    """The first bytes as text, each byte outside printable ASCII as \\xNN."""
    text = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data[:most])
    return '"%s"%s' % (text, "..." if len(data) > most else "")


def nice_step(least: float) -> float:
    """The smallest of 1, 2 and 5 times a power of ten that is at least `least`."""
    if least <= 0:
        return 1e-3
    power = 10 ** math.floor(math.log10(least))
    for m in (1, 2, 5, 10):
        if m * power >= least:
            return m * power
    return 10 * power


def time_text(seconds: float) -> str:
    if seconds >= 1.0:
        return "%.3f s" % seconds
    if seconds >= 0.001 or seconds == 0:
        return "%.3g ms" % (seconds * 1e3) if seconds < 0.1 else "%.1f ms" % (seconds * 1e3)
    return "%.3g us" % (seconds * 1e6)


def tick_text(t: float, step: float) -> str:
    """A tick's time, with the digits its step needs."""
    if t >= 1.0:
        return "%.*f s" % (max(0, math.ceil(-math.log10(step) - 1e-9)), t)
    return "%.*f ms" % (max(0, math.ceil(-math.log10(step * 1e3) - 1e-9)), t * 1e3)


class TimeAxis:
    """Time to height: to scale within each burst, every quiet stretch cut
    down to a fixed band, so that the bursts stay readable."""

    BREAK_PX = 40

    def __init__(self, times: List[float], quiet: float, top: float, room: float):
        self.times = sorted(set(times))
        self.top = top
        gaps = [b - a for a, b in zip(self.times, self.times[1:])]
        busy = sum(g for g in gaps if g <= quiet)
        small = [g for g in gaps if 0 < g <= quiet]
        scale = LINE_PX / min(small) if small else 1.0
        self.scale = min(scale, room / busy) if busy > 0 else scale
        self.ys = [top]
        self.cuts: List[Tuple[float, float, float]] = []  # (y, from, to)
        for a, g in zip(self.times, gaps):
            if g > quiet:
                self.cuts.append((self.ys[-1], a, a + g))
                self.ys.append(self.ys[-1] + self.BREAK_PX)
            else:
                self.ys.append(self.ys[-1] + g * self.scale)
        self.bottom = self.ys[-1]

    def y(self, t: float) -> float:
        i = bisect.bisect_left(self.times, t)
        if i < len(self.times) and self.times[i] == t:
            return self.ys[i]
        if i == 0:
            return self.top
        if i >= len(self.times):
            return self.bottom
        a, b = self.times[i - 1], self.times[i]
        return self.ys[i - 1] + (self.ys[i] - self.ys[i - 1]) * (t - a) / (b - a)

    def bursts(self) -> List[Tuple[float, float]]:
        out, start = [], self.times[0] if self.times else 0.0
        for _, a, b in self.cuts:
            out.append((start, a))
            start = b
        out.append((start, self.times[-1] if self.times else 0.0))
        return out


def text_box(x: float, y: float, text: str, anchor: str = "start") -> Tuple[float, float, float, float]:
    """The box a line of monospace text takes: left, top, right, bottom."""
    width = len(text) * CHAR_PX
    left = x - width if anchor == "end" else x - width / 2 if anchor == "middle" else x
    return left, y - 0.8 * FONT_PX, left + width, y + 0.25 * FONT_PX


def draw(pic: Picture) -> str:
    # Each end's notes stand on its outer side: the client's between the time
    # axis and its line, the server's between its line and the labels.
    widest_note = [max([len(n.text) for n in pic.notes if n.from_client == c] + [0]) for c in (True, False)]
    x_axis = 96
    x_client = max(200, int(x_axis + 24 + widest_note[0] * CHAR_PX))
    x_server = x_client + 260
    x_label = x_server + 40 + (int(widest_note[1] * CHAR_PX) + 24 if widest_note[1] else 0)
    head = 112  # title, subtitle, legend
    flights = pic.flights
    times = [f.sent for f in flights] + [t for f in flights for t in (f.arrived, f.read) if t is not None]
    times += [n.time for n in pic.notes]
    origin = min(times) if times else 0.0
    axis = TimeAxis(times, pic.quiet, head + 30, max(24.0 * len(flights), 360.0))
    out: List[str] = []

    def text(x, y, s, cls, fill="#222", anchor="start", extra=""):
        out.append('<text class="%s" x="%.1f" y="%.1f" fill="%s" text-anchor="%s"%s>%s</text>'
                   % (cls, x, y, fill, anchor, extra, escape(s)))

    # The labels' column: each as near its arrow as the one above allows.
    placed: List[Tuple[Flight, float, List[str]]] = []
    next_free = head + 30
    for f in flights:
        lines = ["%d %s" % (f.index, f.label)] + ["%s %s" % m for m in f.marks]
        y = max(axis.y(f.sent) + 4, next_free)
        placed.append((f, y, lines))
        next_free = y + LINE_PX * len(lines) + 3
    # The notes of one end each as near its step as the one above allows.
    noted: List[Tuple[SideNote, float]] = []
    note_free = [head + 30.0, head + 30.0]
    for n in pic.notes:
        y = max(axis.y(n.time) + 4, note_free[0 if n.from_client else 1])
        noted.append((n, y))
        note_free[0 if n.from_client else 1] = y + LINE_PX
    widest = max([len(line) for _, _, ls in placed for line in ls] + [60])
    body_bottom = max([axis.bottom, next_free] + note_free) + 20
    legend = [(COLOURS["client"], "", "client to server"), (COLOURS["server"], "", "server to client"),
              (COLOURS["repeat"], "", "a repeat"),
              (COLOURS["lost"], "5 3", "lost (x: at its sender, before it left), or a fault")]
    if any(f.channel for f in flights):
        legend.append((COLOURS["channel"], "", "the lab's channel's own copy"))
    legend_width = 20 + sum(32 + int(len(what) * CHAR_PX) + 24 for _, _, what in legend)
    width = int(max(x_label + widest * CHAR_PX, legend_width,
                    20 + CHAR_PX * max([len(line) for line in pic.summary + [pic.title]] + [0])) + 30)
    height = int(body_bottom + 40 + LINE_PX * (len(pic.summary) + 1))

    text(20, 24, pic.title, "title", extra=' font-weight="bold"')
    text(20, 42, pic.subtitle, "subtitle", fill="#555")
    # The legend.
    lx, ly = 20, 66
    for colour, dash, what in legend:
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="1.5"%s/>'
                   % (lx, ly - 4, lx + 26, ly - 4, colour, ' stroke-dasharray="%s"' % dash if dash else ""))
        text(lx + 32, ly, what, "legend")
        lx += 32 + int(len(what) * CHAR_PX) + 24
    out.append('<line x1="20" y1="82" x2="46" y2="82" stroke="#555" stroke-width="1.5" stroke-dasharray="2 3"/>')
    text(52, 86, "waiting in the receiver's socket until its program reads it", "legend")
    out.append('<path d="M20,100 l8,-6 l8,6 l8,-6" fill="none" stroke="#888"/>')
    text(52, 104, "a quiet stretch cut out, its length beside; ticks: time since the first PDU", "legend")
    text(x_client, head + 16, "client", "lane", anchor="middle", extra=' font-weight="bold"')
    text(x_server, head + 16, "server", "lane", anchor="middle", extra=' font-weight="bold"')
    for x in (x_client, x_server):
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%.1f" stroke="#999"/>' % (x, head + 22, x, body_bottom - 10))
    out.append('<line x1="%d" y1="%d" x2="%d" y2="%.1f" stroke="#444"/>' % (x_axis, head + 22, x_axis, body_bottom - 10))

    # Ticks within each burst, far enough apart for their labels.
    last_tick_y = -1e9
    for a, b in axis.bursts():
        step = nice_step(30.0 / axis.scale)
        t = math.ceil((a - origin) / step - 1e-9) * step + origin
        marks = [a] + [t + k * step for k in range(int((b - t) / step + 1e-9) + 1) if t + k * step <= b + 1e-12]
        for m in marks:
            y = axis.y(m)
            if y - last_tick_y < LINE_PX:
                continue
            out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#444"/>' % (x_axis - 5, y, x_axis, y))
            text(x_axis - 8, y + 4, tick_text(m - origin, step), "tick", fill="#444", anchor="end")
            last_tick_y = y
    for y, a, b in axis.cuts:
        mid = y + TimeAxis.BREAK_PX / 2
        out.append('<rect class="cut" x="%d" y="%.1f" width="%d" height="%d" fill="#f4f4f4"/>'
                   % (x_axis - 8, y + 6, x_server - x_axis + 16, TimeAxis.BREAK_PX - 12))
        out.append('<path d="M%d,%.1f l8,-6 l8,6 l8,-6" fill="none" stroke="#888"/>' % (x_axis - 12, mid + 3))
        text((x_client + x_server) / 2, mid + 4, "%s cut out" % time_text(b - a), "cut", fill="#666",
             anchor="middle")
        last_tick_y = y + TimeAxis.BREAK_PX - 6

    for f, label_y, lines in placed:
        faulty = f.lost or any(m[0] == "!" for m in f.marks)
        colour = COLOURS["lost"] if faulty else COLOURS["channel"] if f.channel else \
            COLOURS["repeat"] if f.repeat else COLOURS["client"] if f.from_client else COLOURS["server"]
        x0, x1 = (x_client, x_server) if f.from_client else (x_server, x_client)
        y0 = axis.y(f.sent)
        out.append('<g class="pdu" data-index="%d" data-kind="%s" data-lost="%d">'
                   % (f.index, escape(f.kind), 1 if f.lost else 0))
        if f.lost:
            xm, ym = (x0 + x1) / 2, y0 + 6
            out.append('<line class="flight" x1="%d" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="1.5" '
                       'stroke-dasharray="5 3"/>' % (x0, y0, xm, ym, colour))
            out.append('<path class="lost" d="M%.1f,%.1f l10,10 m0,-10 l-10,10" stroke="%s" stroke-width="2"/>'
                       % (xm - 5, ym - 5, colour))
            tie_x, tie_y = xm + 6, ym
        else:
            y1 = axis.y(f.arrived if f.arrived is not None else f.sent)
            out.append('<line class="flight" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s" stroke-width="1.5" '
                       'marker-end="url(#head)"/>' % (x0, y0, x1, y1, colour))
            if f.read is not None and f.arrived is not None and axis.y(f.read) - y1 > 1:
                xr = x1 + (5 if f.from_client else -5)
                out.append('<line class="waiting" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                           'stroke-width="1.5" stroke-dasharray="2 3"/>' % (xr, y1, xr, axis.y(f.read), colour))
            tie_x, tie_y = (x0 + x1) / 2, (y0 + y1) / 2
        # The tie from the arrow's middle to its label.
        out.append('<line class="tie" x1="%.1f" y1="%.1f" x2="%d" y2="%.1f" stroke="#ccc"/>'
                   % (tie_x, tie_y, x_label - 4, label_y - 4))
        for k, line in enumerate(lines):
            fill = colour if k == 0 else MARK_COLOURS.get(line[:1], "#222")
            text(x_label, label_y + k * LINE_PX, line, "label" if k == 0 else "mark", fill=fill,
                 extra=' xml:space="preserve"')
        out.append("</g>")

    for n, y in noted:
        x = x_client if n.from_client else x_server
        colour = COLOURS["alarm"] if n.alarm else COLOURS["client"] if n.from_client else COLOURS["server"]
        out.append('<g class="step" data-side="%s">' % ("client" if n.from_client else "server"))
        out.append('<circle cx="%d" cy="%.1f" r="2.5" fill="%s"/>' % (x, axis.y(n.time), colour))
        text(x - 12 if n.from_client else x + 14, y, n.text, "step", fill=colour,
             anchor="end" if n.from_client else "start",
             extra=' xml:space="preserve"' + (' font-weight="bold"' if n.alarm else ""))
        out.append("</g>")

    y = body_bottom + 30
    for line in pic.summary:
        text(20, y, line, "summary", extra=' xml:space="preserve"')
        y += LINE_PX
    return "\n".join([
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="DejaVu Sans Mono, monospace" font-size="%d">' % (width, height, width, height, FONT_PX),
        "<title>%s</title>" % escape(pic.title),
        '<defs><marker id="head" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" '
        'orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="context-stroke"/></marker></defs>',
        '<rect width="100%" height="100%" fill="white"/>',
    ] + out + ["</svg>"]) + "\n"




def picture(title: str, subtitle: str, pdus: List[Pdu], steps: List[Step], summary: List[str],
            quiet: float) -> Picture:
    """The picture of the analysis's PDUs and the steps that matter to a
    student: the client's next bit once it took an ACK or the SYN-ACK, each
    delivery or refusal of the server."""
    flights = []
    for p in pdus:
        label = p.label() + (" " + printable(p.payload) if p.payload_size else "")
        flights.append(Flight(p.index, p.from_client, p.kind, label, p.time / 1e6,
                              None if p.lost else (p.arrived if p.arrived is not None else p.time) / 1e6,
                              None if p.read is None else p.read / 1e6, p.lost, p.repeat is not None,
                              list(p.marks), p.repeat == "channel"))
    notes = [SideNote(s.time / 1e6, s.side == "client", "%s | %s" % (s.text, s.holds()) if s.side == "server"
                      else s.holds(), s.alarm)
             for s in steps if (s.side == "client" and s.name in ("ack_taken", "synack_taken"))
             or (s.side == "server" and s.name in ("delivered", "acked_again"))]
    return Picture(title, subtitle, flights, summary, quiet, notes)
