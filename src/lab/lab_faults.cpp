// SPDX-License-Identifier: MIT
#include "lab_faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/vyrtcp_core.h"
#include "lab_run.h"

namespace vyrtcp_lab {

namespace {

// Digits alone, without a leading zero.
bool whole(const std::string& text, unsigned long& out) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0 && out >= 1 && out <= 100000;
}

// The client's channel. The hook runs on the client's one thread, the one
// that also tells which message goes: nothing here is shared.
Faults faults;
unsigned long sending = 0;
std::string duplicate_copy;  // message `duplicate`'s DATA, as it first went
std::string held;            // message `reorder`'s first DATA, while held
bool reorder_done = false;
CopyTeller teller = nullptr;


bool is_data(const char* d, int size) {
    return size >= VYR_TCP_HEADER_SIZE && d[VYR_TCP_OFF_SYN] != 1 && d[VYR_TCP_OFF_ACK] == 0;
}

uint32_t seq_of(const std::string& d) {
    uint32_t seq;
    std::memcpy(&seq, d.data() + VYR_TCP_OFF_SEQ_NUM, sizeof seq);
    return seq;
}

void send_copy(std::string& d, const char* what) {
    if (teller != nullptr) teller(what, d.data(), static_cast<int>(d.size()));
    full_send({d.data(), static_cast<int>(d.size())});
    d.clear();
}

vyr_tcp_channel_verdict hook(const char* d, int size, int sent, void*) {
    if (!is_data(d, size)) return VYR_TCP_CHANNEL_SEND;
    const std::string datagram(d, static_cast<size_t>(size));
    if (sent) {
        // Held until a DATA with the other number has gone out.
        if (!held.empty() && seq_of(datagram) != seq_of(held)) send_copy(held, "released");
        return VYR_TCP_CHANNEL_SEND;
    }
    if (sending == faults.duplicate && duplicate_copy.empty()) duplicate_copy = datagram;
    if (sending == faults.reorder && !reorder_done) {
        reorder_done = true;
        held = datagram;
        if (teller != nullptr) teller("held", d, size);
        return VYR_TCP_CHANNEL_HOLD;
    }
    return VYR_TCP_CHANNEL_SEND;
}

}  // namespace

std::string parse_duplicate(const std::string& text, Faults& f) {
    const size_t colon = text.find(':');
    unsigned long m = 0, k = 0;
    if (!whole(text.substr(0, colon), m)) return "'" + text + "' is not M or M:K, with M a message from 1";
    if (colon == std::string::npos) {
        k = m + 1;
    } else if (!whole(text.substr(colon + 1), k) || k <= m) {
        return "'" + text + "': K must be a message after M";
    }
    f.duplicate = m;
    f.duplicate_after = k;
    return "";
}

std::string check_faults(const Faults& f, size_t messages) {
    if (f.duplicate_after > messages)
        return "--duplicate: message " + std::to_string(f.duplicate_after) + " is acknowledged in a run of " +
               std::to_string(messages) + " messages only";
    if (f.reorder > messages)
        return "--reorder: no message " + std::to_string(f.reorder) + " in a run of " + std::to_string(messages);
    return "";
}

void start_channel(const Faults& f, CopyTeller tell) {
    faults = f;
    teller = tell;
    if (f.duplicate != 0 || f.reorder != 0) set_channel_hook(hook, nullptr);
}

void channel_sending(unsigned long message) { sending = message; }

void channel_acknowledged(unsigned long message) {
    if (message == faults.duplicate_after && !duplicate_copy.empty()) send_copy(duplicate_copy, "copy");
}

void channel_flush() {
    if (!held.empty()) send_copy(held, "released");
}

}  // namespace vyrtcp_lab
