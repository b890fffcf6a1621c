# SPDX-License-Identifier: MIT
"""The one reading of a run that every view draws: each PDU from its send to
its arrival and its read (or its loss, where and why), each repeat with its
cause, each step of the two ends in words, the deliveries, the verdict, the
stop-and-wait model's time, and the summary's lines.

The events come in as the record has them (or as a capture gives the wire),
one at a time; `feed` returns what is now known for the views, so that a view
can draw as the run goes. Memory holds what is still in flight, not the run.
"""

import hashlib
import math
import struct
from array import array
from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from . import _library as library

NO_NUMBER = library.NO_NUMBER
SERVER_PORT = 13484
CLIENT_PORT = 13485
HEADER_SIZE = 15
HEADER_FORMAT = "HHIIBBB"  # struct layout of the header, less the byte order
# The kinds as the views name them, in the order the summary counts them: the
# library's ACK is the handshake ACK from the client, a data ACK from the server.
KINDS = ("SYN", "SYN-ACK", "handshake ACK", "DATA", "ACK", "other")
SIDES = ("client", "server")

# Every view's colour for each role a PDU or a step plays: (terminal SGR, SVG).
COLOURS = {
    "client": ("36", "#1f4e99"),
    "server": ("32", "#1d7a3a"),
    "lost": ("1;31", "#c00000"),
    "repeat": ("33", "#a06000"),
    "channel": ("35", "#8a2be2"),
    "alarm": ("1;35", "#b0007a"),
    "step": ("2", "#555555"),
}
SHORT_STATES = {"SYN_SENT": "SYN-S", "SYN_RECEIVED": "SYN-R", "ESTABLISHED": "EST", "ACCEPTING": "ACC",
                "WAITING": "WAIT"}

# Why a PDU is a copy of the one before it.
TIMEOUT, AT_ONCE, ANSWER, CHANNEL = "time-out", "at once", "answer", "channel"


class Header(NamedTuple):
    """The 15-byte header, its fields in the order they travel."""
    source_port: int
    dest_port: int
    seq_num: int
    ack_num: int
    syn: int
    ack: int
    fin: int

    @classmethod
    def unpack(cls, raw: bytes, byte_order: str) -> "Header":
        return cls._make(struct.unpack_from(byte_order + HEADER_FORMAT, raw, 0))

    def without_ports(self) -> Tuple[int, int, int, int, int]:
        return self.seq_num, self.ack_num, self.syn, self.ack, self.fin


def flag_kind(header: Header) -> str:
    """The library's kind of a header, read as the server's dispatcher reads
    the flag bytes: a syn byte of 1 first, then an ack byte of 0 for DATA and 1
    for an ACK, whatever the other bytes; fin is never read."""
    if header.syn == 1:
        return library.KINDS[1] if header.ack == 1 else library.KINDS[0]
    return {0: library.KINDS[2], 1: library.KINDS[3]}.get(header.ack, library.KINDS[4])


def classify(header: Header, from_client: bool) -> Tuple[str, str]:
    """The kind a header's flags give in its direction, and why when "other".
    Only the client opens and sends data, and only the server acknowledges it."""
    kind = flag_kind(header)
    if kind == "other":
        return "other", "ack flag byte neither 0 nor 1, with no syn"
    if from_client:
        if kind == "SYN-ACK":
            return "other", "SYN-ACK from the client"
        return ("handshake ACK" if kind == "ACK" else kind), ""
    if kind in ("SYN", "DATA"):
        return "other", kind + " from the server"
    return kind, ""


def ms(usec: float) -> str:
    """A time in milliseconds, or seconds from one up, three decimals."""
    if abs(usec) >= 1e6:
        return "%.3f s" % (usec / 1e6)
    return "%.3f ms" % (usec / 1e3)


def number(v: int) -> str:
    return "-" if v == NO_NUMBER else str(v)


@dataclass
class Pdu:
    index: int  # the record's PDU number; a capture's place, from 1
    side: str  # the end that sent it
    time: float  # sent (or dropped at its sender), usec
    header: Optional[Header]  # None: shorter than a header
    size: int
    payload: bytes  # its first bytes (a record keeps 32)
    payload_size: int
    kind: str  # one of KINDS
    why_other: str = ""
    lost: bool = False
    loss_cause: Optional[str] = None  # "loss" (the emulator), "drop" (--drop)
    asked: Optional[str] = None  # the --drop form that matched
    nth: int = 0  # its place among its end's own datagrams (the channel's copies not counted)
    channel: Optional[str] = None  # "copy": the channel sent it again; "held": held back by it
    message: Optional[int] = None  # DATA: the message it carries; ACK: the message it acknowledges
    repeat: Optional[str] = None  # why it is a copy: TIMEOUT, AT_ONCE, ANSWER, CHANNEL
    repeat_of: Optional[int] = None  # the index of the copy before it
    gap: float = 0.0  # usec since that copy
    answers: Optional[int] = None  # an ACK: the index of the PDU it answers
    answers_sent: Optional[float] = None  # and when that PDU was sent
    arrived: Optional[float] = None  # reached the other end's socket, usec
    read: Optional[float] = None  # read by the other end, usec
    overtaken_by: Optional[int] = None  # a later PDU of its end read before it
    ignored: bool = False  # read, and left aside by a step
    answer_lost: bool = False  # an ACK answering it was lost
    marks: List[Tuple[str, str]] = field(default_factory=list)  # ("!" fault, "~" repeat, "*" milestone, "." note)
    role: str = "client"  # its colour

    @property
    def from_client(self) -> bool:
        return self.side == "client"

    @property
    def receiver(self) -> str:
        return "server" if self.side == "client" else "client"

    def label(self) -> str:
        """Kind and the numbers the kind carries: an ACK its ack_num, DATA its seq_num."""
        h = self.header
        if h is None:
            return "other (%d bytes, no header)" % self.size
        text = {
            "SYN": lambda: "SYN seq=%s" % number(h.seq_num),
            "SYN-ACK": lambda: "SYN-ACK seq=%s ack=%s" % (number(h.seq_num), number(h.ack_num)),
            "handshake ACK": lambda: "handshake ACK ack=%s" % number(h.ack_num),
            "DATA": lambda: "DATA seq=%s" % number(h.seq_num),
            "ACK": lambda: "ACK ack=%s" % number(h.ack_num),
            "other": lambda: "other syn=%d ack=%d fin=%d seq=%s ack=%s" % (
                h.syn, h.ack, h.fin, number(h.seq_num), number(h.ack_num)),
        }[self.kind]()
        if self.kind == "DATA" or self.payload_size:
            text += " len=%d" % self.payload_size
        return text


@dataclass
class Step:
    index: int  # among the record's steps, from 1
    side: str
    time: float
    name: str  # one of the library's STEPS
    state: str
    seq_loc: int
    seq_dist: int
    queued: int
    place: Optional[int]  # a delivery: its place among the server's deliveries
    pdu: Optional[Dict[str, Any]]
    text: str = ""
    delivers: Optional[int] = None  # the message a delivery delivered
    alarm: bool = False  # the protocol delivered the wrong message or refused a new one

    def holds(self) -> str:
        """What the end holds after it, as a narrow column says it."""
        short = SHORT_STATES.get(self.state, self.state)
        return "%s next=%d" % (short, self.seq_loc) if self.side == "client" else \
            "%s expect=%d" % (short, self.seq_dist)


class Median:
    """The median of many numbers, held as doubles (8 bytes each)."""

    def __init__(self):
        self.values = array("d")

    def add(self, v: float) -> None:
        self.values.append(v)

    def __len__(self) -> int:
        return len(self.values)

    def get(self, default: float) -> float:
        if not self.values:
            return default
        ordered = sorted(self.values)
        return ordered[len(ordered) // 2]


@dataclass
class Summary:
    lines: List[str]
    verdict: int  # 0: every message delivered once and in order, the run done; 1 otherwise
    counts: Dict[str, Any]
    model_usec: Optional[float]
    elapsed_usec: float


class Analysis:
    """Takes a run's events in order: `datagram`, `step`, `message`, `end`
    (each a record's event, as record.Reader checks it), or `wire` (a capture's
    datagram). Each returns the items the views can now draw: ("pdu", Pdu) at
    its send or loss, ("step", Step), ("note", time, side, text) for what an
    arrival tells. `finish` gives the summary."""

    def __init__(self, header: Optional[Dict[str, Any]] = None):
        self.header = header
        self.capture = header is None
        s = header["settings"] if header else {}
        self.settings = s
        self.version = header["version"] if header else 0
        self.messages = s.get("messages")  # None: a capture does not say
        self.timeout = s["timeout_ms"] * 1e3 if header else None
        drop = s.get("drop", {})
        self.drop_places = drop if isinstance(drop, dict) else {}
        self.delayed = bool(s.get("delay_ms") or s.get("jitter_ms"))
        self.start: Optional[float] = None  # the first event's time: the views' zero
        self.first_pdu: Optional[float] = None
        self.last_datagram: Optional[float] = None
        self.end: Optional[Dict[str, Any]] = None
        self.ended_v1 = False
        self.in_flight: Dict[int, Pdu] = {}
        self.lost_numbers: set = set()
        self.read_numbers_max = {"client": 0, "server": 0}  # the highest PDU number each end read
        self.ports: Dict[str, int] = {}
        self.steps = 0
        self.last_step_time = None
        self.conn = Connection(1, self)
        self.connections = [self.conn]
        self.message_events = 0
        self.line = 0  # the record's line being read, for what it gets wrong

    # --- the way in -------------------------------------------------------

    def _clock(self, t: float) -> None:
        if self.start is None:
            self.start = t

    def feed(self, event: Dict[str, Any]) -> List[tuple]:
        self.line = event.get("line", 0)
        kind = event["event"]
        if kind == "datagram":
            return self.datagram(event)
        if kind == "step":
            return self.step(event)
        if kind == "message":
            self._clock(event["time_usec"])
            self.message_events += 1
            self.conn.message_read(event)
            return []
        if kind == "trace":
            self._clock(event["time_usec"])
            return [("trace", float(event["time_usec"]), event["side"], event["text"])]
        if kind == "end":
            self.end = event
        elif kind == "summary":
            self.ended_v1 = True
        return []

    def datagram(self, e: Dict[str, Any]) -> List[tuple]:
        t = float(e["time_usec"])
        self._clock(t)
        self.last_datagram = t
        if e["action"] == "released":
            return self._released(e, t)
        none = NO_NUMBER
        header = Header(e["source_port"], e["dest_port"], none if e["seq_num"] is None else e["seq_num"],
                        none if e["ack_num"] is None else e["ack_num"], e["syn"], e["ack"], e["fin"])
        if e["action"] == "received":
            return self._received(e, header)
        kind, why = classify(header, e["side"] == "client")
        pdu = Pdu(e["pdu"], e["side"], t, header, e["size"], bytes.fromhex(e["payload_start"]), e["payload_size"],
                  kind, why, lost=e["action"] == "dropped", nth=e["nth"])
        if pdu.lost:
            pdu.loss_cause = e.get("cause")
            pdu.asked = e.get("asked")
            if pdu.loss_cause is None:  # version 1: the places --drop asked
                asked = pdu.nth in self.drop_places.get(pdu.side, ())
                pdu.loss_cause = "drop" if asked else "loss"
            self.lost_numbers.add(pdu.index)
        if kind == "DATA" and pdu.side == "client":
            pdu.message = e.get("message")
        if e.get("held"):
            pdu.channel = "held"
        elif e.get("channel"):
            pdu.channel = e["channel"]
        self._check_ports(pdu, e["line"] if "line" in e else 0)
        return self.conn.sent(pdu, held_late=self.version == 1 and pdu.channel == "held")

    def wire(self, index: int, time_usec: float, from_client: bool, header: Optional[Header], payload: bytes,
             size: int, why_short: str = "") -> List[tuple]:
        """A capture's datagram: sent, and on the wire at once, its read unknown."""
        self._clock(time_usec)
        self.last_datagram = time_usec
        side = "client" if from_client else "server"
        if header is None:
            kind, why = "other", why_short
        else:
            kind, why = classify(header, from_client)
        pdu = Pdu(index, side, time_usec, header, size, payload, len(payload), kind, why)
        pdu.arrived = time_usec
        if kind == "SYN" and self.conn.starts_anew(pdu):
            self.conn = Connection(len(self.connections) + 1, self)
            self.connections.append(self.conn)
            items = [("connection", self.conn.number)]
        else:
            items = []
        return items + self.conn.sent(pdu)

    def _check_ports(self, pdu: Pdu, line: int) -> None:
        """The record's ports: an end's source port is the other's destination."""
        h = pdu.header
        self.ports.setdefault(pdu.side, h.source_port)
        other = self.ports.get(pdu.receiver)
        if other is not None and h.dest_port != other:
            pdu.marks.append(("!", "dest_port is %d, not the %s's port %d" % (h.dest_port, pdu.receiver, other)))
            self.conn.faults += 1

    def _released(self, e: Dict[str, Any], t: float) -> List[tuple]:
        from .record import RecordError
        pdu = self.in_flight.get(e["pdu"])
        if pdu is None or pdu.channel != "held":
            raise RecordError(self.line, "pdu", "no PDU %d is held back by the channel" % e["pdu"])
        text = "%d sent on by the lab's channel, %s after the %s sent it" % (pdu.index, ms(t - pdu.time), pdu.side)
        pdu.marks.append((".", text))
        return [("note", t, pdu.side, text)]

    def _received(self, e: Dict[str, Any], header: Header) -> List[tuple]:
        from .record import RecordError  # the record's own fault, said as one
        number_ = e["pdu"]
        if number_ is None:
            return []
        line = self.line
        if number_ in self.lost_numbers:
            raise RecordError(line, "pdu", "PDU %d was lost: no end can read it" % number_)
        pdu = self.in_flight.pop(number_, None)
        if pdu is None:
            raise RecordError(line, "pdu", "no PDU %d is on its way" % number_)
        if pdu.side == e["side"]:
            raise RecordError(line, "side", "the %s reads its own PDU %d" % (e["side"], number_))
        if pdu.header != header:
            raise RecordError(line, "pdu", "PDU %d read with other header fields than it was sent" % number_)
        pdu.arrived, pdu.read = float(e["socket_usec"]), float(e["time_usec"])
        return self.conn.read(pdu)

    def step(self, e: Dict[str, Any]) -> List[tuple]:
        t = float(e["time_usec"])
        self._clock(t)
        self.steps += 1
        s = Step(self.steps, e["side"], t, e["step"], e["state"], e["seq_loc"], e["seq_dist"], e["queued"],
                 e["message"], e["pdu"])
        self.conn.took(s)
        return [("step", s)]

    # --- the way out --------------------------------------------------------

    def finish(self) -> Summary:
        return summarise(self)


class Connection:
    """One run of the protocol: what its ends sent, read and delivered."""

    def __init__(self, number_: int, run: Analysis):
        self.number = number_
        self.run = run
        self.count = {side: {k: 0 for k in KINDS} for side in SIDES}
        self.lost = {side: {k: 0 for k in KINDS} for side in SIDES}
        self.repeats: Dict[Tuple[str, str], int] = {}  # (kind, cause) -> count
        self.asked = 0
        self.nth = {"client": 0, "server": 0}
        self.last_by: Dict[Tuple[str, str], Pdu] = {}
        self.last_read: Dict[str, Optional[Pdu]] = {"client": None, "server": None}
        self.last_read_of: Dict[Tuple[str, str], Pdu] = {}  # (reader, kind): the latest it read
        self.synacks = 0
        self.sent_messages = 0  # new DATA the client sent
        self.payload_bytes = 0
        self.first_sent: Dict[int, float] = {}
        self.acked_at: Dict[int, float] = {}
        self.delivered = bytearray()  # per message: times delivered (at most 255)
        self.deliveries = 0
        self.highest_first = 0
        self.out_of_order = False
        self.strangers = 0
        self.delays = Median()
        self.timeout_gaps = Median()
        self.rtts = Median()
        self.first_data: Optional[float] = None
        self.last_ack_read: Optional[float] = None
        self.acked_messages = 0
        self.loss_units = 0  # the model's cost of the losses, in time-outs
        self.synack_through = False
        self.handshake_done = False
        self.overtakings = 0
        self.premature = 0
        self.never_read: List[int] = []
        self.faults = 0
        self.steps_seen = False
        # What feeds the verdict: the programs' own messages in version 2
        # (sent, then read), the server's steps in version 1, the wire in a capture.
        self.by_messages = run.version >= 2
        self.sent_texts: Dict[bytes, List[int]] = {}  # a sent message's digest -> its numbers
        self.step_times = bytearray()  # per message: deliveries the steps told
        self.step_deliveries = 0
        self.step_highest = 0
        # Each message sent, by its size and first bytes: what the server
        # program read is told by them when no step says which it delivered.
        self.by_text: Dict[Tuple[int, bytes], List[int]] = {}
        # The server as a capture shows it: the bit it expects next.
        self.syn: Optional[Pdu] = None
        self.synack: Optional[Pdu] = None
        self.hs_ack: Optional[Pdu] = None
        self.hs_acks = 0
        self.expects: Optional[int] = None
        self.unacked: Optional[Pdu] = None  # the DATA in flight, as the client's side shows it
        self.last_data: Optional[Pdu] = None
        self.last_data_acked = False
        self.syn_time: Optional[float] = None
        self.handshake_at: Optional[float] = None

    def starts_anew(self, pdu: Pdu) -> bool:
        return self.syn is not None and (self.hs_ack is not None or self.sent_messages > 0
                                         or pdu.header != self.syn.header)

    def fault(self, pdu: Pdu, text: str) -> None:
        pdu.marks.append(("!", text))
        self.faults += 1

    # --- a PDU leaves its end --------------------------------------------------

    def sent(self, pdu: Pdu, held_late: bool = False) -> List[tuple]:
        run = self.run
        if run.first_pdu is None:
            run.first_pdu = pdu.time
        self.count[pdu.side][pdu.kind] += 1
        own = pdu.channel != "copy" and not held_late
        if own:
            self.nth[pdu.side] += 1
            if not run.capture and pdu.nth != self.nth[pdu.side]:
                from .record import RecordError
                raise RecordError(run.line, "nth", "PDU %d is the %s's datagram %d, not %d (the channel's copies "
                                  "are not counted)" % (pdu.index, pdu.side, self.nth[pdu.side], pdu.nth))
        if pdu.lost:
            self.lost[pdu.side][pdu.kind] += 1
            if pdu.loss_cause == "drop":
                self.asked += 1
            self._loss_cost(pdu)
            pdu.marks.append(("!", "LOST at the %s, before it left (%s)" % (
                pdu.side, "asked by --drop" + (" " + pdu.asked if pdu.asked else "") if pdu.loss_cause == "drop"
                else "the loss emulator")))
        elif not run.capture:
            run.in_flight[pdu.index] = pdu
        if pdu.kind == "SYN-ACK":
            self.synacks += 1
            if not pdu.lost:
                self.synack_through = True
        if pdu.kind == "handshake ACK" and not pdu.lost:
            self.handshake_done = True
        if pdu.channel == "held":
            self.loss_units += 1  # the client's time-out, as for a loss
        self._repeat(pdu, own and not held_late)
        if pdu.kind == "DATA":
            if self.first_data is None:
                self.first_data = pdu.time
            if pdu.message is not None and pdu.repeat is None and own:
                self.payload_bytes += pdu.payload_size
        if pdu.kind == "ACK" and pdu.lost:
            answered = self._answered(pdu)
            if answered is not None:
                answered.answer_lost = True
        self._checks(pdu)
        if run.capture and not pdu.lost:
            items = self.read(pdu)
        else:
            items = []
        pdu.role = ("lost" if pdu.lost or any(m[0] == "!" for m in pdu.marks) else
                    "channel" if pdu.channel and (pdu.channel == "copy" or held_late) else
                    "repeat" if pdu.repeat else pdu.side)
        return [("pdu", pdu)] + items

    def _same(self, a: Pdu, b: Pdu) -> bool:
        return (a.header is not None and b.header is not None and a.header.without_ports() == b.header.without_ports()
                and a.payload_size == b.payload_size and a.payload == b.payload)

    def _repeat(self, pdu: Pdu, own: bool) -> None:
        """Whether it copies its end's PDU of the same kind before it, and why."""
        key = (pdu.side, pdu.kind)
        before = self.last_by.get(key)
        if pdu.channel == "copy" or not own:
            # The lab's channel sent it, not the end: a copy of the message
            # the record names, else of the latest with its bytes.
            source = before if before is not None and self._same(before, pdu) else None
            pdu.repeat, pdu.repeat_of = CHANNEL, source.index if source else None
            if pdu.message is None:
                same = self.by_text.get((pdu.payload_size, pdu.payload), [])
                pdu.message = source.message if source else same[-1] if same else None
            if pdu.channel == "copy":
                pdu.marks.append(("~", "a copy the lab's channel sent again (--duplicate)"))
            else:
                pdu.marks.append(("~", "the first copy, held back by the lab's channel, sent now (--reorder)"))
            self._count_repeat(pdu)
            return
        if pdu.kind == "DATA":
            if before is not None and self._same(before, pdu):
                pdu.message = before.message
            else:
                self.sent_messages += 1
                if pdu.message != self.sent_messages and pdu.message is not None:
                    from .record import RecordError
                    raise RecordError(self.run.line, "message", "%d, but this DATA carries message %d"
                                      % (pdu.message, self.sent_messages))
                pdu.message = self.sent_messages
                self.first_sent[pdu.message] = pdu.time
                if not self.run.capture:
                    self.by_text.setdefault((pdu.payload_size, pdu.payload), []).append(pdu.message)
        elif pdu.kind in ("ACK", "handshake ACK"):
            answered = self._answered(pdu)
            if answered is not None:
                pdu.answers, pdu.answers_sent = answered.index, answered.time
                if pdu.kind == "ACK" and answered.kind == "DATA":
                    pdu.message = answered.message
        self.last_by[key] = pdu
        if before is None or not self._same(before, pdu):
            answered = self._answered(pdu) if pdu.kind == "ACK" else None
            if answered is not None and answered.kind == "DATA" and answered.channel is not None:
                pdu.marks.append((".", "answers %d, %s" % (answered.index, "the lab's channel's copy"
                                                           if answered.channel == "copy" else
                                                           "the DATA the channel held back")))
            if pdu.channel == "held":
                pdu.marks.append(("~", "held back by the lab's channel: it arrives late (--reorder)"))
            return
        pdu.repeat_of, pdu.gap = before.index, pdu.time - before.time
        gap = ms(pdu.gap)
        if pdu.kind == "SYN-ACK" and self.synacks == 2:
            pdu.repeat = AT_ONCE
            pdu.marks.append(("~", "the repeating thread's first copy, sent at once"))
        elif pdu.kind in ("SYN", "SYN-ACK", "DATA"):
            pdu.repeat = TIMEOUT
            text = "repeat of %d after %s" % (before.index, gap)
            if self.run.timeout is not None:
                text += " (time-out %s)" % ms(self.run.timeout)
            if pdu.kind == "DATA":
                self.timeout_gaps.add(pdu.gap)
                text += self._why_data_again(before)
            pdu.marks.append(("~", text))
        else:
            pdu.repeat = ANSWER
            answered = self._answered(pdu)
            what = "SYN-ACK" if pdu.kind == "handshake ACK" else "DATA"
            if answered is None or answered.kind not in ("SYN-ACK", "DATA"):
                how = "an answer again"
            elif answered.repeat == CHANNEL:
                how = "answers %d, the lab's channel's copy" % answered.index
            elif answered.repeat:
                how = "answers %d, a repeated %s" % (answered.index, what)
            elif answered.overtaken_by is not None:
                how = "answers %d, which came after %d" % (answered.index, answered.overtaken_by)
            elif pdu.kind == "ACK" and answered.message is not None and not self._has(answered.message):
                how = "answers %d, a DATA the server refused" % answered.index
            else:
                how = "answers %d again" % answered.index
            pdu.marks.append(("~", "repeat: " + how))
        self._count_repeat(pdu)

    def _answered(self, pdu: Pdu) -> Optional[Pdu]:
        """What an ACK answers: the latest DATA (a handshake ACK: SYN-ACK) its end read."""
        return self.last_read_of.get((pdu.side, "DATA" if pdu.kind == "ACK" else "SYN-ACK"))

    def _why_data_again(self, before: Pdu) -> str:
        """What made the client's time-out run out on the copy before."""
        if self.run.capture:
            return ""
        if before.lost:
            return ": %d was lost" % before.index
        if before.channel == "held":
            return ": %d is held back by the channel" % before.index
        if before.ignored:
            return ": the server left %d aside" % before.index
        if before.answer_lost:
            return ": the ACK of %d was lost" % before.index
        self.premature += 1
        return ": premature, %d still on its way or its ACK" % before.index

    def _count_repeat(self, pdu: Pdu) -> None:
        key = (pdu.kind, pdu.repeat)
        self.repeats[key] = self.repeats.get(key, 0) + 1

    def _loss_cost(self, pdu: Pdu) -> None:
        """What the loss costs in the model, in time-outs."""
        if pdu.kind == "SYN":
            # A failed attempt of the handshake: the client's pause, then its read.
            self.loss_units += 2
        elif pdu.kind == "SYN-ACK":
            # Two are sent at once, then one a time-out: the client's first read,
            # one time-out after its SYN, still finds the next; every other loss
            # after the first costs it an attempt.
            if not self.synack_through:
                lost_before = self.lost[pdu.side]["SYN-ACK"] - 1
                if lost_before > 0 and lost_before % 2 == 0:
                    self.loss_units += 2
        elif pdu.kind == "handshake ACK":
            # Until one came through, DATA meets a server still waiting for it.
            if not self.handshake_done:
                self.loss_units += 1
        elif pdu.kind in ("DATA", "ACK"):
            self.loss_units += 1

    # --- a PDU reaches the other end ------------------------------------------------

    def read(self, pdu: Pdu) -> List[tuple]:
        run = self.run
        items: List[tuple] = []
        receiver = pdu.receiver
        self.last_read[receiver] = pdu
        self.last_read_of[(receiver, pdu.kind)] = pdu
        if pdu.read is not None:
            self.delays.add(pdu.read - pdu.time)
            if run.timeout is not None and pdu.read - pdu.arrived > run.timeout / 4:
                text = "%d waited %s in the %s's socket before it was read" % (
                    pdu.index, ms(pdu.read - pdu.arrived), receiver)
                pdu.marks.append((".", text))
                items.append(("note", pdu.read, receiver, text))
            highest = run.read_numbers_max[receiver]
            if pdu.index < highest and pdu.channel != "held":
                pdu.overtaken_by = highest
                self.overtakings += 1
                text = "%d reached the %s after %d: overtaken on the line" % (pdu.index, receiver, highest)
                pdu.marks.append((".", text))
                items.append(("note", pdu.read, receiver, text))
            run.read_numbers_max[receiver] = max(highest, pdu.index)
        if pdu.kind == "ACK" and pdu.read is not None and pdu.answers_sent is not None:
            # A round trip: the DATA's send to the client's read of the ACK that answers it.
            self.rtts.add(pdu.read - pdu.answers_sent)
        if pdu.kind == "ACK" and pdu.message is not None and pdu.message not in self.acked_at:
            self.acked_at[pdu.message] = pdu.read if pdu.read is not None else pdu.time
            self.acked_messages += 1
            self.last_ack_read = self.acked_at[pdu.message]
        if run.capture:
            self._capture_server(pdu)
        return items

    def _capture_server(self, pdu: Pdu) -> None:
        """The server's deliveries as a capture shows them: DATA with the bit it
        expects, once the handshake is complete."""
        if pdu.kind == "DATA" and self.hs_ack is not None and pdu.header.seq_num == self.server_expects():
            self._delivered(pdu.message)
            signed = pdu.header.seq_num - (1 << 32) if pdu.header.seq_num & 0x80000000 else pdu.header.seq_num
            self.expects = int(math.fmod(signed + 1, 2)) & NO_NUMBER

    def server_expects(self) -> int:
        """The SYN's low byte at first (as a signed byte, widened), flipped by
        each in-order DATA."""
        if self.expects is None:
            low = self.syn.header.seq_num & 0xFF if self.syn is not None else 0
            self.expects = (low - 256 if low > 127 else low) & NO_NUMBER
        return self.expects

    def _has(self, message: Optional[int]) -> bool:
        """Whether the server delivered `message` already, as its steps (or the wire) tell."""
        if message is None:
            return False
        if self.steps_seen:
            return message < len(self.step_times) and self.step_times[message] > 0
        return self._times(message) > 0

    def _times(self, message: int) -> int:
        return self.delivered[message] if message < len(self.delivered) else 0

    def _delivered(self, message: Optional[int]) -> None:
        self.deliveries += 1
        if message is None:
            self.strangers += 1
            return
        if message >= len(self.delivered):
            self.delivered.extend(bytes(message + 1 - len(self.delivered)))
        if self.delivered[message] == 0:
            if message < self.highest_first:
                self.out_of_order = True
            self.highest_first = max(self.highest_first, message)
        self.delivered[message] = min(255, self.delivered[message] + 1)

    # --- a step of an end ---------------------------------------------------------

    def message_read(self, e: Dict[str, Any]) -> None:
        """A message the client handed over, or the server program read: the
        verdict compares the two (version 1: read against the DATA sent, when
        no step told the deliveries)."""
        if self.by_messages:
            digest = hashlib.blake2b(bytes.fromhex(e["hex"]), digest_size=12).digest()
            if e.get("action") == "sent":
                self.sent_texts.setdefault(digest, []).append(e["number"])
                return
            same = self.sent_texts.get(digest, [])
        elif self.steps_seen:
            return
        else:
            text = bytes.fromhex(e["hex"])
            same = self.by_text.get((e["size"], text[:32]), [])
        which = next((m for m in same if self._times(m) == 0), same[-1] if same else None)
        self._delivered(which)

    def took(self, s: Step) -> None:
        self.steps_seen = True
        read = self.last_read[s.side]
        data = self.last_read_of.get(("server", "DATA")) if s.side == "server" else None
        which = data.message if data is not None else None
        pdu_kind = s.pdu["kind"] if s.pdu else None
        if s.name == "delivered":
            s.delivers = which
            self.step_deliveries += 1
            if which is not None:
                if which >= len(self.step_times):
                    self.step_times.extend(bytes(which + 1 - len(self.step_times)))
                first = self.step_times[which] == 0
                self.step_times[which] = min(255, self.step_times[which] + 1)
                self.step_highest = max(self.step_highest, which)
            if not self.by_messages:
                self._delivered(which)
            if which is None:
                s.text, s.alarm = "delivered a message the client never sent", True
            elif self.step_times[which] > 1:
                s.text, s.alarm = "delivered message %d again" % which, True
            elif which < self.step_highest:
                s.text, s.alarm = "delivered message %d, after message %d" % (which, self.step_highest), True
            else:
                s.text = "delivered message %d" % which
            if s.place != self.step_deliveries:
                s.text += " (as delivery %d)" % s.place
        elif s.name == "acked_again":
            seq = s.pdu["seq_num"] if s.pdu else None
            s.text = "seq=%s again: acknowledged, not delivered" % ("-" if seq is None else seq)
            if which is not None and (which >= len(self.step_times) or self.step_times[which] == 0):
                s.text += " (message %d, never delivered)" % which
                s.alarm = True
        elif s.name == "ignored":
            s.text = "%s ignored" % (pdu_kind or "PDU")
            if read is not None:
                read.ignored = True
        elif s.name == "passed_over":
            s.text = "%s passed over" % (pdu_kind or "PDU")
            if read is not None:
                read.ignored = True
        else:
            s.text = {
                "state": "now %s" % s.state,
                "syn_answered": "SYN accepted, answered with a SYN-ACK",
                "synack_taken": "SYN-ACK taken, handshake ACK sent",
                "ack_taken": "ACK taken, next bit %d" % s.seq_loc,
                "synack_again": "SYN-ACK again, handshake ACK sent again",
            }.get(s.name, s.name)

    # --- what the PDUs show, as a capture shows it -------------------------------

    def _checks(self, pdu: Pdu) -> None:
        """The faults a sequence of PDUs shows: numbers a kind does not carry,
        a handshake that does not match, DATA before it, broken alternation,
        ACKs for nothing in flight, datagrams that fit no kind."""
        h = pdu.header
        if pdu.kind == "other":
            self.fault(pdu, "fits no kind: %s" % pdu.why_other)
            return
        if pdu.channel == "copy":
            return
        if pdu.kind == "SYN":
            self._unused(pdu, "ack_num", h.ack_num)
            if self.syn is None:
                self.syn, self.syn_time = pdu, pdu.time
        elif pdu.kind == "SYN-ACK":
            if self.synack is None:
                self.synack = pdu
                if self.syn is None:
                    self.fault(pdu, "SYN-ACK with no SYN before it")
                elif h.ack_num != self.syn.header.seq_num:
                    self.fault(pdu, "acknowledges %d, the SYN carried seq=%d" % (h.ack_num, self.syn.header.seq_num))
            elif h.without_ports() != self.synack.header.without_ports():
                self.fault(pdu, "SYN-ACK differs from the first one")
        elif pdu.kind == "handshake ACK":
            self._unused(pdu, "seq_num", h.seq_num)
            if self.synack is None:
                self.fault(pdu, "handshake ACK with no SYN-ACK before it")
                return
            if h.ack_num != self.synack.header.seq_num:
                self.fault(pdu, "acknowledges %d, the SYN-ACK carried seq=%d" % (h.ack_num, self.synack.header.seq_num))
            if self.hs_ack is None and not pdu.lost:
                self.hs_ack = pdu
                self.handshake_at = pdu.time
                pdu.marks.append(("*", "handshake complete, %s after the first SYN" % ms(
                    pdu.time - (self.syn_time if self.syn_time is not None else self.synack.time))))
        elif pdu.kind == "DATA":
            self._unused(pdu, "ack_num", h.ack_num)
            if not self.run.capture:
                # A record's steps tell what each end made of it.
                if pdu.repeat is not None and pdu.marks and pdu.marks[-1][0] == "~" and self._has(pdu.message):
                    pdu.marks[-1] = ("~", pdu.marks[-1][1] + "; the server has it already")
                return
            if pdu.repeat is not None:
                if pdu.marks and pdu.marks[-1][0] == "~" and self._has(pdu.message):
                    pdu.marks[-1] = ("~", pdu.marks[-1][1] + "; the server has it already")
                self.last_data_acked = False
                return
            if self.hs_ack is None and self.run.capture:
                self.fault(pdu, "DATA before the handshake completed: the server drops it")
            if self.last_data is not None and not self.last_data_acked:
                self.fault(pdu, "new DATA while DATA seq=%d is not acknowledged" % self.last_data.header.seq_num)
            if self.run.capture and self.hs_ack is not None and h.seq_num != self.server_expects():
                self.fault(pdu, "alternation broken: seq=%d, expected %d; the server takes it for a repeat "
                           "and does not deliver it" % (h.seq_num, self.server_expects()))
            self.last_data, self.last_data_acked = pdu, False
        elif pdu.kind == "ACK":
            self._unused(pdu, "seq_num", h.seq_num)
            if not self.run.capture:
                return
            last = self.last_data
            if last is not None and not self.last_data_acked and h.ack_num == last.header.seq_num:
                if not pdu.lost:
                    self.last_data_acked = True
                return
            answered = self.last_read_of.get(("server", "DATA"))
            if (last is not None and h.ack_num == last.header.seq_num and answered is not None
                    and answered.kind == "DATA" and answered.repeat is not None):
                return
            if last is None:
                in_flight = "no DATA sent yet"
            elif not self.last_data_acked:
                in_flight = "in flight: seq=%d" % last.header.seq_num
            elif h.ack_num == last.header.seq_num:
                in_flight = "seq=%d is acknowledged already" % last.header.seq_num
            else:
                in_flight = "nothing in flight"
            self.fault(pdu, "ACK for seq=%s, which is not in flight (%s)" % (number(h.ack_num), in_flight))

    def _unused(self, pdu: Pdu, name: str, value: int) -> None:
        if value != NO_NUMBER:
            self.fault(pdu, "%s is %d; this kind carries 0xFFFFFFFF there" % (name, value))


def _join(parts: List[str]) -> str:
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " and " + parts[-1]


def delivery_line(conn: Connection, messages: int) -> Tuple[str, bool]:
    """What the server delivered, and whether it is every message once, in order."""
    problems = []
    for m in range(1, messages + 1):
        times = conn._times(m)
        if times != 1:
            problems.append("message %d %s" % (m, "never" if times == 0 else "twice" if times == 2 else
                                               "%d times" % times))
    beyond = sum(1 for m in range(messages + 1, len(conn.delivered)) if conn.delivered[m])
    if beyond or conn.strangers:
        problems.append("%d never sent" % (beyond + conn.strangers))
    if conn.out_of_order:
        problems.append("out of order")
    if not problems:
        return "delivered: %d of %d, exactly once, in order" % (messages, messages), True
    return "delivered: %d of %d, but %s" % (conn.deliveries, messages, _join(problems)), False


def summarise(run: Analysis) -> Summary:
    lines: List[str] = []
    verdict = 0
    counts: Dict[str, Any] = {}
    model = None
    elapsed = 0.0
    for conn in run.connections:
        if len(run.connections) > 1:
            lines.append("connection %d:" % conn.number)
        messages = run.messages if run.messages is not None else conn.sent_messages
        line, exact = delivery_line(conn, messages)
        if run.capture:
            line += " (as the server's bit shows on the wire)"
        lines.append(line)
        if not exact:
            verdict = 1
        by_side = {side: sum(conn.count[side].values()) for side in SIDES}
        total = sum(by_side.values())
        per_kind = ", ".join("%s %d" % (k, conn.count["client"][k] + conn.count["server"][k]) for k in KINDS
                             if k != "other" or conn.count["client"][k] + conn.count["server"][k])
        lines.append("PDUs: %d (%s); %d by the client, %d by the server" % (total, per_kind, by_side["client"],
                                                                          by_side["server"]))
        if not run.capture:
            lost = {side: sum(conn.lost[side].values()) for side in SIDES}
            by_kind = ", ".join("%s %s %d" % (side, k, conn.lost[side][k]) for side in SIDES for k in KINDS
                                if conn.lost[side][k])
            lines.append("losses: %d (client %d of %d, server %d of %d); asked by --drop: %d%s" % (
                lost["client"] + lost["server"], lost["client"], by_side["client"], lost["server"],
                by_side["server"], conn.asked, "; " + by_kind if by_kind else ""))
        words = {TIMEOUT: "after a time-out", AT_ONCE: "sent at once", ANSWER: "answering a repeat",
                 CHANNEL: "the lab's channel's"}
        parts = ["%s %d %s" % (k, conn.repeats[(k, c)], words[c]) for k in KINDS for c in words
                 if conn.repeats.get((k, c))]
        repeats = sum(conn.repeats.values())
        lines.append("repeats: %d%s" % (repeats, " (" + ", ".join(parts) + ")" if parts else ""))
        if conn.premature:
            lines.append("premature time-outs: %d, DATA repeated while the copy before or its ACK was still on "
                         "its way; the server acknowledged each copy again" % conn.premature)
        if conn.overtakings:
            lines.append("overtakings: %d on the line, %s" % (
                conn.overtakings, "harmless: every message delivered once, in order" if exact else
                "and the run did not deliver every message once, in order"))
        never = sorted(run.in_flight) if conn is run.conn and not run.capture else []
        if never:
            shown = ", ".join(map(str, never[:10])) + (" and %d more" % (len(never) - 10) if len(never) > 10 else "")
            lines.append("never read: %d PDU%s (%s)" % (len(never), "" if len(never) == 1 else "s", shown))
        acked = len(conn.acked_at)
        lines.append("messages: %d sent, %d acknowledged, %d delivered, %d payload bytes" % (
            conn.sent_messages, acked, sum(1 for m in range(1, len(conn.delivered)) if conn.delivered[m]),
            conn.payload_bytes))
        if conn.handshake_at is not None and conn.syn_time is not None:
            lines.append("handshake time: %s (first SYN to handshake ACK)" % ms(conn.handshake_at - conn.syn_time))
        else:
            lines.append("handshake time: not completed")
        times = [conn.acked_at[m] - conn.first_sent[m] for m in conn.acked_at if m in conn.first_sent]
        if times:
            lines.append("time per message: mean %s, min %s, max %s (first copy of DATA to its ACK)" % (
                ms(sum(times) / len(times)), ms(min(times)), ms(max(times))))
        lines.append("faults marked: %d" % conn.faults)
        if conn.rtts and run.delayed:
            rtt = conn.rtts.get(0.0)
            span = (conn.last_ack_read or 0) - (conn.first_data or 0)
            if rtt > 0 and span > 0:
                rate = conn.acked_messages / (span / 1e6)
                bound = 1e6 / rtt
                lines.append("round trip: %s (median of %d); rate %.1f messages/s, stop-and-wait bound %.1f/s for "
                             "that round trip: %.2f of it" % (ms(rtt), len(conn.rtts), rate, bound, rate / bound))
        counts = {"pdus": total, "by_side": by_side, "kinds": conn.count, "lost": conn.lost,
                  "repeats": dict(conn.repeats), "delivered": conn.deliveries, "exact": exact}
        if not run.capture and run.first_pdu is not None:
            t = conn.timeout_gaps.get(run.timeout)
            delay = conn.delays.get(0.0)
            model = t + (messages + 1) * 2 * delay + conn.loss_units * t
            elapsed = (run.last_datagram or run.first_pdu) - run.first_pdu
            lines.append("elapsed: %s, first PDU to last; stop-and-wait model: %s (%d time-out%s for the losses, "
                         "time-out %s, waited %s)" % (ms(elapsed), ms(model), conn.loss_units,
                                                      "" if conn.loss_units == 1 else "s", ms(run.timeout), ms(t)))
    if not run.capture:
        if run.end is not None:
            reason = run.end["reason"]
            if reason != "done":
                verdict = 1
                lines.append("the run %s%s" % ("was interrupted" if reason == "interrupted" else "failed",
                                               ": " + run.end["why"] if run.end.get("why") else ""))
        elif not run.ended_v1:
            verdict = 1
            lines.append("the record ends before its end line: the run was cut short")
    return Summary(lines, verdict, counts, model, elapsed)
