// SPDX-License-Identifier: MIT
// vyrtcp-lab, run as a user would: what it records of a run read back from
// its record with a strict JSON reader, its exit status, its files. What the
// record is shown as is the ladder tool's, tested with the tool. The lab makes
// its own network namespace, so these tests bind no port of the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "vyrtcp.h"

using namespace e2e;

namespace {

const std::string& lab_path() {
    // The environment is read once and the path kept. Without the variable, each call throws, as a
    // static whose initialiser throws stays uninitialised.
    static const std::string path = [] {
        const char* v = std::getenv("VYRTCP_LAB");
        if (v == nullptr) throw std::runtime_error("VYRTCP_LAB is not set");
        return std::string(v);
    }();
    return path;
}

// The folder belongs to the run, so a test can name a file in it before the lab starts and still
// read it afterwards. A status of -1 means that run_lab() did not get as far as an exit status.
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

// What a short Python program prints about a record: `head` and `ev` (the
// events) are there, read as strictly as a reader of the format may: lines
// split on "\n" alone, the last one ended, each one JSON object with no key
// twice, no NaN or Infinity, valid UTF-8, the end line last.
std::string record_facts(const std::string& program, const std::string& record, const std::string& dir) {
    static const char prelude[] = R"PY(import json, sys
def pairs(p):
    keys = [k for k, _ in p]
    if len(keys) != len(set(keys)): raise ValueError("a key twice")
    return dict(p)
def constant(c): raise ValueError("not JSON: " + c)
data = open(sys.argv[1], "rb").read()
if not data.endswith(b"\n"): raise ValueError("the last line is not ended")
lines = [json.loads(l.decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant) for l in data.split(b"\n")[:-1]]
if not all(isinstance(l, dict) for l in lines): raise ValueError("a line is not an object")
head, ev = lines[0], lines[1:]
if [e["event"] for e in ev].count("end") != 1 or ev[-1]["event"] != "end": raise ValueError("no end line last")
dg = [e for e in ev if e["event"] == "datagram"]
moved = [e for e in dg if e["action"] in ("sent", "dropped")]
got = [e for e in dg if e["action"] == "received"]
pdu = {e["pdu"]: e for e in moved}
)PY";
    const std::string script = dir + "/facts.py", out = dir + "/facts.txt";
    write_file(script, std::string(prelude) + program);
    const int status = std::system(("python3 " + script + " " + record + " >" + out + " 2>&1").c_str());
    return read_file(out) + (status != 0 ? "(python failed)" : "");
}

// The protocol's exchange as recorded: who sent which PDU, lost or not.
constexpr char kShapes[] = R"PY(
def shape(e):
    n = lambda v: "-" if v is None else str(v)
    return "%s %s %s %s%s%s" % (e["side"][0], e["kind"], n(e["seq_num"]), n(e["ack_num"]),
        (" " + e["payload_text"]) if e["payload_size"] else "", " LOST" if e["action"] == "dropped" else "")
# The handshake's repeated SYN-ACKs, and the client's answers to them, come as
# many times as the timing gives.
def without_handshake_repeats(es):
    return [shape(e) for e in es if not (e["repeat"] and (e["kind"] == "SYN-ACK" or (e["kind"] == "ACK" and e["side"] == "client")))]
)PY";

std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // What mkstemp leaves: the name, a dot and six characters.
        if (name.size() > 7 && name[name.size() - 7] == '.' && name.find(".jsonl.") != std::string::npos)
            names.push_back(name);
        if (name.find(".svg.") != std::string::npos || name.find(".html.") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

}  // namespace

// Without loss: the protocol's exchange, each reception paired with the PDU
// it read, the ports each way, the steps, the messages, the end.
TEST(Lab, WithoutLossTheRecordIsTheProtocolsExchange) {
    LabRun r;
    const std::string record = r.dir.file("run.jsonl");
    run_lab(r, {"--messages", "3", "--seed", "11", "--timeout", "50", "--events", record});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string facts = record_facts(std::string(kShapes) + R"PY(
print(head["format"], head["version"], head["command"][1:], head["seed"], head["settings"]["seed_client"], head["settings"]["seed_server"])
print(without_handshake_repeats(moved))
print([e["pdu"] for e in moved] == list(range(1, len(moved) + 1)), [e["time_usec"] for e in ev] == sorted(e["time_usec"] for e in ev))
# Each reception reads a PDU of the other end, after it was sent.
print(all(e["pdu"] in pdu and pdu[e["pdu"]]["side"] != e["side"] and shape(pdu[e["pdu"]])[1:] == shape(e)[1:]
          and pdu[e["pdu"]]["time_usec"] <= e["socket_usec"] <= e["time_usec"] for e in got),
      len(set(e["pdu"] for e in got)) == len(got))
print(sorted(set((e["side"], e["source_port"], e["dest_port"]) for e in dg if e["action"] != "received")))
print(all(e["repeat"] == False for e in moved if e["kind"] in ("DATA", "SYN") or (e["kind"] == "ACK" and e["side"] == "server")))
steps = [e for e in ev if e["event"] == "step"]
print([(e["step"], e["message"], e["seq_dist"]) for e in steps if e["side"] == "server" and e["step"] in ("delivered", "acked_again")])
print(all(e["message"] is None for e in steps if e["step"] != "delivered"), [e["seq_loc"] for e in steps if e["step"] == "ack_taken"])
for side in ("client", "server"):
    print([(e["action"], e["number"], e["text"]) for e in ev if e["event"] == "message" and e["side"] == side])
end = ev[-1]
print(end["reason"], end["why"], end["client_status"], end["server_status"], end["time_usec"] >= ev[-2]["time_usec"])
)PY", record, r.dir.path());
    EXPECT_EQ(facts, "vyrtcp-lab-record 2 ['--messages', '3', '--seed', '11', '--timeout', '50', '--events', '" + record +
                         "'] 11 11 12\n"
                         "['c SYN 0 -', 's SYN-ACK 0 0', 'c ACK - 0', 'c DATA 0 - message 1', 's ACK - 0', "
                         "'c DATA 1 - message 2', 's ACK - 1', 'c DATA 0 - message 3', 's ACK - 0']\n"
                         "True True\n"
                         "True True\n"
                         "[('client', 0, 1234), ('server', 1234, 0)]\n"
                         "True\n"
                         "[('delivered', 1, 1), ('delivered', 2, 0), ('delivered', 3, 1)]\n"
                         "True [1, 0, 1]\n"
                         "[('sent', 1, 'message 1'), ('sent', 2, 'message 2'), ('sent', 3, 'message 3')]\n"
                         "[('read', 1, 'message 1'), ('read', 2, 'message 2'), ('read', 3, 'message 3')]\n"
                         "done None 0 None True\n")
        << r.out;
}

// One exact loss each: the loss on its side with the --drop form that asked
// for it, never read; the repeat about one time-out later; its answer.
TEST(Lab, AnExactLossIsRecordedOnItsSideNeverReadAndRepaired) {
    struct Case {
        std::string drop;
        const char* facts;
    };
    const Case cases[] = {
        {"client:1", "c SYN 0 - LOST|c SYN 0 -|s SYN-ACK 0 0\n"},
        // The client sends the SYN and the handshake ACK before the first DATA.
        {"client:3", "c DATA 0 - message 1 LOST|c DATA 0 - message 1|s ACK - 0\n"},
        // The server sends two or three SYN-ACKs before the first data ACK,
        // as the timing gives: the lost ACK is looked for among them.
        {"server:3", ""},
        {"server:4", ""},
        {"server:5", ""},
    };
    int acks_lost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop);
        LabRun r;
        const std::string record = r.dir.file("run.jsonl");
        run_lab(r, {"--messages", "3", "--seed", "5", "--timeout", "40", "--drop", c.drop, "--events", record});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string facts = record_facts(std::string(kShapes) + R"PY(
lost = [e for e in moved if e["action"] == "dropped"]
assert len(lost) == 1, lost
l = lost[0]
side, nth = sys.argv[2].split(":")
assert (l["side"], l["nth"], l["cause"], l["asked"]) == (side, int(nth), "drop", sys.argv[2]), l
assert all(e["cause"] == "loss" or e is l for e in moved if e["action"] == "dropped")
assert l["pdu"] not in [e["pdu"] for e in got], "a lost PDU read"
if l["kind"] == "SYN-ACK": print(""); sys.exit(0)
# The repeat the loss calls for: the same end's next PDU of the kind of the
# lost one (for an ACK of the server's, the client's DATA it answered).
mine = l["kind"] if l["kind"] != "ACK" else "DATA"
again = [e for e in moved if e["time_usec"] > l["time_usec"] and e["kind"] == mine and e["seq_num"] == (l["seq_num"] if mine != "DATA" or l["kind"] == "DATA" else l["ack_num"])][0]
assert again["repeat"], again
gap = again["time_usec"] - l["time_usec"]
assert gap >= 30000, gap
answer = [e for e in moved if e["time_usec"] > again["time_usec"] and e["side"] != again["side"]][0]
if l["kind"] == "ACK":
    assert answer["repeat"] and shape(answer) == shape(l).replace(" LOST", ""), answer
    print("ACK"); sys.exit(0)
print(shape(l) + "|" + shape(again) + "|" + shape(answer))
)PY", record + " " + c.drop, r.dir.path());
        if (c.drop.rfind("server:", 0) == 0) {
            EXPECT_TRUE(facts == "\n" || facts == "ACK\n") << facts;
            acks_lost += facts == "ACK\n";
        } else {
            EXPECT_EQ(facts, c.facts);
        }
    }
    EXPECT_GE(acks_lost, 1) << "one of the server's 3rd to 5th datagrams is a data ACK";
}

// The channel's own faults, as they happened: a copy (not counted among the
// datagrams the emulator numbers, not a repeat of the protocol's), a DATA
// held back where the client sent it, its release, its late arrival, and the
// client's repeat after its time-out. The status is the ladder's verdict.
TEST(Lab, TheChannelsOwnFaultsAreRecordedWhereTheyHappened) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* facts;
    };
    const Case cases[] = {
        {{"--messages", "4", "--duplicate", "1"}, 1, "copy of 1 after 2; delivered 4, read 4\n"},
        {{"--messages", "3", "--duplicate", "2:3"}, 1, "copy of 2 after 3; delivered 4, read 4\n"},
        {{"--messages", "4", "--duplicate", "1:3"}, 0, "copy of 1 after 3; delivered 4, read 4\n"},
        {{"--messages", "4", "--reorder", "1"}, 1, "held 1, repeated after a time-out, released after 2; delivered 4, read 4\n"},
        {{"--messages", "3", "--reorder", "3"}, 0, "held 3, repeated after a time-out, released after 3; delivered 3, read 3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        LabRun r;
        const std::string record = r.dir.file("run.jsonl");
        std::vector<std::string> args = c.args;
        for (const char* a : {"--seed", "3", "--timeout", "30", "--events"}) args.push_back(a);
        args.push_back(record);
        run_lab(r, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string facts = record_facts(R"PY(
# Every end numbers its datagrams 1, 2, 3... the channel's copies aside.
for side in ("client", "server"):
    assert [e["nth"] for e in moved if e["side"] == side and e.get("channel") != "copy"] == list(range(1, 1 + sum(1 for e in moved if e["side"] == side and e.get("channel") != "copy")))
message = lambda e: int(e["payload_text"].split()[-1])
# Each of the client's DATA says the message it carries, each ACK the one it
# belongs to (the server's: the message of the DATA it answers; the client's
# are the handshake's: none); nothing else does.
assert all(e["message"] == message(e) for e in moved if e["kind"] == "DATA"), [e for e in moved if e["kind"] == "DATA"]
assert all((e["message"] is None) == (e["side"] == "client") for e in moved if e["kind"] == "ACK")
assert not any("message" in e for e in dg if e.get("kind") not in ("DATA", "ACK") or e["action"] not in ("sent", "dropped"))
reads = sum(1 for e in ev if e["event"] == "message" and e["side"] == "server")
delivered = sum(1 for e in ev if e["event"] == "step" and e["step"] == "delivered")
copies = [e for e in moved if e.get("channel") == "copy"]
held = [e for e in moved if e.get("held")]
released = [e for e in dg if e["action"] == "released"]
acked = lambda n: [e for e in ev if e["event"] == "step" and e["step"] == "ack_taken"][n - 1]["time_usec"]
if copies:
    c, = copies
    assert c["nth"] is None and not c["repeat"] and not held and not released
    assert c["pdu"] in [e["pdu"] for e in got]
    # The client's thread hands its messages to send one after the other and
    # sends the copy between two of them: the messages it had begun by then
    # are the ones acknowledged (its steps may be told a little later).
    after = sum(1 for e in ev if e["event"] == "message" and e["side"] == "client" and e["time_usec"] < c["time_usec"])
    print("copy of %d after %d; delivered %d, read %d" % (message(c), after, delivered, reads))
else:
    h, = held
    assert h["action"] == "sent" and h["channel"] == "held" and h["kind"] == "DATA" and not h["repeat"]
    rel, = released
    assert rel["pdu"] == h["pdu"] and rel["side"] == "client" and len(rel) == 5, rel
    again = [e for e in moved if e["kind"] == "DATA" and e["time_usec"] > h["time_usec"]][0]
    assert again["repeat"] and again["payload_text"] == h["payload_text"] and again["seq_num"] == h["seq_num"]
    assert again["time_usec"] - h["time_usec"] >= 20000
    late = [e for e in got if e["pdu"] == h["pdu"]]
    assert len(late) == 1 and late[0]["socket_usec"] >= rel["time_usec"] > again["time_usec"], late
    before = [e for e in moved if e["kind"] == "DATA" and e["time_usec"] < rel["time_usec"]][-1]
    print("held %d, repeated after a time-out, released after %d; delivered %d, read %d" % (message(h), message(before), delivered, reads))
)PY", record, r.dir.path());
        EXPECT_EQ(facts, c.facts) << r.out;
    }
}

// Under heavy loss on both sides every message still arrives once, and the
// record keeps every loss apart from what was read.
TEST(Lab, UnderHeavyLossEveryMessageArrivesOnceAndNoLostPduIsRead) {
    LabRun r;
    const std::string record = r.dir.file("run.jsonl");
    run_lab(r, {"--loss", "40", "--messages", "20", "--seed", "2024", "--timeout", "15", "--events", record});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string facts = record_facts(R"PY(
lost = [e for e in moved if e["action"] == "dropped"]
print(len(lost) > 0, sorted(set(e["cause"] for e in lost)), sorted(set(e["side"] for e in lost)))
read = set(e["pdu"] for e in got if e["pdu"] is not None)
print(read.isdisjoint(e["pdu"] for e in lost), len(read) == sum(1 for e in got if e["pdu"] is not None))
for side in ("client", "server"):
    assert [e["nth"] for e in moved if e["side"] == side] == list(range(1, 1 + sum(1 for e in moved if e["side"] == side)))
sent = [e["hex"] for e in ev if e["event"] == "message" and e["side"] == "client"]
print(sent == [e["hex"] for e in ev if e["event"] == "message" and e["side"] == "server"], len(sent))
)PY", record, r.dir.path());
    EXPECT_EQ(facts, "True ['loss'] ['client', 'server']\nTrue True\nTrue 20\n");
}

// Every message the client's program hands over, and the server's program
// reads, is in the record as sent: its bytes in hex, its text as UTF-8 with
// each byte that is not part of valid UTF-8 (overlong forms, a surrogate's
// bytes, a lone continuation byte) a U+FFFD of its own, and every control
// byte, backslash and quote escaped.
TEST(Lab, EveryMessageIsRecordedAsSentWhateverItsBytes) {
    const struct {
        const char* bytes;
        const char* text;  // as JSON would escape it (Python's ascii repr)
    } cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"back\\slash \"quoted\"", "'back\\\\slash \"quoted\"'"},
        {"\x1f\x01\t\x7f end", "'\\x1f\\x01\\t\\x7f end'"},
        {"\xff and \xfe", "'\\ufffd and \\ufffd'"},
        {"over\xc0\xaflong \xe0\x80\xaf \xf0\x80\x80\xaf", "'over\\ufffd\\ufffdlong \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd\\ufffd'"},
        {"lone \xed\xa0\x80 surrogate", "'lone \\ufffd\\ufffd\\ufffd surrogate'"},
        {"cut \xe2\x82", "'cut \\ufffd\\ufffd'"},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d", "'a\\u2028b\\u2029c\\x85d'"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xf4\x90\x80\x80", "'\\u20ac \\U0001f600 \\U0010ffff \\ufffd\\ufffd\\ufffd\\ufffd'"},
    };
    std::string input, expected;
    for (const auto& c : cases) {
        input += std::string(c.bytes) + "\n";
        expected += c.text + std::string("\n");
    }
    LabRun r;
    const std::string record = r.dir.file("run.jsonl");
    run_lab(r, {"--timeout", "20", "--seed", "1", "--events", record}, input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    write_file(r.dir.file("sent.txt"), input);
    const std::string facts = record_facts(R"PY(
sent = open(sys.argv[1].replace("run.jsonl", "sent.txt"), "rb").read().split(b"\n")[:-1]
for side in ("client", "server"):
    ms = [e for e in ev if e["event"] == "message" and e["side"] == side]
    assert [bytes.fromhex(e["hex"]) for e in ms] == sent, side
    assert [e["size"] for e in ms] == [len(s) for s in sent]
    texts = [e["text"] for e in ms]
data = [e for e in moved if e["kind"] == "DATA"]
assert [bytes.fromhex(e["payload_start"]) for e in data] == [s[:32] for s in sent]
for t in texts: print(repr(t).encode("ascii", "backslashreplace").decode())
)PY", record, r.dir.path());
    EXPECT_EQ(facts, expected);
}

// The record is written beside its name and put in place whole, with the
// mode a new file gets; a file already there keeps what it held when the lab
// refuses to run, and a full device is said, with status 2.
TEST(Lab, TheRecordIsPutInPlaceWholeWithTheModeTheUmaskGives) {
    for (const auto& [mask, mode] : std::vector<std::pair<std::string, mode_t>>{{"022", 0644}, {"027", 0640}}) {
        SCOPED_TRACE("umask " + mask);
        TempDir dir("vyrtcp-lab");
        const std::string record = dir.file("run.jsonl");
        Process lab = Process::start_in_shell("umask " + mask, lab_path(), dir.file("out.txt"), dir.file("err.txt"),
                                              {"--messages", "2", "--timeout", "20", "--events", record});
        auto st = lab.wait_for(60s);
        ASSERT_TRUE(st.has_value()) << "the lab did not end";
        EXPECT_TRUE(lab.exited_with(0)) << lab.describe() << read_file(dir.file("err.txt"));
        struct stat s {};
        ASSERT_EQ(stat(record.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 07777, mode);
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }

    LabRun full;
    run_lab(full, {"--messages", "2", "--timeout", "20", "--events", "/dev/full"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "vyrtcp-lab: --events: /dev/full: No space left on device\n");

    LabRun r;
    const std::string svg = r.dir.file("kept.svg"), record = r.dir.file("kept.jsonl");
    write_file(svg, "before\n");
    write_file(record, "before\n");
    run_lab(r, {"--svg", svg, "--events", record, "--messages", "3", "--loss", "ten"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(svg), "before\n");
    EXPECT_EQ(read_file(record), "before\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(r.dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"err.txt", "kept.jsonl", "kept.svg", "out.txt"}));
}

namespace {

// The lab's children, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> ends;
    std::istringstream children(
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;) ends.push_back(child);
    return ends;
}

off_t temporary_size(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().rfind("run.jsonl.", 0) == 0) return static_cast<off_t>(entry.file_size());
    return 0;
}

}  // namespace

// SIGINT and SIGTERM end a long run at once: the ends gone, the record
// complete with its end, no temporary file left, status 1 whatever had been
// delivered. CTRL+C on a terminal sends SIGINT to the whole group, the
// ladder tool and the ends too: the lab in a session of its own takes it so.
TEST(Lab, ASignalEndsTheRunWithItsRecordCompleteAndStatusOne) {
    for (const int target : {SIGINT, SIGTERM, -SIGINT}) {
        const int sig = target < 0 ? -target : target;
        // setsid(1) would run a cross build's lab without its emulator.
        const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
        if (target < 0 && emulator != nullptr && emulator[0] != '\0') continue;
        SCOPED_TRACE(std::string(strsignal(sig)) + (target < 0 ? " to the group" : ""));
        TempDir dir("vyrtcp-lab");
        const std::string record = dir.file("run.jsonl"), svg = dir.file("run.svg");
        std::vector<std::string> args = {"--messages", "100000", "--timeout", "20", "--seed", "1", "--events", record,
                                         "--svg", svg};
        // setsid(1) becomes the lab, leader of a group of its own.
        if (target < 0) args.insert(args.begin(), lab_path());
        Process lab = Process::start(target < 0 ? "/usr/bin/setsid" : lab_path(), dir.file("out.txt"), "/dev/null",
                                     dir.file("err.txt"), args);
        // Well into the run: the record's temporary file holds many events.
        ASSERT_TRUE(vyrtest::eventually([&] { return temporary_size(dir.path()) > 20000; }, 30s))
            << "the run did not start";
        const std::vector<pid_t> ends = children_of(lab.pid());
        EXPECT_EQ(ends.size(), 3u) << "both ends and the ladder tool";
        const auto sent = Clock::now();
        if (target < 0)
            kill(-lab.pid(), sig);
        else
            lab.signal(sig);
        // The record is in place once the run has ended; the tool then draws.
        const bool recorded = vyrtest::eventually([&] { return access(record.c_str(), F_OK) == 0; }, 10s, 1ms);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        std::printf("[ figure ] %s: the record in place %lld ms after the signal\n", strsignal(sig),
                    static_cast<long long>(took.count()));
        EXPECT_TRUE(recorded) << "no record 10 s after the signal";
        auto st = lab.wait_for(60s);
        ASSERT_TRUE(st.has_value()) << "the lab did not end";
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << lab.describe() << read_file(dir.file("err.txt"));
        for (pid_t pid : ends) EXPECT_NE(kill(pid, 0), 0) << "child " << pid << " still runs";
        EXPECT_EQ(record_facts(R"PY(
end = ev[-1]
print(end["reason"], end["why"], end["client_status"], end["server_status"], head["settings"]["messages"] > sum(1 for e in ev if e["event"] == "message" and e["side"] == "server"))
)PY", record, dir.path()),
                  "interrupted a signal ended the run None None True\n");
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
        if (access(svg.c_str(), F_OK) == 0) {
            const std::string drawing = read_file(svg);
            EXPECT_EQ(drawing.substr(drawing.size() - std::min<size_t>(drawing.size(), 7)), "</svg>\n") << "whole";
        }
        // The tool showed the run so far, and said nothing of the signal.
        EXPECT_EQ(read_file(dir.file("err.txt")), "vyrtcp-lab: interrupted\n");
        EXPECT_NE(read_file(dir.file("out.txt")), "");
    }
}

// A closed output (`vyrtcp-lab | head -1`) stops the ladder tool, which then
// reads no more of the record: the lab ends the run as an interruption, its
// record complete. Shown with a tool that echoes the record as it comes, as
// the live ladder prints as it reads.
TEST(Lab, AClosedOutputEndsTheRunAsAnInterruption) {
    TempDir dir("vyrtcp-lab");
    const std::string lab = dir.file("vyrtcp-lab"), record = dir.file("run.jsonl");
    std::filesystem::copy_file(lab_path(), lab);
    std::filesystem::permissions(lab, std::filesystem::perms::owner_all);
    // As the ladder tool does, it says a closed output in one line, status 2.
    write_file(dir.file("vyrtcp-ladder"), "import os, sys\ntry:\n    for line in sys.stdin:\n"
                                          "        sys.stdout.write(line)\n        sys.stdout.flush()\n"
                                          "except BrokenPipeError:\n    print('closed output', file=sys.stderr)\n"
                                          "    os._exit(2)\n");
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    const std::string run = (emulator != nullptr && emulator[0] != '\0' ? std::string(emulator) + " " : "") + lab +
                            " --messages 100000 --timeout 20 --events " + record;
    Process shell = Process::start_in_shell(
        "cd " + dir.path(), "/bin/sh", dir.file("out.txt"), dir.file("err.txt"),
        {"-c", "{ " + run + " 2>lab-err.txt & echo $! >pid; wait $!; echo $? >status; } | head -1 >first.txt"});
    auto st = shell.wait_for(30s);
    if (!st) {
        const pid_t pid = static_cast<pid_t>(std::atol(read_file(dir.file("pid")).c_str()));
        if (pid > 0) kill(pid, SIGKILL);
    }
    ASSERT_TRUE(st.has_value()) << "the lab did not end once its output was closed";
    EXPECT_EQ(read_file(dir.file("status")), "1\n") << read_file(dir.file("lab-err.txt"));
    EXPECT_EQ(read_file(dir.file("first.txt")).rfind("{\"format\":\"vyrtcp-lab-record\"", 0), 0u);
    EXPECT_EQ(record_facts(R"PY(
print(ev[-1]["reason"], ev[-1]["why"])
)PY", record, dir.path()),
              "interrupted the ladder tool stopped reading the record\n");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// The picture and the page are the ladder tool's, drawn from the record as it
// came: the same as the tool draws from the record afterwards.
// With its own ladder tool, which says a closed output with status 2: the
// tool meets it early in a long run, or once it took a short run's whole
// record; either way the lab's status is an interruption's, the record whole,
// each picture whole or not there, nothing left beside their names.
TEST(Lab, AClosedOutputIsAnInterruptionWithItsOwnToolToo) {
    for (const char* messages : {"3", "2000"}) {
        SCOPED_TRACE(messages);
        TempDir dir("vyrtcp-lab");
        const std::string record = dir.file("run.jsonl"), svg = dir.file("run.svg"), html = dir.file("run.html");
        const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
        const std::string run = (emulator != nullptr && emulator[0] != '\0' ? std::string(emulator) + " " : "") +
                                lab_path() + " --messages " + messages + " --timeout 20 --events " + record +
                                " --svg " + svg + " --html " + html;
        Process shell = Process::start_in_shell(
            "cd " + dir.path(), "/bin/sh", dir.file("out.txt"), dir.file("err.txt"),
            {"-c", "{ " + run + " 2>lab-err.txt & echo $! >pid; wait $!; echo $? >status; } | head -1 >first.txt"});
        auto st = shell.wait_for(60s);
        if (!st) {
            const pid_t pid = static_cast<pid_t>(std::atol(read_file(dir.file("pid")).c_str()));
            if (pid > 0) kill(pid, SIGKILL);
        }
        ASSERT_TRUE(st.has_value()) << "the lab did not end once its output was closed";
        EXPECT_EQ(read_file(dir.file("status")), "1\n") << read_file(dir.file("lab-err.txt"));
        EXPECT_EQ(read_file(dir.file("first.txt")).rfind("VYR-TCP lab run: ", 0), 0u);
        EXPECT_EQ(record_facts("print(ev[-1][\"reason\"] in (\"done\", \"interrupted\"))\n", record, dir.path()),
                  "True\n");
        for (const auto& [file, last] : {std::pair{svg, std::string("</svg>\n")}, {html, std::string("</html>\n")}}) {
            if (access(file.c_str(), F_OK) != 0) continue;
            const std::string drawn = read_file(file);
            EXPECT_EQ(drawn.substr(drawn.size() - std::min(drawn.size(), last.size())), last) << file << " whole";
        }
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    }
}

TEST(Lab, ItsPictureIsTheLadderToolsOfItsRecord) {
    LabRun r;
    // Names that begin with "-" stay names on the way to the tool.
    const std::string record = r.dir.file("run.jsonl"), svg = r.dir.file("-run.svg"), html = r.dir.file("-run.html");
    Process lab = Process::start_in_shell("cd " + r.dir.path(), lab_path(), r.dir.file("out.txt"), r.dir.file("err.txt"),
                                          {"--messages", "3", "--seed", "4", "--timeout", "20", "--drop", "client:3",
                                           "--events", record, "--svg", "-run.svg", "--html", "-run.html"});
    auto st = lab.wait_for(60s);
    ASSERT_TRUE(st.has_value()) << "the lab did not end";
    EXPECT_TRUE(lab.exited_with(0)) << lab.describe() << read_file(r.dir.file("err.txt"));
    const std::string tool = lab_path().substr(0, lab_path().rfind('/') + 1) + "vyrtcp-ladder";
    const std::string again = r.dir.file("again.svg");
    EXPECT_EQ(std::system(("python3 " + tool + " " + record + " --svg " + again + " >/dev/null").c_str()), 0);
    EXPECT_EQ(read_file(svg), read_file(again));
    EXPECT_NE(read_file(html).find("</html>"), std::string::npos);
    // With --html, the trace of both ends is in the record, line by line.
    EXPECT_EQ(record_facts(R"PY(
t = [e for e in ev if e["event"] == "trace"]
print(set(e["side"] for e in t) == {"client", "server"}, all("\n" not in e["text"] for e in t), any("[VYR-TCP]" in e["text"] for e in t))
)PY", record, r.dir.path()),
              "True True True\n");
}

// A side's own loss rate holds whichever comes first: --loss sets the other.
TEST(Lab, ASidesOwnLossRateWinsOverTheCommonOne) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--loss", "10", "--loss-client", "0"},
                                                                  {"--loss-client", "0", "--loss", "10"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        LabRun r;
        const std::string record = r.dir.file("run.jsonl");
        std::vector<std::string> all = {"--messages", "1", "--timeout", "20", "--seed", "3", "--events", record};
        all.insert(all.end(), args.begin(), args.end());
        run_lab(r, all);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(record_facts("print(head[\"settings\"][\"loss_client\"], head[\"settings\"][\"loss_server\"])\n",
                               record, r.dir.path()),
                  "0 10\n");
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
        const std::string record = r.dir.file("run.jsonl");
        run_lab(r, {"--messages", std::to_string(c.messages), "--timeout", "20", "--seed", "3", "--events", record},
                "", VYRTCP_REWRITE_LIBRARY);
        unsetenv("VYRTCP_REWRITE");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(record_facts(R"PY(
m = lambda side: [e["text"] for e in ev if e["event"] == "message" and e["side"] == side]
print(m("client") != m("server"), len(m("client")) == len(m("server")), ev[-1]["reason"])
)PY", record, r.dir.path()),
                  "True True done\n");
    }
}

// Without its tool beside it, or without python3 to run it, the lab runs
// nothing: one line says why, status 2, no record left.
TEST(Lab, WithoutItsToolTheLabRunsNothing) {
    TempDir dir("vyrtcp-lab");
    const std::string alone = dir.file("vyrtcp-lab"), record = dir.file("run.jsonl");
    std::filesystem::copy_file(lab_path(), alone);
    std::filesystem::permissions(alone, std::filesystem::perms::owner_all);
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    const std::string prefix = emulator != nullptr && emulator[0] != '\0' ? std::string(emulator) + " " : "";
    const struct {
        std::string command, err;
    } cases[] = {
        {prefix + alone + " --messages 1 --events " + record,
         "vyrtcp-lab: no ladder tool beside the lab: " + dir.file("vyrtcp-ladder") + ": No such file or directory\n"},
        {"PATH=/nonexistent " + prefix + lab_path() + " --messages 1 --events " + record,
         "vyrtcp-lab: cannot run python3 " + lab_path().substr(0, lab_path().rfind('/') + 1) +
             "vyrtcp-ladder: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // No PATH would hide a cross build's emulator as well.
        if (!prefix.empty() && c.command.rfind("PATH=", 0) == 0) continue;
        const int status = std::system((c.command + " >" + dir.file("out.txt") + " 2>" + dir.file("err.txt")).c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(read_file(dir.file("err.txt")), c.err);
        EXPECT_EQ(read_file(dir.file("out.txt")), "");
        EXPECT_EQ(access(record.c_str(), F_OK), -1) << "a record of no run";
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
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
        {"--svg", "/nonexistent-folder/run.svg"}, {"--html", "/nonexistent-folder/run.html"}, {"--bogus"},
        {"--duplicate", "0"}, {"--duplicate", "2:2"},
        {"--duplicate", "1:"}, {"--duplicate", "5"}, {"--messages", "3", "--duplicate", "1:4"}, {"--reorder", "0"},
        {"--reorder", "6"},
        {"extra"},
        // Digits only, and each datagram asked once.
        {"--loss", " 5"}, {"--loss", "+5"}, {"--timeout", "5 "}, {"--seed", ""},
        {"--drop", "client:3,client:3"}, {"--drop", "server:+2"},
        {"--events", ""}, {"--events", "/nonexistent-folder/run.jsonl"}, {"--events"},
        // Standard input not a terminal, and no line in it.
        {"--loss", "20"},
        // Digits only, for every number: no blank, no sign, no leading zero.
        {"--loss", " 5"}, {"--loss-client", " +5"}, {"--loss-server", "\t7"}, {"--timeout", " 5"},
        {"--messages", " 5"}, {"--seed", " 5"}, {"--drop", "client: 2"},
        {"--loss", "007"}, {"--loss", "00"}, {"--timeout", "050"}, {"--messages", "03"}, {"--seed", "01"},
        {"--drop", "client:03"}, {"--duplicate", "01"}, {"--duplicate", "1:03"}, {"--reorder", "02"},
        {"--drop", sixty_five_drops},
        // Each option once: a second one is not taken over the first.
        {"--messages", "2", "--messages", "3"}, {"--svg", "a.svg", "--svg", "b.svg"}, {"--loss", "5", "--loss", "5"},
        {"--drop", "client:1", "--drop", "client:2"}, {"--events", "a.jsonl", "--events", "b.jsonl"},
        {"--reorder", "1", "--reorder", "2"},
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
    // Zero itself is a number.
    LabRun zero;
    run_lab(zero, {"--messages", "1", "--timeout", "20", "--loss", "0", "--seed", "0"});
    EXPECT_EQ(zero.status, 0) << zero.err;
    LabRun help, version;
    run_lab(help, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: vyrtcp-lab", 0), 0u);
    for (const char* option : {"--loss P", "--loss-client P", "--loss-server P", "--timeout MS", "--messages N",
                               "--seed S", "--drop WHAT", "--duplicate M[:K]", "--reorder M", "--delay MS[:J]", "--lesson NAME", "--svg FILE",
                               "--events FILE", "--html FILE", "--time-scale", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    run_lab(version, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("vyrtcp-lab (VYR-TCP) ") + vyr_tcp_version() + "\n");
}

// Many short runs, four at a time, without loss and at 30 %: in each record,
// every datagram an end read is there as the other end's send (the last one
// of each end too, which the lab once lost when it ended an end between its
// send and its report), and each end read the other's datagrams in the order
// of their recorded times (the server's two threads once took their times
// in one order and reached the socket in the other).
TEST(Lab, EveryDatagramReadIsRecordedAsSentAndInTheOrderItWent) {
    // A sanitizer's or an emulator's run takes several times as long: a
    // share of the runs keeps the test within its time.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const int kShare = 5;
#else
    const char* emulator = std::getenv("VYRTCP_TEST_EMULATOR");
    const int kShare = emulator != nullptr && *emulator != '\0' ? 5 : 1;
#endif
    TempDir dir{"vyrtcp-lab-runs"};
    std::vector<std::string> records;
    unsigned seed = 7000;
    for (const auto& [loss, all] : {std::pair<const char*, int>{"0", 200}, {"30", 100}}) {
        const int runs = all / kShare;
        for (int done = 0; done < runs;) {
            std::vector<Process> labs;
            for (; labs.size() < 4 && done < runs; ++done) {
                const std::string record = dir.file("run" + std::to_string(++seed) + ".jsonl");
                records.push_back(record);
                labs.push_back(Process::start(lab_path(), "/dev/null", "/dev/null", dir.file("err.txt"),
                                              {"--loss", loss, "--messages", "3", "--timeout", "20", "--seed",
                                               std::to_string(seed), "--events", record}));
            }
            for (Process& lab : labs) {
                const auto st = lab.wait_for(60s);
                ASSERT_TRUE(st.has_value()) << "a run of the lab did not end within 60 s";
                ASSERT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << lab.describe() << read_file(dir.file("err.txt"));
            }
        }
    }
    const std::string script = dir.file("check.py"), out = dir.file("check.txt");
    write_file(script, R"PY(import json, sys
for path in sys.argv[1:]:
    name = path.rsplit("/", 1)[-1]
    ev = [json.loads(l) for l in open(path, "rb").read().split(b"\n")[1:-1]]
    if not ev or ev[-1]["event"] != "end": print(name, "has no end line"); continue
    dg = [e for e in ev if e["event"] == "datagram"]
    sent = {e["pdu"]: e for e in dg if e["action"] in ("sent", "dropped")}
    for side in ("client", "server"):
        read = [e for e in dg if e["action"] == "received" and e["side"] == side]
        unsent = [e["kind"] for e in read if e["pdu"] not in sent or sent[e["pdu"]]["side"] == side]
        if unsent: print(name, "the", side, "read", unsent, "that the record has no send of")
        order = [e["pdu"] for e in read if e["pdu"] in sent]
        if order != sorted(order): print(name, "the", side, "read PDUs", order)
)PY");
    std::string command = "python3 " + script;
    for (const std::string& r : records) command += " " + r;
    ASSERT_EQ(std::system((command + " >" + out + " 2>&1").c_str()), 0) << read_file(out);
    EXPECT_EQ(read_file(out), "");
}
