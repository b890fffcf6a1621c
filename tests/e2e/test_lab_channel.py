#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The lab's channel, read from its record: --drop by kind, the lessons, the
line with a delay. Each case that a race could change runs many times.

    test_lab_channel.py LAB
"""

import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import unittest

LAB = None
# A cross build's programs run through the emulator its tests are given.
EMULATOR = os.environ.get("VYRTCP_TEST_EMULATOR", "").split()
RUNS = 20  # of each case a race could change
PARALLEL = 4  # labs at once: each has a namespace of its own, and mostly waits


class Run:
    """One run of the lab: its status, its error text and its record."""

    def __init__(self, args, events=True, input=None):
        with tempfile.TemporaryDirectory(prefix="vyrtcp-lab-channel-") as tmp:
            record = os.path.join(tmp, "run.jsonl")
            extra = ["--events", record] if events else []
            try:
                proc = subprocess.run([*EMULATOR, LAB, *args, *extra], input=input,
                                      stdin=subprocess.DEVNULL if input is None else None, capture_output=True,
                                      text=True, timeout=60)
            except subprocess.TimeoutExpired:
                raise AssertionError("the lab did not end within 60 s: %s" % " ".join(args))
            self.args, self.status, self.out, self.err = args, proc.returncode, proc.stdout, proc.stderr
            self.left = sorted(os.listdir(tmp))
            self.events = []
            if os.path.exists(record):
                with open(record, encoding="utf-8") as f:
                    self.events = [json.loads(line) for line in f.read().split("\n") if line]
        self.head = self.events[0] if self.events else {}
        self.datagrams = [e for e in self.events if e.get("event") == "datagram"]
        self.dropped = [e for e in self.datagrams if e["action"] == "dropped"]
        self.delivered = [e["text"] for e in self.events
                          if e.get("event") == "message" and e["side"] == "server"]
        self.messages = ["message %d" % n for n in range(1, self.head.get("settings", {}).get("messages", 0) + 1)]
        if input is not None:
            self.messages = input.splitlines()

    def exact(self):
        return self.delivered == self.messages

    def sendings(self, side, kind, message=None):
        """The end's own sendings of one PDU, lost ones counted, in order."""
        return [e for e in self.datagrams
                if e["action"] in ("sent", "dropped") and e["side"] == side and e["kind"] == kind
                and e.get("message") == message and e.get("channel") != "copy"]

    def steps(self, side, step):
        return [e for e in self.events if e.get("event") == "step" and e["side"] == side and e["step"] == step]

    def flights(self):
        """(sent, received) of each datagram that arrived, by its number."""
        sent = {e["pdu"]: e for e in self.datagrams if e["action"] == "sent"}
        return [(sent[e["pdu"]], e) for e in self.datagrams
                if e["action"] == "received" and e["pdu"] in sent]

    def overtakings(self):
        """Pairs of PDUs of one direction that arrived in the other order than they went."""
        pairs = []
        for side in ("client", "server"):
            went = sorted(((s, r) for s, r in self.flights() if s["side"] == side),
                          key=lambda f: f[0]["time_usec"])
            for i, (s1, r1) in enumerate(went):
                for s2, r2 in went[i + 1:]:
                    if r2["socket_usec"] < r1["socket_usec"]:
                        pairs.append((s1, s2))
        return pairs

    def __str__(self):
        return "%s: status %d\n%s" % (" ".join(self.args), self.status, self.err)


def runs(args, count=RUNS):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        return list(pool.map(lambda _: Run(args), range(count)))


# Each form by kind: what it drops (side, kind, message) and which sending of
# it, then what is sent again after the last drop to repair it (None: nothing
# needs to be). Several forms at once where a later sending needs an earlier
# one lost.
DROPS = [
    ("syn", [("client", "SYN", None, 1)], ("client", "SYN", None)),
    ("syn,syn#2", [("client", "SYN", None, 1), ("client", "SYN", None, 2)], ("client", "SYN", None)),
    ("syn-ack", [("server", "SYN-ACK", None, 1)], ("server", "SYN-ACK", None)),
    ("syn-ack#2", [("server", "SYN-ACK", None, 2)], None),
    ("handshake-ack", [("client", "ACK", None, 1)], ("client", "ACK", None)),
    ("handshake-ack#2", [("client", "ACK", None, 2)], None),
    ("data:1", [("client", "DATA", 1, 1)], ("client", "DATA", 1)),
    ("data:3", [("client", "DATA", 3, 1)], ("client", "DATA", 3)),
    ("data:2,data:2#2", [("client", "DATA", 2, 1), ("client", "DATA", 2, 2)], ("client", "DATA", 2)),
    ("ack:1", [("server", "ACK", 1, 1)], ("server", "ACK", 1)),
    ("ack:3", [("server", "ACK", 3, 1)], ("server", "ACK", 3)),
    ("ack:2,ack:2#2", [("server", "ACK", 2, 1), ("server", "ACK", 2, 2)], ("server", "ACK", 2)),
    ("data:2,ack:2", [("client", "DATA", 2, 1), ("server", "ACK", 2, 1)], ("server", "ACK", 2)),
]


class DropByKind(unittest.TestCase):
    def test_each_form_drops_the_same_pdu_in_every_run(self):
        for forms, expected, repaired in DROPS:
            with self.subTest(drop=forms):
                for run in runs(["--messages", "3", "--timeout", "20", "--drop", forms]):
                    self.assertEqual(run.head["settings"]["drop"], forms.split(","), run)
                    got = []
                    for d in run.dropped:
                        self.assertEqual(d["cause"], "drop", run)
                        message = d.get("message")
                        nth = run.sendings(d["side"], d["kind"], message).index(d) + 1
                        got.append((d["side"], d["kind"], message, nth))
                        # The form that asked names what was dropped.
                        kind = {"SYN": "syn", "SYN-ACK": "syn-ack", "DATA": "data", "ACK": "ack"}[d["kind"]]
                        if d["side"] == "client" and kind == "ack":
                            kind = "handshake-ack"
                        form = kind + ("" if message is None else ":%d" % message) + ("" if nth == 1 else "#%d" % nth)
                        self.assertEqual(d["asked"], form, run)
                    if repaired is None and not got:
                        # A second SYN-ACK comes from the repetition thread's
                        # first copy, and a second handshake ACK answers it: on
                        # a busy machine the client may have taken the first
                        # SYN-ACK before that copy left, and the run never
                        # sends the PDU. The lab says so.
                        self.assertIn("never sent it", run.err, run)
                        self.assertEqual(run.delivered, run.messages, run)
                        continue
                    self.assertEqual(got, expected, run)
                    if repaired is not None:
                        again = run.sendings(*repaired)
                        self.assertEqual(again[-1]["action"], "sent", run)
                        self.assertTrue(again[-1]["repeat"], run)
                    # Whatever was lost, the protocol repaired it.
                    self.assertEqual(run.delivered, run.messages, run)
                    self.assertEqual(run.status, 0, run)
                    self.assertEqual(run.err, "", run)

    def test_a_lost_ack_repeats_its_data_which_is_acknowledged_again_not_delivered_twice(self):
        run = Run(["--messages", "3", "--timeout", "20", "--drop", "ack:2"])
        self.assertGreaterEqual(len(run.sendings("client", "DATA", 2)), 2, run)
        self.assertEqual([e["message"] for e in run.steps("server", "delivered")], [1, 2, 3], run)
        self.assertGreaterEqual(len(run.steps("server", "acked_again")), 1, run)

    def test_messages_of_the_same_text_are_told_apart_by_their_number(self):
        # The server tells the message a DATA carries by its text and its
        # one-bit number, nearest to the message it expects.
        run = Run(["--timeout", "20", "--drop", "ack:2,ack:3#2,data:4"], input="same\nsame\nsame\nsame\n")
        self.assertEqual([(d["side"], d["kind"], d["message"], d["asked"]) for d in run.dropped],
                         [("server", "ACK", 2, "ack:2"), ("client", "DATA", 4, "data:4")], run)
        self.assertIn("--drop ack:3#2: the server never sent it", run.err, run)
        self.assertGreaterEqual(len(run.sendings("client", "DATA", 2)), 2, run)
        self.assertGreaterEqual(len(run.sendings("server", "ACK", 2)), 2, run)
        self.assertEqual(run.delivered, run.messages, run)

    def test_a_place_beside_the_forms_by_kind_keeps_its_meaning(self):
        run = Run(["--messages", "3", "--timeout", "20", "--drop", "client:3,data:3"])
        self.assertEqual([(d["side"], d["nth"], d["asked"]) for d in run.dropped],
                         [("client", 3, "client:3"), ("client", run.sendings("client", "DATA", 3)[0]["nth"], "data:3")],
                         run)
        self.assertEqual(run.dropped[0]["cause"], "drop")

    def test_the_emulators_losses_are_sendings_too_and_said_so(self):
        # At 40 %, many losses are drawn; the form still drops the second
        # sending of message 2's DATA, or says the run never reached it.
        for seed in range(1, 6):
            run = Run(["--messages", "3", "--timeout", "10", "--loss", "40", "--seed", str(seed), "--drop", "data:2#2"])
            asked = [d for d in run.dropped if d["asked"] is not None]
            for d in run.dropped:
                self.assertEqual(d["cause"], "drop" if d["asked"] else "loss", run)
                # A DATA, or the server's ACK, belongs to a message.
                if d["kind"] == "DATA" or (d["kind"], d["side"]) == ("ACK", "server"):
                    self.assertIsNotNone(d["message"], run)
            if asked:
                self.assertEqual(run.sendings("client", "DATA", 2).index(asked[0]), 1, run)
            else:
                self.assertIn("--drop data:2#2: the client never sent it", run.err, run)

    def test_a_form_the_run_never_reached_is_said_on_standard_error(self):
        run = Run(["--messages", "3", "--timeout", "20", "--drop", "data:3#2,client:400"])
        self.assertEqual(run.dropped, [])
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.err.splitlines(), [
            "vyrtcp-lab: --drop client:400: the client sent only %d datagrams"
            % sum(1 for e in run.datagrams if e["side"] == "client" and e["action"] in ("sent", "dropped")
                  and e.get("channel") != "copy"),
            "vyrtcp-lab: --drop data:3#2: the client never sent it"], run)

    def test_a_form_naming_nothing_the_run_can_send_is_refused(self):
        for forms in ["ack:0", "data:9", "syn:1", "data:1#0", "data", "ack", "syn-ack:2", "handshake-ack:1",
                      "data:1#", "data:01", "data:x", "synack", "data:1,data:1", "data:1#1,data:1", "client:0"]:
            with self.subTest(drop=forms):
                run = Run(["--messages", "3", "--drop", forms])
                self.assertEqual(run.status, 2, run)
                self.assertEqual(len(run.err.splitlines()), 1, run)
                self.assertTrue(run.err.startswith("vyrtcp-lab: --drop"), run)
                self.assertEqual(run.left, [], "no record is left of a refused run")


# Each lesson: what it drops, whether the server meets a repeat (acknowledged
# again: a busy machine may add repeats, so only a True is held), whether
# every message is delivered once, and the status.
LESSONS = {
    "lost-data": dict(dropped=[("client", "DATA", 2)], acked_again=False, exact=True),
    "lost-ack": dict(dropped=[("server", "ACK", 2)], acked_again=True, exact=True),
    "lost-syn": dict(dropped=[("client", "SYN", None)], acked_again=False, exact=True),
    "lost-handshake-ack": dict(dropped=[("client", "ACK", None)], acked_again=False, exact=True),
    "duplicate": dict(dropped=[], acked_again=True, exact=False),
    "reorder": dict(dropped=[], acked_again=True, exact=False),
    "premature-timeout": dict(dropped=[], acked_again=True, exact=True),
    "delayed-line": dict(dropped=[], acked_again=False, exact=True),
    # What follows the overtaking depends on when the time-outs fall: the
    # status says which (see Delay).
    "overtaking": dict(dropped=[], acked_again=None, exact=None),
}


class Lessons(unittest.TestCase):
    def test_the_list_names_every_lesson_once_with_what_it_shows(self):
        proc = subprocess.run([*EMULATOR, LAB, "--lesson", "list"], capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 0)
        lines = proc.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines], list(LESSONS))
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
            self.assertGreater(len(line.split()), 4, line)

    def test_each_lesson_runs_as_its_equivalent_command_says(self):
        for name, want in LESSONS.items():
            with self.subTest(lesson=name):
                for run in runs(["--lesson", name], 5):
                    settings = run.head["settings"]
                    self.assertEqual(settings["lesson"], name)
                    command = settings["command_equivalent"]
                    self.assertEqual(command[0], "vyrtcp-lab")
                    self.assertEqual(command[-2], "--events", "the files asked go with the lesson")
                    self.assertEqual(run.head["command"][1:3], ["--lesson", name])
                    got = [(d["side"], d["kind"], d.get("message")) for d in run.dropped]
                    self.assertEqual(got, want["dropped"], run)
                    if want["acked_again"]:
                        self.assertTrue(run.steps("server", "acked_again"), run)
                    if want["exact"] is not None:
                        self.assertEqual(run.exact(), want["exact"], run)
                    self.assertEqual(run.status, 0 if run.exact() else 1, run)
                # The equivalent command is the same run.
                same = Run(command[1:-2])
                self.assertEqual([(d["side"], d["kind"], d.get("message")) for d in same.dropped], want["dropped"])
                if want["exact"] is not None:
                    self.assertEqual(same.exact(), want["exact"], same)
                self.assertEqual(same.head["settings"]["lesson"], None)
                self.assertIsNone(same.head["settings"]["command_equivalent"])

    def test_a_lesson_is_quick(self):
        # At --timeout 50 a lesson takes well under a second; bounded loosely
        # here, the time belongs to the benchmark.
        for name in LESSONS:
            run = Run(["--lesson", name])
            times = [e["time_usec"] for e in run.datagrams]
            self.assertLess(max(times) - min(times), 2000000, name)

    def test_an_option_that_changes_the_run_goes_with_no_lesson(self):
        for option in [["--loss", "5"], ["--loss-client", "5"], ["--loss-server", "5"], ["--drop", "syn"],
                       ["--seed", "3"], ["--messages", "2"], ["--timeout", "40"], ["--duplicate", "1"],
                       ["--reorder", "1"], ["--delay", "5"]]:
            for args in (["--lesson", "lost-ack", *option], [*option, "--lesson", "lost-ack"]):
                with self.subTest(args=args):
                    run = Run(args)
                    self.assertEqual(run.status, 2, run)
                    self.assertEqual(len(run.err.splitlines()), 1, run)
                    self.assertIn(option[0], run.err)
                    self.assertEqual(run.left, [])
        run = Run(["--lesson", "no-such-lesson"])
        self.assertEqual(run.status, 2, run)
        self.assertIn("--lesson list", run.err)


class Delay(unittest.TestCase):
    def test_every_datagram_flies_the_delay_and_no_more_than_its_jitter(self):
        for args, low, high in [(["--delay", "15"], 15000, 15000), (["--delay", "5:20"], 5000, 25000)]:
            with self.subTest(delay=args):
                run = Run(["--messages", "3", "--timeout", "200", *args])
                self.assertEqual(run.head["settings"]["delay_ms"], low // 1000)
                flights = run.flights()
                self.assertGreater(len(flights), 8, run)
                for s, r in flights:
                    self.assertTrue(s.get("delayed"), s)
                    flight = r["socket_usec"] - s["time_usec"]
                    # Never early; late by a busy machine's scheduling at most.
                    self.assertGreaterEqual(flight, low, (s, r))
                    self.assertLess(flight, high + 500000, (s, r))
                self.assertTrue(run.exact(), run)
                # Stop-and-wait: no DATA goes before the ACK of the one before
                # came back, a round trip at least.
                acks = [r for s, r in flights if s["kind"] == "ACK" and s["side"] == "server"]
                data = run.sendings("client", "DATA", 2)
                self.assertGreaterEqual(data[0]["time_usec"] - run.sendings("client", "DATA", 1)[0]["time_usec"],
                                        2 * low, run)
                self.assertTrue(acks, run)
                # The line has a thread of its own: the sending thread goes on
                # at once, and sends again while what it sent is on the line
                # (the handshake ACK, then the first DATA), as no sleep would.
                overlaps = [(a, b) for a, ra in flights for b, rb in flights
                            if a["side"] == b["side"] == "client" and a["time_usec"] < b["time_usec"] < ra["socket_usec"]]
                self.assertTrue(overlaps, run)

    def test_a_time_out_shorter_than_the_round_trip_repeats_data_still_in_flight_delivered_once(self):
        for run in runs(["--messages", "3", "--timeout", "30", "--delay", "25"]):
            self.assertEqual(run.dropped, [], run)
            arrived = {s["pdu"]: r for s, r in run.flights()}
            premature = 0
            for m in (1, 2, 3):
                first, *repeats = run.sendings("client", "DATA", m)
                answer = run.sendings("server", "ACK", m)[0]
                for repeat in repeats:
                    self.assertTrue(repeat["repeat"], repeat)
                    # Nothing was lost: the first DATA reached the server, and
                    # its ACK was still on its way back when the repeat went.
                    self.assertIn(first["pdu"], arrived, run)
                    premature += arrived[answer["pdu"]]["socket_usec"] > repeat["time_usec"]
            self.assertGreater(premature, 0, run)
            self.assertTrue(run.steps("server", "acked_again"), run)
            self.assertEqual([e["message"] for e in run.steps("server", "delivered")], [1, 2, 3], run)
            self.assertEqual(run.delivered, run.messages, run)
            self.assertEqual(run.status, 0, run)

    def test_a_jitter_wider_than_the_gaps_lets_a_datagram_overtake_another(self):
        # Each PDU's delay is drawn from the seed and what the PDU is: with
        # seed 17 the handshake ACK waits 34.8 ms more on the line than the
        # first DATA sent right behind it, in every run. What the protocol
        # makes of the rest depends on when the time-outs fall, which a
        # loaded machine moves.
        for run in runs(["--messages", "4", "--timeout", "30", "--delay", "10:40", "--seed", "17"]):
            self.assertTrue(any(a["kind"] != b["kind"] or a.get("message") != b.get("message")
                                for a, b in run.overtakings()), run)
            # The status is the verdict: 1 where the one-bit number let an
            # old DATA through as a new message.
            self.assertEqual(run.status, 0 if run.exact() else 1, run)

    def test_the_channels_late_datagrams_go_over_the_line_too(self):
        run = Run(["--messages", "4", "--timeout", "50", "--delay", "5", "--reorder", "1", "--duplicate", "2:4"])
        held = [e for e in run.datagrams if e.get("held")]
        released = [e for e in run.datagrams if e["action"] == "released"]
        copies = [e for e in run.datagrams if e.get("channel") == "copy"]
        self.assertEqual([(e["pdu"], e["message"]) for e in held], [(released[0]["pdu"], 1)], run)
        self.assertEqual([(e["message"], e["delayed"]) for e in copies], [(2, True)], run)
        arrived = {r["pdu"]: r for r in run.datagrams if r["action"] == "received"}
        # Each reaches the server a delay after the channel let it go.
        self.assertGreaterEqual(arrived[held[0]["pdu"]]["socket_usec"] - released[0]["time_usec"], 5000, run)
        self.assertGreaterEqual(arrived[copies[0]["pdu"]]["socket_usec"] - copies[0]["time_usec"], 5000, run)
        self.assertEqual(run.status, 0 if run.exact() else 1, run)

    def test_over_a_delayed_line_stop_and_wait_sends_one_message_a_round_trip(self):
        # Loosely: the benchmark gives the figures (bench/lab_delay.py).
        run = Run(["--lesson", "delayed-line"])
        delay = run.head["settings"]["delay_ms"] * 1000
        sends = [run.sendings("client", "DATA", m)[0]["time_usec"] for m in range(1, 6)]
        gaps = sorted(b - a for a, b in zip(sends, sends[1:]))
        self.assertGreaterEqual(gaps[0], 2 * delay, run)
        self.assertGreater(2 * delay / gaps[len(gaps) // 2], 0.7, run)
        self.assertTrue(run.exact(), run)

    def test_a_delay_that_is_not_one_is_refused(self):
        for value in ["", "x", "-1", "5:", ":5", "10001", "5:10001", "05", "5:5:5"]:
            with self.subTest(delay=value):
                run = Run(["--messages", "1", "--delay", value])
                self.assertEqual(run.status, 2, run)
                self.assertEqual(len(run.err.splitlines()), 1, run)


if __name__ == "__main__":
    LAB = sys.argv.pop(1)
    sys.dont_write_bytecode = True
    unittest.main(verbosity=2)
