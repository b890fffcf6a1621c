// The protocol's trace on standard output. Each block goes out in one call, so
// that blocks printed by different threads at once do not mix their lines.
//
// The PDU and address blocks and the call banners are on the path of every
// message: they are laid out by hand in a stack buffer and handed to puts
// whole (each ends with a line feed, which puts adds back), which costs a
// fraction of what parsing their formats does. The bytes are those of the
// formats kept beside them, which also print any block too large for the
// buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyrtcp_internal.h"

static const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                              "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

#define LONG_RULE "------------------------------------------"  // 42: opens a PDU block
#define SHORT_RULE "----------------------------------"         // 34

// An address text for "%.*s": never a null pointer, never a negative size.
static const char* text_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr ? a.ip_addr : ""; }
static int size_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr && a.ip_addr_size > 0 ? a.ip_addr_size : 0; }

void print_close_banner(const char* name) { std::printf("[VYR-TCP] Appel de la fonction :  %s\n", name); }

namespace {

// Appends to a fixed buffer; once something does not fit, `ok` turns false
// and the block is printed through its format instead. Nothing appended holds
// a NUL: texts stop at their first one, as "%s" and "%.*s" do.
struct Block {
    char buf[2048];
    char* p = buf;
    bool ok = true;

    void text(const char* s, size_t n) {
        // One byte stays free for the terminator that print() writes.
        if (!ok || n >= static_cast<size_t>(buf + sizeof buf - p)) {
            ok = false;
            return;
        }
        std::memcpy(p, s, n);
        p += n;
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
        int n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        char out[10];
        for (int i = 0; i < n; ++i) out[i] = d[n - 1 - i];
        text(out, static_cast<size_t>(n));
    }
    void num(int v) {
        if (v < 0) {
            lit("-");
            num(0u - static_cast<uint32_t>(v));
        } else {
            num(static_cast<uint32_t>(v));
        }
    }
    // The block ends with its line feed: puts writes everything before it
    // and then a line feed, under one lock of the stream.
    void print() {
        p[-1] = 0;
        std::puts(buf);
    }
};

}  // namespace

void print_call_banner(const char* name) {
    Block b;
    b.lit("[VYR-TCP] Appel de la fonction: ");
    b.str(name);
    b.lit("\n");
    if (b.ok) {
        b.print();
        return;
    }
    std::printf("[VYR-TCP] Appel de la fonction: %s\n", name);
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
    if (b.ok) {
        b.print();
        return;
    }
    std::printf(LONG_RULE "\n%s\n"
                "ACK Flag: %d\n"
                "FIN Flag: %d\n"
                "SYN Flag: %d\n"
                "Source Port: %hu\n"
                "Destination Port: %hu\n"
                "Sequence Number: %u\n"
                "Acknowledgment Number: %u\n"
                "Payload Size: %d\n"
                "%s%.*s%s" SHORT_RULE "\n",
                prefix, h.ack, h.fin, h.syn, h.source_port, h.dest_port, h.seq_num, h.ack_num, size,
                size == 0 ? "Payload Data is NULL\n" : "Payload Data: ", shown, shown > 0 ? pdu.payload.data : "",
                size == 0 ? "" : "\n");
}

void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
    const unsigned st = static_cast<unsigned>(sock.socket.state);
    std::printf(SHORT_RULE "\n%s\n"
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

void display_vyr_tcp_sock_addr(vyr_tcp_sock_addr addr, const char* prefix) {
    Block b;
    b.str(prefix);
    b.lit("\nIP Address: ");
    b.str(text_of(addr), size_of(addr));
    b.lit("\nPort: ");
    b.num(static_cast<int>(addr.port));
    b.lit("\n");
    if (b.ok) {
        b.print();
        return;
    }
    std::printf("%s\nIP Address: %.*s\nPort: %hu\n", prefix, size_of(addr), text_of(addr), addr.port);
}

void error(const char* message, int line) {
    std::printf("%s at line %d\n", message, line);
    std::exit(1);
}
