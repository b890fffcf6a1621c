// SPDX-License-Identifier: MIT
// The protocol's trace, on standard output unless vyr_tcp_trace_to() chose
// another stream. Each block goes out under one lock
// of the stream, so that blocks printed by different threads at once do not
// mix their lines.
//
// The PDU and address blocks and the call banners are on the path of every
// message: they are laid out by hand, which costs a fraction of what parsing
// a format does. The socket block, printed at set-up only, keeps its format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vyrtcp_internal.h"

using namespace vyrtcp::detail;

static const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                              "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

#define LONG_RULE "------------------------------------------"  // 42: opens a PDU block
#define SHORT_RULE "----------------------------------"         // 34

// An address text for "%.*s": never a null pointer, never a negative size.
static const char* text_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr ? a.ip_addr : ""; }
static int size_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr && a.ip_addr_size > 0 ? a.ip_addr_size : 0; }

void vyrtcp::detail::print_close_banner(const char* name) { trace_printf("[VYR-TCP] Appel de la fonction :  %s\n", name); }

namespace {

// One trace block, laid out in a stack buffer and written with fwrite while
// the stream stays locked, so that it goes out whole among other threads'
// output. A block larger than the buffer is written in pieces under the same
// lock. Where the thread holds its lines, the block joins them instead, with
// no lock. Texts stop at their first NUL, as "%s" and "%.*s" do.
class Block {
public:
    Block() : held_(trace_held()), out_(held_ != nullptr ? nullptr : trace_stream()) {
        if (out_ != nullptr) flockfile(out_);
    }
    ~Block() {
        if (out_ == nullptr && held_ == nullptr) return;
        flush();
        if (out_ != nullptr) funlockfile(out_);
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    void text(const char* s, size_t n) {
        if (out_ == nullptr && held_ == nullptr) return;
        while (n > 0) {
            size_t room = static_cast<size_t>(buf_ + sizeof buf_ - p_);
            if (room == 0) {
                flush();
                continue;
            }
            size_t k = n < room ? n : room;
            std::memcpy(p_, s, k);
            p_ += k;
            s += k;
            n -= k;
        }
    }
    template <size_t N>
    void lit(const char (&s)[N]) {
        text(s, N - 1);
    }
    void str(const char* s) { text(s, std::strlen(s)); }
    // "%.*s": at most `max` bytes, up to the first NUL.
    void str(const char* s, int max) {
        if (max <= 0) return;
        const void* nul = std::memchr(s, 0, static_cast<size_t>(max));
        text(s, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - s) : static_cast<size_t>(max));
    }
    void num(uint32_t v) {
        char d[10];
        char* q = d + sizeof d;
        do {
            *--q = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        text(q, static_cast<size_t>(d + sizeof d - q));
    }
    void num(int v) {
        if (v < 0) {
            lit("-");
            num(0u - static_cast<uint32_t>(v));
        } else {
            num(static_cast<uint32_t>(v));
        }
    }

private:
    void flush() {
        const size_t n = static_cast<size_t>(p_ - buf_);
        if (n != 0 && held_ != nullptr) held_->append(buf_, n);
        else if (n != 0) std::fwrite(buf_, 1, n, out_);
        p_ = buf_;
    }

    std::string* const held_;  // the thread's held lines, or null
    FILE* const out_;          // null: held, or the trace is silenced
    char buf_[2048];
    char* p_ = buf_;
};

}  // namespace

void vyrtcp::detail::print_call_banner(const char* name) {
    Block b;
    b.lit("[VYR-TCP] Appel de la fonction: ");
    b.str(name);
    b.lit("\n");
}

void display_vyr_tcp_pdu(vyr_tcp_pdu pdu, const char* prefix) {
    const vyr_tcp_header& h = pdu.header;
    const int size = pdu.payload.size;
    // A negative size cannot be trusted to bound a read: print no data then.
    const int shown = size > 0 && pdu.payload.data != nullptr ? size : 0;

    Block b;
    b.lit(LONG_RULE "\n");
    b.str(prefix);
    b.lit("\nACK Flag: ");
    b.num(static_cast<int>(h.ack));
    b.lit("\nFIN Flag: ");
    b.num(static_cast<int>(h.fin));
    b.lit("\nSYN Flag: ");
    b.num(static_cast<int>(h.syn));
    b.lit("\nSource Port: ");
    b.num(static_cast<int>(h.source_port));
    b.lit("\nDestination Port: ");
    b.num(static_cast<int>(h.dest_port));
    b.lit("\nSequence Number: ");
    b.num(h.seq_num);
    b.lit("\nAcknowledgment Number: ");
    b.num(h.ack_num);
    b.lit("\nPayload Size: ");
    b.num(size);
    if (size == 0) {
        b.lit("\nPayload Data is NULL\n");
    } else {
        b.lit("\nPayload Data: ");
        b.str(pdu.payload.data, shown);
        b.lit("\n");
    }
    b.lit(SHORT_RULE "\n");
}

void vyrtcp::detail::display_enhanced_socket(enhanced_socket sock, const char* prefix) {
    const unsigned st = static_cast<unsigned>(sock.socket.state);
    trace_printf(SHORT_RULE "\n%s\n"
                "Socket File Descriptor: %d\n"
                "Socket Protocol State: %s\n"
                "Socket Address IP: %.*s\n"
                "Socket Address Port: %hu\n"
                "Remote Address IP: %.*s\n"
                "Remote Address Port: %hu\n"
                "Local Sequence Number: %d\n"
                "Remote Sequence Number: %d\n" SHORT_RULE "\n",
                prefix, sock.socket.fd, st < 8 ? protocol_states[st] : "?", size_of(sock.socket.addr),
                text_of(sock.socket.addr), sock.socket.addr.port, size_of(sock.dist_addr), text_of(sock.dist_addr),
                sock.dist_addr.port, sock.NoSeqLoc, sock.NoSeqDist);
}

// An address block: the prefix, then the text and the port, each after its
// label (which starts with the line end that closes the line before).
template <size_t I, size_t P>
static void print_address(const vyr_tcp_sock_addr& addr, const char* prefix, const char (&ip_label)[I],
                          const char (&port_label)[P]) {
    Block b;
    b.str(prefix);
    b.lit(ip_label);
    b.str(text_of(addr), size_of(addr));
    b.lit(port_label);
    b.num(static_cast<int>(addr.port));
    b.lit("\n");
}

void display_vyr_tcp_sock_addr(vyr_tcp_sock_addr addr, const char* prefix) {
    print_address(addr, prefix, "\nIP Address: ", "\nPort: ");
}

void vyrtcp::detail::display_remote_addr(vyr_tcp_sock_addr addr, const char* prefix) {
    print_address(addr, prefix, "\n Remote Address IP: ", "\nRemote Address Port: ");
}

void vyrtcp::error(const char* message, int line) {
    fatal_exit("%s at line %d\n", message, line);
}
