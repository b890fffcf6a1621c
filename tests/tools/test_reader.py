#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ladder tool under hostile input: the strict reader's one-line errors,
truncated files said and drawn as far as they go, files written beside their
names, a full or closed standard output; records generated from the schema
(python3-hypothesis, derandomized: the same cases each run) read back equal,
mutated ones refused with their field, runs drawn at random drawn as valid SVG and page,
a seeded byte-flip loop over the kept captures and records. The generated
and flipped cases are bounded (a few hundred each, about ten seconds).

    test_reader.py LADDER
"""

import atexit
import contextlib
import io
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
from records import Run  # noqa: E402

# What hypothesis keeps between runs (its character tables) goes to a
# folder of this run's, removed at its end: not into the tree.
STORE = tempfile.mkdtemp(prefix="vyrtcp-hypothesis-")
atexit.register(shutil.rmtree, STORE, True)
os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = STORE
try:
    from hypothesis import HealthCheck, given, settings
    from hypothesis import strategies as st
except ImportError:
    print("FAIL: %s has no hypothesis (apt-get install python3-hypothesis)" % sys.executable)
    sys.exit(1)

LADDER = None
CAPTURES = os.path.join(HERE, "captures")
record = cli = None


def tool(*args, stdin=None, timeout=60):
    return subprocess.run([sys.executable, LADDER, *args], input=stdin, capture_output=True, timeout=timeout)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def a_run():
    r = Run(messages=2)
    t = r.handshake()
    t = r.exchange(t, 1, b"one", 0)
    t = r.exchange(t, 2, b"two", 1)
    r.end(t + 1)
    return r


def in_process(data, *args):
    """cli.main on `data` as standard input: its status, output and error."""
    out, err = io.BytesIO(), io.StringIO()

    class Stdout:
        buffer = out

        def isatty(self):
            return False

    class Stdin:
        buffer = io.BytesIO(data)

    saved = sys.stdout, sys.stdin
    sys.stdout, sys.stdin = Stdout(), Stdin()
    try:
        with contextlib.redirect_stderr(err):
            status = cli.main(["-", *args])
    finally:
        sys.stdout, sys.stdin = saved
    return status, out.getvalue(), err.getvalue()


class BadRecords(unittest.TestCase):
    def one_line(self, lines, want):
        """The record refused with exactly `want` after the file's name."""
        proc = tool("-", stdin="".join(line + "\n" for line in lines).encode())
        self.assertEqual((proc.returncode, proc.stderr.decode()), (2, "vyrtcp-ladder: -:%s\n" % want))

    def test_each_fault_is_one_line_naming_its_line_and_field(self):
        r = a_run()
        head, events = r.lines()[0], r.lines()[1:]
        first = json.loads(events[0])

        def with_(**change):
            e = dict(first)
            for k, v in change.items():
                if v is KeyError:
                    del e[k]
                else:
                    e[k] = v
            return [head, json.dumps(e)]

        cases = [
            (with_(payload_size=KeyError), "2: payload_size: missing"),
            (with_(seq_num="0"), "2: seq_num: a string, where a whole number is needed"),
            (with_(seq_num=2 ** 70), "2: seq_num: a number of 22 digits is out of range"),
            (with_(seq_num=0xFFFFFFFF), "2: seq_num: 4294967295 is out of range (0 to 4294967294)"),
            (with_(syn=True), "2: syn: true, where a whole number is needed"),
            (with_(time_usec=1.5), "2: time_usec: a number with a fraction, where a whole number is needed"),
            (with_(side="middle"), '2: side: "middle" is none of client, server'),
            (with_(payload_start="zz"), "2: payload_start: not pairs of small hex digits"),
            (with_(nth=None), "2: nth: null for a datagram of its end"),
            (with_(nth="1"), "2: nth: a string, where a whole number is needed"),
            ([head, events[0].replace('"seq_num": 0', '"seq_num": NaN')],
             "2: line: not JSON: NaN is not a number JSON allows"),
            ([head, events[0].replace('"seq_num": 0', '"seq_num": Infinity')],
             "2: line: not JSON: Infinity is not a number JSON allows"),
            ([head, "[" * 100000 + "]" * 100000], "2: line: nested too deep"),
            ([head, events[0][:-1] + ', "side": "server"}'], "2: line: not JSON: the key 'side' appears twice"),
            ([head, '{"event": "datagram"}'], "2: action: missing"),
            ([head, '{"event": "bell"}'], '2: event: "bell" is none of datagram, message, step, trace, end'),
            ([head, "[1]"], "2: line: a list, where an object is needed"),
            ([head, json.dumps(dict(json.loads(next(e for e in events if '"message"' in e[:20])), text="\ud800"))],
             "%d: text: holds a lone surrogate, which is no character" % 2),
            ([head.replace('"version": 2', '"version": 3')], "1: version: 3: this tool reads versions 1 and 2"),
            ([head.replace('"vyrtcp-lab-record"', '"other"')], '1: format: "other", not vyrtcp-lab-record'),
            ([head, events[-1], events[0]], "3: event: after the end line"),
            ([head, b"\xff".decode("latin-1")], "2: line: not UTF-8 (byte 1)"),
        ]
        for lines, want in cases:
            with self.subTest(want):
                if lines[-1] == "\xff":
                    proc = tool("-", stdin=(lines[0] + "\n").encode() + b"\xff\n")
                    self.assertEqual((proc.returncode, proc.stderr.decode()), (2, "vyrtcp-ladder: -:%s\n" % want))
                else:
                    self.one_line(lines, want)

    def test_an_empty_input_and_dev_zero_end_at_once(self):
        self.assertEqual(tool("-", stdin=b"").stderr.decode(), "vyrtcp-ladder: -:1: format: the record is empty\n")
        proc = tool("/dev/zero", timeout=20)
        self.assertEqual((proc.returncode, proc.stderr.decode()),
                         (2, "vyrtcp-ladder: /dev/zero:1: line: longer than 1048576 bytes: not a record\n"))

    def test_lines_split_on_newline_alone(self):
        r = a_run()
        r.events.insert(-1, {"event": "trace", "side": "server", "time_usec": r.usec(5),
                             "text": "a\u2028b\u2029c\u0085d"})
        r.events.insert(-1, {"event": "message", "side": "client", "action": "sent", "time_usec": r.usec(5), "number": 3,
                             "size": 9, "text": "a\u2028b\u2029c\u0085d", "hex": "a\u2028b\u2029c\u0085d".encode().hex()})
        r.events[-2]["size"] = len("a\u2028b\u2029c\u0085d".encode())
        data = "".join(json.dumps(json.loads(line), ensure_ascii=False) + "\n" for line in r.lines()).encode()
        proc = tool("-", stdin=data)
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_a_record_cut_in_a_line_is_said_and_drawn_as_far_as_it_goes(self):
        data = a_run().bytes()
        cut = data[:data.rindex(b'"event": "step"') + 10]
        proc = tool("-", stdin=cut)
        self.assertEqual(proc.returncode, 1)
        line = cut.count(b"\n") + 1
        self.assertEqual(proc.stderr.decode(), "vyrtcp-ladder: -:%d: the record stops in the middle of this line: "
                         "drawn as far as it goes\n" % line)
        self.assertIn("the record ends before its end line: the run was cut short", proc.stdout.decode())

    def test_a_capture_cut_in_a_frame_is_said_and_drawn_as_far_as_it_goes(self):
        with open(os.path.join(CAPTURES, "clean.pcapng"), "rb") as f:
            raw = f.read()
        # In the middle of the last frame's block.
        proc = tool("-", stdin=raw[:raw.rindex(b"\x06\x00\x00\x00") + 20])
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr.decode(), "vyrtcp-ladder: -: the capture stops in the middle of a frame: drawn "
                         "as far as it goes\n")
        self.assertEqual(proc.stdout.decode().count(" c <------ s  ") + proc.stdout.decode().count(" c ------> s  "),
                         12)


class Stream(unittest.TestCase):
    def test_a_record_is_drawn_line_by_line_as_it_comes(self):
        lines = a_run().lines()
        proc = subprocess.Popen([sys.executable, LADDER, "--live", "-"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The header and the SYN: its line comes while the record goes on.
            proc.stdin.write((lines[0] + "\n" + lines[1] + "\n").encode())
            proc.stdin.flush()
            seen = b""
            while b"SYN seq=0" not in seen:
                part = proc.stdout.read1(4096) if select.select([proc.stdout], [], [], 10)[0] else b""
                if not part:
                    self.fail("no line of the SYN within 10 s of its event: %r" % seen)
                seen += part
            rest, _ = proc.communicate("".join(line + "\n" for line in lines[2:]).encode(), timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual((seen + rest).decode(), tool("-", stdin=a_run().bytes()).stdout.decode())

    def test_past_the_limit_of_events_one_line(self):
        saved = record.MAX_EVENTS
        record.MAX_EVENTS = 5
        try:
            status, _, err = in_process(a_run().bytes())
        finally:
            record.MAX_EVENTS = saved
        self.assertEqual((status, err), (2, "vyrtcp-ladder: -:7: event: more than 5 events: this tool draws no more\n"))


class Files(unittest.TestCase):
    def test_pictures_are_written_beside_their_names_and_kept_on_a_failure(self):
        with tempfile.TemporaryDirectory() as work:
            svg, html = os.path.join(work, "a.svg"), os.path.join(work, "a.html")
            for path in (svg, html):
                with open(path, "w") as f:
                    f.write("before")
            # A record refused half-way: the files are as they were.
            bad = a_run().bytes() + b"{oops\n"
            proc = tool("-", "--svg", svg, "--html", html, stdin=bad)
            self.assertEqual(proc.returncode, 2)
            self.assertEqual([read(p) for p in (svg, html)], ["before", "before"])
            # Renamed over the name: another link to the old file keeps it.
            os.link(svg, os.path.join(work, "old.svg"))
            old = os.umask(0o022)
            try:
                proc = tool("-", "--svg", svg, "--html", html, stdin=a_run().bytes())
            finally:
                os.umask(old)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(read(os.path.join(work, "old.svg")), "before")
            os.unlink(os.path.join(work, "old.svg"))
            self.assertEqual(sorted(os.listdir(work)), ["a.html", "a.svg"])
            self.assertEqual(os.stat(svg).st_mode & 0o777, 0o644)
            ET.parse(svg)
            # A device is written in place, never replaced.
            self.assertEqual(tool("-", "--svg", "/dev/null", stdin=a_run().bytes()).returncode, 0)
            self.assertTrue(os.path.exists("/dev/null") and not os.path.isfile("/dev/null"))
            # A folder that cannot take the file: one line, status 2.
            proc = tool("-", "--svg", os.path.join(work, "missing", "a.svg"), stdin=a_run().bytes())
            self.assertEqual(proc.returncode, 2)
            self.assertEqual(proc.stderr.decode().count("\n"), 1, proc.stderr)

    def test_names_and_texts_of_any_bytes_make_valid_xml(self):
        r = a_run()
        r.header["command"] = ["vyrtcp-lab\x01", "\x1b[31m<b>&", "\ufffe"]
        with tempfile.TemporaryDirectory() as work:
            name = os.path.join(work.encode(), b"run\x07\xff.jsonl")
            with open(name, "wb") as f:
                f.write(r.bytes())
            svg = os.path.join(work, "a.svg")
            proc = subprocess.run([sys.executable, LADDER.encode(), name, b"--svg", svg.encode()],
                                  capture_output=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            ET.parse(svg)
            # Nor does an escape sequence of the command line reach a terminal.
            self.assertNotIn(b"\x1b", proc.stdout)
            self.assertIn("\ufffd[31m<b>&".encode(), proc.stdout)

    def test_a_full_device_and_a_closed_or_gone_output_are_one_line(self):
        record_path = os.path.join(CAPTURES, "lab-run.jsonl")
        with open("/dev/full", "w") as full:
            proc = subprocess.run([sys.executable, LADDER, record_path], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((proc.returncode, proc.stderr.decode()),
                         (2, "vyrtcp-ladder: standard output: No space left on device\n"))
        proc = subprocess.run([sys.executable, LADDER, record_path], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, close_fds=True, preexec_fn=lambda: os.close(1))
        self.assertEqual((proc.returncode, proc.stderr.decode()), (2, "vyrtcp-ladder: standard output: it is closed\n"))
        # A reader that is gone: SIGPIPE is no death, the status says it.
        gone, write_end = os.pipe()
        os.close(gone)
        try:
            proc = subprocess.run([sys.executable, LADDER, "--live", record_path], stdout=write_end,
                                  stderr=subprocess.PIPE, restore_signals=True)
        finally:
            os.close(write_end)
        self.assertEqual((proc.returncode, proc.stderr.decode()), (2, "vyrtcp-ladder: standard output: Broken pipe\n"))


# Values within the schema's fields, by their type.
def value_of(rule):
    if rule.type == "int":
        s = st.integers(rule.low, rule.high)
    elif rule.type == "bool":
        s = st.booleans()
    elif rule.type == "str":
        s = st.sampled_from(rule.choices) if rule.choices else st.text(st.characters(blacklist_categories=("Cs",)),
                                                                       max_size=20)
    elif rule.type == "strings":
        s = st.lists(st.text(max_size=8, alphabet=st.characters(blacklist_categories=("Cs",))), max_size=3)
    else:
        return None
    return st.none() | s if rule.null else s


@st.composite
def events(draw):
    """One event of a version 2 record, every field drawn from the schema."""
    name = draw(st.sampled_from(["datagram", "message", "step", "end"]))
    action = draw(st.sampled_from(["sent", "dropped", "received"])) if name == "datagram" else None
    e = {"event": name}
    for field, rule in record.SCHEMA[name].items():
        if 2 not in rule.versions or (rule.actions is not None and action not in rule.actions):
            continue
        if field == "action" and name == "datagram":
            e[field] = action
            continue
        strategy = value_of(rule)
        if strategy is None:
            continue
        if not rule.needed and draw(st.booleans()):
            continue
        e[field] = draw(strategy)
    # What the fields say of each other.
    if name == "datagram":
        payload = draw(st.binary(max_size=40))
        e.update(size=15 + len(payload), payload_size=len(payload), payload_start=payload[:32].hex())
        if action != "received" and e["pdu"] is None:
            e["pdu"] = 1
        if action != "received" and e["nth"] is None:
            e["channel"] = "copy"
    elif name == "message":
        text = draw(st.binary(max_size=20))
        e.update(size=len(text), hex=text.hex())
    elif name == "step":
        e["pdu"] = None
        e["message"] = draw(st.integers(1, 9)) if e["step"] == "delivered" else None
    return e


HEAD = None


class Generated(unittest.TestCase):
    @settings(max_examples=300, deadline=None, database=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
    @given(events())
    def test_records_drawn_from_the_schema_read_back_equal(self, event):
        line = json.dumps(event, ensure_ascii=bool(len(str(event)) % 2))
        reader = record.Reader(io.BytesIO((HEAD + "\n" + line + "\n").encode()))
        reader.read_header()
        got = list(reader.events())
        self.assertEqual(len(got), 1)
        got[0].pop("line")
        self.assertEqual(got[0], event)

    @settings(max_examples=300, deadline=None, database=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
    @given(events(), st.data())
    def test_a_mutated_field_is_refused_by_name(self, event, data):
        fields = [k for k in event if k != "event" and record.SCHEMA[event["event"]][k].type != "object"]
        if not fields:
            return
        field = data.draw(st.sampled_from(fields))
        rule = record.SCHEMA[event["event"]][field]
        bad = {"int": st.sampled_from(["1", 1.5, True, [], 2 ** 70, -(2 ** 70)]),
               "bool": st.sampled_from([0, 1, "true", None]),
               "str": st.sampled_from([1, [], {}, False]), "hex": st.sampled_from(["x", "abc", 7]),
               "strings": st.sampled_from(["a", [1], {}])}[rule.type]
        value = data.draw(bad)
        if value is None and rule.null:
            return
        event = dict(event, **{field: value})
        reader = record.Reader(io.BytesIO((HEAD + "\n" + json.dumps(event) + "\n").encode()))
        reader.read_header()
        with self.assertRaises(record.RecordError) as caught:
            list(reader.events())
        self.assertEqual((caught.exception.line, caught.exception.field), (2, field), caught.exception)

    @settings(max_examples=40, deadline=None, database=None, derandomize=True, suppress_health_check=[HealthCheck.too_slow])
    @given(st.lists(st.tuples(st.binary(max_size=40), st.integers(0, 2), st.booleans()), min_size=1, max_size=4))
    def test_runs_drawn_at_random_make_a_valid_svg_and_page(self, messages):
        # Each message: its bytes (any), its DATA lost so many times, its ACK lost once or not.
        r = Run(messages=len(messages))
        t = r.handshake()
        for n, (text, lost, ack_lost) in enumerate(messages):
            seq = n % 2
            for _ in range(lost):
                r.send("client", t, "DATA", seq=seq, text=text, lost=True)
                t += 50
            data = r.send("client", t, "DATA", seq=seq, text=text)
            r.read(data, t + 0.05)
            ack = r.send("server", t + 0.06, "ACK", ack=seq, lost=ack_lost)
            r.step("server", t + 0.07, "delivered", seq_dist=1 - seq, pdu=data)
            if ack_lost:
                t += 50
                again = r.send("client", t, "DATA", seq=seq, text=text)
                r.read(again, t + 0.05)
                ack = r.send("server", t + 0.06, "ACK", ack=seq)
                r.step("server", t + 0.07, "acked_again", seq_dist=1 - seq, pdu=again)
            r.read(ack, t + 0.1)
            r.step("client", t + 0.11, "ack_taken", seq_loc=1 - seq, pdu=ack)
            t += 1
        r.end(t)
        with tempfile.TemporaryDirectory() as work:
            svg, html = os.path.join(work, "a.svg"), os.path.join(work, "a.html")
            status, out, err = in_process(r.bytes(), "--svg", svg, "--html", html)
            self.assertEqual((status, err), (0, ""))
            root = ET.parse(svg).getroot()
            page = read(html)
        ns = {"s": "http://www.w3.org/2000/svg"}
        sent = [e for e in r.events if e["event"] == "datagram" and e["action"] != "received"]
        self.assertEqual(len(root.findall(".//s:g[@data-what='pdu']", ns)), len(sent))
        data = page[page.index('id="run">') + len('id="run">'):]
        run = json.loads(data[:data.index("</script>")])
        self.assertEqual(sum(e["what"] == "pdu" for e in run["events"]), len(sent))
        self.assertEqual([e["payload"] for e in run["events"] if e["what"] == "pdu" and e["kind"] == "DATA"],
                         [bytes.fromhex(e["payload_start"]).decode("utf-8", "replace") for e in sent
                          if e["kind"] == "DATA"])
        self.assertTrue(all(len(line) <= 80 for line in out.decode().splitlines()))

    def test_a_seeded_byte_flip_loop_over_the_kept_files(self):
        # Every flip ends in a drawing or in one line: never a traceback.
        rng = random.Random(20270103)
        files = [os.path.join(CAPTURES, n) for n in sorted(os.listdir(CAPTURES))]
        files = [f for f in files if os.path.isfile(f)]
        for n in range(400):
            path = files[n % len(files)]
            with open(path, "rb") as f:
                data = bytearray(f.read())
            for _ in range(rng.randint(1, 4)):
                data[rng.randrange(len(data))] = rng.randrange(256)
            status, _, err = in_process(bytes(data))
            with self.subTest(path=os.path.basename(path), n=n):
                self.assertIn(status, (0, 1, 2))
                self.assertLessEqual(err.count("\n"), 1, err)
                if status == 2:
                    self.assertRegex(err, r"^vyrtcp-ladder: -(:\d+)?: ")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LADDER = os.path.abspath(sys.argv[1])
    sys.path.insert(0, LADDER)
    from vyrtcp_ladder import cli, record  # noqa: E402,F811
    HEAD = Run().lines()[0]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
