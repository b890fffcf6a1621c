// SPDX-License-Identifier: MIT
// vyrtcp-lab, run as a user would: its ladder and summary read back from its
// standard output. It makes its own network namespace, so these tests bind no
// port of the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "vyrtcp.h"

using namespace e2e;

namespace {

const std::string& lab_path() {
    static const std::string path = [] {
        const char* v = std::getenv("VYRTCP_LAB");
        if (v == nullptr) throw std::runtime_error("VYRTCP_LAB is not set");
        return std::string(v);
    }();
    return path;
}

struct LabRun {
    int status = -1;
    std::string out, err;
    TempDir dir{"vyrtcp-lab"};
};

// With `preload`, a library preloaded into the lab, and nothing on its input.
void run_lab(LabRun& r, const std::vector<std::string>& args, const std::string& input = "",
             const std::string& preload = "") {
    std::string in = "/dev/null";
    if (!input.empty()) {
        in = r.dir.file("in.txt");
        write_file(in, input);
    }
    Process lab = preload.empty()
                      ? Process::start(lab_path(), r.dir.file("out.txt"), in, r.dir.file("err.txt"), args)
                      : Process::start_in_shell(preload_setup(preload), lab_path(), r.dir.file("out.txt"),
                                                r.dir.file("err.txt"), args);
    auto st = lab.wait_for(60s);
    ASSERT_TRUE(st.has_value()) << "the lab did not end";
    r.status = WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
    r.out = read_file(r.dir.file("out.txt"));
    r.err = read_file(r.dir.file("err.txt"));
}

// One line of the ladder, read back.
struct Line {
    double ms = 0;
    bool from_client = false;
    bool lost = false;
    std::string kind, seq, ack;
    int len = 0;
    std::string payload;
    bool repeat = false;
    std::string note;
};

std::vector<Line> ladder(const std::string& out) {
    std::vector<Line> lines;
    for (const std::string& text : vyrtest::lines_of(out)) {
        // "  20.184  c ---x    s  DATA      0   -    9  "message 1"  LOST"
        const size_t at = text.find("  c ");
        if (at < 8 || text.size() < at + 4 + 7 + 4 || text.compare(at + 11, 4, " s  ") != 0) continue;
        EXPECT_LE(text.size(), 80u) << "the ladder fits 80 columns: " << text;
        Line l;
        l.ms = std::stod(text.substr(0, at));
        const std::string arrow = text.substr(at + 4, 7);
        l.from_client = arrow.find('>') != std::string::npos || arrow == "---x   ";
        l.lost = arrow.find('x') != std::string::npos;
        char kind[16], seq[16], ack[16];
        int used = 0;
        const std::string rest = text.substr(at + 4 + 7 + 4);
        EXPECT_EQ(std::sscanf(rest.c_str(), "%15s %15s %15s %d%n", kind, seq, ack, &l.len, &used), 4) << text;
        l.kind = kind, l.seq = seq, l.ack = ack;
        // After the length: the payload in quotes (its own quotes shown as
        // dots), "..." when it goes on, then the notes.
        size_t at_note = static_cast<size_t>(used);
        while (at_note < rest.size() && rest[at_note] == ' ') ++at_note;
        if (at_note < rest.size() && rest[at_note] == '"') {
            const size_t close = rest.find('"', at_note + 1);
            l.payload = rest.substr(at_note + 1, close - at_note - 1);
            at_note = close + 1;
            if (rest.compare(at_note, 3, "...") == 0) at_note += 3;
            while (at_note < rest.size() && rest[at_note] == ' ') ++at_note;
        }
        l.note = rest.substr(std::min(at_note, rest.size()));
        l.repeat = l.note.find("repeat") != std::string::npos || l.note.find("copy sent at once") != std::string::npos;
        lines.push_back(l);
    }
    return lines;
}

std::string summary_line(const std::string& out, const std::string& head) {
    for (const std::string& l : vyrtest::lines_of(out))
        if (l.rfind(head, 0) == 0) return l;
    return "";
}

// "c SYN 0 -" and so on: direction, kind, numbers and payload.
std::string shape(const Line& l) {
    return std::string(l.from_client ? "c " : "s ") + l.kind + " " + l.seq + " " + l.ack +
           (l.payload.empty() ? "" : " " + l.payload) + (l.lost ? " LOST" : "");
}

// The handshake's repeated SYN-ACKs, and the client's answers to them, come
// as many times as the timing gives.
std::vector<std::string> without_handshake_repeats(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) {
        const bool handshake_repeat = l.repeat && (l.kind == "SYN-ACK" || (l.kind == "ACK" && l.from_client));
        if (!handshake_repeat) out.push_back(shape(l));
    }
    return out;
}

}  // namespace

TEST(Lab, WithoutLossTheLadderIsTheProtocolsExchange) {
    LabRun r;
    run_lab(r, {"--messages", "3", "--seed", "11", "--timeout", "50"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> expected = {
        "c SYN 0 -",  "s SYN-ACK 0 0", "c ACK - 0", "c DATA 0 - message 1", "s ACK - 0",
        "c DATA 1 - message 2", "s ACK - 1", "c DATA 0 - message 3", "s ACK - 0",
    };
    const std::vector<Line> lines = ladder(r.out);
    EXPECT_EQ(without_handshake_repeats(lines), expected) << r.out;
    // The client's handshake ACK and the server's first ACK look alike, but
    // come from two sides: neither repeats the other.
    for (const Line& l : lines) EXPECT_FALSE(!l.from_client && l.kind == "ACK" && l.repeat) << r.out;
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].ms, lines[i].ms) << "in the order of time";
    EXPECT_EQ(summary_line(r.out, "delivered:"), "delivered: 3 of 3, exactly once, in order");
    EXPECT_NE(r.out.find("seed 11 (client 11, server 12)"), std::string::npos);
    EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no colour into a file";
}

TEST(Lab, TheLinesOfStandardInputAreTheMessages) {
    LabRun r;
    run_lab(r, {"--timeout", "20"}, "first line\n\nthe \"third\" one, a little longer\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> data;
    for (const Line& l : ladder(r.out))
        if (l.kind == "DATA") data.push_back(l.payload + "/" + std::to_string(l.len));
    EXPECT_EQ(data, (std::vector<std::string>{"first line/10", "/0", "the .third. one,/32"}));
    EXPECT_EQ(summary_line(r.out, "delivered:"), "delivered: 3 of 3, exactly once, in order");
}

// One exact loss each, and how the two ends recover from it.
TEST(Lab, AnExactLossIsMarkedOnItsSideAndRepaired) {
    struct Case {
        const char* drop;
        const char* lost;      // the shape of the lost PDU
        const char* repeat;    // the shape of the repeat the loss calls for
        const char* answer;    // what answers the repeat
    };
    const Case cases[] = {
        {"client:1", "c SYN 0 - LOST", "c SYN 0 -", "s SYN-ACK 0 0"},
        // The client sends the SYN and the handshake ACK before the first DATA.
        {"client:3", "c DATA 0 - message 1 LOST", "c DATA 0 - message 1", "s ACK - 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        LabRun r;
        run_lab(r, {"--messages", "3", "--seed", "5", "--timeout", "40", "--drop", c.drop});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<Line> lines = ladder(r.out);
        size_t lost = 0;
        while (lost < lines.size() && !lines[lost].lost) ++lost;
        ASSERT_LT(lost, lines.size()) << r.out;
        EXPECT_EQ(shape(lines[lost]), c.lost);
        EXPECT_EQ(lines[lost].note.rfind("LOST", 0), 0u) << lines[lost].note;
        // The repeat, and the first PDU of the other end after it.
        size_t repeat = lost + 1;
        while (repeat < lines.size() && shape(lines[repeat]) != c.repeat) ++repeat;
        ASSERT_LT(repeat, lines.size()) << r.out;
        EXPECT_TRUE(lines[repeat].repeat);
        EXPECT_EQ(lines[repeat].note.rfind("repeat +", 0), 0u) << lines[repeat].note;
        EXPECT_GE(lines[repeat].ms - lines[lost].ms, 30.0) << "repeated after about one time-out";
        size_t answer = repeat + 1;
        while (answer < lines.size() && lines[answer].from_client) ++answer;
        ASSERT_LT(answer, lines.size()) << r.out;
        EXPECT_EQ(shape(lines[answer]), c.answer);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.lost; }), 1);
        EXPECT_EQ(summary_line(r.out, "delivered:"), "delivered: 3 of 3, exactly once, in order");
        EXPECT_EQ(summary_line(r.out, "losses:").find("losses: 1 (client 1 of"), 0u) << r.out;
    }
}

TEST(Lab, ALostAckMakesARepeatThatIsAcknowledgedAgainAndNotDeliveredTwice) {
    // The server sends two or three SYN-ACKs before the first data ACK, as
    // the timing gives: the datagram to drop is looked for until it is an ACK.
    for (int nth = 3; nth <= 5; ++nth) {
        SCOPED_TRACE(nth);
        LabRun r;
        run_lab(r, {"--messages", "3", "--seed", "5", "--timeout", "40", "--drop", "server:" + std::to_string(nth)});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<Line> lines = ladder(r.out);
        size_t lost = 0;
        while (lost < lines.size() && !lines[lost].lost) ++lost;
        ASSERT_LT(lost, lines.size()) << r.out;
        if (lines[lost].kind != "ACK") continue;
        EXPECT_FALSE(lines[lost].from_client);
        EXPECT_EQ(lines[lost].note.rfind("LOST", 0), 0u) << lines[lost].note;
        const std::string number = lines[lost].ack;
        // The DATA it acknowledged comes again, and is acknowledged with its
        // own number, marked as the answer to a repeat. (The client may answer
        // a repeated SYN-ACK in between.)
        size_t repeat = lost + 1;
        while (repeat < lines.size() && lines[repeat].kind != "DATA") ++repeat;
        ASSERT_LT(repeat, lines.size()) << r.out;
        EXPECT_EQ(lines[repeat].seq, number);
        EXPECT_TRUE(lines[repeat].repeat);
        size_t answer = repeat + 1;
        while (answer < lines.size() && lines[answer].from_client) ++answer;
        ASSERT_LT(answer, lines.size()) << r.out;
        EXPECT_EQ(shape(lines[answer]), "s ACK - " + number);
        EXPECT_NE(lines[answer].note.find("answering a repeated DATA"), std::string::npos) << lines[answer].note;
        EXPECT_EQ(summary_line(r.out, "delivered:"), "delivered: 3 of 3, exactly once, in order");
        return;
    }
    FAIL() << "no server datagram from the 3rd to the 5th was an ACK";
}

// The channel's own faults, each against the delivery the model's trail for
// it predicts: a copy that meets the number the server expects again is
// delivered, and the message that carries that number next is taken for a
// repetition; a copy that meets the other number is refused.
TEST(Lab, ALateCopyIsDeliveredWhereTheServerExpectsItsNumberAgain) {
    struct Case {
        std::vector<std::string> args;
        const char* delivered;
        int status;
        // On the ladder, in this order. A server's step and the client's
        // next send race each other: only marks in cause and effect order.
        std::vector<std::string> marks;
    };
    // The ladder's short forms: the record and the page have the whole texts.
    const std::string copy = "channel copy", held = "channel held it";
    const Case cases[] = {
        {{"--messages", "4", "--duplicate", "1"},
         "delivered: 4 of 4, but message 1 twice and message 3 never",
         1,
         {copy, "delivered 3 = message 1", "seq=0 again: refused (message 3)", "delivered message 4, queue"}},
        {{"--messages", "4", "--reorder", "1"},
         "delivered: 4 of 4, but message 1 twice and message 3 never",
         1,
         {held, "delivered 3 = message 1", "seq=0 again: refused (message 3)"}},
        // After the last message: the lab waits for the copy and counts it.
        {{"--messages", "3", "--duplicate", "2:3"}, "delivered: 4 of 3, but message 2 twice", 1,
         {copy, "delivered 4 = message 2"}},
        // The other number: acknowledged and refused.
        {{"--messages", "4", "--duplicate", "1:3"},
         "delivered: 4 of 4, exactly once, in order",
         0,
         {copy, "seq=0 again: "}},
        {{"--messages", "3", "--reorder", "3"},
         "delivered: 3 of 3, exactly once, in order",
         0,
         {held, "seq=0 again: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        LabRun r;
        std::vector<std::string> args = c.args;
        for (const char* a : {"--seed", "3", "--timeout", "30"}) args.push_back(a);
        const std::string svg = r.dir.file("run.svg");
        args.insert(args.end(), {"--svg", svg});
        run_lab(r, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(summary_line(r.out, "delivered:"), c.delivered) << r.out;
        size_t at = 0;
        for (const std::string& mark : c.marks) {
            const size_t found = r.out.find(mark, at);
            ASSERT_NE(found, std::string::npos) << mark << " after byte " << at << " in\n" << r.out;
            at = found + mark.size();
        }
        int copies = 0;
        for (const Line& l : ladder(r.out)) copies += l.note.find("channel ") != std::string::npos;
        EXPECT_EQ(copies, 1) << "one copy of the channel's own";
        // The drawing shows the channel's copy in its colour.
        EXPECT_NE(read_file(svg).find("stroke=\"#8a2be2\""), std::string::npos);
    }
}

// On a terminal of 80 columns, as tmux gives one, no ladder line wraps; the
// server's own lines, and most others, end with both ends' state.
TEST(Lab, OnAnEightyColumnTerminalEveryLineFitsWithItsStateColumn) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tmux (scripts/setup.sh installs it)";
    TempDir dir("vyrtcp-lab");
    const std::string socket = "vyrtcp-lab-test-" + std::to_string(getpid());
    const std::string done = dir.file("done"), screen = dir.file("screen.txt");
    // A cross build's lab runs through its emulator.
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    const std::string run = std::string(emulator != nullptr ? emulator : "") + " " + lab_path() +
                            " --messages 3 --seed 5 --timeout 30 --drop client:3 </dev/null; touch " + done +
                            "; sleep 60";
    const std::string start = "tmux -L " + socket + " new-session -d -x 80 -y 60 \"" + run + "\"";
    ASSERT_EQ(std::system(start.c_str()), 0);
    const bool ended = vyrtest::eventually([&] { return access(done.c_str(), F_OK) == 0; }, 30s);
    const std::string capture = "tmux -L " + socket + " capture-pane -p -t 0 > " + screen;
    EXPECT_EQ(std::system(capture.c_str()), 0);
    EXPECT_EQ(std::system(("tmux -L " + socket + " kill-server").c_str()), 0);
    ASSERT_TRUE(ended) << "the lab did not end";
    int ladder_lines = 0, with_column = 0, server_lines = 0;
    for (const std::string& line : vyrtest::lines_of(read_file(screen))) {
        EXPECT_LE(line.size(), 80u) << line;
        // A ladder line begins with its time; the summary's lines with a word.
        if (line.empty() || line.find_first_not_of(" 0123456789.") < 9 || line.find('.') > 9) continue;
        ++ladder_lines;
        const bool column = std::regex_search(line, std::regex("  (c: .* \\| s: .*|c:\\S+ s:\\S+)$"));
        with_column += column;
        if (line.find("            s  ") != std::string::npos) {
            ++server_lines;
            EXPECT_TRUE(column) << line;
        }
    }
    EXPECT_GE(ladder_lines, 12);
    EXPECT_GE(server_lines, 3) << "a delivery a message";
    EXPECT_GE(2 * with_column, ladder_lines);
}

TEST(Lab, UnderHeavyLossEveryMessageArrivesOnceAndTheSummaryCountsTheLadder) {
    LabRun r;
    run_lab(r, {"--loss", "40", "--messages", "20", "--seed", "2024", "--timeout", "15"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(summary_line(r.out, "delivered:"), "delivered: 20 of 20, exactly once, in order");
    const std::vector<Line> lines = ladder(r.out);
    std::map<std::string, int> kinds;
    int lost_client = 0, lost_server = 0, repeats = 0, by_client = 0;
    for (const Line& l : lines) {
        ++kinds[l.kind];
        if (l.lost) ++(l.from_client ? lost_client : lost_server);
        if (l.repeat) ++repeats;
        if (l.from_client) ++by_client;
    }
    EXPECT_GT(lost_client + lost_server, 0);
    char expect[256];
    std::snprintf(expect, sizeof expect, "PDUs sent: %zu (SYN %d, SYN-ACK %d, ACK %d, DATA %d); %d by the client, %zu "
                  "by the server", lines.size(), kinds["SYN"], kinds["SYN-ACK"], kinds["ACK"], kinds["DATA"],
                  by_client, lines.size() - by_client);
    EXPECT_EQ(summary_line(r.out, "PDUs sent:"), expect);
    std::snprintf(expect, sizeof expect, "losses: %d (client %d of %d, server %d of %zu)", lost_client + lost_server,
                  lost_client, by_client, lost_server, lines.size() - by_client);
    EXPECT_EQ(summary_line(r.out, "losses:").rfind(expect, 0), 0u) << summary_line(r.out, "losses:");
    EXPECT_EQ(summary_line(r.out, "repetitions:").rfind("repetitions: " + std::to_string(repeats) + " (", 0), 0u);
}

// What a short Python program prints about a file the lab wrote.
std::string python_facts(const std::string& program, const std::string& file) {
    const std::string command = "python3 -c '" + program + "' " + file;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out += "(python failed)";
    return out;
}

TEST(Lab, TheRecordHoldsEveryEventOfTheRunAsItsLadderAndSummaryShowIt) {
    LabRun r;
    const std::string record = r.dir.file("run.jsonl");
    run_lab(r, {"--messages", "3", "--seed", "3", "--timeout", "20", "--drop", "client:3", "--events", record});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // json.loads refuses any line that is not one JSON object.
    const std::string facts = python_facts(
        "import sys, json\n"
        "lines = [json.loads(l) for l in open(sys.argv[1])]\n"
        "h, ev = lines[0], lines[1:]\n"
        "print(h[\"format\"], h[\"version\"], h[\"command\"][1:], h[\"seed\"], h[\"settings\"][\"timeout_ms\"],"
        " h[\"settings\"][\"messages\"], h[\"settings\"][\"drop\"])\n"
        "d = [e for e in ev if e[\"event\"] == \"datagram\"]\n"
        "moved = [e for e in d if e[\"action\"] != \"received\"]\n"
        "print(len(moved), [e[\"pdu\"] for e in moved] == list(range(1, len(moved) + 1)))\n"
        "for e in moved:\n"
        "  if e[\"action\"] == \"dropped\": print(e[\"side\"], e[\"nth\"], e[\"kind\"], e[\"seq_num\"], e[\"ack_num\"],"
        " e[\"payload_text\"], e[\"payload_start\"], e[\"size\"])\n"
        "got = [e for e in d if e[\"action\"] == \"received\"]\n"
        "print(all(moved[e[\"pdu\"] - 1][\"side\"] != e[\"side\"] and moved[e[\"pdu\"] - 1][\"kind\"] == e[\"kind\"]"
        " and e[\"socket_usec\"] <= e[\"time_usec\"] for e in got), len(got) == len(moved) - 1)\n"
        "print([e[\"text\"] for e in ev if e[\"event\"] == \"message\"])\n"
        // The client's first SYN-ACK waited in its socket while the client paused.
        "f = [e for e in got if e[\"side\"] == \"client\"][0]\n"
        // Without the kernel's stamp (under an emulator), the read's time,
        // said so.
        "print(f[\"kind\"], f[\"socket_time\"], f[\"time_usec\"] - f[\"socket_usec\"] >= 15000"
        " if f[\"socket_time\"] == \"kernel\" else f[\"time_usec\"] == f[\"socket_usec\"])\n"
        "t = [e[\"time_usec\"] for e in ev]\n"
        "print(t == sorted(t), ev[-1][\"event\"], ev[-1][\"lost\"][\"client\"][\"DATA\"], ev[-1][\"exact\"])\n",
        record);
    const std::vector<Line> lines = ladder(r.out);
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    const bool stamped = emulator == nullptr || emulator[0] == '\0' || facts.find("SYN-ACK read True") == std::string::npos;
    EXPECT_EQ(facts, "vyrtcp-lab-record 1 ['--messages', '3', '--seed', '3', '--timeout', '20', '--drop', "
                     "'client:3', '--events', '" + record + "'] 3 20 3 {'client': [3], 'server': []}\n" +
                     std::to_string(lines.size()) + " True\n"
                     "client 3 DATA 0 None message 1 6d6573736167652031 24\n"
                     "True True\n"
                     "['message 1', 'message 2', 'message 3']\n"
                     "SYN-ACK " + (stamped ? "kernel" : "read") + " True\n"
                     "True summary 1 True\n")
        << r.out;
}

// The summary counts the losses that happened, and says which --drop places
// were never reached; the picture and the record replace a file only whole.
TEST(Lab, RunsEndWithTheExactCountsAndTheStatusTheManualSays) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string losses;  // the summary's line, from its start
        std::string err;     // standard error, from its start
    };
    const Case cases[] = {
        {{"--drop", "client:3"}, 0, "losses: 1 (client 1 of ", ""},
        {{"--drop", "client:3"}, 0, "of them asked by --drop: 1; by kind: client DATA 1", ""},
        {{"--drop", "client:1000"}, 0, "losses: 0 (client 0 of ",
         "vyrtcp-lab: --drop client:1000: the client sent only "},
        {{"--drop", "server:1000,client:1"}, 0, "of them asked by --drop: 1; by kind: client SYN 1",
         "vyrtcp-lab: --drop server:1000: the server sent only "},
        {{"--svg", "/dev/full"}, 2, "losses: 0 ", "vyrtcp-lab: --svg: /dev/full: "},
        {{"--events", "/dev/full"}, 2, "losses: 0 ", "vyrtcp-lab: --events: /dev/full: No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"--messages", "3", "--seed", "4", "--timeout", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        LabRun r;
        run_lab(r, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string losses = summary_line(r.out, "losses:");
        if (c.losses.rfind("losses:", 0) == 0) {
            EXPECT_EQ(losses.rfind(c.losses, 0), 0u) << losses;
        } else {
            EXPECT_NE(losses.find(c.losses), std::string::npos) << losses;
        }
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }

    // A file already there keeps what it held when the lab refuses to run,
    // and no temporary file is left beside it.
    LabRun r;
    const std::string svg = r.dir.file("kept.svg"), record = r.dir.file("kept.jsonl");
    write_file(svg, "before\n");
    write_file(record, "before\n");
    run_lab(r, {"--svg", svg, "--events", record, "--messages", "3", "--loss", "ten"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(svg), "before\n");
    EXPECT_EQ(read_file(record), "before\n");
    const std::string listing = python_facts("import os, sys\nprint(sorted(os.listdir(sys.argv[1])))", r.dir.path());
    EXPECT_EQ(listing, "['err.txt', 'kept.jsonl', 'kept.svg', 'out.txt']\n");
}

// On a terminal, as tmux shows it: every ladder line within 80 columns (the
// pane's wrapped lines joined again), the lost PDU in red; with NO_COLOR set,
// no colour at all.
TEST(Lab, OnATerminalTheLadderFitsEightyColumnsInColourUnlessNoColor) {
    for (const bool no_color : {false, true}) {
        SCOPED_TRACE(no_color ? "NO_COLOR=1" : "colours");
        TempDir dir("vyrtcp-lab");
        const std::string socket = "vyrtcp-lab-test-" + std::to_string(getpid());
        const std::string done = dir.file("done"), screen = dir.file("screen.txt");
        // A cross build's lab runs through its emulator.
        const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
        const std::string run = std::string("TERM=xterm-256color ") + (no_color ? "NO_COLOR=1 " : "") +
                                (emulator != nullptr && emulator[0] != '\0' ? std::string(emulator) + " " : "") +
                                lab_path() +
                                " --messages 3 --drop client:3 --seed 2 --timeout 20 </dev/null; touch " + done +
                                "; sleep 60";
        ASSERT_EQ(std::system(("tmux -L " + socket + " new-session -d -x 80 -y 40 '" + run + "'").c_str()), 0);
        const bool ended = vyrtest::eventually([&] { return access(done.c_str(), F_OK) == 0; }, 30s);
        std::system(("tmux -L " + socket + " capture-pane -p -e -J -t 0 > " + screen).c_str());
        std::system(("tmux -L " + socket + " kill-server").c_str());
        ASSERT_TRUE(ended) << "the lab did not end under tmux";
        const std::string text = read_file(screen);
        int ladder_lines = 0;
        bool red = false;
        for (const std::string& line : vyrtest::lines_of(text)) {
            std::string visible;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\033') {
                    const size_t end = line.find_first_of("mK", i);
                    if (end == std::string::npos) break;
                    if (line.compare(i, end - i, "\033[31") == 0 || line.find(";31", i) < end) red = true;
                    i = end;
                    continue;
                }
                visible += line[i];
            }
            if (visible.find("  c ") != 8 && visible.find("  c ") != 9) continue;
            ++ladder_lines;
            EXPECT_LE(visible.size(), 80u) << visible;
        }
        EXPECT_GE(ladder_lines, 9) << text;
        if (no_color) {
            EXPECT_EQ(text.find("\033["), std::string::npos) << "NO_COLOR: no escape at all";
        } else {
            EXPECT_TRUE(red) << "the lost DATA in red:\n" << text;
        }
    }
}

TEST(Lab, SigintEndsBothEndsAfterTheSummarySoFar) {
    TempDir dir("vyrtcp-lab");
    // At 99 % loss the handshake alone takes many time-outs.
    Process lab = Process::start(lab_path(), dir.file("out.txt"), "/dev/null", dir.file("err.txt"),
                                 {"--loss", "99", "--messages", "5", "--timeout", "5", "--seed", "1"});
    ASSERT_TRUE(vyrtest::eventually(
        [&] { return read_file(dir.file("out.txt")).find("  c ") != std::string::npos; }, 20s));
    // Both ends, as the lab's children, before the signal.
    std::vector<pid_t> ends;
    std::istringstream children(read_file("/proc/" + std::to_string(lab.pid()) + "/task/" +
                                          std::to_string(lab.pid()) + "/children"));
    for (pid_t pid; children >> pid;) ends.push_back(pid);
    EXPECT_EQ(ends.size(), 2u);
    lab.signal(SIGINT);
    auto st = lab.wait_for(20s);
    ASSERT_TRUE(st.has_value()) << "the lab did not end";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << lab.describe();
    for (pid_t pid : ends) EXPECT_NE(kill(pid, 0), 0) << "end " << pid << " still runs";
    const std::string out = read_file(dir.file("out.txt"));
    EXPECT_EQ(summary_line(out, "delivered:").rfind("delivered: ", 0), 0u) << out;
    EXPECT_NE(summary_line(out, "delivered:"), "delivered: 5 of 5, exactly once, in order");
    EXPECT_NE(summary_line(out, "elapsed:"), "") << "the whole summary";
    EXPECT_NE(read_file(dir.file("err.txt")).find("interrupted"), std::string::npos);
}

// A side's own loss rate holds whichever comes first: --loss sets the other.
TEST(Lab, ASidesOwnLossRateWinsOverTheCommonOne) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--loss", "10", "--loss-client", "0"},
                                                                  {"--loss-client", "0", "--loss", "10"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        LabRun r;
        std::vector<std::string> all = {"--messages", "1", "--timeout", "20", "--seed", "3"};
        all.insert(all.end(), args.begin(), args.end());
        run_lab(r, all);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("loss 0 % (client) and 10 % (server)"), std::string::npos) << r.out;
    }
}

// The exit status says whether every message arrived exactly once and in
// order, not merely as many of them: a channel that hands the server one
// message twice in place of another, or two messages swapped, is a failure.
TEST(Lab, DeliveriesOfTheRightCountButNotTheMessagesSentExitOne) {
    const struct {
        int messages;
        const char* rewrite;
    } cases[] = {{3, "message 2=message 1"}, {2, "message 1=message 2;message 2=message 1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rewrite);
        setenv("VYRTCP_REWRITE", c.rewrite, 1);
        LabRun r;
        run_lab(r, {"--messages", std::to_string(c.messages), "--timeout", "20", "--seed", "3"}, "",
                VYRTCP_REWRITE_LIBRARY);
        unsetenv("VYRTCP_REWRITE");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string delivered = summary_line(r.out, "delivered:");
        EXPECT_EQ(delivered.rfind("delivered: ", 0), 0u) << r.out;
        EXPECT_EQ(delivered.find("exactly once, in order"), std::string::npos) << delivered;
    }
}

TEST(Lab, NoNamespaceExitsThree) {
    LabRun r;
    run_lab(r, {"--messages", "1"}, "", VYRTCP_NO_UNSHARE_LIBRARY);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("vyrtcp-lab: no private network namespace"), std::string::npos) << r.err;
}

// Started with a standard stream closed, the lab finds it open on /dev/null
// and runs as always.
TEST(Lab, AClosedStandardStreamIsOpenOnDevNull) {
    for (int fd = 0; fd < 3; ++fd) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        TempDir dir{"vyrtcp-lab"};
        // The default time-out keeps the lab running long enough to be seen.
        Process lab = Process::start_in_shell("exec " + std::to_string(fd) + ">&-", lab_path(), dir.file("out.txt"),
                                              dir.file("err.txt"), {"--messages", "2", "--seed", "11"});
        std::string why;
        EXPECT_TRUE(runs_with_dev_null_on(lab.pid(), fd, 10s, &why)) << why;
        auto st = lab.wait_for(60s);
        ASSERT_TRUE(st.has_value()) << "the lab did not end";
        EXPECT_TRUE(lab.exited_with(0)) << lab.describe() << read_file(dir.file("err.txt"));
        if (fd != 1) {
            EXPECT_EQ(summary_line(read_file(dir.file("out.txt")), "delivered:"),
                      "delivered: 2 of 2, exactly once, in order");
        }
    }
}

TEST(Lab, BadOptionsAreRefusedWithStatusTwo) {
    // One place more than a side may drop.
    std::string sixty_five_drops = "server:1";
    for (int i = 2; i <= 65; ++i) sixty_five_drops += ",server:" + std::to_string(i);
    const std::vector<std::vector<std::string>> cases = {
        {"--loss", "100"}, {"--loss", "-1"}, {"--loss", "ten"}, {"--loss-client", "5x"}, {"--loss-server"},
        {"--timeout", "0"}, {"--messages", "0"}, {"--seed", "4294967296"}, {"--drop", "client"},
        {"--drop", "peer:1"}, {"--drop", "client:0"}, {"--drop", "server:2,"}, {"--svg", ""},
        {"--svg", "/nonexistent-folder/run.svg"}, {"--bogus"}, {"--duplicate", "0"}, {"--duplicate", "2:2"},
        {"--duplicate", "1:"}, {"--duplicate", "5"}, {"--messages", "3", "--duplicate", "1:4"}, {"--reorder", "0"},
        {"--reorder", "6"},
        {"extra"},
        // Digits only, and each datagram asked once.
        {"--loss", " 5"}, {"--loss", "+5"}, {"--timeout", "5 "}, {"--seed", ""},
        {"--drop", "client:3,client:3"}, {"--drop", "server:+2"},
        {"--events", ""}, {"--events", "/nonexistent-folder/run.jsonl"}, {"--events"},
        // Standard input not a terminal, and no line in it.
        {"--loss", "20"},
        // Digits only, for every number: no blank, no sign.
        {"--loss", " 5"}, {"--loss-client", " +5"}, {"--loss-server", "\t7"}, {"--timeout", " 5"},
        {"--messages", " 5"}, {"--seed", " 5"}, {"--drop", "client: 2"},
        {"--drop", sixty_five_drops},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        LabRun r;
        run_lab(r, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("try 'vyrtcp-lab --help'"), std::string::npos) << r.err;
        EXPECT_EQ(vyrtest::lines_of(r.err).size(), 1u) << r.err;
    }
    LabRun help, version;
    run_lab(help, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vyrtcp-lab", 0), 0u);
    for (const char* option : {"--loss P", "--loss-client P", "--loss-server P", "--timeout MS", "--messages N",
                               "--seed S", "--drop SIDE:N", "--duplicate M[:K]", "--reorder M", "--svg FILE",
                               "--events FILE", "--html FILE", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    run_lab(version, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vyrtcp-lab (VYR-TCP) ") + vyr_tcp_version() + "\n");
}
