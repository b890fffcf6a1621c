// Bad input to an established connection, in both roles. The library end runs
// in a child process; the test plays its peer on the peer's own UDP port and
// sends, between valid messages, datagrams that are not valid ones: too short,
// wrong ports, flag bytes other than 0 and 1, far sequence numbers, replays,
// oversized datagrams and random bytes. Strangers (any other UDP endpoint)
// send valid-looking PDUs. The end must stay up, take nothing from any of
// these, and take the next valid message.
//
// A datagram that is, byte for byte, a valid next message is one: the
// generators below never produce one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/vyrtcp_core.h"
#include "reliability_support.h"

namespace {

using namespace rel;

constexpr uint16_t kClientOwnPort = 4321;  // the protocol port the scripted client claims

std::string random_bytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

uint8_t flag_byte_not_0_or_1(std::mt19937& rng) { return static_cast<uint8_t>(2 + rng() % 254); }

// Numbers whose low byte may match the expected one, but whose 32 bits do not.
std::vector<uint32_t> far_numbers(std::mt19937& rng, uint8_t s) {
    std::vector<uint32_t> v{2u, 0x100u | s, 0x1FFu, 0xFFFFFFFFu, 0x80000000u | s, 0xFFFFFF00u | s, 0x10000u | s};
    for (int i = 0; i < 8; ++i) {
        uint32_t n = static_cast<uint32_t>(rng());
        if (n > 1) v.push_back(n);
    }
    return v;
}

// One kind of bad input: the datagrams to send while `s` is the number the
// end expects next and `valid` is the next valid PDU of the peer.
struct BadKind {
    const char* name;
    std::function<std::vector<std::string>(std::mt19937&, uint8_t s, const std::string& valid)> make;
};

std::vector<std::string> short_prefixes(std::mt19937&, uint8_t, const std::string& valid) {
    std::vector<std::string> v;
    for (size_t n = 0; n < VYR_TCP_HEADER_SIZE; ++n) v.push_back(valid.substr(0, n));
    return v;
}

std::vector<std::string> oversized(std::mt19937& rng, uint8_t, const std::string&) {
    std::vector<std::string> v;
    for (size_t n : {1486 + VYR_TCP_HEADER_SIZE, 4000, 65507}) v.push_back(random_bytes(rng, n));
    return v;
}

std::vector<std::string> random_datagrams(std::mt19937& rng, uint8_t, const std::string&) {
    std::vector<std::string> v;
    for (int i = 0; i < 60; ++i) v.push_back(random_bytes(rng, rng() % 300));
    return v;
}

// --- the server role ------------------------------------------------------------

// What would be delivered as the next message if it came from the peer.
bool deliverable_to_server(const std::string& d, uint8_t s) {
    auto h = header_of(d);
    return h && h->dest_port == kProtocolPort && h->ack == 0 && h->syn != 1 && h->seq_num == s;
}

std::string data_pdu(uint32_t seq, const std::string& payload, uint16_t dest = kProtocolPort) {
    return wire(make_header(kClientOwnPort, dest, seq, kNoNumber, 0, 0), payload);
}

const std::vector<BadKind>& server_bad_kinds() {
    static const std::vector<BadKind> kinds = {
        {"every length from 0 to 14, cut from the next DATA", short_prefixes},
        {"the next DATA sent to other protocol ports",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 uint16_t port = static_cast<uint16_t>(rng());
                 if (port == kProtocolPort) continue;
                 v.push_back(data_pdu(s, "not for this port", port));
             }
             return v;
         }},
        {"flag bytes other than 0 and 1",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 vyr_tcp_header h = make_header(kClientOwnPort, kProtocolPort, s, rng(), flag_byte_not_0_or_1(rng),
                                                flag_byte_not_0_or_1(rng));
                 h.fin = static_cast<uint8_t>(rng());
                 v.push_back(wire(h, "bad flags"));
             }
             return v;
         }},
        {"DATA with far sequence numbers",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (uint32_t n : far_numbers(rng, s)) v.push_back(data_pdu(n, "far number"));
             return v;
         }},
        {"random headers",
         [](std::mt19937& rng, uint8_t, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 40; ++i) {
                 vyr_tcp_header h = make_header(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), rng(),
                                                rng(), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
                 v.push_back(wire(h, random_bytes(rng, rng() % 40)));
             }
             return v;
         }},
        {"oversized datagrams", oversized},
        {"random bytes", random_datagrams},
    };
    return kinds;
}

class ServerUnderBadInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(peer_.ok()) << "UDP port " << kClientUdpPort;
        server_ = std::make_unique<ChildProcess>(
            dir_.file("server.trace"), [this] { return run_library_server(EndOptions{50, 0, 1, {}}, deliveries_); });
        deliveries_.close_write();
        auto ready = deliveries_.next(20s);
        ASSERT_TRUE(ready && ready->kind == 'R') << "server " << server_->describe();
    }

    // The handshake, by hand: SYN until a SYN-ACK, then the ACK. The SYN-ACK
    // must answer this SYN, whose number is 0.
    void handshake() {
        const std::string syn = wire(make_header(kClientOwnPort, kProtocolPort, 0, kNoNumber, 1, 0));
        const auto deadline = Clock::now() + 20s;
        std::optional<vyr_tcp_header> synack;
        while (!synack && Clock::now() < deadline) {
            peer_.send_to(kServerUdpPort, syn);
            for (auto d = peer_.recv(500ms); d && !synack; d = peer_.recv(0ms)) {
                auto h = header_of(d->bytes);
                if (h && h->syn == 1 && h->ack == 1) synack = h;
            }
        }
        ASSERT_TRUE(synack.has_value()) << "no SYN-ACK";
        EXPECT_EQ(synack->ack_num, 0u) << "the SYN-ACK answers another SYN";
        peer_.send_to(kServerUdpPort, wire(make_header(kClientOwnPort, kProtocolPort, kNoNumber, 0, 0, 1)));
    }

    void TearDown() override {
        if (server_ != nullptr) {
            EXPECT_EQ(server_->describe(), "running") << "the server must stay up";
            server_->stop();
            for (const Record& r : deliveries_.waiting())
                ADD_FAILURE() << "delivered beyond the valid messages: \"" << r.bytes << "\"";
        }
        if (HasFailure()) dir_.keep();
    }

    // Sends the next valid message and waits for its ACK and its delivery.
    // `strict`: nothing but that ACK may be acknowledged meanwhile.
    void deliver_next(bool strict) {
        const std::string msg = numbered_message(next_);
        const std::string pdu = data_pdu(expected_, msg);
        peer_.send_to(kServerUdpPort, pdu);
        const auto deadline = Clock::now() + 20s;
        bool acked = false;
        while (!acked && Clock::now() < deadline) {
            auto d = peer_.recv(deadline - Clock::now());
            if (!d) break;
            auto h = header_of(d->bytes);
            if (!h || h->syn == 1) continue;  // SYN-ACKs repeated before the handshake ACK arrived
            if (h->ack == 1 && h->ack_num == expected_) {
                acked = true;
            } else if (strict) {
                ADD_FAILURE() << "acknowledged something the peer never sent: ack_num " << h->ack_num;
            }
        }
        ASSERT_TRUE(acked) << "no ACK for message " << next_;
        auto r = deliveries_.next(20s);
        ASSERT_TRUE(r.has_value()) << "message " << next_ << " not delivered; server " << server_->describe();
        EXPECT_EQ(r->kind, 'D');
        EXPECT_EQ(r->bytes, msg) << "message " << next_;
        expected_ ^= 1;
        ++next_;
    }

    std::string next_pdu() const { return data_pdu(expected_, numbered_message(next_)); }

    TempDir dir_;
    RecordPipe deliveries_;
    UdpEndpoint peer_{kClientUdpPort};
    std::unique_ptr<ChildProcess> server_;
    uint8_t expected_ = 0;  // the server's NoSeqDist
    int next_ = 0;
};

TEST_F(ServerUnderBadInput, DeliversOnlyTheValidMessagesBetweenBadDatagrams) {
    handshake();
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(5);
    deliver_next(true);
    for (const BadKind& kind : server_bad_kinds()) {
        SCOPED_TRACE(kind.name);
        int sent = 0;
        for (const std::string& d : kind.make(rng, expected_, next_pdu())) {
            if (deliverable_to_server(d, expected_)) continue;
            ASSERT_TRUE(peer_.send_to(kServerUdpPort, d)) << d.size() << " bytes";
            ++sent;
        }
        EXPECT_GT(sent, 0);
        deliver_next(false);
        ASSERT_FALSE(HasFatalFailure());
    }
    // A replay of the message just delivered is a repetition, never a second
    // delivery.
    peer_.send_to(kServerUdpPort, data_pdu(expected_ ^ 1, numbered_message(next_ - 1)));
    deliver_next(false);
}

// Valid-looking PDUs from any UDP endpoint but the peer's are never read: a
// stranger's SYN opens nothing, and its DATA is not delivered, not
// acknowledged, not even as a repetition.
TEST_F(ServerUnderBadInput, NeverHearsStrangers) {
    UdpEndpoint other_port(0);
    UdpEndpoint other_address(kClientUdpPort, "127.0.0.2");
    ASSERT_TRUE(other_port.ok());
    ASSERT_TRUE(other_address.ok());
    for (const UdpEndpoint* stranger : {&other_port, &other_address})
        stranger->send_to(kServerUdpPort, wire(make_header(kClientOwnPort, kProtocolPort, 5, kNoNumber, 1, 0)));
    handshake();
    ASSERT_FALSE(HasFatalFailure());
    deliver_next(true);
    ASSERT_FALSE(HasFatalFailure());
    for (const UdpEndpoint* stranger : {&other_port, &other_address}) {
        stranger->send_to(kServerUdpPort, data_pdu(expected_, "forged in order"));
        stranger->send_to(kServerUdpPort, data_pdu(expected_ ^ 1, "forged repetition"));
        stranger->send_to(kServerUdpPort, wire(make_header(kClientOwnPort, kProtocolPort, 0, kNoNumber, 1, 0)));
        deliver_next(true);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// --- the client role ------------------------------------------------------------

// What would end the client's wait, or draw an answer from it, if it came
// from the peer: its ACK, or a SYN-ACK.
bool heard_by_client(const std::string& d, uint8_t s) {
    auto h = header_of(d);
    return h && h->ack == 1 && (h->syn == 1 || (h->syn == 0 && h->ack_num == s));
}

std::string ack_pdu(uint32_t number, uint16_t dest = 0) {
    return wire(make_header(kProtocolPort, dest, kNoNumber, number, 0, 1));
}

const std::string kSynAck = wire(make_header(kProtocolPort, 0, 0, 0, 1, 1));

const std::vector<BadKind>& client_bad_kinds() {
    static const std::vector<BadKind> kinds = {
        {"every length from 0 to 14, cut from the ACK awaited", short_prefixes},
        {"flag bytes other than 0 and 1",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 // Either flag off its two values; the number is the one awaited.
                 bool ack_bad = i % 2 == 0;
                 v.push_back(wire(make_header(kProtocolPort, static_cast<uint16_t>(rng()), kNoNumber, s,
                                              ack_bad ? static_cast<uint8_t>(rng() % 2) : flag_byte_not_0_or_1(rng),
                                              ack_bad ? flag_byte_not_0_or_1(rng) : 1)));
             }
             return v;
         }},
        {"ACKs with far numbers",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (uint32_t n : far_numbers(rng, s)) v.push_back(ack_pdu(n, static_cast<uint16_t>(rng())));
             return v;
         }},
        {"the ACK of the other number",
         [](std::mt19937&, uint8_t s, const std::string&) { return std::vector<std::string>{ack_pdu(s ^ 1u)}; }},
        {"SYN and DATA",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             return std::vector<std::string>{wire(make_header(kProtocolPort, 0, 0, kNoNumber, 1, 0)),
                                             wire(make_header(kProtocolPort, 0, s, s, 0, 0), random_bytes(rng, 30))};
         }},
        {"random headers",
         [](std::mt19937& rng, uint8_t, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 40; ++i) {
                 vyr_tcp_header h = make_header(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), rng(),
                                                rng(), static_cast<uint8_t>(rng() % 3), static_cast<uint8_t>(rng() % 3));
                 v.push_back(wire(h, random_bytes(rng, rng() % 40)));
             }
             return v;
         }},
        {"oversized datagrams", oversized},
        {"random bytes", random_datagrams},
    };
    return kinds;
}

class ClientUnderBadInput : public ::testing::Test {
protected:
    // Starts a client that sends `messages` messages, and answers its handshake
    // (after `before_answer`), with a SYN-ACK whose number is 0.
    void start(int messages, const std::function<void()>& before_answer = {}) {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(peer_.ok()) << "UDP port " << kServerUdpPort;
        client_ = std::make_unique<ChildProcess>(dir_.file("client.trace"), [this, messages] {
            return run_library_client(EndOptions{200, 0, 1, {}}, messages, results_);
        });
        results_.close_write();
        auto syn = next_from_client(20s);
        ASSERT_TRUE(syn.has_value()) << "no SYN; client " << client_->describe();
        ASSERT_EQ(syn->syn, 1);
        if (before_answer) before_answer();
        peer_.send_to(kClientUdpPort, kSynAck);
        ASSERT_TRUE(handshake_ack()) << "no handshake ACK";
    }

    void TearDown() override {
        if (client_ != nullptr && HasFailure()) client_->stop();
        if (HasFailure()) dir_.keep();
    }

    std::optional<vyr_tcp_header> next_from_client(Clock::duration within) {
        auto d = peer_.recv(within);
        if (!d) return std::nullopt;
        last_ = d->bytes;
        return header_of(d->bytes);
    }

    // The next PDU that is not a repetition of a DATA already seen.
    std::optional<vyr_tcp_header> next_news(Clock::duration within) {
        for (;;) {
            auto h = next_from_client(within);
            if (!h) return h;
            bool repeat = h->syn == 0 && h->ack == 0 && (last_ == current_data_ || last_ == previous_data_);
            if (!repeat) return h;
        }
    }

    bool handshake_ack() {
        auto h = next_news(20s);
        return h && h->syn == 0 && h->ack == 1 && h->seq_num == kNoNumber && h->ack_num == 0;
    }

    // The client sends message `next_` with the number it owes.
    void expect_data() {
        auto h = next_news(20s);
        ASSERT_TRUE(h.has_value()) << "no DATA for message " << next_ << "; client " << client_->describe();
        ASSERT_TRUE(h->syn == 0 && h->ack == 0) << "not DATA: syn " << int(h->syn) << " ack " << int(h->ack);
        EXPECT_EQ(h->seq_num, expected_);
        EXPECT_EQ(last_.substr(VYR_TCP_HEADER_SIZE), numbered_message(next_));
        current_data_ = last_;
    }

    // Whatever came before is read by the client once it answers a SYN-ACK
    // sent after it; its wait must still be going on then.
    void expect_still_waiting() {
        peer_.send_to(kClientUdpPort, kSynAck);
        EXPECT_TRUE(handshake_ack()) << "the SYN-ACK sent after the bad input is not answered";
        for (const Record& r : results_.waiting())
            ADD_FAILURE() << "vyr_tcp_send returned " << r.bytes << " before its ACK";
    }

    void acknowledge() {
        peer_.send_to(kClientUdpPort, ack_pdu(expected_));
        auto r = results_.next(20s);
        ASSERT_TRUE(r.has_value()) << "vyr_tcp_send did not return; client " << client_->describe();
        EXPECT_EQ(r->bytes, std::to_string(numbered_message(next_).size()));
        previous_data_ = current_data_;
        expected_ ^= 1;
        ++next_;
    }

    void expect_client_done() {
        EXPECT_TRUE(client_->wait_for_exit(20s));
        EXPECT_TRUE(client_->exited_with(0)) << client_->describe();
    }

    TempDir dir_;
    RecordPipe results_;
    UdpEndpoint peer_{kServerUdpPort};
    std::unique_ptr<ChildProcess> client_;
    std::string last_, current_data_, previous_data_;
    uint8_t expected_ = 0;  // the client's NoSeqLoc
    int next_ = 0;
};

TEST_F(ClientUnderBadInput, BadDatagramsNeverEndTheWaitForAnAck) {
    const auto& kinds = client_bad_kinds();
    start(static_cast<int>(kinds.size()) + 1);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(7);
    for (const BadKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        expect_data();
        ASSERT_FALSE(HasFatalFailure());
        int sent = 0;
        for (const std::string& d : kind.make(rng, expected_, ack_pdu(expected_))) {
            if (heard_by_client(d, expected_)) continue;
            ASSERT_TRUE(peer_.send_to(kClientUdpPort, d)) << d.size() << " bytes";
            ++sent;
        }
        EXPECT_GT(sent, 0);
        expect_still_waiting();
        acknowledge();
        ASSERT_FALSE(HasFatalFailure());
    }
    expect_data();
    acknowledge();
    expect_client_done();
}

// A stranger's SYN-ACK completes no handshake and draws no answer, and its
// ACK does not end the wait.
TEST_F(ClientUnderBadInput, NeverHearsStrangers) {
    UdpEndpoint other_port(0);
    UdpEndpoint other_address(kServerUdpPort, "127.0.0.2");
    ASSERT_TRUE(other_port.ok());
    ASSERT_TRUE(other_address.ok());
    // Sent before the peer's own; a handshake ACK for it would carry 9.
    start(3, [&] {
        for (const UdpEndpoint* stranger : {&other_port, &other_address})
            stranger->send_to(kClientUdpPort, wire(make_header(kProtocolPort, 0, 9, 0, 1, 1)));
    });
    ASSERT_FALSE(HasFatalFailure());
    for (const UdpEndpoint* stranger : {&other_port, &other_address}) {
        expect_data();
        ASSERT_FALSE(HasFatalFailure());
        stranger->send_to(kClientUdpPort, ack_pdu(expected_));
        stranger->send_to(kClientUdpPort, kSynAck);
        expect_still_waiting();
        acknowledge();
        ASSERT_FALSE(HasFatalFailure());
    }
    // An answer to the stranger's SYN-ACK would come before this DATA.
    expect_data();
    acknowledge();
    expect_client_done();
}

}  // namespace
