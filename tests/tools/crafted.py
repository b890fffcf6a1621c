# SPDX-License-Identifier: MIT
"""Writes small pcap files of hand-made VYR-TCP datagrams, for the faults that
the two programs never commit: every datagram is given as the bytes it
carries, so a test states its fixture in full."""

import struct

NC = 0xFFFFFFFF  # a number the PDU does not carry
CLIENT = True
SERVER = False
HEADER_FORMAT = "HHIIBBB"
# The sending host's byte order, as struct writes it: "<" little-endian (the
# kept captures'), ">" big-endian. A test of another host's captures sets it
# before it makes any datagram.
BYTE_ORDER = "<"


def header(seq=NC, ack_num=NC, syn=0, ack=0, fin=0, source_port=0, dest_port=1234):
    return struct.pack(BYTE_ORDER + HEADER_FORMAT, source_port, dest_port, seq, ack_num, syn, ack, fin)


def big_endian(datagram):
    """A little-endian (from_client, bytes) as a big-endian host sends it."""
    from_client, raw = datagram
    return from_client, struct.pack(">" + HEADER_FORMAT, *struct.unpack_from("<" + HEADER_FORMAT, raw)) + raw[15:]


def syn(seq=0):
    return CLIENT, header(seq=seq, syn=1)


def synack(seq=0, ack_num=0):
    return SERVER, header(seq=seq, ack_num=ack_num, syn=1, ack=1, source_port=1234, dest_port=0)


def hs_ack(ack_num=0):
    return CLIENT, header(ack_num=ack_num, ack=1)


def data(seq, text):
    return CLIENT, header(seq=seq) + text.encode() + b"\n\0"


def ack(ack_num):
    return SERVER, header(ack_num=ack_num, ack=1, source_port=1234, dest_port=0)


HANDSHAKE = [syn(), synack(), hs_ack()]


def _ipv4_udp(from_client, payload):
    sport, dport = (13485, 13484) if from_client else (13484, 13485)
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    return ip + udp


def write_pcap(path, datagrams, step=0.010):
    """One raw-IP frame per (from_client, bytes), `step` seconds apart."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, (from_client, payload) in enumerate(datagrams):
            frame = _ipv4_udp(from_client, payload)
            usec = int(round(i * step * 1e6))
            f.write(struct.pack("<IIII", 1000 + usec // 1000000, usec % 1000000, len(frame), len(frame)))
            f.write(frame)


def pcapng_big_endian(raw):
    """A little-endian pcapng file written again as a big-endian host writes
    it: every block's numbers in that order, the frames' bytes as they were."""
    out, pos = [], 0
    while pos + 12 <= len(raw):
        btype, blen = struct.unpack_from("<II", raw, pos)
        body = raw[pos + 8:pos + blen - 4]
        if btype == 0x0A0D0D0A:
            fixed = struct.pack(">IHHq", 0x1A2B3C4D, *struct.unpack_from("<HHq", body, 4))
            options = body[16:]
        elif btype == 1:
            fixed = struct.pack(">HHI", *struct.unpack_from("<HHI", body, 0))
            options = body[8:]
        elif btype == 6:
            values = struct.unpack_from("<IIIII", body, 0)
            fixed = struct.pack(">IIIII", *values) + body[20:20 + ((values[3] + 3) & ~3)]
            options = body[len(fixed):]
        else:
            fixed, options = body, b""
        swapped, at = b"", 0
        while at + 4 <= len(options):
            code, length = struct.unpack_from("<HH", options, at)
            value = options[at + 4:at + 4 + ((length + 3) & ~3)]
            if code == 14 and length == 8:  # if_tsoffset
                value = struct.pack(">q", *struct.unpack("<q", value))
            swapped += struct.pack(">HH", code, length) + value
            at += 4 + len(value)
        swapped += options[at:]
        body = fixed + swapped
        out.append(struct.pack(">II", btype, len(body) + 12) + body + struct.pack(">I", len(body) + 12))
        pos += blen
    return b"".join(out)
