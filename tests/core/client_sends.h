// SPDX-License-Identifier: MIT
// A fixture for the tests of what happens to each datagram the client role
// sends: the channel open in that role, the test playing the server with a
// raw socket on 13484, and PDUs of 12 payload bytes told apart by their seq.
#ifndef CLIENT_SENDS_H
#define CLIENT_SENDS_H

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "core_test_support.h"

namespace core_test {

class ClientSends : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(initialize_components(CLIENT), 1);
    }
    // Sends one PDU with a 12-byte payload carrying `seq`.
    int send_one(uint32_t seq = 0) {
        vyr_tcp_pdu p{};
        p.header = make_header(1234, 1234, seq, 0xFFFFFFFFu);
        p.payload = {body, 12};
        return IP_send(p, {});
    }
    std::set<uint32_t> received_seqs() {
        std::set<uint32_t> seqs;
        for (const Datagram& d : peer.drain(100ms)) {
            EXPECT_EQ(d.bytes.size(), 27u);
            uint32_t seq;
            std::memcpy(&seq, &d.bytes[4], 4);
            seqs.insert(seq);
        }
        return seqs;
    }
    char body[13] = "twelve bytes";
    UdpEndpoint peer{kServerUdpPort};
};

}  // namespace core_test

#endif
