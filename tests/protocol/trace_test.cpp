// SPDX-License-Identifier: MIT
// The trace printers, each block compared whole and byte for byte.
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "protocol_fixture.h"

namespace {

using namespace vt;

// Two pages, the second unreadable: bytes placed right before `edge` show that
// a printer never reads past them.
struct GuardedBytes {
    // Memory protection works on whole pages, so the boundary between the two pages is where
    // reading can be made to fail: one byte read at `edge` or beyond faults instead of passing
    // unnoticed.
    GuardedBytes() {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
        edge = base + page;
    }
    ~GuardedBytes() { munmap(base, 2 * page); }
    // Places the bytes so that the last one is at edge - 1 and returns their start; six bytes
    // start at edge - 6. No NUL is added, n must not exceed one page, and a later call overwrites
    // the bytes of an earlier one.
    char* ending_with(const char* bytes, size_t n) {
        std::memcpy(edge - n, bytes, n);
        return edge - n;
    }
    size_t page;
    char* base;
    char* edge;
};

// The PDU keeps the caller's pointer, so `data` must live until the PDU has been printed. The
// flags are passed as SYN, ACK, FIN, while the printer lists them as ACK, FIN, SYN.
vyr_tcp_pdu pdu_of(uint16_t sp, uint16_t dp, uint32_t seq, uint32_t ack_num, uint8_t syn, uint8_t ack, uint8_t fin,
                   char* data, int size) {
    vyr_tcp_pdu p{};
    p.header = {sp, dp, seq, ack_num, syn, ack, fin};
    p.payload = {data, size};
    return p;
}

// Tests on this fixture print to standard output and read it back with text(), so an extra,
// missing or reordered line fails the comparison as surely as a wrong value.
class Trace : public ProtocolTest {};

TEST_F(Trace, SynBlockShowsUnsignedNumbersAndNullPayload) {
    GuardedBytes g;
    // Size 0 prints the NULL line whatever the pointer; this one is unreadable.
    display_vyr_tcp_pdu(pdu_of(0, 1234, NONE, NONE, 1, 0, 0, g.edge, 0), "envoi du pdu :");
    // NONE has all 32 bits set, so it must come out as 4294967295; a signed conversion would print
    // -1.
    EXPECT_EQ(text(),
              "------------------------------------------\n"
              "envoi du pdu :\n"
              "ACK Flag: 0\n"
              "FIN Flag: 0\n"
              "SYN Flag: 1\n"
              "Source Port: 0\n"
              "Destination Port: 1234\n"
              "Sequence Number: 4294967295\n"
              "Acknowledgment Number: 4294967295\n"
              "Payload Size: 0\n"
              "Payload Data is NULL\n"
              "----------------------------------\n");
}

TEST_F(Trace, PayloadTextStopsAtNulAndPrefixNewlineLeavesEmptyLine) {
    char hello[] = "hello\n";  // 7 bytes with the NUL
    // The printer ends the prefix and the payload with a newline of its own. Both already end in
    // one here, hence the two empty lines. The size line still says 7 although only the six bytes
    // before the NUL are printed.
    display_vyr_tcp_pdu(pdu_of(65535, 13485, 1, 0, 0, 1, 1, hello, 7), "Pdu ACK : \n");
    EXPECT_EQ(text(),
              "------------------------------------------\n"
              "Pdu ACK : \n"
              "\n"
              "ACK Flag: 1\n"
              "FIN Flag: 1\n"
              "SYN Flag: 0\n"
              "Source Port: 65535\n"
              "Destination Port: 13485\n"
              "Sequence Number: 1\n"
              "Acknowledgment Number: 0\n"
              "Payload Size: 7\n"
              "Payload Data: hello\n"
              "\n"
              "----------------------------------\n");
}

TEST_F(Trace, PayloadIsReadOnlyUpToItsSize) {
    GuardedBytes g;
    // No NUL before the unreadable page: only `size` bounds the read.
    display_vyr_tcp_pdu(pdu_of(1, 2, 3, 4, 0, 0, 0, g.ending_with("abcdef", 6), 3), "pdu reçu");
    // Both calls start at edge - 6. Size 3 must stop at "abc" although readable bytes follow; size
    // 6 uses the last readable byte, and one more would fault.
    display_vyr_tcp_pdu(pdu_of(1, 2, 3, 4, 0, 0, 0, g.ending_with("abcdef", 6), 6), "pdu reçu");
    const std::string head = LONG_RULE + "\npdu reçu\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 1\n"
                                         "Destination Port: 2\nSequence Number: 3\nAcknowledgment Number: 4\n";
    EXPECT_EQ(text(), head + "Payload Size: 3\nPayload Data: abc\n" + SHORT_RULE + "\n" + head +
                          "Payload Size: 6\nPayload Data: abcdef\n" + SHORT_RULE + "\n");
}

// Blocks larger than the printer's buffer: a payload and an address text of
// several kilobytes come out whole, in order, with nothing lost at the seams.
TEST_F(Trace, BlocksLargerThanAnyBufferComeOutWhole) {
    std::string payload(5000, 'x');
    // The letters cycle through the alphabet so that a piece dropped, repeated or moved at a seam
    // shifts what follows; 5000 equal characters would hide a swap.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string prefix(3000, 'p');
    display_vyr_tcp_pdu(pdu_of(1, 2, 3, 4, 0, 0, 0, payload.data(), static_cast<int>(payload.size())),
                        prefix.c_str());
    // Printed straight after the PDU block, so the order between two large blocks is checked as
    // well as the content of each.
    std::string ip(4100, '7');
    display_vyr_tcp_sock_addr({ip.data(), static_cast<int>(ip.size()), 80}, "à l'adresse:");
    EXPECT_EQ(text(), LONG_RULE + "\n" + prefix +
                          "\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 1\nDestination Port: 2\n"
                          "Sequence Number: 3\nAcknowledgment Number: 4\nPayload Size: 5000\nPayload Data: " +
                          payload + "\n" + SHORT_RULE + "\nà l'adresse:\nIP Address: " + ip + "\nPort: 80\n");
}

TEST_F(Trace, NegativePayloadSizeIsPrintedWithoutReadingData) {
    GuardedBytes g;
    // A negative size is not treated like 0: it gives an empty data line instead of the NULL line.
    // The pointer is unreadable, so using -5 as a length would fault.
    display_vyr_tcp_pdu(pdu_of(1, 2, 0, NONE, 0, 0, 0, g.edge, -5), "pdu reçu");
    EXPECT_EQ(text(), LONG_RULE +
                          "\npdu reçu\nACK Flag: 0\nFIN Flag: 0\nSYN Flag: 0\nSource Port: 1\nDestination Port: 2\n"
                          "Sequence Number: 0\nAcknowledgment Number: 4294967295\nPayload Size: -5\n"
                          "Payload Data: \n" +
                          SHORT_RULE + "\n");
}

TEST_F(Trace, SocketBlockWithEveryField) {
    char own[] = "127.0.0.1";
    char remote[] = "localhost\0garbage";  // size counts the NUL: the NUL ends the text
    enhanced_socket e{};
    // Size 10 counts the nine characters of the address and its NUL. The remote size of 18 reaches
    // past an inner NUL, and the text ends at whichever comes first, NUL or size.
    e.socket = {3, SYN_RECEIVED, {own, 10, 1234}};
    e.dist_addr = {remote, 18, 5555};
    e.NoSeqLoc = 1;
    // Socket sequence numbers are printed signed, so -1 stays -1, unlike the unsigned numbers of a
    // PDU block.
    e.NoSeqDist = -1;
    display_enhanced_socket(e, "");
    EXPECT_EQ(text(),
              "----------------------------------\n"
              "\n"
              "Socket File Descriptor: 3\n"
              "Socket Protocol State: SYN_RECEIVED\n"
              "Socket Address IP: 127.0.0.1\n"
              "Socket Address Port: 1234\n"
              "Remote Address IP: localhost\n"
              "Remote Address Port: 5555\n"
              "Local Sequence Number: 1\n"
              "Remote Sequence Number: -1\n"
              "----------------------------------\n");
}

TEST_F(Trace, SocketBlockOfEmptyEntryAndAddressCutToItsSize) {
    char own[] = "127.0.0.1:1234";
    // Zeroed fields are valid input for the printer: state 0 is IDLE, and a remote address with a
    // null pointer and size 0 prints as empty text.
    enhanced_socket e{};
    e.socket.addr = {own, 9, 7};  // nine bytes: the text after them is not printed
    display_enhanced_socket(e, "état du socket");
    EXPECT_EQ(text(),
              "----------------------------------\n"
              "état du socket\n"
              "Socket File Descriptor: 0\n"
              "Socket Protocol State: IDLE\n"
              "Socket Address IP: 127.0.0.1\n"
              "Socket Address Port: 7\n"
              "Remote Address IP: \n"
              "Remote Address Port: 0\n"
              "Local Sequence Number: 0\n"
              "Remote Sequence Number: 0\n"
              "----------------------------------\n");
}

TEST_F(Trace, EveryStateHasItsName) {
    // Relies on the states being consecutive from IDLE to WAITING and on STATE_NAMES having the
    // same order. A state added to only one of them makes the two texts differ.
    for (int st = IDLE; st <= WAITING; ++st) {
        enhanced_socket e{};
        e.socket.state = static_cast<protocol_state>(st);
        display_enhanced_socket(e, "");
    }
    std::string expected;
    for (const char* n : STATE_NAMES) expected += socket_block("", {0, n, "", 0, "", 0, 0, 0});
    EXPECT_EQ(text(), expected);
}

TEST_F(Trace, AddressBlock) {
    char ip[] = "localhost";
    display_vyr_tcp_sock_addr({ip, 10, 13485}, "à l'adresse:");
    // A null text with size 0 must not be read, and an empty prefix still prints its newline.
    display_vyr_tcp_sock_addr({nullptr, 0, 0}, "");
    EXPECT_EQ(text(),
              "à l'adresse:\n"
              "IP Address: localhost\n"
              "Port: 13485\n"
              "\n"
              "IP Address: \n"
              "Port: 0\n");
}

// Every kind of trace line, the printers' blocks as well as the lines and
// banners written directly, follows the stream the application chose.
static void print_one_of_each() {
    char hello[] = "hello\n";
    char ip[] = "127.0.0.1";
    print_call_banner("vyr_tcp_recv");
    print_close_banner("vyr_tcp_close");
    display_vyr_tcp_pdu(pdu_of(1234, 1234, 0, NONE, 0, 0, 0, hello, 7), "pdu reçu");
    display_vyr_tcp_sock_addr(vyr_tcp_sock_addr{ip, 10, 1234}, "à l'adresse:");
    display_enhanced_socket(enhanced_socket{}, "état du socket");
    print_header(pdu_of(1, 2, 3, 4, 0, 0, 0, nullptr, 0));
    trace_puts("j'envoie un doublon");
}

// The same lines are printed three times: to standard output as the reference, to a file, and to
// nowhere. The file must equal the reference, and standard output must not have grown since.
TEST_F(Trace, ChosenStreamTakesEveryLineAndNullSilencesThem) {
    print_one_of_each();
    std::fflush(stdout);
    const std::string on_stdout = text();
    ASSERT_FALSE(on_stdout.empty());

    FILE* chosen = std::tmpfile();
    ASSERT_NE(chosen, nullptr);
    vyr_tcp_trace_to(chosen);
    print_one_of_each();
    // Besides silencing the trace, this detaches it from the file, which has to happen before the
    // file is closed below.
    vyr_tcp_trace_to(nullptr);
    print_one_of_each();
    std::fflush(stdout);

    // rewind() also writes out what is still buffered and lets a stream that was being written be
    // read.
    std::rewind(chosen);
    std::string in_file;
    for (int c; (c = std::fgetc(chosen)) != EOF;) in_file += static_cast<char>(c);
    std::fclose(chosen);
    EXPECT_EQ(in_file, on_stdout);
    EXPECT_EQ(text(), on_stdout) << "standard output got lines after the trace went elsewhere";
}

// Lines a thread passes on wait for a taker, but never behind the same
// thread's later lines, never without bound, and never past the end of the
// process.
TEST_F(Trace, LinesPassedOnKeepTheirOrderAndAreNeverLeftBehind) {
    auto flushed = [this] {
        std::fflush(stdout);
        return text();
    };
    {
        TraceLines lines;
        trace_puts("passed");
        lines.pass_on();
        EXPECT_EQ(flushed(), "") << "nobody took them yet";
        trace_puts("committed");
        lines.commit();
        EXPECT_EQ(flushed(), "passed\ncommitted\n");

        // A thread that keeps passing while nobody takes writes them itself,
        // once they pass a megabyte.
        const std::string line(99, 'x');
        std::string all;
        for (int i = 0; i < 12000; ++i) {
            trace_puts(line.c_str());
            lines.pass_on();
            all += line + "\n";
        }
        const std::string seen = flushed().substr(std::strlen("passed\ncommitted\n"));
        EXPECT_GT(seen.size(), 0u);
        EXPECT_LT(seen.size(), all.size()) << "the last few still wait";
        EXPECT_EQ(seen, all.substr(0, seen.size()));

    }

    // Lines another thread holds as the end begins, then passes on; it
    // writes nothing itself until the end has been seen.
    std::atomic<bool> holding{false}, seen{false};
    std::thread late([&holding, &seen] {
        TraceLines lines;
        trace_puts("last");
        holding.store(true);
        std::this_thread::sleep_for(200ms);
        lines.pass_on();
        while (!seen.load()) std::this_thread::yield();
    });
    while (!holding.load()) std::this_thread::yield();
    vyr_tcp_trace_end(stdout);
    std::fflush(stdout);
    const std::string at_end = text();
    seen.store(true);
    funlockfile(stdout);
    late.join();
    EXPECT_TRUE(at_end.size() >= 5 && at_end.substr(at_end.size() - 5) == "last\n") << "the end writes them";
}

// A message taken from the queue brings out the lines passed on before it was
// queued, and none passed after it: those wait for the message they lead to,
// so that a getter that takes several queued messages in a row prints each
// after its own lines, as one that took them one by one.
TEST_F(Trace, AMessageTakenWritesTheLinesPassedOnBeforeItOnly) {
    auto flushed = [this] {
        std::fflush(stdout);
        return text();
    };
    char first[] = "1", second[] = "2";
    // The reception thread's lines, which it commits only at its end.
    TraceLines lines;
    trace_puts("lines of 1");
    lines.pass_on();
    app_buffer_put({first, 1});
    trace_puts("lines of 2");
    lines.pass_on();
    app_buffer_put({second, 1});
    trace_puts("after 2");
    lines.pass_on();
    char got[4] = {};
    // The plain getter, then the one vyr_tcp_recv() and its bounded form use.
    ASSERT_EQ(app_buffer_get({got, sizeof got}), 1);
    EXPECT_EQ(got[0], '1');
    EXPECT_EQ(flushed(), "lines of 1\n");
    int full = 0;
    ASSERT_EQ(vyrtcp::detail::app_buffer_take({got, sizeof got}, 0, nullptr, 0, &full), 1);
    EXPECT_EQ(got[0], '2');
    EXPECT_EQ(full, 1);
    EXPECT_EQ(flushed(), "lines of 1\nlines of 2\n");
    trace_write_passed();
    EXPECT_EQ(flushed(), "lines of 1\nlines of 2\nafter 2\n");
}

// Lines of several threads into a chosen stream never mix: each goes out
// whole.
TEST(TraceRedirected, LinesOfSeveralThreadsStayWhole) {
    FILE* chosen = std::tmpfile();
    ASSERT_NE(chosen, nullptr);
    vyr_tcp_trace_to(chosen);
    constexpr int kLines = 50000;
    const std::string texts[] = {"je vais recv", "PDU ACK de Data recu ", "j'envoie un doublon"};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (const std::string& text : texts) {
        threads.emplace_back([&ready, &text] {
            ready.fetch_add(1);
            // The threads wait for each other so that their loops overlap; started one by one, the
            // first could finish before the last begins. The 3 must match the number of texts.
            while (ready.load() < 3) {
            }
            for (int i = 0; i < kLines; ++i) trace_puts(text.c_str());
        });
    }
    for (auto& t : threads) t.join();
    // All writers have been joined, so the stream can be switched. No fixture restores it here,
    // and the trace must let go of the file before it is closed.
    vyr_tcp_trace_to(stdout);

    std::rewind(chosen);
    std::map<std::string, int> counts;
    std::string line;
    for (int c; (c = std::fgetc(chosen)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
        } else {
            // Counting by full line exposes any mixing: a cut or merged line becomes a key of its
            // own, so there would be more than three keys or a count below 50,000.
            ++counts[line];
            line.clear();
        }
    }
    std::fclose(chosen);
    EXPECT_EQ(line, "") << "the last line has no newline";
    const std::map<std::string, int> want = {{texts[0], kLines}, {texts[1], kLines}, {texts[2], kLines}};
    EXPECT_EQ(counts.size(), want.size()) << "lines cut or mixed";
    EXPECT_TRUE(counts == want);
}

TEST(TraceSilenced, FatalReportStillReachesStandardError) {
    const ChildRun child = run_in_child([] {
        dup2(STDOUT_FILENO, STDERR_FILENO);  // the child's stderr comes back too
        vyr_tcp_trace_to(nullptr);
        // Silencing the trace does not cover the fatal report. Both of the child's outputs lead to
        // the same place, so the single expected line also shows that it is not printed twice.
        error("erreur lock mutex", 40);
    });
    ASSERT_TRUE(child.status.has_value());
    ASSERT_TRUE(WIFEXITED(*child.status));
    EXPECT_EQ(WEXITSTATUS(*child.status), 1);
    EXPECT_EQ(child.output, "erreur lock mutex at line 40\n");
}

// From the fatal line on, standard output stays locked until the process is
// gone: another thread's lines cannot follow it, nor meet the exit's flush.
TEST(FatalReport, IsTheLastLineOnStandardOutput) {
    const ChildRun child = run_in_child([] {
        for (int i = 0; i < 3; ++i) {
            // These threads never return; they are detached because only the end of the process
            // stops them.
            std::thread([] {
                for (;;) std::puts("busy");
            }).detach();
        }
        // Lets the threads get going, so that the fatal line has to compete with a steady stream
        // of output.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        error("erreur lock mutex", 40);
    });
    ASSERT_TRUE(child.status.has_value());
    ASSERT_TRUE(WIFEXITED(*child.status));
    EXPECT_EQ(WEXITSTATUS(*child.status), 1);
    const std::string last = "erreur lock mutex at line 40\n";
    // Checked first because the subtraction below would wrap around on shorter output.
    ASSERT_GE(child.output.size(), last.size());
    EXPECT_EQ(child.output.substr(child.output.size() - last.size()), last) << "lines after the fatal one";
    std::string before = child.output.substr(0, child.output.size() - last.size());
    // Everything before the fatal line must be whole 5-byte lines. A cut one fails too: with 12
    // bytes, the last round compares 2 bytes with "busy\n".
    for (size_t at = 0; at < before.size(); at += 5)
        ASSERT_EQ(before.compare(at, 5, "busy\n"), 0) << "cut at byte " << at;
}

// `error` prints one line, flushed by the exit, and ends the process with 1.
struct ErrorCase {
    const char* name;
    const char* message;
    int line;
    const char* printed;
};
VT_PRINTS_AS_NAME(ErrorCase)

class ErrorReport : public ::testing::TestWithParam<ErrorCase> {};

// The exact comparison covers three things at once: the buffered "before " survives, so the exit
// flushes; the report appears once; and "after the call" is absent, so error() does not return.
TEST_P(ErrorReport, PrintsOneLineAndExitsWithOne) {
    const ErrorCase& c = GetParam();
    const ChildRun child = run_in_child([&c] {
        std::printf("before ");  // still buffered: exit must flush it
        error(c.message, c.line);
        std::printf("after the call\n");
    });
    ASSERT_TRUE(child.status.has_value()) << "the child could not be started or reaped";
    ASSERT_TRUE(WIFEXITED(*child.status));
    EXPECT_EQ(WEXITSTATUS(*child.status), 1);
    EXPECT_EQ(child.output, std::string("before ") + c.printed);
}

// The printed line is the message, " at line ", the number and a newline; the two cases vary both
// message and number so that neither can be fixed text.
INSTANTIATE_TEST_SUITE_P(LockSites, ErrorReport,
                         ::testing::Values(ErrorCase{"lock_123", "erreur lock mutex", 123, "erreur lock mutex at line 123\n"},
                                           ErrorCase{"unlock_456", "erreur unlock mutex", 456, "erreur unlock mutex at line 456\n"}),
                         by_name);

}  // namespace
