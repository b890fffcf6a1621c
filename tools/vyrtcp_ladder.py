#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws a VYR-TCP exchange from a packet capture, or from the record that
vyrtcp-lab --events writes, as a ladder diagram.

    vyrtcp_ladder.py CAPTURE|RECORD|- [--svg FILE] [--html FILE] [--byte-order little|big]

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


# --- the drawing ---------------------------------------------------------------
# One drawing for a capture and for the lab's record alike: time runs down one
# axis with ticks, each PDU an arrow from its sending to its arrival at the
# other socket, dotted on to when the other program read it; a quiet stretch
# is cut out and marked with its length where it falls; every label stands
# in a column of its own, where no two overlap, tied to its arrow.

FONT_PX = 12
CHAR_PX = 0.6 * FONT_PX  # a monospace character's advance
LINE_PX = 15
COLOURS = {"client": "#1f4e99", "server": "#1d7a3a", "lost": "#c00000", "repeat": "#a06000",
           "channel": "#8a2be2", "alarm": "#b0007a"}
# The states as the lab's ladder names them in its narrow column.
SHORT_STATES = {"SYN_SENT": "SYN-S", "SYN_RECEIVED": "SYN-R", "ESTABLISHED": "EST", "ACCEPTING": "ACC",
                "WAITING": "WAIT"}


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
        import bisect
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
              (COLOURS["lost"], "5 3", "lost (x: where the emulator dropped it), or a fault")]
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


def capture_picture(path: str, pdus: List[Pdu], connections: List[Connection],
                    endpoints: Optional[Tuple[str, str]]) -> Picture:
    """A capture sees each datagram once, on the wire: sent and arrived at
    about the same time, its reading unknown."""
    flights = [Flight(p.index, p.from_client, p.kind, p.label() + (" " + printable(p.payload) if p.payload else ""),
                      p.time, p.time, None, repeat=any(m[0] == "~" for m in p.marks), marks=list(p.marks))
               for p in pdus]
    summary: List[str] = []
    for conn in connections:
        summary.append("summary" + (" of connection %d" % conn.number if len(connections) > 1 else ""))
        summary.extend("  " + s for s in summary_lines(conn))
    client, server = endpoints if endpoints else ("client", "server")
    gaps = sorted(b.time - a.time for a, b in zip(pdus, pdus[1:]) if b.time > a.time)
    quiet = max(0.005, 20 * gaps[len(gaps) // 2]) if gaps else 1.0
    return Picture("VYR-TCP ladder of " + path, "client %s, server %s" % (client, server), flights, summary, quiet)


def render_svg(path: str, pdus: List[Pdu], connections: List[Connection],
               endpoints: Optional[Tuple[str, str]]) -> str:
    return draw(capture_picture(path, pdus, connections, endpoints))


# --- the lab's record -------------------------------------------------------------


class RecordError(Exception):
    pass


def read_record(data: bytes) -> Tuple[dict, List[dict]]:
    """The first line of a vyrtcp-lab record, and its events."""
    lines = [line for line in data.decode("utf-8").splitlines() if line.strip()]
    try:
        head = json.loads(lines[0]) if lines else {}
        events = [json.loads(line) for line in lines[1:]]
    except ValueError as err:
        raise RecordError("not a vyrtcp-lab record: %s" % err)
    if head.get("format") != "vyrtcp-lab-record":
        raise RecordError("not a vyrtcp-lab record")
    if head.get("version") != 1:
        raise RecordError("record version %s, this tool reads version 1" % head.get("version"))
    return head, events


def record_pdus(events: List[dict]) -> Tuple[List[Pdu], Dict[int, dict]]:
    """The PDUs the record's ends sent (a lost one included), as a capture's
    would be, and each one's reception."""
    pdus: List[Pdu] = []
    received: Dict[int, dict] = {}
    for e in events:
        if e.get("event") != "datagram":
            continue
        if e["action"] == "received":
            if e.get("pdu") is not None:
                received[e["pdu"]] = e
            continue
        none = NOT_CARRIED
        header = Header(e["source_port"], e["dest_port"], none if e["seq_num"] is None else e["seq_num"],
                        none if e["ack_num"] is None else e["ack_num"], e["syn"], e["ack"], e["fin"])
        from_client = e["side"] == "client"
        kind, why = classify(header, from_client)
        payload = bytes.fromhex(e["payload_start"])
        pdu = Pdu(e["pdu"], e["time_usec"] / 1e6, from_client, e["size"], header, payload, kind, why)
        pdu.lost = e["action"] == "dropped"
        pdu.record = e
        pdus.append(pdu)
    return pdus, received


def record_picture(head: dict, events: List[dict]) -> Picture:
    pdus, received = record_pdus(events)
    timeout = head["settings"]["timeout_ms"] / 1e3
    flights: List[Flight] = []
    last: Dict[Tuple[bool, str], Pdu] = {}
    for p in pdus:
        e = p.record
        got = received.get(p.index)
        marks: List[Tuple[str, str]] = []
        label = p.label()
        if e["payload_size"] > 0:
            label += " " + printable(p.payload, 16) + ("..." if e["payload_size"] > len(p.payload) > 0
                                                       and not printable(p.payload, 16).endswith("...") else "")
        if p.lost:
            marks.append(("!", "LOST on the %s's side (its datagram %d)" % ("client" if p.from_client else "server",
                                                                         e["nth"])))
        before = last.get((p.from_client, p.kind))
        if e.get("at_once"):
            marks.append(("~", "the copy the server's repeating thread sends at once"))
        elif e.get("repeat") and before is not None:
            gap = p.time - before.time
            if p.kind in ("SYN", "SYN-ACK", "DATA"):
                marks.append(("~", "repeat after %s (time-out %s)" % (time_text(gap), time_text(timeout))))
            else:
                marks.append(("~", "repeat, answering a repeated %s" % ("SYN-ACK" if p.from_client else "DATA")))
        last[(p.from_client, p.kind)] = p
        arrived = read = None
        if got is not None:
            arrived, read = got["socket_usec"] / 1e6, got["time_usec"] / 1e6
            if read - arrived > timeout / 4:
                marks.append(("~", "waited %s in the %s's socket before it was read"
                              % (time_text(read - arrived), "server" if p.from_client else "client")))
        elif not p.lost:
            marks.append(("~", "never read"))
        if e.get("channel") == "copy":
            marks.append(("~", "a copy sent again by the channel"))
        elif e.get("channel") == "held":
            marks.append(("~", "the first copy, held back by the channel"))
        flights.append(Flight(p.index, p.from_client, p.kind, label, p.time, arrived, read, p.lost,
                              bool(e.get("repeat")), marks, bool(e.get("channel"))))
    summary = next((e.get("lines", []) for e in events if e.get("event") == "summary"), [])
    words = list(head.get("command", []))
    command = " ".join([os.path.basename(words[0])] + words[1:]) if words else "vyrtcp-lab"

    s = head["settings"]
    subtitle = "seed %d (client %d, server %d); loss %d %% and %d %%, time-out %d ms" % (
        head["seed"], s["seed_client"], s["seed_server"], s["loss_client"], s["loss_server"], s["timeout_ms"])
    return Picture(command, subtitle, flights, summary, timeout / 4, side_notes(events))


def side_notes(events: List[dict]) -> List[SideNote]:
    """The steps that matter to a student: the client's next bit once it has
    taken an ACK or the SYN-ACK, and each delivery or refusal of the server."""
    notes: List[SideNote] = []
    for e in events:
        if e.get("event") != "step":
            continue
        if e["side"] == "client" and e["step"] in ("ack_taken", "synack_taken"):
            text = "%s next=%d" % (SHORT_STATES.get(e["state"], e["state"]), e["seq_loc"])
        elif e["side"] == "server" and e["step"] in ("delivered", "acked_again"):
            text = "%s | expect=%d" % (e.get("short") or e["text"], e["seq_dist"])
        else:
            continue
        notes.append(SideNote(e["time_usec"] / 1e6, e["side"] == "client", text, bool(e.get("alarm"))))
    return notes


def write_text(path: str, make: Callable[[], str]) -> bool:
    try:
        text = make()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return True
    except OSError as err:
        print("%s: %s" % (path, err), file=sys.stderr)
        return False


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


def _views():
    """The drawing's modules, beside this file."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "vyrtcp_ladder"))
    import adapt, page, svg  # noqa: E401
    return adapt, page, svg


def write_views(args, make_run) -> bool:
    """The SVG and the page of one run: the page holds the SVG as written."""
    if not args.svg and not args.html:
        return True
    adapt, page, svg = _views()
    run = make_run(adapt)
    picture = svg.draw(run, time_scale=args.time_scale)
    if args.svg and not write_text(args.svg, lambda: picture):
        return False
    return not args.html or write_text(args.html, lambda: page.render(run, picture))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Draw a VYR-TCP exchange from a capture, or from the record "
                                                 "vyrtcp-lab --events writes, as a ladder diagram.")
    parser.add_argument("capture", help="pcap or pcapng file, or a vyrtcp-lab record; - reads standard input")
    parser.add_argument("--svg", metavar="FILE", help="also write the ladder as an SVG picture")
    parser.add_argument("--html", metavar="FILE", help="also write a page to step through the exchange")
    parser.add_argument("--time-scale", action="store_true",
                        help="place the rows of the SVG and the page by time (default: one row per event)")
    parser.add_argument("--byte-order", choices=("little", "big"), default="little",
                        help="byte order of the sending host (default: little)")
    parser.add_argument("--version", action="version", version="vyrtcp-ladder (VYR-TCP) " + VERSION)
    args = parser.parse_args(argv)
    try:
        if args.capture == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(args.capture, "rb") as f:
                data = f.read()
        if data.lstrip()[:1] == b"{":
            head, events = read_record(data)
            # The text ladder shows what a capture would have: the datagrams
            # that left their end.
            pdus = [p for p in record_pdus(events)[0] if not p.lost]
            connections = analyse(pdus)
            sys.stdout.write(render_text(args.capture, pdus, connections, ("client", "server")))
            if not write_views(args, lambda adapt: adapt.record_run(sys.modules[__name__], head, events)):
                return 2
            return 0
        dgrams = list(udp_datagrams(data))
    except (OSError, CaptureError, RecordError, KeyError, UnicodeDecodeError) as err:
        print("%s: %s" % (args.capture, err), file=sys.stderr)
        return 2
    pdus, endpoints = decode(dgrams, "<" if args.byte_order == "little" else ">")
    connections = analyse(pdus)
    sys.stdout.write(render_text(args.capture, pdus, connections, endpoints))
    if not write_views(args, lambda adapt: adapt.capture_run(sys.modules[__name__], args.capture, pdus,
                                                             connections, endpoints)):
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
