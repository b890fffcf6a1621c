# SPDX-License-Identifier: MIT
"""The ladder as an SVG picture, drawn from the rows of one analysis.

By default every event (a datagram sent or lost, a step of an end) has a row
of its own, its time written in a column at the left, as a flow graph has it:
a burst of six PDUs in 0.3 ms gets as much room as the quiet handshake. With
time_scale, the rows stand where their time puts them, quiet stretches cut
out, the labels in a column of their own.

Every row is one group (<g class="ev" data-row="N">) holding its arrow or its
mark, its words and a highlight box: the page steps through these groups, so
the SVG written by --svg and the page's ladder are one drawing.
"""

import math
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

from .analysis import COLOURS as ROLES
from .analysis import NO_NUMBER, Pdu, Step

# Type for a projector: the smallest text is FONT_PX at scale 1, and the
# picture is narrow enough for a page at 1024 px to show it at that scale
# with its panel beside.
FONT_PX = 16
TITLE_PX = 18
CHAR_PX = 0.602 * FONT_PX  # DejaVu Sans Mono's advance
LINE_PX = 21
COLOURS = {role: svg for role, (_ansi, svg) in ROLES.items()}
MARK_COLOURS = {"!": COLOURS["lost"], "~": "#555555", "*": COLOURS["client"], ".": "#555555"}
LANE_PX = 440  # between the two ends' lines
ROW_PAD = 7


@dataclass
class Row:
    """One event of the run as the views show it (see the analysis)."""
    what: str  # "pdu" or "step"
    side: str  # "client" or "server": who sent it, or whose step it is
    time_usec: float
    pdu: Optional[int] = None
    kind: str = ""
    label: str = ""  # the words on the arrow
    marks: List[Tuple[str, str]] = field(default_factory=list)  # ("!"|"~"|"*", words)
    lost: bool = False  # lost at its sender: it never left
    repeat: bool = False
    channel: Optional[str] = None  # "copy" or "held" when the lab's channel made it so
    arrived_usec: Optional[float] = None
    read_usec: Optional[float] = None
    text: str = ""  # a step's words
    alarm: bool = False
    role: str = ""  # the colour the analysis gives it, when it does
    holds: str = ""  # a step: what its end then holds, as the text says it
    # What the page's panel shows beside the drawing.
    seq_num: Optional[int] = None  # None: not carried
    ack_num: Optional[int] = None
    syn: int = 0
    ack: int = 0
    payload_size: int = 0
    payload: str = ""  # as text, as far as it is known
    state: Optional[dict] = None  # each end's state after this row, when known
    trace: List[str] = field(default_factory=list)


@dataclass
class Run:
    title: str
    subtitle: str
    rows: List[Row]
    summary: List[str]
    quiet_usec: float = 10_000  # with time_scale, a stretch longer than this is cut out
    origin_usec: Optional[float] = None  # what the time column counts from
    state_known: bool = True  # False for a capture
    command: str = ""

    def origin(self) -> float:
        if self.origin_usec is not None:
            return self.origin_usec
        return min((r.time_usec for r in self.rows), default=0)


def printable(data: bytes, most: int = 16) -> str:
    """The first bytes as text, each byte outside printable ASCII as \\xNN."""
    text = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data[:most])
    return '"%s"%s' % (text, "..." if len(data) > most else "")


def _carried(v: int) -> Optional[int]:
    return None if v == NO_NUMBER else v


def run_of(title: str, subtitle: str, items: Sequence, summary: List[str], quiet_usec: float, state_known: bool,
           command: str = "") -> Run:
    """The rows of the analysis's PDUs and steps, in the order it gave them,
    with each end's state after each row."""
    rows: List[Row] = []
    holds: Dict[str, Optional[dict]] = {"client": None, "server": None}
    traces: List[Tuple[str, float, str]] = []
    for it in items:
        if isinstance(it, tuple) and it and it[0] == "trace":
            _, t, side, line = it  # ("trace", time_usec, side, text), as the analysis gives it
            traces.append((side, t, line))
            continue
        if isinstance(it, Step):
            holds[it.side] = {"state": it.state, "next": it.seq_loc, "expect": it.seq_dist,
                              **({"queue": it.queued} if it.side == "server" else {})}
            rows.append(Row("step", it.side, it.time, text=it.text, alarm=it.alarm, state=dict(holds),
                            role="alarm" if it.alarm else it.side, holds=it.holds()))
            continue
        p: Pdu = it
        h = p.header
        more = p.payload_size > len(p.payload)
        label = p.label()
        if p.payload_size:
            shown = printable(p.payload)
            label += " " + shown + ("..." if more and not shown.endswith("...") else "")
        rows.append(Row(
            "pdu", p.side, p.time, pdu=p.index, kind=p.kind, label=label, marks=list(p.marks), lost=p.lost,
            repeat=p.repeat is not None, channel=p.channel, arrived_usec=None if p.lost else p.arrived,
            read_usec=p.read, role=p.role, seq_num=_carried(h.seq_num) if h else None,
            ack_num=_carried(h.ack_num) if h else None, syn=h.syn if h else 0, ack=h.ack if h else 0,
            payload_size=p.payload_size, payload=p.payload.decode("utf-8", "replace"), state=dict(holds)))
    attach_trace(rows, traces)
    return Run(title, subtitle, rows, summary, quiet_usec=quiet_usec, state_known=state_known,
               command=command or title)


def attach_trace(rows: List[Row], traces: Sequence[Tuple[str, float, str]]) -> None:
    """Each trace line to the row of its end nearest in time: an end prints
    the lines of a PDU it read just before it acts on it, and those of a PDU
    it sent just after, so the nearest row is the one the line tells of."""
    import bisect
    mine: Dict[str, List[int]] = {"client": [], "server": []}
    for i, r in enumerate(rows):
        mine.setdefault(r.side, []).append(i)
    times = {side: [rows[i].time_usec for i in idx] for side, idx in mine.items()}
    for side, t, line in traces:
        idx = mine.get(side)
        if not idx:
            continue
        k = bisect.bisect_left(times[side], t)
        if k == len(idx) or (k > 0 and t - times[side][k - 1] < times[side][k] - t):
            k -= 1
        rows[idx[k]].trace.append(line)


# --- text for XML -------------------------------------------------------------

def _xml_table() -> Dict[int, str]:
    table: Dict[int, str] = {ord("&"): "&amp;", ord("<"): "&lt;", ord(">"): "&gt;", ord('"'): "&quot;",
                             ord("'"): "&#39;"}
    # What XML may not hold, or a reader would not see: written as its code.
    for c in list(range(0x20)) + list(range(0x7F, 0xA0)):
        table[c] = "\\x%02x" % c
    for c in list(range(0xD800, 0xE000)) + [0xFFFE, 0xFFFF]:
        table[c] = "\ufffd"
    return table


_XML = _xml_table()


def xml_text(s: str) -> str:
    """`s` as XML character data or attribute text, whatever it holds: one
    pass over it (str.translate)."""
    return s.translate(_XML)


_SURROGATES = {c: "\ufffd" for c in range(0xD800, 0xE000)}


def clean(s: str) -> str:
    """`s` with U+FFFD for the code points no encoder writes (lone surrogates)."""
    return s.translate(_SURROGATES)


# --- words ------------------------------------------------------------------------

def ms_text(usec: int) -> str:
    return "%.3f ms" % (usec / 1000.0)


def wrap(text: str, width: int) -> List[str]:
    """`text` in lines of at most `width` characters, cut at spaces where it can."""
    lines: List[str] = []
    for para in text.split("\n"):
        line = ""
        for word in para.split(" "):
            while len(word) > width:
                if line:
                    lines.append(line)
                    line = ""
                lines.append(word[:width])
                word = word[width:]
            if not line:
                line = word
            elif len(line) + 1 + len(word) <= width:
                line += " " + word
            else:
                lines.append(line)
                line = word
        lines.append(line)
    return lines


def colour_of(r: Row) -> str:
    if r.role in COLOURS:
        return COLOURS[r.role]
    if r.what == "step":
        return COLOURS["alarm"] if r.alarm else COLOURS[r.side]
    if r.lost or any(m[0] == "!" for m in r.marks):
        return COLOURS["lost"]
    if r.channel:
        return COLOURS["channel"]
    if r.repeat:
        return COLOURS["repeat"]
    return COLOURS[r.side]


class _Out:
    def __init__(self) -> None:
        self.parts: List[str] = []

    def raw(self, s: str) -> None:
        self.parts.append(s)

    def text(self, x: float, y: float, s: str, cls: str, fill: str = "#222", anchor: str = "start",
             extra: str = "") -> None:
        self.parts.append('<text class="%s" x="%.1f" y="%.1f" fill="%s" text-anchor="%s" xml:space="preserve"%s>'
                          '%s</text>' % (cls, x, y, fill, anchor, extra, xml_text(s)))


# A white edge round the words, so that a line passing behind them (a held
# datagram's long arrow) never hides a letter.
HALO = ' stroke="#fff" stroke-width="4" paint-order="stroke"'


def _legend(rows: Sequence[Row], width_chars: int) -> List[Tuple[str, str, str]]:
    legend = [(COLOURS["client"], "", "client to server"), (COLOURS["server"], "", "server to client"),
              (COLOURS["repeat"], "", "a repeat"),
              (COLOURS["lost"], "5 3", "lost: x at the sender, where the emulator dropped it; or a fault")]
    if any(r.channel for r in rows):
        legend.append((COLOURS["channel"], "", "a copy the lab's channel made or held back"))
    if any(r.what == "step" and r.alarm for r in rows):
        legend.append((COLOURS["alarm"], "", "a step the protocol got wrong"))
    return legend


def _head(out: _Out, run: Run, width: float, extra_legend: List[Tuple[str, str, str]]) -> float:
    """Title, subtitle and legend; returns the y below them."""
    y = 26.0
    title_chars = int((width - 40) / (0.602 * TITLE_PX))
    for line in wrap(run.title, title_chars):
        out.text(20, y, line, "title", extra=' font-size="%d" font-weight="bold"' % TITLE_PX)
        y += TITLE_PX + 6
    chars = int((width - 40) / CHAR_PX)
    for line in wrap(run.subtitle, chars):
        out.text(20, y, line, "subtitle", fill="#555")
        y += LINE_PX
    y += 6
    for colour, dash, what in _legend(run.rows, chars) + extra_legend:
        lines = wrap(what, chars - 4)
        out.raw('<line x1="20" y1="%.1f" x2="46" y2="%.1f" stroke="%s" stroke-width="2.5"%s/>'
                % (y - 5, y - 5, colour, ' stroke-dasharray="%s"' % dash if dash else ""))
        for line in lines:
            out.text(56, y, line, "legend")
            y += LINE_PX
    return y + 8


def _summary(out: _Out, run: Run, y: float, width: float) -> float:
    chars = int((width - 40) / CHAR_PX)
    for s in run.summary:
        rest = s.lstrip(" ")
        indent = s[:len(s) - len(rest)]
        for k, line in enumerate(wrap(rest, chars - len(indent) - 2)):
            out.text(20, y, indent + ("  " if k else "") + line, "summary")
            y += LINE_PX
    return y


def _svg(out: _Out, run: Run, width: float, height: float) -> str:
    return "\n".join([
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="DejaVu Sans Mono, monospace" font-size="%d" class="ladder">'
        % (width, height, width, height, FONT_PX),
        "<title>%s</title>" % xml_text(run.title),
        '<defs><marker id="head" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" '
        'orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="context-stroke"/></marker></defs>',
        '<rect width="100%" height="100%" fill="white"/>',
    ] + out.parts + ["</svg>"]) + "\n"


def _pdu_lines(r: Row) -> List[str]:
    return ["%s %s" % (r.pdu if r.pdu is not None else "?", r.label)]


# --- one row per event ------------------------------------------------------------

def draw(run: Run, time_scale: bool = False) -> str:
    return draw_time_scaled(run) if time_scale else draw_rows(run)


def draw_rows(run: Run) -> str:
    origin = run.origin()
    times = [ms_text(r.time_usec - origin) for r in run.rows]
    time_w = max([len(t) for t in times] + [len("time")]) * CHAR_PX
    x_time = 16 + time_w  # right edge of the time column
    x_client = x_time + 34
    x_server = x_client + LANE_PX
    width = x_server + 44  # room for the bold "server" centred on its line
    chars = int((LANE_PX - 24) / CHAR_PX)  # what one line in the lane holds
    out = _Out()
    top = _head(out, run, width, [])
    out.text(x_time, top + 16, "time", "lane", anchor="end", fill="#555")
    out.text(x_client, top + 16, "client", "lane", anchor="middle", extra=' font-weight="bold"')
    out.text(x_server, top + 16, "server", "lane", anchor="middle", extra=' font-weight="bold"')
    y = top + 28
    lanes_top = y
    body: List[str] = []
    rows_y: List[Tuple[float, float]] = []  # each row's top and bottom
    # A datagram the channel held back arrives rows later: the row where it
    # arrived is the first that comes after its arrival.
    import bisect
    row_times = [r.time_usec for r in run.rows]
    late_to: Dict[int, int] = {}
    for i, r in enumerate(run.rows):
        if r.what == "pdu" and r.channel == "held" and not r.lost and r.arrived_usec is not None:
            k = bisect.bisect_right(row_times, r.arrived_usec, lo=i + 1)
            if k > i + 1:
                late_to[i] = k
    late: List[Tuple[int, float, float]] = []  # row, and where its long arrow starts
    inner = _Out()
    for i, r in enumerate(run.rows):
        colour = colour_of(r)
        y0 = y
        inner.parts = []
        if r.what == "pdu":
            label = wrap(_pdu_lines(r)[0], chars)
            marks = [l for m in r.marks for l in wrap("%s %s" % m, chars)]
            mark_fill = [MARK_COLOURS.get(m[0], "#222") for m in r.marks for _ in wrap("%s %s" % m, chars)]
            ty = y0 + ROW_PAD + FONT_PX - 2
            mid = (x_client + x_server) / 2
            for k, line in enumerate(label):
                inner.text(mid, ty + k * LINE_PX, line, "label", fill=colour, anchor="middle", extra=HALO)
            ya = ty + (len(label) - 1) * LINE_PX + 10
            x0, x1 = (x_client, x_server) if r.side == "client" else (x_server, x_client)
            if r.lost:
                # Lost at the sender: it never left, the cross stands at its end.
                xs = x0 + (26 if r.side == "client" else -26)
                inner.raw('<line class="flight lost" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                          'stroke-width="2.5" stroke-dasharray="5 3"/>' % (x0, ya, xs, ya, colour))
                inner.raw('<path class="lost" d="M%.1f,%.1f l12,12 m0,-12 l-12,12" stroke="%s" stroke-width="3"/>'
                          % (xs - 6, ya - 6, colour))
            elif i in late_to:
                # Held in the channel: it leaves its end here, and arrives
                # where its long arrow ends.
                xs = x0 + (40 if r.side == "client" else -40)
                inner.raw('<line class="flight held" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                          'stroke-width="2.5"/>' % (x0, ya, xs, ya, colour))
                inner.raw('<rect class="held" x="%.1f" y="%.1f" width="10" height="10" fill="%s"/>'
                          % (xs - 5, ya - 5, COLOURS["channel"]))
                late.append((i, xs, ya))
            else:
                inner.raw('<line class="flight" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" '
                          'stroke-width="2.5" marker-end="url(#head)"/>' % (x0, ya, x1, ya, colour))
            my = ya + 8 + FONT_PX
            for k, line in enumerate(marks):
                inner.text(mid, my + k * LINE_PX, line, "mark", fill=mark_fill[k], anchor="middle", extra=HALO)
            bottom = (my + (len(marks) - 1) * LINE_PX if marks else ya) + ROW_PAD + 4
            time_y = ya + 5
        else:
            lines = wrap(r.text, chars)
            ty = y0 + ROW_PAD + FONT_PX - 2
            x = x_client + 14 if r.side == "client" else x_server - 14
            xl = x_client if r.side == "client" else x_server
            inner.raw('<circle cx="%.1f" cy="%.1f" r="5" fill="%s"/>' % (xl, ty - 5, colour))
            # What the end then holds, in grey after its words: on their
            # last line when it fits, else on a line of its own.
            holds = "[%s]" % r.holds if r.holds else ""
            own_line = bool(holds) and len(lines[-1]) + 2 + len(holds) > chars
            shift = 0.0 if own_line or not holds else (2 + len(holds)) * CHAR_PX
            for k, line in enumerate(lines):
                last = k == len(lines) - 1
                inner.text(x - (shift if last and r.side == "server" else 0), ty + k * LINE_PX, line, "step",
                           fill=colour, anchor="start" if r.side == "client" else "end",
                           extra=HALO + (' font-weight="bold"' if r.alarm else ""))
            if holds:
                hy = ty + (len(lines) - (0 if own_line else 1)) * LINE_PX
                hx = x if own_line or r.side == "server" else x + (len(lines[-1]) + 2) * CHAR_PX
                inner.text(hx, hy, holds, "holds", fill="#555", anchor="start" if r.side == "client" else "end",
                           extra=HALO)
                if own_line:
                    lines.append(holds)
            bottom = ty + (len(lines) - 1) * LINE_PX + ROW_PAD + 2
            time_y = ty
        y = bottom
        rows_y.append((y0, bottom))
        body.append('<g class="ev" data-row="%d" data-what="%s" data-side="%s"%s>'
                    % (i, r.what, r.side, ' data-pdu="%d" data-kind="%s" data-lost="%d"'
                       % (r.pdu or 0, xml_text(r.kind), 1 if r.lost else 0) if r.what == "pdu" else ""))
        body.append('<rect class="hl" x="4" y="%.1f" width="%.1f" height="%.1f" fill="none"/>'
                    % (y0, width - 8, bottom - y0))
        t = _Out()
        t.text(x_time, time_y, times[i], "time", fill="#444", anchor="end")
        body.extend(t.parts)
        body.extend(inner.parts)
        body.append("</g>")
    lanes_bottom = y + 6
    # The lines of the two ends first, under everything.
    for x in (x_client, x_server):
        out.raw('<line class="end" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#999" stroke-width="2"/>'
                % (x, lanes_top, x, lanes_bottom))
    # The held datagrams' long arrows, under the rows they pass.
    for i, xs, ya in late:
        r = run.rows[i]
        k = late_to[i]
        y_arrive = rows_y[k][0] if k < len(rows_y) else lanes_bottom
        x1 = x_server if r.side == "client" else x_client
        out.raw('<line class="flight late" x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="2" '
                'stroke-dasharray="8 4" marker-end="url(#head)" data-row="%d"/>'
                % (xs, ya, x1, y_arrive, COLOURS["channel"], i))
    out.parts.extend(body)
    height = _summary(out, run, lanes_bottom + 30, width) + 10
    return _svg(out, run, width, height)


# --- time to scale ------------------------------------------------------------------

def nice_step(least: float) -> float:
    """The smallest of 1, 2 and 5 times a power of ten that is at least `least`."""
    if least <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(least))
    for m in (1, 2, 5, 10):
        if m * power >= least:
            return m * power
    return 10 * power


def tick_text(usec: float, step: float) -> str:
    """A tick's time in ms, with the digits its step (in usec) needs."""
    return "%.*f ms" % (max(0, math.ceil(-math.log10(step / 1e3) - 1e-9)), usec / 1e3)


def time_text(usec: float) -> str:
    if usec >= 1e6:
        return "%.3f s" % (usec / 1e6)
    if usec >= 1000 or usec == 0:
        return "%.3g ms" % (usec / 1e3) if usec < 1e5 else "%.1f ms" % (usec / 1e3)
    return "%.3g us" % usec


class TimeAxis:
    """Time to height: to scale within each burst, every quiet stretch cut
    down to a fixed band."""

    BREAK_PX = 44

    def __init__(self, times: List[int], quiet: float, top: float, room: float):
        import bisect
        self._bisect = bisect.bisect_left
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
        i = self._bisect(self.times, t)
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


def draw_time_scaled(run: Run) -> str:
    """Rows where their time puts them: each PDU an arrow from its sending to
    its arrival, dotted on to its reading; the labels in a column at the
    right, each as near its arrow as the one above allows, tied to it."""
    rows = run.rows
    origin = run.origin()
    # Narrow enough for the page's panel beside it at 1024 px.
    x_axis = 104
    x_client = x_axis + 30
    x_server = x_client + 230
    x_label = x_server + 26
    label_chars = 30
    width = x_label + label_chars * CHAR_PX + 20
    out = _Out()
    top = _head(out, run, width, [("#555", "2 3", "waiting in the receiver's socket until its program reads it"),
                                  ("#888", "8 4", "a quiet stretch cut out, its length in it; "
                                                  "ticks: time since the first event")])
    out.text(x_client, top + 16, "client", "lane", anchor="middle", extra=' font-weight="bold"')
    out.text(x_server, top + 16, "server", "lane", anchor="middle", extra=' font-weight="bold"')
    head = top + 30
    times = [r.time_usec for r in rows] + [t for r in rows for t in (r.arrived_usec, r.read_usec) if t is not None]
    axis = TimeAxis(times, run.quiet_usec, head + 10, max(30.0 * len(rows), 400.0))
    placed: List[Tuple[int, Row, float, List[Tuple[str, str]]]] = []
    next_free = head + 10
    for i, r in enumerate(rows):
        words = _pdu_lines(r) if r.what == "pdu" else \
            [("%s: " % r.side) + r.text + ("  [%s]" % r.holds if r.holds else "")]
        cls = "label" if r.what == "pdu" else "step"
        lines = [(l, colour_of(r), cls) for w in words for l in wrap(w, label_chars)]
        lines += [(l, MARK_COLOURS.get(m[0], "#222"), "mark") for m in r.marks
                  for l in wrap("%s %s" % m, label_chars)]
        y = max(axis.y(r.time_usec) + 5, next_free)
        placed.append((i, r, y, lines))
        next_free = y + LINE_PX * len(lines) + 4
    body_bottom = max(axis.bottom, next_free) + 20
    for x in (x_client, x_server):
        out.raw('<line class="end" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#999" stroke-width="2"/>'
                % (x, head, x, body_bottom - 10))
    out.raw('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#444"/>' % (x_axis, head, x_axis, body_bottom - 10))
    last_y, last_text = -1e9, ""
    for a, b in axis.bursts():
        step = nice_step(40.0 / axis.scale)
        t = math.ceil((a - origin) / step - 1e-9) * step + origin
        marks = [a] + [t + k * step for k in range(int((b - t) / step + 1e-9) + 1) if t + k * step <= b]
        for m in marks:
            y = axis.y(m)
            words = tick_text(m - origin, step)
            if y - last_y < LINE_PX or words == last_text:
                continue
            out.raw('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#444"/>' % (x_axis - 6, y, x_axis, y))
            out.text(x_axis - 10, y + 5, words, "tick", fill="#444", anchor="end")
            last_y, last_text = y, words
    for y, a, b in axis.cuts:
        out.raw('<rect class="cut" x="%d" y="%.1f" width="%d" height="%d" fill="#f0f0f0"/>'
                % (x_axis - 8, y + 6, x_server - x_axis + 16, TimeAxis.BREAK_PX - 12))
        out.text((x_client + x_server) / 2, y + TimeAxis.BREAK_PX / 2 + 5, "%s cut out" % time_text(b - a), "cut",
                 fill="#555", anchor="middle")
        last_y = y + TimeAxis.BREAK_PX - 6
    for i, r, label_y, lines in placed:
        colour = colour_of(r)
        extra = ' data-pdu="%d" data-kind="%s" data-lost="%d"' % (r.pdu or 0, xml_text(r.kind), 1 if r.lost else 0) \
            if r.what == "pdu" else ""
        out.raw('<g class="ev" data-row="%d" data-what="%s" data-side="%s"%s>' % (i, r.what, r.side, extra))
        y0 = axis.y(r.time_usec)
        out.raw('<rect class="hl" x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none"/>'
                % (x_label - 6, label_y - FONT_PX, label_chars * CHAR_PX + 12, LINE_PX * len(lines) + 2))
        if r.what == "pdu":
            x0, x1 = (x_client, x_server) if r.side == "client" else (x_server, x_client)
            if r.lost:
                xs = x0 + (26 if r.side == "client" else -26)
                out.raw('<line class="flight lost" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s" stroke-width="2" '
                        'stroke-dasharray="5 3"/>' % (x0, y0, xs, y0, colour))
                out.raw('<path class="lost" d="M%d,%.1f l12,12 m0,-12 l-12,12" stroke="%s" stroke-width="3"/>'
                        % (xs - 6, y0 - 6, colour))
                tie = (xs + 8, y0)
            else:
                y1 = axis.y(r.arrived_usec if r.arrived_usec is not None else r.time_usec)
                out.raw('<line class="flight" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s" stroke-width="2" '
                        'marker-end="url(#head)"/>' % (x0, y0, x1, y1, colour))
                if r.read_usec is not None and r.arrived_usec is not None and axis.y(r.read_usec) - y1 > 1:
                    xr = x1 + (6 if r.side == "client" else -6)
                    out.raw('<line class="waiting" x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s" stroke-width="2" '
                            'stroke-dasharray="2 3"/>' % (xr, y1, xr, axis.y(r.read_usec), colour))
                tie = ((x0 + x1) / 2, (y0 + y1) / 2)
        else:
            x = x_client if r.side == "client" else x_server
            out.raw('<circle cx="%d" cy="%.1f" r="4" fill="%s"/>' % (x, y0, colour))
            tie = (x, y0)
        out.raw('<line class="tie" x1="%.1f" y1="%.1f" x2="%d" y2="%.1f" stroke="#ccc"/>'
                % (tie[0], tie[1], x_label - 6, label_y - 5))
        for k, (line, fill, cls) in enumerate(lines):
            out.text(x_label, label_y + k * LINE_PX, line, cls, fill=fill)
        out.raw("</g>")
    height = _summary(out, run, body_bottom + 30, width) + 10
    return _svg(out, run, width, height)
