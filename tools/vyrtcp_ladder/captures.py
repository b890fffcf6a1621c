# SPDX-License-Identifier: MIT
"""The UDP datagrams of a pcap or pcapng capture, read as a stream: memory
stays bounded by one block whatever the file's size."""

import struct
from dataclasses import dataclass
from typing import BinaryIO, Iterator, List, Optional, Tuple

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

# No frame of a loopback capture comes near this; a larger block is damage.
MAX_BLOCK = 1 << 24

PCAP_MAGICS = (b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4", b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
PCAPNG_MAGIC = b"\x0a\x0d\x0d\x0a"


class CaptureError(Exception):
    pass


def is_capture(start: bytes) -> bool:
    return start[:4] == PCAPNG_MAGIC or start[:4] in PCAP_MAGICS


class FrameReader:
    """Yields (time in seconds, link type, frame bytes); `truncated` says, once
    the frames are read, that the file stopped in the middle of one."""

    def __init__(self, stream: BinaryIO):
        self.stream = stream
        self.truncated = False

    def _read(self, n: int) -> bytes:
        data = self.stream.read(n)
        while 0 < len(data) < n:
            more = self.stream.read(n - len(data))
            if not more:
                break
            data += more
        return data

    def __iter__(self) -> Iterator[Tuple[float, int, bytes]]:
        magic = self._read(4)
        if len(magic) < 4:
            raise CaptureError("not a capture file: too short")
        if magic == PCAPNG_MAGIC:
            return self._pcapng(magic)
        if magic in PCAP_MAGICS:
            return self._pcap(magic)
        raise CaptureError("not a pcap or pcapng file")

    def _pcap(self, magic: bytes) -> Iterator[Tuple[float, int, bytes]]:
        rest = self._read(20)
        if len(rest) < 20:
            raise CaptureError("pcap file header cut short")
        endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        frac = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
        linktype = struct.unpack_from(endian + "I", rest, 16)[0] & 0x0FFFFFFF
        while True:
            head = self._read(16)
            if not head:
                return
            if len(head) < 16:
                self.truncated = True
                return
            sec, sub, incl, _orig = struct.unpack(endian + "IIII", head)
            if incl > MAX_BLOCK:
                raise CaptureError("a frame of %d bytes: the file is damaged" % incl)
            frame = self._read(incl)
            if len(frame) < incl:
                self.truncated = True
                return
            yield sec + sub * frac, linktype, frame

    def _pcapng(self, first: bytes) -> Iterator[Tuple[float, int, bytes]]:
        endian = "<"
        interfaces: List[Tuple[int, float, float]] = []  # link type, tick, offset
        pending = first
        while True:
            head = pending + self._read(8 - len(pending))
            pending = b""
            if not head:
                return
            if len(head) < 8:
                self.truncated = True
                return
            raw_type = head[:4]
            if raw_type == PCAPNG_MAGIC:
                # A section header: its byte order mark says how to read the
                # rest of the section, its own length included.
                bom = self._read(4)
                if len(bom) < 4:
                    self.truncated = True
                    return
                if bom == b"\x4d\x3c\x2b\x1a":
                    endian = "<"
                elif bom == b"\x1a\x2b\x3c\x4d":
                    endian = ">"
                else:
                    raise CaptureError("pcapng section with an unknown byte order")
                interfaces = []
                blen = struct.unpack_from(endian + "I", head, 4)[0]
                if blen < 28 or blen > MAX_BLOCK or blen % 4:
                    raise CaptureError("pcapng section header of %d bytes: the file is damaged" % blen)
                rest = self._read(blen - 12)
                if len(rest) < blen - 12:
                    self.truncated = True
                    return
                continue
            btype, blen = struct.unpack(endian + "II", head)
            if blen < 12 or blen > MAX_BLOCK:
                raise CaptureError("pcapng block of %d bytes: the file is damaged" % blen)
            rest = self._read(blen - 8)
            if len(rest) < blen - 8:
                self.truncated = True
                return
            body = rest[:-4]
            if btype == 1 and len(body) >= 8:  # interface description
                linktype = struct.unpack_from(endian + "H", body, 0)[0]
                tick, offset = 1e-6, 0.0
                for code, value in _pcapng_options(body[8:], endian):
                    if code == 9 and value:  # if_tsresol
                        r = value[0]
                        tick = 2.0 ** -(r & 0x7F) if r & 0x80 else 10.0 ** -min(r, 30)
                    elif code == 14 and len(value) >= 8:  # if_tsoffset
                        offset = float(struct.unpack_from(endian + "q", value)[0])
                interfaces.append((linktype, tick, offset))
            elif btype in (6, 2) and len(body) >= 20:  # enhanced / obsolete packet
                if btype == 6:
                    iface, hi, lo, caplen, _orig = struct.unpack_from(endian + "IIIII", body, 0)
                else:
                    iface, _drops, hi, lo, caplen, _orig = struct.unpack_from(endian + "HHIIII", body, 0)
                if iface < len(interfaces) and 20 + caplen <= len(body):
                    linktype, tick, offset = interfaces[iface]
                    yield offset + ((hi << 32) | lo) * tick, linktype, body[20:20 + caplen]
            elif btype == 3 and len(body) >= 4 and interfaces:  # simple packet: no time stamp
                linktype, _tick, offset = interfaces[0]
                orig = struct.unpack_from(endian + "I", body, 0)[0]
                yield offset, linktype, body[4:4 + orig]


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


def udp_datagrams(frames) -> Iterator[Datagram]:
    """The UDP datagrams of the frames, undecodable frames left out."""
    for time, linktype, frame in frames:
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
