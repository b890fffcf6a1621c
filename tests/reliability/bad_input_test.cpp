// SPDX-License-Identifier: MIT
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

#include "reliability_support.h"

namespace {

using namespace rel;

constexpr uint16_t kClientOwnPort = 4321;  // the protocol port the scripted client claims

// How long the end under test may take to answer: scores of its own
// time-outs (50 or 200 ms), room enough for a busy machine or an emulator,
// while a fault that keeps the answer away fails the test in seconds. Its
// start (a new process, under an emulator maybe) may take longer.
constexpr auto kAnswerWithin = 10s;
constexpr auto kStartWithin = 20s;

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

Pdu make_header(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack, uint8_t syn, uint8_t ackf) {
    return {sp, dp, seq, ack, syn, ackf, 0, {}};
}

std::string wire(Pdu h, const std::string& payload = {}) {
    h.payload = payload;
    return encode(h);
}

// One kind of bad input: the datagrams to send while `s` is the number the
// end expects next and `valid` is the next valid PDU of the peer.
struct BadKind {
    const char* name;
    std::function<std::vector<std::string>(std::mt19937&, uint8_t s, const std::string& valid)> make;
};

std::vector<std::string> short_prefixes(std::mt19937&, uint8_t, const std::string& valid) {
    std::vector<std::string> v;
    for (size_t n = 0; n < kHeaderSize; ++n) v.push_back(valid.substr(0, n));
    return v;
}

// Every field drawn, each flag byte below `flag_values`, behind a random payload.
std::vector<std::string> random_headers(std::mt19937& rng, unsigned flag_values) {
    std::vector<std::string> v;
    for (int i = 0; i < 40; ++i) {
        Pdu h = make_header(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), rng(), rng(),
                            static_cast<uint8_t>(rng() % flag_values), static_cast<uint8_t>(rng() % flag_values));
        v.push_back(wire(h, random_bytes(rng, rng() % 40)));
    }
    return v;
}

std::vector<std::string> oversized(std::mt19937& rng, uint8_t, const std::string&) {
    const size_t sizes[] = {1486 + kHeaderSize, 4000, 65507};
    std::vector<std::string> v;
    for (size_t n : sizes) v.push_back(random_bytes(rng, n));
    return v;
}

std::vector<std::string> random_datagrams(std::mt19937& rng, uint8_t, const std::string&) {
    std::vector<std::string> v;
    for (int i = 0; i < 60; ++i) v.push_back(random_bytes(rng, rng() % 300));
    return v;
}

// A role's own kinds, then those sent to both roles alike; a random header's
// flag bytes stay below `flag_values`.
std::vector<BadKind> then_kinds_of_both_roles(std::vector<BadKind> own, unsigned flag_values) {
    own.push_back({"random headers", [flag_values](std::mt19937& rng, uint8_t, const std::string&) {
                       return random_headers(rng, flag_values);
                   }});
    own.push_back({"oversized datagrams", oversized});
    own.push_back({"random bytes", random_datagrams});
    return own;
}

// Any other port at the peer's address, and the peer's port at another
// loopback address.
struct Strangers {
    explicit Strangers(uint16_t peer_udp_port) : other_address(peer_udp_port, "127.0.0.2") {}
    std::vector<const UdpEndpoint*> all() const { return {&other_port, &other_address}; }

    UdpEndpoint other_port{0};
    UdpEndpoint other_address;
};

// The library end runs in a child process; the test plays its peer on the
// peer's own UDP port.
class UnderBadInput : public ::testing::Test {
protected:
    UnderBadInput(uint16_t own_udp_port, uint16_t end_udp_port)
        : peer_(own_udp_port), own_udp_port_(own_udp_port), end_udp_port_(end_udp_port) {}

    // Starts the end, its trace in the file `trace`.
    void start_end(const std::string& trace, const std::function<int()>& body) {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(peer_.ok()) << "UDP port " << own_udp_port_;
        end_ = std::make_unique<ChildProcess>(dir_.file(trace), body);
        records_.close_write();
    }

    void TearDown() override {
        if (HasFailure()) dir_.keep();
    }

    bool send(const std::string& datagram) const { return peer_.send_to(end_udp_port_, datagram); }

    // Sends what `kind` makes, less any datagram the end would take for a
    // valid one (`taken`).
    void send_bad(const BadKind& kind, std::mt19937& rng, const std::string& valid,
                  bool (*taken)(const std::string&, uint8_t)) {
        int sent = 0;
        for (const std::string& d : kind.make(rng, expected_, valid)) {
            if (taken(d, expected_)) continue;
            ASSERT_TRUE(send(d)) << d.size() << " bytes";
            ++sent;
        }
        EXPECT_GT(sent, 0);
    }

    TempDir dir_;
    RecordPipe records_;  // from the end
    UdpEndpoint peer_;
    const uint16_t own_udp_port_, end_udp_port_;
    std::unique_ptr<ChildProcess> end_;
    uint8_t expected_ = 0;  // the number the end expects next
    int next_ = 0;          // the next message
};

// --- the server role ------------------------------------------------------------

// What would be delivered as the next message if it came from the peer.
bool deliverable_to_server(const std::string& d, uint8_t s) {
    auto h = decode(d);
    return h && h->dest_port == kServerProtocolPort && h->ack == 0 && h->syn != 1 && h->seq_num == s;
}

std::string client_data(uint32_t seq, const std::string& payload, uint16_t dest = kServerProtocolPort) {
    return encode(data_pdu(kClientOwnPort, dest, seq, payload));
}

const std::vector<BadKind>& server_bad_kinds() {
    static const std::vector<BadKind> kinds = then_kinds_of_both_roles({
        {"every length from 0 to 14, cut from the next DATA", short_prefixes},
        {"the next DATA sent to other protocol ports",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 uint16_t port = static_cast<uint16_t>(rng());
                 if (port == kServerProtocolPort) continue;
                 v.push_back(client_data(s, "not for this port", port));
             }
             return v;
         }},
        {"flag bytes other than 0 and 1",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 Pdu h = make_header(kClientOwnPort, kServerProtocolPort, s, rng(), flag_byte_not_0_or_1(rng),
                                     flag_byte_not_0_or_1(rng));
                 h.fin = static_cast<uint8_t>(rng());
                 v.push_back(wire(h, "bad flags"));
             }
             return v;
         }},
        {"DATA with far sequence numbers",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (uint32_t n : far_numbers(rng, s)) v.push_back(client_data(n, "far number"));
             return v;
         }},
    }, 256);
    return kinds;
}

class ServerUnderBadInput : public UnderBadInput {
protected:
    ServerUnderBadInput() : UnderBadInput(kClientUdpPort, kServerUdpPort) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            start_end("server.trace", [this] { return run_library_server(EndOptions{50, 0, 1, {}}, records_); }));
        auto ready = records_.next(kStartWithin);
        ASSERT_TRUE(ready && ready->kind == 'R') << "server " << end_->describe();
    }

    // The handshake, by hand: SYN until a SYN-ACK, then the ACK. The SYN-ACK
    // must answer this SYN, whose number is 0.
    void handshake() {
        const std::string syn = encode(syn_pdu(kClientOwnPort, kServerProtocolPort, 0));
        const auto deadline = Clock::now() + kAnswerWithin;
        std::optional<Pdu> synack;
        while (!synack && Clock::now() < deadline) {
            send(syn);
            for (auto d = peer_.recv(500ms); d && !synack; d = peer_.recv(0ms)) {
                auto h = decode(d->bytes);
                if (h && h->syn == 1 && h->ack == 1) synack = h;
            }
        }
        ASSERT_TRUE(synack.has_value()) << "no SYN-ACK";
        EXPECT_EQ(synack->ack_num, 0u) << "the SYN-ACK answers another SYN";
        send(encode(ack_pdu(kClientOwnPort, kServerProtocolPort, 0)));
    }

    void TearDown() override {
        if (end_ != nullptr) {
            EXPECT_EQ(end_->describe(), "running") << "the server must stay up";
            end_->stop();
            for (const Record& r : records_.waiting())
                ADD_FAILURE() << "delivered beyond the valid messages: \"" << r.bytes << "\"";
        }
        UnderBadInput::TearDown();
    }

    // Sends the next valid message and waits for its ACK and its delivery.
    // `strict`: nothing but that ACK may be acknowledged meanwhile.
    void deliver_next(bool strict) {
        const std::string msg = numbered_message(next_);
        send(client_data(expected_, msg));
        const auto deadline = Clock::now() + kAnswerWithin;
        bool acked = false;
        while (!acked && Clock::now() < deadline) {
            auto d = peer_.recv(deadline - Clock::now());
            if (!d) break;
            auto h = decode(d->bytes);
            if (!h || h->syn == 1) continue;  // SYN-ACKs repeated before the handshake ACK arrived
            if (h->ack == 1 && h->ack_num == expected_) {
                acked = true;
            } else if (strict) {
                ADD_FAILURE() << "acknowledged something the peer never sent: ack_num " << h->ack_num;
            }
        }
        ASSERT_TRUE(acked) << "no ACK for message " << next_;
        auto r = records_.next(kAnswerWithin);
        ASSERT_TRUE(r.has_value()) << "message " << next_ << " not delivered; server " << end_->describe();
        EXPECT_EQ(r->kind, 'D');
        EXPECT_EQ(r->bytes, msg) << "message " << next_;
        expected_ ^= 1;
        ++next_;
    }

    std::string next_pdu() const { return client_data(expected_, numbered_message(next_)); }
};

TEST_F(ServerUnderBadInput, DeliversOnlyTheValidMessagesBetweenBadDatagrams) {
    handshake();
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(5);
    deliver_next(true);
    for (const BadKind& kind : server_bad_kinds()) {
        SCOPED_TRACE(kind.name);
        ASSERT_NO_FATAL_FAILURE(send_bad(kind, rng, next_pdu(), deliverable_to_server));
        deliver_next(false);
        ASSERT_FALSE(HasFatalFailure());
    }
    // A replay of the message just delivered is a repetition, never a second
    // delivery.
    send(client_data(expected_ ^ 1, numbered_message(next_ - 1)));
    deliver_next(false);
}

// Valid-looking PDUs from any UDP endpoint but the peer's are never read: a
// stranger's SYN opens nothing, and its DATA is not delivered, not
// acknowledged, not even as a repetition.
TEST_F(ServerUnderBadInput, NeverHearsStrangers) {
    Strangers strangers(kClientUdpPort);
    ASSERT_TRUE(strangers.other_port.ok());
    ASSERT_TRUE(strangers.other_address.ok());
    for (const UdpEndpoint* stranger : strangers.all())
        stranger->send_to(kServerUdpPort, encode(syn_pdu(kClientOwnPort, kServerProtocolPort, 5)));
    handshake();
    ASSERT_FALSE(HasFatalFailure());
    deliver_next(true);
    ASSERT_FALSE(HasFatalFailure());
    for (const UdpEndpoint* stranger : strangers.all()) {
        stranger->send_to(kServerUdpPort, client_data(expected_, "forged in order"));
        stranger->send_to(kServerUdpPort, client_data(expected_ ^ 1, "forged repetition"));
        stranger->send_to(kServerUdpPort, encode(syn_pdu(kClientOwnPort, kServerProtocolPort, 0)));
        deliver_next(true);
        ASSERT_FALSE(HasFatalFailure());
    }
}

// --- the client role ------------------------------------------------------------

// What would end the client's wait, or draw an answer from it, if it came
// from the peer: its ACK, or a SYN-ACK.
bool heard_by_client(const std::string& d, uint8_t s) {
    auto h = decode(d);
    return h && h->ack == 1 && (h->syn == 1 || (h->syn == 0 && h->ack_num == s));
}

std::string server_ack(uint32_t number, uint16_t dest = 0) {
    return encode(ack_pdu(kServerProtocolPort, dest, number));
}

const std::string kSynAck = encode(synack_pdu(kServerProtocolPort, 0, 0, 0));

const std::vector<BadKind>& client_bad_kinds() {
    static const std::vector<BadKind> kinds = then_kinds_of_both_roles({
        {"every length from 0 to 14, cut from the ACK awaited", short_prefixes},
        {"flag bytes other than 0 and 1",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (int i = 0; i < 20; ++i) {
                 // Either flag off its two values; the number is the one awaited.
                 bool ack_bad = i % 2 == 0;
                 v.push_back(wire(make_header(kServerProtocolPort, static_cast<uint16_t>(rng()), kNoNumber, s,
                                              ack_bad ? static_cast<uint8_t>(rng() % 2) : flag_byte_not_0_or_1(rng),
                                              ack_bad ? flag_byte_not_0_or_1(rng) : 1)));
             }
             return v;
         }},
        {"ACKs with far numbers",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             std::vector<std::string> v;
             for (uint32_t n : far_numbers(rng, s)) v.push_back(server_ack(n, static_cast<uint16_t>(rng())));
             return v;
         }},
        {"the ACK of the other number",
         [](std::mt19937&, uint8_t s, const std::string&) { return std::vector<std::string>{server_ack(s ^ 1u)}; }},
        {"SYN and DATA",
         [](std::mt19937& rng, uint8_t s, const std::string&) {
             return std::vector<std::string>{encode(syn_pdu(kServerProtocolPort, 0, 0)),
                                             wire(make_header(kServerProtocolPort, 0, s, s, 0, 0), random_bytes(rng, 30))};
         }},
    }, 3);
    return kinds;
}

class ClientUnderBadInput : public UnderBadInput {
protected:
    ClientUnderBadInput() : UnderBadInput(kServerUdpPort, kClientUdpPort) {}

    // Starts a client that sends `messages` messages, and answers its handshake
    // (after `before_answer`), with a SYN-ACK whose number is 0.
    void start(int messages, const std::function<void()>& before_answer = {}) {
        ASSERT_NO_FATAL_FAILURE(start_end("client.trace", [this, messages] {
            return run_library_client(EndOptions{200, 0, 1, {}}, messages, records_);
        }));
        auto syn = next_from_client(kStartWithin);
        ASSERT_TRUE(syn.has_value()) << "no SYN; client " << end_->describe();
        ASSERT_EQ(syn->syn, 1);
        if (before_answer) before_answer();
        send(kSynAck);
        ASSERT_TRUE(handshake_ack()) << "no handshake ACK";
    }

    void TearDown() override {
        if (end_ != nullptr && HasFailure()) end_->stop();
        UnderBadInput::TearDown();
    }

    std::optional<Pdu> next_from_client(Clock::duration within) {
        auto d = peer_.recv(within);
        if (!d) return std::nullopt;
        last_ = d->bytes;
        return decode(d->bytes);
    }

    // The next PDU that is not a repetition of a DATA already seen.
    std::optional<Pdu> next_news(Clock::duration within) {
        for (;;) {
            auto h = next_from_client(within);
            if (!h) return h;
            bool repeat = h->syn == 0 && h->ack == 0 && (last_ == current_data_ || last_ == previous_data_);
            if (!repeat) return h;
        }
    }

    bool handshake_ack() {
        auto h = next_news(kAnswerWithin);
        return h && h->syn == 0 && h->ack == 1 && h->seq_num == kNoNumber && h->ack_num == 0;
    }

    // The client sends message `next_` with the number it owes.
    void expect_data() {
        auto h = next_news(kAnswerWithin);
        ASSERT_TRUE(h.has_value()) << "no DATA for message " << next_ << "; client " << end_->describe();
        ASSERT_TRUE(h->syn == 0 && h->ack == 0) << "not DATA: syn " << int(h->syn) << " ack " << int(h->ack);
        EXPECT_EQ(h->seq_num, expected_);
        EXPECT_EQ(h->payload, numbered_message(next_));
        current_data_ = last_;
    }

    // Whatever came before is read by the client once it answers a SYN-ACK
    // sent after it; its wait must still be going on then.
    void expect_still_waiting() {
        send(kSynAck);
        EXPECT_TRUE(handshake_ack()) << "the SYN-ACK sent after the bad input is not answered";
        for (const Record& r : records_.waiting())
            ADD_FAILURE() << "vyr_tcp_send returned " << r.bytes << " before its ACK";
    }

    void acknowledge() {
        send(server_ack(expected_));
        auto r = records_.next(kAnswerWithin);
        ASSERT_TRUE(r.has_value()) << "vyr_tcp_send did not return; client " << end_->describe();
        EXPECT_EQ(r->bytes, std::to_string(numbered_message(next_).size()));
        previous_data_ = current_data_;
        expected_ ^= 1;
        ++next_;
    }

    void expect_client_done() {
        EXPECT_TRUE(end_->wait_for(kAnswerWithin).has_value());
        EXPECT_TRUE(end_->exited_with(0)) << end_->describe();
    }

    std::string last_, current_data_, previous_data_;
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
        ASSERT_NO_FATAL_FAILURE(send_bad(kind, rng, server_ack(expected_), heard_by_client));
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
    Strangers strangers(kServerUdpPort);
    ASSERT_TRUE(strangers.other_port.ok());
    ASSERT_TRUE(strangers.other_address.ok());
    // Sent before the peer's own; a handshake ACK for it would carry 9.
    start(3, [&] {
        for (const UdpEndpoint* stranger : strangers.all())
            stranger->send_to(kClientUdpPort, encode(synack_pdu(kServerProtocolPort, 0, 9, 0)));
    });
    ASSERT_FALSE(HasFatalFailure());
    for (const UdpEndpoint* stranger : strangers.all()) {
        expect_data();
        ASSERT_FALSE(HasFatalFailure());
        stranger->send_to(kClientUdpPort, server_ack(expected_));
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
