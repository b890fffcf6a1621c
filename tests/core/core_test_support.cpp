// SPDX-License-Identifier: MIT
#include "core_test_support.h"

#include <bit>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "trace_out.h"

namespace {

// Never destroyed: the reception thread may still be dispatching while the
// process exits.
struct DispatchLog {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<core_test::Dispatched> queue;
    int total = 0;
};
DispatchLog& dispatch_log = *new DispatchLog;

}  // namespace

// Stands in for the protocol layer: keeps a copy of everything it is handed
// and prints one line, so that tests can place the call among the core's
// own lines. It prints through stdio, so the lines of the read go out first.
void process_received_PDU(vyr_tcp_pdu pdu, vyr_tcp_sock_addr addr) {
    if (vyrtcp::detail::TraceLines* lines = vyrtcp::detail::TraceLines::of_this_thread()) lines->commit();
    core_test::Dispatched d;
    d.header = pdu.header;
    d.payload_size = pdu.payload.size;
    if (pdu.payload.size > 0) d.payload.assign(pdu.payload.data, pdu.payload.data + pdu.payload.size);
    if (addr.ip_addr != nullptr) d.addr_text = addr.ip_addr;
    d.addr_size = addr.ip_addr_size;
    d.addr_port = addr.port;
    std::printf("dispatched %d\n", pdu.payload.size);
    {
        std::lock_guard<std::mutex> g(dispatch_log.mutex);
        dispatch_log.queue.push_back(std::move(d));
        ++dispatch_log.total;
    }
    dispatch_log.cond.notify_all();
}

namespace core_test {

std::optional<Dispatched> next_dispatched(std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> g(dispatch_log.mutex);
    // The predicate makes spurious wake-ups harmless and returns at once when a PDU is already
    // queued. The lock is held again when the wait ends, so front and pop work on the queue that
    // was checked.
    if (!dispatch_log.cond.wait_for(g, within, [] { return !dispatch_log.queue.empty(); })) return std::nullopt;
    Dispatched d = std::move(dispatch_log.queue.front());
    dispatch_log.queue.pop_front();
    return d;
}

int dispatched_count() {
    std::lock_guard<std::mutex> g(dispatch_log.mutex);
    // The total is not lowered when next_dispatched() takes a PDU out, so it also counts those
    // already consumed.
    return dispatch_log.total;
}

Bytes wire(const vyr_tcp_header& h, const Bytes& payload) {
    return bytes_of(encode({h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin,
                            std::string(payload.begin(), payload.end())}));
}

Bytes host_order_fields(std::initializer_list<Bytes> little_endian_fields) {
    Bytes all;
    for (const Bytes& field : little_endian_fields) {
        if constexpr (std::endian::native == std::endian::little) {
            all.insert(all.end(), field.begin(), field.end());
        } else {
            all.insert(all.end(), field.rbegin(), field.rend());
        }
    }
    return all;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(int n, unsigned char seed) {
    Bytes b(static_cast<size_t>(n));
    // The i / 251 term shifts the pattern, which i * 7 alone would repeat every 256 bytes. With
    // seed 1, position 0 holds 1, while position 256 holds 1 + 1792 + 1, which is 2 modulo 256.
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<unsigned char>(seed + i * 7 + i / 251);
    return b;
}

vyr_tcp_header make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf,
                           uint8_t fin) {
    vyr_tcp_header h{};
    h.source_port = sp;
    h.dest_port = dp;
    h.seq_num = seq;
    h.ack_num = ack;
    h.syn = syn;
    h.ack = ackf;
    h.fin = fin;
    return h;
}

bool same_header(const vyr_tcp_header& a, const vyr_tcp_header& b) {
    return a.source_port == b.source_port && a.dest_port == b.dest_port && a.seq_num == b.seq_num &&
           a.ack_num == b.ack_num && a.syn == b.syn && a.ack == b.ack && a.fin == b.fin;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace core_test
