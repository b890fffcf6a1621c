// SPDX-License-Identifier: MIT
// The wire form of a PDU: a 15-byte header in host byte order, then the
// payload. Fields are copied one by one at fixed offsets, so the in-memory
// record's padding never reaches the wire.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/vyrtcp_core.h"
#include "core_internal.h"
#include "trace_out.h"

using namespace vyrtcp::detail;

// The caller provides room for VYR_TCP_HEADER_SIZE bytes at `out`; no length is passed in to
// check. memcpy lets a field sit at an offset that does not suit its type's alignment.
void vyrtcp::detail::encode_vyr_tcp_header(const vyr_tcp_header& h, char* out) {
    std::memcpy(out + VYR_TCP_OFF_SOURCE_PORT, &h.source_port, sizeof h.source_port);
    std::memcpy(out + VYR_TCP_OFF_DEST_PORT, &h.dest_port, sizeof h.dest_port);
    std::memcpy(out + VYR_TCP_OFF_SEQ_NUM, &h.seq_num, sizeof h.seq_num);
    std::memcpy(out + VYR_TCP_OFF_ACK_NUM, &h.ack_num, sizeof h.ack_num);
    // Each flag takes a whole byte, so a value other than 0 or 1 reaches the peer unchanged.
    out[VYR_TCP_OFF_SYN] = static_cast<char>(h.syn);
    out[VYR_TCP_OFF_ACK] = static_cast<char>(h.ack);
    out[VYR_TCP_OFF_FIN] = static_cast<char>(h.fin);
}

// On null or short input this returns false and leaves `*out` as it was. Exactly
// VYR_TCP_HEADER_SIZE bytes is enough, and bytes past the header are ignored.
bool vyrtcp::detail::decode_vyr_tcp_header(const char* in, int size, vyr_tcp_header* out) {
    if (in == nullptr || size < VYR_TCP_HEADER_SIZE) return false;
    vyr_tcp_header h{};
    std::memcpy(&h.source_port, in + VYR_TCP_OFF_SOURCE_PORT, sizeof h.source_port);
    std::memcpy(&h.dest_port, in + VYR_TCP_OFF_DEST_PORT, sizeof h.dest_port);
    std::memcpy(&h.seq_num, in + VYR_TCP_OFF_SEQ_NUM, sizeof h.seq_num);
    std::memcpy(&h.ack_num, in + VYR_TCP_OFF_ACK_NUM, sizeof h.ack_num);
    h.syn = static_cast<uint8_t>(in[VYR_TCP_OFF_SYN]);
    h.ack = static_cast<uint8_t>(in[VYR_TCP_OFF_ACK]);
    h.fin = static_cast<uint8_t>(in[VYR_TCP_OFF_FIN]);
    *out = h;
    return true;
}

// `fin` plays no part: a header with only `fin` set counts as DATA. With `syn` at 0, an `ack` of 2
// gives OTHER.
vyr_tcp_pdu_kind vyr_tcp_kind_of(const vyr_tcp_header* h) {
    if (h->syn == 1) return h->ack == 1 ? VYR_TCP_KIND_SYN_ACK : VYR_TCP_KIND_SYN;
    if (h->ack == 0) return VYR_TCP_KIND_DATA;
    return h->ack == 1 ? VYR_TCP_KIND_ACK : VYR_TCP_KIND_OTHER;
}

const char* vyr_tcp_kind_name(vyr_tcp_pdu_kind kind) {
    switch (kind) {
        case VYR_TCP_KIND_SYN: return "SYN";
        case VYR_TCP_KIND_SYN_ACK: return "SYN-ACK";
        case VYR_TCP_KIND_DATA: return "DATA";
        case VYR_TCP_KIND_ACK: return "ACK";
        // Leaves the switch for the final return, which also serves values outside the
        // enumeration.
        case VYR_TCP_KIND_OTHER: break;
    }
    return "other";
}

vyr_tcp_payload get_full_stream(vyr_tcp_pdu pk) {
    // A negative size counts as an empty payload: 5 gives a 20-byte buffer, -1 gives the 15 header
    // bytes alone.
    int body = pk.payload.size > 0 ? pk.payload.size : 0;
    vyr_tcp_payload out{};
    out.size = VYR_TCP_HEADER_SIZE + body;
    // The buffer passes to the caller, who releases it with free().
    out.data = static_cast<char*>(std::malloc(static_cast<size_t>(out.size)));
    encode_vyr_tcp_header(pk.header, out.data);
    if (body > 0) std::memcpy(out.data + VYR_TCP_HEADER_SIZE, pk.payload.data, static_cast<size_t>(body));
    return out;
}

vyr_tcp_header get_vyr_tcp_header(ip_payload packet) {
    vyr_tcp_header h{};
    // The result is dropped: a packet too short to decode yields the all-zero header set above.
    decode_vyr_tcp_header(packet.data, packet.size, &h);
    return h;
}

// The newline comes first and none follows, so the line stays open for the next trace text.
void print_header(vyr_tcp_pdu bf) {
    // Every field through %d, as the trace has always shown them.
    trace_printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
                static_cast<int>(bf.header.seq_num), static_cast<int>(bf.header.ack_num));
}
