#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws a VYR-TCP exchange from a packet capture as a ladder diagram.

    vyrtcp_ladder.py CAPTURE [--svg FILE] [--html FILE] [--byte-order little|big]

CAPTURE is a pcap or pcapng file, for instance one written by
    tshark -i lo -f 'udp port 13484 or udp port 13485' -w run.pcapng
while `server` and `client` run. Every PDU becomes one arrow, the client on the
left and the server on the right, labelled with its kind, its numbers, its
payload size and the time since the first PDU. Lines marked "!" are what goes
wrong: a retransmitted DATA (with the gap since its first copy), an ACK for a
number that is not in flight, broken alternation, DATA before the handshake
completed, a PDU that fits no kind. Lines marked "~" are repeats the protocol
makes on purpose, such as the SYN-ACK the server repeats until it has the
handshake ACK; "*" marks the end of the handshake. A summary closes the ladder; --svg writes the same ladder as an
SVG picture, and --html a page to step through one PDU at a time (what each
end held is not in a capture: the page says so).

Only the Python standard library is needed: the capture is read here, not by
tshark. The header travels in the sender's byte order, little-endian on the
hosts the system runs on; --byte-order big reads captures of big-endian hosts.
"""

import argparse
import json
import math
import os
import struct
import sys
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple
from xml.sax.saxutils import escape

# The release this tool comes with: the library's version (the package tests
# hold the two together).
VERSION = "1.2.0"

SERVER_PORT = 13484
CLIENT_PORT = 13485
HEADER_SIZE = 15
HEADER_FORMAT = "HHIIBBB"  # struct layout of the header, less the byte order
NOT_CARRIED = 0xFFFFFFFF

# --- capture files -----------------------------------------------------------

LINKTYPE_NULL = 0
LINKTYPE_ETHERNET = 1
LINKTYPE_RAW = 101
LINKTYPE_LOOP = 108
LINKTYPE_LINUX_SLL = 113
LINKTYPE_IPV4 = 228
LINKTYPE_IPV6 = 229
LINKTYPE_LINUX_SLL2 = 276
# Some systems write the raw-IP link type under its old numbers.
LINKTYPE_RAW_OLD = (12, 14)


class CaptureError(Exception):
    pass


def read_frames(data: bytes) -> Iterator[Tuple[float, int, bytes]]:
    """Yields (time in seconds, link type, frame bytes) for every frame."""
    if len(data) < 4:
        raise CaptureError("not a capture file: too short")
    magic = data[:4]
    if magic == b"\x0a\x0d\x0d\x0a":
        yield from _read_pcapng(data)
    elif magic in (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d"):
        yield from _read_pcap(data)
    else:
        raise CaptureError("not a pcap or pcapng file")


def _read_pcap(data: bytes) -> Iterator[Tuple[float, int, bytes]]:
    if len(data) < 24:
        raise CaptureError("pcap file header cut short")
    magic = data[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    frac = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    linktype = struct.unpack_from(endian + "I", data, 20)[0] & 0x0FFFFFFF
    pos = 24
    while pos + 16 <= len(data):
        sec, sub, incl, _orig = struct.unpack_from(endian + "IIII", data, pos)
        pos += 16
        if pos + incl > len(data):
            break  # a capture stopped in the middle of a record
        yield sec + sub * frac, linktype, data[pos:pos + incl]
        pos += incl


def _read_pcapng(data: bytes) -> Iterator[Tuple[float, int, bytes]]:
    pos = 0
    endian = "<"
    interfaces: List[Tuple[int, float, float]] = []  # link type, tick, offset
    while pos + 12 <= len(data):
        btype = struct.unpack_from(endian + "I", data, pos)[0]
        if btype == 0x0A0D0D0A:  # section header: byte order and interfaces start anew
            bom = data[pos + 8:pos + 12]
            if bom == b"\x4d\x3c\x2b\x1a":
                endian = "<"
            elif bom == b"\x1a\x2b\x3c\x4d":
                endian = ">"
            else:
                raise CaptureError("pcapng section with an unknown byte order")
            interfaces = []
        blen = struct.unpack_from(endian + "I", data, pos + 4)[0]
        if blen < 12 or pos + blen > len(data):
            break
        body = data[pos + 8:pos + blen - 4]
        if btype == 1 and len(body) >= 8:  # interface description
            linktype = struct.unpack_from(endian + "H", body, 0)[0]
            tick, offset = 1e-6, 0.0
            for code, value in _pcapng_options(body[8:], endian):
                if code == 9 and value:  # if_tsresol
                    r = value[0]
                    tick = 2.0 ** -(r & 0x7F) if r & 0x80 else 10.0 ** -r
                elif code == 14 and len(value) >= 8:  # if_tsoffset
                    offset = float(struct.unpack_from(endian + "q", value)[0])
            interfaces.append((linktype, tick, offset))
        elif btype in (6, 2) and len(body) >= 20:  # enhanced / obsolete packet
            if btype == 6:
                iface, hi, lo, caplen, _orig = struct.unpack_from(endian + "IIIII", body, 0)
            else:
                iface, _drops, hi, lo, caplen, _orig = struct.unpack_from(endian + "HHIIII", body, 0)
            start = 20
            if iface < len(interfaces) and start + caplen <= len(body):
                linktype, tick, offset = interfaces[iface]
                yield offset + ((hi << 32) | lo) * tick, linktype, body[start:start + caplen]
        elif btype == 3 and len(body) >= 4 and interfaces:  # simple packet: no time stamp
            linktype, _tick, offset = interfaces[0]
            orig = struct.unpack_from(endian + "I", body, 0)[0]
            yield offset, linktype, body[4:4 + orig]
        pos += blen


def _pcapng_options(raw: bytes, endian: str) -> Iterator[Tuple[int, bytes]]:
    pos = 0
    while pos + 4 <= len(raw):
        code, length = struct.unpack_from(endian + "HH", raw, pos)
        if code == 0:
            return
        yield code, raw[pos + 4:pos + 4 + length]
        pos += 4 + ((length + 3) & ~3)


@dataclass
class Datagram:
    time: float
    src: str
    sport: int
    dst: str
    dport: int
    data: bytes


def udp_datagrams(data: bytes) -> Iterator[Datagram]:
    """The UDP datagrams of a capture, undecodable frames left out."""
    for time, linktype, frame in read_frames(data):
        packet = _network_packet(linktype, frame)
        if packet is None:
            continue
        dgram = _udp(packet, time)
        if dgram is not None:
            yield dgram


def _network_packet(linktype: int, frame: bytes) -> Optional[bytes]:
    if linktype == LINKTYPE_ETHERNET:
        pos, ethertype = 14, struct.unpack_from(">H", frame, 12)[0] if len(frame) >= 14 else 0
        while ethertype in (0x8100, 0x88A8) and len(frame) >= pos + 4:  # VLAN tags
            ethertype = struct.unpack_from(">H", frame, pos + 2)[0]
            pos += 4
        return frame[pos:] if ethertype in (0x0800, 0x86DD) else None
    if linktype in (LINKTYPE_RAW, LINKTYPE_IPV4, LINKTYPE_IPV6) or linktype in LINKTYPE_RAW_OLD:
        return frame
    if linktype in (LINKTYPE_NULL, LINKTYPE_LOOP):
        return frame[4:] if len(frame) >= 4 else None
    if linktype == LINKTYPE_LINUX_SLL:
        if len(frame) < 16 or struct.unpack_from(">H", frame, 14)[0] not in (0x0800, 0x86DD):
            return None
        return frame[16:]
    if linktype == LINKTYPE_LINUX_SLL2:
        if len(frame) < 20 or struct.unpack_from(">H", frame, 0)[0] not in (0x0800, 0x86DD):
            return None
        return frame[20:]
    return None


def _udp(packet: bytes, time: float) -> Optional[Datagram]:
    if not packet:
        return None
    version = packet[0] >> 4
    if version == 4 and len(packet) >= 20:
        ihl = (packet[0] & 0x0F) * 4
        total = struct.unpack_from(">H", packet, 2)[0]
        frag = struct.unpack_from(">H", packet, 6)[0]
        if packet[9] != 17 or frag & 0x3FFF:  # not UDP, or a fragment
            return None
        src = ".".join(str(b) for b in packet[12:16])
        dst = ".".join(str(b) for b in packet[16:20])
        body = packet[ihl:total] if total >= ihl else packet[ihl:]  # drops link padding
    elif version == 6 and len(packet) >= 40:
        if packet[6] != 17:
            return None
        src = _ipv6_text(packet[8:24])
        dst = _ipv6_text(packet[24:40])
        body = packet[40:40 + struct.unpack_from(">H", packet, 4)[0]]
    else:
        return None
    if len(body) < 8:
        return None
    sport, dport, ulen = struct.unpack_from(">HHH", body, 0)
    if ulen < 8:
        return None
    return Datagram(time, src, sport, dst, dport, body[8:ulen])


def _ipv6_text(raw: bytes) -> str:
    return ":".join("%x" % v for v in struct.unpack(">8H", raw))


# --- PDUs ---------------------------------------------------------------------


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


# The PDU kinds, in the order the summary counts them.
KINDS = ("SYN", "SYN-ACK", "handshake ACK", "DATA", "ACK", "other")


def _number(v: int) -> str:
    return "-" if v == NOT_CARRIED else str(v)


# What an arrow says for each kind: the numbers that kind carries.
LABELS: Dict[str, Callable[[Header], str]] = {
    "SYN": lambda h: "SYN seq=%s" % _number(h.seq_num),
    "SYN-ACK": lambda h: "SYN-ACK seq=%s ack=%s" % (_number(h.seq_num), _number(h.ack_num)),
    "handshake ACK": lambda h: "handshake ACK ack=%s" % _number(h.ack_num),
    "DATA": lambda h: "DATA seq=%s" % _number(h.seq_num),
    "ACK": lambda h: "ACK ack=%s" % _number(h.ack_num),
    "other": lambda h: ("other syn=%d ack=%d fin=%d seq=%s ack=%s"
                        % (h.syn, h.ack, h.fin, _number(h.seq_num), _number(h.ack_num))),
}


@dataclass
class Pdu:
    index: int  # 1-based, among the PDUs of the capture
    time: float
    from_client: bool
    size: int  # datagram length
    header: Optional[Header]  # None when the datagram is shorter than one
    payload: bytes
    kind: str  # one of KINDS
    why_other: str = ""
    marks: List[Tuple[str, str]] = field(default_factory=list)  # ("!" fault or "~" repeat, text)

    @property
    def seq(self) -> int:
        return self.header.seq_num

    @property
    def ack_num(self) -> int:
        return self.header.ack_num

    def label(self) -> str:
        if self.header is None:
            return "other (%d bytes, no header)" % self.size
        text = LABELS[self.kind](self.header)
        if self.kind == "DATA" or self.payload:
            text += " len=%d" % len(self.payload)
        return text


def flag_kind(header: Header) -> str:
    """The kind the flag bytes give, read as the server's dispatcher reads them
    (and the library's vyr_tcp_kind_of()): a syn byte of 1 first, then the
    ack byte, 0 for DATA and 1 for an ACK, whatever the other bytes; fin is
    never read."""
    if header.syn == 1:
        return "SYN-ACK" if header.ack == 1 else "SYN"
    return {0: "DATA", 1: "ACK"}.get(header.ack, "other")


def classify(header: Header, from_client: bool) -> Tuple[str, str]:
    """The kind a header's flags give in its direction, and why when "other".

    Only the client opens and sends data, and only the server acknowledges it:
    an ACK from the client is the handshake ACK, one from the server a data ACK.
    """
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


def decode(dgrams: List[Datagram], byte_order: str = "<") -> Tuple[List[Pdu], Optional[Tuple[str, str]]]:
    """The PDUs of the datagrams on the two ports, and (client, server) endpoints."""
    pdus: List[Pdu] = []
    endpoints = None
    for d in dgrams:
        if SERVER_PORT not in (d.sport, d.dport) and CLIENT_PORT not in (d.sport, d.dport):
            continue
        if d.sport == SERVER_PORT:
            from_client = False
        elif d.dport == SERVER_PORT:
            from_client = True
        else:
            from_client = d.sport == CLIENT_PORT
        if endpoints is None:
            c, s = ((d.src, d.sport), (d.dst, d.dport)) if from_client else ((d.dst, d.dport), (d.src, d.sport))
            endpoints = ("%s:%d" % c, "%s:%d" % s)
        index = len(pdus) + 1
        if len(d.data) < HEADER_SIZE:
            pdus.append(Pdu(index, d.time, from_client, len(d.data), None, b"", "other",
                            "%d-byte datagram, shorter than the %d-byte header" % (len(d.data), HEADER_SIZE)))
            continue
        header = Header.unpack(d.data, byte_order)
        kind, why = classify(header, from_client)
        pdus.append(Pdu(index, d.time, from_client, len(d.data), header, d.data[HEADER_SIZE:], kind, why))
    return pdus, endpoints


# --- analysis -----------------------------------------------------------------


def duration(seconds: float) -> str:
    if seconds >= 1.0:
        return "%.3f s" % seconds
    return "%.3f ms" % (seconds * 1000.0)


@dataclass
class Message:
    seq: int
    payload: bytes
    first: Pdu
    copies: int = 1
    unacked: bool = True
    acked_at: Optional[float] = None
    delivered: bool = False  # a copy reached the server once it was established


@dataclass
class Connection:
    number: int
    pdus: List[Pdu] = field(default_factory=list)
    syn: Optional[Pdu] = None
    syn_copies: int = 0
    synack: Optional[Pdu] = None
    synack_copies: int = 0
    hs_ack: Optional[Pdu] = None
    hs_ack_copies: int = 0
    messages: List[Message] = field(default_factory=list)
    retransmissions: int = 0
    duplicates: int = 0
    faults: int = 0
    expects: Optional[int] = None

    def fault(self, pdu: Pdu, text: str) -> None:
        pdu.marks.append(("!", text))
        self.faults += 1

    def server_expects(self) -> int:
        """The number the server takes as in order next: the SYN's low byte at
        first (as a signed byte, widened), flipped by each in-order DATA."""
        if self.expects is None:
            low = self.syn.seq & 0xFF if self.syn is not None else 0
            self.expects = (low - 256 if low > 127 else low) & NOT_CARRIED
        return self.expects

    def delivered(self, seq: int) -> None:
        signed = seq - (1 << 32) if seq & 0x80000000 else seq
        self.expects = int(math.fmod(signed + 1, 2)) & NOT_CARRIED


def analyse(pdus: List[Pdu]) -> List[Connection]:
    connections: List[Connection] = []
    conn: Optional[Connection] = None
    for pdu in pdus:
        starts_anew = (pdu.kind == "SYN" and conn is not None and conn.syn is not None
                       and (conn.hs_ack is not None or conn.messages or pdu.header != conn.syn.header))
        if conn is None or starts_anew:
            conn = Connection(len(connections) + 1)
            connections.append(conn)
        conn.pdus.append(pdu)
        STEPS[pdu.kind](conn, pdu)
    return connections


def _check_unused(conn: Connection, pdu: Pdu, name: str, value: int) -> None:
    if value != NOT_CARRIED:
        conn.fault(pdu, "%s is %d; this kind carries 0xFFFFFFFF there" % (name, value))


def _on_other(conn: Connection, pdu: Pdu) -> None:
    conn.fault(pdu, "fits no kind: %s" % pdu.why_other)


def _on_syn(conn: Connection, pdu: Pdu) -> None:
    _check_unused(conn, pdu, "ack_num", pdu.ack_num)
    if conn.syn is None:
        conn.syn, conn.syn_copies = pdu, 1
    else:
        conn.syn_copies += 1
        conn.fault(pdu, "SYN retransmission %d, %s after the first copy"
                   % (conn.syn_copies - 1, duration(pdu.time - conn.syn.time)))


def _on_synack(conn: Connection, pdu: Pdu) -> None:
    if conn.synack is None:
        conn.synack, conn.synack_copies = pdu, 1
        if conn.syn is None:
            conn.fault(pdu, "SYN-ACK with no SYN before it")
        elif pdu.ack_num != conn.syn.seq:
            conn.fault(pdu, "acknowledges %d, the SYN carried seq=%d" % (pdu.ack_num, conn.syn.seq))
        return
    conn.synack_copies += 1
    if pdu.header.without_ports() != conn.synack.header.without_ports():
        conn.fault(pdu, "SYN-ACK differs from the first one")
    else:
        pdu.marks.append(("~", "repeated SYN-ACK %d, %s after the first"
                          % (conn.synack_copies - 1, duration(pdu.time - conn.synack.time))))


def _on_handshake_ack(conn: Connection, pdu: Pdu) -> None:
    _check_unused(conn, pdu, "seq_num", pdu.seq)
    if conn.synack is None:
        conn.fault(pdu, "handshake ACK with no SYN-ACK before it")
        return
    if pdu.ack_num != conn.synack.seq:
        conn.fault(pdu, "acknowledges %d, the SYN-ACK carried seq=%d" % (pdu.ack_num, conn.synack.seq))
    if conn.hs_ack is None:
        conn.hs_ack, conn.hs_ack_copies = pdu, 1
        pdu.marks.append(("*", "handshake complete, %s after the first SYN"
                          % duration(pdu.time - (conn.syn or conn.synack).time)))
    else:
        conn.hs_ack_copies += 1
        pdu.marks.append(("~", "repeated handshake ACK %d (answers a repeated SYN-ACK)"
                          % (conn.hs_ack_copies - 1)))


def _on_data(conn: Connection, pdu: Pdu) -> None:
    # The server delivers DATA that carries the number it expects and takes
    # any other for a repeat: acknowledged, never delivered.
    _check_unused(conn, pdu, "ack_num", pdu.ack_num)
    established = conn.hs_ack is not None
    in_order = established and pdu.seq == conn.server_expects()
    if not established:
        conn.fault(pdu, "DATA before the handshake completed: the server drops it")
    last = conn.messages[-1] if conn.messages else None
    if last is not None and last.seq == pdu.seq and last.payload == pdu.payload:
        last.copies += 1
        conn.retransmissions += 1
        text = "retransmission %d of DATA seq=%d, %s after the first copy" % (
            last.copies - 1, pdu.seq, duration(pdu.time - last.first.time))
        if last.delivered:
            conn.duplicates += 1
            text += "; duplicate: the server has it already"
        elif not last.unacked:
            text += "; it was acknowledged already"
        conn.fault(pdu, text)
        last.unacked = True
    else:
        if last is not None and last.unacked:
            conn.fault(pdu, "new DATA while DATA seq=%d is not acknowledged" % last.seq)
        if established and not in_order:
            conn.fault(pdu, "alternation broken: seq=%d, expected %d; the server takes it for a repeat "
                       "and does not deliver it" % (pdu.seq, conn.server_expects()))
        last = Message(pdu.seq, pdu.payload, pdu)
        conn.messages.append(last)
    if in_order:
        last.delivered = True
        conn.delivered(pdu.seq)


def _on_ack(conn: Connection, pdu: Pdu) -> None:
    _check_unused(conn, pdu, "seq_num", pdu.seq)
    last = conn.messages[-1] if conn.messages else None
    if last is not None and last.unacked and pdu.ack_num == last.seq:
        last.unacked = False
        if last.acked_at is None:
            last.acked_at = pdu.time
        return
    if last is None:
        in_flight = "no DATA sent yet"
    elif last.unacked:
        in_flight = "in flight: seq=%d" % last.seq
    elif pdu.ack_num == last.seq:
        in_flight = "seq=%d is acknowledged already" % last.seq
    else:
        in_flight = "nothing in flight"
    conn.fault(pdu, "ACK for seq=%d, which is not in flight (%s)" % (pdu.ack_num, in_flight))


# What each kind does to the connection's state, and the faults it marks.
STEPS: Dict[str, Callable[[Connection, Pdu], None]] = {
    "SYN": _on_syn,
    "SYN-ACK": _on_synack,
    "handshake ACK": _on_handshake_ack,
    "DATA": _on_data,
    "ACK": _on_ack,
    "other": _on_other,
}


# --- output -------------------------------------------------------------------

ARROW_WIDTH = 46
MARK_COLOURS = {"!": "#c00000", "~": "#666666", "*": "#1f4e99"}


def arrow(pdu: Pdu) -> str:
    text = " %s " % pdu.label()
    room = ARROW_WIDTH - 2
    if len(text) > room - 2:
        text = text[:room - 3] + "… "
    if pdu.from_client:
        body = "-" + text + "-" * (room - 1 - len(text)) + ">"
    else:
        body = "<" + "-" * (room - 1 - len(text)) + text + "-"
    return "|" + body + "|"


def summary_lines(conn: Connection) -> List[str]:
    counts = {k: 0 for k in KINDS}
    for p in conn.pdus:
        counts[p.kind] += 1
    acked = [m for m in conn.messages if m.acked_at is not None]
    lines = [
        "PDUs: %d (%s)" % (len(conn.pdus), ", ".join("%s %d" % kv for kv in counts.items())),
        "messages: %d sent, %d acknowledged, %d delivered, %d payload bytes"
        % (len(conn.messages), len(acked), sum(m.delivered for m in conn.messages),
           sum(len(m.payload) for m in conn.messages)),
        "retransmissions: %d DATA, %d SYN; duplicates reaching the server: %d"
        % (conn.retransmissions, max(conn.syn_copies - 1, 0), conn.duplicates),
        "repeated SYN-ACKs: %d; repeated handshake ACKs: %d"
        % (max(conn.synack_copies - 1, 0), max(conn.hs_ack_copies - 1, 0)),
    ]
    if conn.hs_ack is not None and conn.syn is not None:
        lines.append("handshake time: %s (first SYN to handshake ACK)" % duration(conn.hs_ack.time - conn.syn.time))
    else:
        lines.append("handshake time: not completed")
    if acked:
        times = [m.acked_at - m.first.time for m in acked]
        lines.append("time per message: mean %s, min %s, max %s (first copy of DATA to its ACK)"
                     % (duration(sum(times) / len(times)), duration(min(times)), duration(max(times))))
    else:
        lines.append("time per message: no message acknowledged")
    lines.append("faults marked: %d" % conn.faults)
    return lines


def render_text(path: str, pdus: List[Pdu], connections: List[Connection],
                endpoints: Optional[Tuple[str, str]]) -> str:
    out = []
    if endpoints is None:
        out.append("%s: no VYR-TCP PDU (UDP %d/%d)" % (path, SERVER_PORT, CLIENT_PORT))
        return "\n".join(out) + "\n"
    out.append("VYR-TCP exchange in %s: client %s, server %s" % (path, endpoints[0], endpoints[1]))
    start = pdus[0].time
    head = "%6s %11s  %-*s" % ("#", "time (s)", ARROW_WIDTH, "client" + " " * (ARROW_WIDTH - 12) + "server")
    for conn in connections:
        out.append("")
        if len(connections) > 1:
            out.append("connection %d" % conn.number)
        out.append(head.rstrip())
        for p in conn.pdus:
            line = "%6d %11.6f  %s" % (p.index, p.time - start, arrow(p))
            notes = ["%s %s" % m for m in p.marks]
            out.append(line + ("  " + notes[0] if notes else ""))
            for n in notes[1:]:
                out.append(" " * len(line) + "  " + n)
        out.append("")
        out.append("summary" + (" of connection %d" % conn.number if len(connections) > 1 else ""))
        out.extend("  " + s for s in summary_lines(conn))
    return "\n".join(out) + "\n"


def render_svg(path: str, pdus: List[Pdu], connections: List[Connection],
               endpoints: Optional[Tuple[str, str]]) -> str:
    row, top, left, right = 34, 70, 190, 560
    notes_x = right + 24
    rows: List[Tuple[str, object]] = []
    for conn in connections:
        if len(connections) > 1:
            rows.append(("title", "connection %d" % conn.number))
        rows.extend(("pdu", p) for p in conn.pdus)
        rows.append(("gap", None))
        rows.append(("title", "summary" + (" of connection %d" % conn.number if len(connections) > 1 else "")))
        rows.extend(("text", s) for s in summary_lines(conn))
        rows.append(("gap", None))
    # Monospace text at 13 px takes about 8 px a character.
    longest = max([len("%s %s" % m) for p in pdus for m in p.marks] + [0])
    width = max(notes_x + 8 * longest + 20, 40 + 8 * max([len(s) for w, s in rows if w == "text"] + [0]), 760)
    height = top + row * (len(rows) + 1)
    start = pdus[0].time if pdus else 0.0
    client, server = endpoints if endpoints else ("client", "server")
    svg = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="monospace" font-size="13">' % (width, height, width, height),
        '<title>%s</title>' % escape("VYR-TCP ladder of " + path),
        '<defs><marker id="head" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" '
        'orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#222"/></marker></defs>',
        '<rect width="100%" height="100%" fill="white"/>',
        '<text x="%d" y="24" text-anchor="middle" font-weight="bold">client %s</text>' % (left, escape(client)),
        '<text x="%d" y="24" text-anchor="middle" font-weight="bold">server %s</text>' % (right, escape(server)),
        '<text x="20" y="24" font-weight="bold">time (s)</text>',
    ]
    lifeline_end = top
    y = top
    for what, item in rows:
        if what == "pdu":
            p = item
            y0, y1 = (y - 8, y + 8)
            x0, x1 = (left, right) if p.from_client else (right, left)
            faulty = any(m[0] == "!" for m in p.marks)
            repeat = any(m[0] == "~" for m in p.marks)
            colour = "#c00000" if faulty else ("#666666" if repeat else "#222222")
            svg.append('<g class="pdu" data-index="%d" data-kind="%s">' % (p.index, escape(p.kind)))
            svg.append('<text x="20" y="%d">%.6f</text>' % (y + 4, p.time - start))
            svg.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="1.5" '
                       'marker-end="url(#head)"/>' % (x0, y0, x1, y1, colour))
            svg.append('<text x="%d" y="%d" text-anchor="middle" fill="%s">%s</text>'
                       % ((left + right) // 2, y - 6, colour, escape(p.label())))
            for k, (sign, text) in enumerate(p.marks):
                svg.append('<text x="%d" y="%d" fill="%s">%s</text>'
                           % (notes_x, y + 4 + 14 * k, MARK_COLOURS.get(sign, "#222222"),
                              escape("%s %s" % (sign, text))))
            svg.append('</g>')
            y += row + 14 * max(len(p.marks) - 1, 0)
            lifeline_end = y
        elif what == "title":
            svg.append('<text x="20" y="%d" font-weight="bold">%s</text>' % (y, escape(item)))
            y += row * 2 // 3
        elif what == "text":
            svg.append('<text x="36" y="%d">%s</text>' % (y, escape(item)))
            y += row * 2 // 3
        else:
            y += row // 2
    for x in (left, right):
        svg.insert(6, '<line x1="%d" y1="34" x2="%d" y2="%d" stroke="#999" stroke-dasharray="4 3"/>'
                   % (x, x, lifeline_end - row // 2))
    svg[0] = svg[0].replace('height="%d"' % height, 'height="%d"' % (y + row)).replace(
        "0 0 %d %d" % (width, height), "0 0 %d %d" % (width, y + row))
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def page_template() -> str:
    """The page, beside this file in the source tree or installed under share/."""
    here = os.path.dirname(os.path.abspath(__file__))
    for place in (os.path.join(here, "vyrtcp_page.html"),
                  os.path.join(here, os.pardir, "share", "vyrtcp", "vyrtcp_page.html")):
        if os.path.exists(place):
            with open(place, encoding="utf-8") as f:
                return f.read()
    raise OSError("vyrtcp_page.html is neither beside %s nor in share/vyrtcp" % here)


def render_page(path: str, pdus: List[Pdu], connections: List[Connection]) -> str:
    """The page of the exchange: the PDUs alone, as a capture has them."""
    start = pdus[0].time if pdus else 0.0
    events = []
    for conn in connections:
        for p in conn.pdus:
            h = p.header
            events.append({
                "t": round((p.time - start) * 1e6), "what": "pdu", "side": "client" if p.from_client else "server",
                "kind": p.kind, "seq": _number(h.seq_num) if h else "-", "ack": _number(h.ack_num) if h else "-",
                "syn": h.syn if h else 0, "ackflag": h.ack if h else 0, "len": len(p.payload),
                "payload": p.payload[:64].decode("utf-8", "replace"), "lost": False,
                "repeat": any(m[0] == "~" for m in p.marks), "channel": False,
                "alarm": any(m[0] == "!" for m in p.marks),
                "note": "; ".join("%s %s" % m for m in p.marks), "state": None, "trace": []})
    summary = [s for conn in connections for s in summary_lines(conn)]
    run = {"title": "VYR-TCP exchange, step by step", "command": "vyrtcp-ladder " + path, "state_known": False,
           "summary": summary, "events": events}
    # "<" escaped: the text sits in a script element.
    data = json.dumps(run, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e")
    return page_template().replace("{{RUN}}", data, 1)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw a VYR-TCP exchange from a capture as a ladder diagram.")
    parser.add_argument("capture", help="pcap or pcapng file")
    parser.add_argument("--svg", metavar="FILE", help="also write the ladder as an SVG picture")
    parser.add_argument("--html", metavar="FILE", help="also write a page to step through the exchange")
    parser.add_argument("--byte-order", choices=("little", "big"), default="little",
                        help="byte order of the sending host (default: little)")
    parser.add_argument("--version", action="version", version="vyrtcp-ladder (VYR-TCP) " + VERSION)
    args = parser.parse_args(argv)
    try:
        with open(args.capture, "rb") as f:
            data = f.read()
        dgrams = list(udp_datagrams(data))
    except (OSError, CaptureError) as err:
        print("%s: %s" % (args.capture, err), file=sys.stderr)
        return 2
    pdus, endpoints = decode(dgrams, "<" if args.byte_order == "little" else ">")
    connections = analyse(pdus)
    sys.stdout.write(render_text(args.capture, pdus, connections, endpoints))
    if args.svg:
        try:
            with open(args.svg, "w", encoding="utf-8") as f:
                f.write(render_svg(args.capture, pdus, connections, endpoints))
        except OSError as err:
            print("%s: %s" % (args.svg, err), file=sys.stderr)
            return 2
    if args.html:
        try:
            text = render_page(args.capture, pdus, connections)
            with open(args.html, "w", encoding="utf-8") as f:
                f.write(text)
        except OSError as err:
            print("%s: %s" % (args.html, err), file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
