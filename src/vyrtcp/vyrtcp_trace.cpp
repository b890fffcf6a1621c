// The protocol's trace on standard output. Each block goes out in one call, so
// that blocks printed by different threads at once do not mix their lines.
#include <cstdio>
#include <cstdlib>

#include "vyrtcp_internal.h"

static const char* const protocol_states[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                              "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

#define LONG_RULE "------------------------------------------"  // 42: opens a PDU block
#define SHORT_RULE "----------------------------------"         // 34

// An address text for "%.*s": never a null pointer, never a negative size.
static const char* text_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr ? a.ip_addr : ""; }
static int size_of(const vyr_tcp_sock_addr& a) { return a.ip_addr != nullptr && a.ip_addr_size > 0 ? a.ip_addr_size : 0; }

void print_call_banner(const char* name) { std::printf("[VYR-TCP] Appel de la fonction: %s\n", name); }

void print_close_banner(const char* name) { std::printf("[VYR-TCP] Appel de la fonction :  %s\n", name); }

void display_vyr_tcp_pdu(vyr_tcp_pdu pdu, const char* prefix) {
    const vyr_tcp_header& h = pdu.header;
    const int size = pdu.payload.size;
    // A negative size cannot be trusted to bound a read: print no data then.
    const int shown = size > 0 && pdu.payload.data != nullptr ? size : 0;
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
    std::printf("%s\nIP Address: %.*s\nPort: %hu\n", prefix, size_of(addr), text_of(addr), addr.port);
}

void error(const char* message, int line) {
    std::printf("%s at line %d\n", message, line);
    std::exit(1);
}
