#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ladder tool's analysis on small hand-written records, in the test's
own process: each case's summary lines and marks, in milliseconds.

    test_analysis.py LADDER
"""

import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, HERE)
from records import Run  # noqa: E402

analysis = record = text = None


def analyse(run, colour=False):
    """The text the tool prints for the record, its summary and its PDUs."""
    reader = record.Reader(io.BytesIO(run.bytes()))
    a = analysis.Analysis(reader.read_header())
    out, pdus, steps = [], {}, []
    view = None
    for event in reader.events():
        for item in a.feed(event):
            if view is None:
                view = text.TextView(out.append, a.start, colour)
            view.item(item)
            if item[0] == "pdu":
                pdus[item[1].index] = item[1]
            elif item[0] == "step":
                steps.append(item[1])
    summary = a.finish()
    return out, summary, pdus, steps


def marks(pdus):
    return {i: ["%s %s" % m for m in p.marks] for i, p in pdus.items() if p.marks}


def a_drop():
    r = Run(messages=2)
    t = r.handshake()
    lost = r.send("client", t, "DATA", seq=0, text=b"one", lost=True, cause="drop", asked="data:1")
    again = r.send("client", t + 50, "DATA", seq=0, text=b"one")
    r.read(again, t + 50.05)
    ack = r.send("server", t + 50.06, "ACK", ack=0)
    r.step("server", t + 50.07, "delivered", seq_dist=1, pdu=again)
    r.read(ack, t + 50.1)
    r.step("client", t + 50.11, "ack_taken", seq_loc=1, pdu=ack)
    t = r.exchange(t + 51, 2, b"two", 1)
    r.end(t)
    return r, lost, again


def loss_on_both_sides():
    r = Run(messages=1)
    t = r.handshake()
    lost = r.send("client", t, "DATA", seq=0, text=b"one", lost=True)
    second = r.send("client", t + 50, "DATA", seq=0, text=b"one")
    r.read(second, t + 50.05)
    ack = r.send("server", t + 50.06, "ACK", ack=0, lost=True)
    r.step("server", t + 50.07, "delivered", seq_dist=1, pdu=second)
    third = r.send("client", t + 100, "DATA", seq=0, text=b"one")
    r.read(third, t + 100.05)
    ack2 = r.send("server", t + 100.06, "ACK", ack=0)
    r.step("server", t + 100.07, "acked_again", seq_dist=1, pdu=third)
    r.read(ack2, t + 100.1)
    r.step("client", t + 100.11, "ack_taken", seq_loc=1, pdu=ack2)
    r.end(t + 101)
    return r, lost, second, ack, third, ack2


def a_duplicate():
    r = Run(messages=2)
    t = r.handshake()
    data = r.send("client", t, "DATA", seq=0, text=b"one")
    copy = r.send("client", t + 0.01, "DATA", seq=0, text=b"one", channel="copy")
    r.read(data, t + 0.05)
    ack = r.send("server", t + 0.06, "ACK", ack=0)
    r.step("server", t + 0.07, "delivered", seq_dist=1, pdu=data)
    r.read(copy, t + 0.08)
    ack2 = r.send("server", t + 0.09, "ACK", ack=0)
    r.step("server", t + 0.1, "acked_again", seq_dist=1, pdu=copy)
    r.read(ack, t + 0.12)
    r.step("client", t + 0.13, "ack_taken", seq_loc=1, pdu=ack)
    r.read(ack2, t + 0.14)
    r.step("client", t + 0.15, "passed_over", seq_loc=1, pdu=ack2)
    t = r.exchange(t + 1, 2, b"two", 1)
    r.end(t)
    return r, copy, ack2


def a_reorder():
    r = Run(messages=1)
    t = r.handshake()
    held = r.send("client", t, "DATA", seq=0, text=b"one", held=True)
    again = r.send("client", t + 50, "DATA", seq=0, text=b"one")
    r.read(again, t + 50.05)
    ack = r.send("server", t + 50.06, "ACK", ack=0)
    r.step("server", t + 50.07, "delivered", seq_dist=1, pdu=again)
    r.read(held, t + 50.08)
    ack2 = r.send("server", t + 50.09, "ACK", ack=0)
    r.step("server", t + 50.1, "acked_again", seq_dist=1, pdu=held)
    r.read(ack, t + 50.12)
    r.step("client", t + 50.13, "ack_taken", seq_loc=1, pdu=ack)
    r.end(t + 51)
    return r, held, again, ack2


def synack_copies():
    r = Run(messages=1)
    syn = r.send("client", 0, "SYN", seq=0)
    r.read(syn, 0.05)
    first = r.send("server", 0.06, "SYN-ACK", seq=0, ack=0, lost=True)
    at_once = r.send("server", 0.07, "SYN-ACK", seq=0, ack=0, lost=True)
    third = r.send("server", 50.07, "SYN-ACK", seq=0, ack=0)
    r.read(third, 50.1, waited_ms=0.02)
    hs = r.send("client", 50.11, "ACK", ack=0)
    r.read(hs, 50.2)
    t = r.exchange(51, 1, b"one", 0)
    r.end(t)
    return r, first, at_once, third


def a_premature_time_out(version=2):
    # A line of 30 ms each way, a time-out of 50: the DATA is repeated while
    # its ACK is on its way.
    r = Run(messages=1, timeout_ms=50, delay_ms=30, jitter_ms=0)
    t = r.handshake()
    data = r.send("client", t, "DATA", seq=0, text=b"one")
    r.read(data, t + 30, waited_ms=0.01)
    ack = r.send("server", t + 30.01, "ACK", ack=0)
    r.step("server", t + 30.02, "delivered", seq_dist=1, pdu=data)
    again = r.send("client", t + 50, "DATA", seq=0, text=b"one")
    r.read(ack, t + 60.01)
    r.step("client", t + 60.02, "ack_taken", seq_loc=1, pdu=ack)
    r.read(again, t + 80)
    ack2 = r.send("server", t + 80.01, "ACK", ack=0)
    r.step("server", t + 80.02, "acked_again", seq_dist=1, pdu=again)
    r.read(ack2, t + 110.01)
    r.step("client", t + 110.02, "passed_over", seq_loc=1, pdu=ack2)
    r.end(t + 111)
    return r, data, again


def an_overtaking():
    # Jitter on the line: message 2's DATA... the client's handshake ACK
    # repeat arrives before the first.
    r = Run(messages=1, delay_ms=10, jitter_ms=5)
    syn = r.send("client", 0, "SYN", seq=0)
    r.read(syn, 10)
    synack = r.send("server", 10.01, "SYN-ACK", seq=0, ack=0)
    copy = r.send("server", 10.02, "SYN-ACK", seq=0, ack=0)
    r.read(copy, 20)
    hs2 = r.send("client", 20.01, "ACK", ack=0)
    r.read(synack, 24)
    hs1 = r.send("client", 24.01, "ACK", ack=0)
    r.read(hs2, 30.02)
    r.read(hs1, 34.02)
    t = r.exchange(40, 1, b"one", 0)
    r.end(t)
    return r, synack


class Table(unittest.TestCase):
    def summary_has(self, summary, *lines):
        for line in lines:
            self.assertIn(line, summary.lines)

    def test_a_drop(self):
        r, lost, again = a_drop()
        out, summary, pdus, _ = analyse(r)
        self.assertEqual(summary.verdict, 0)
        self.summary_has(summary, "delivered: 2 of 2, exactly once, in order",
                         "losses: 1 (client 1 of 6, server 0 of 4); asked by --drop: 1; client DATA 1")
        self.assertEqual(marks(pdus)[lost], ["! LOST at the client, before it left (asked by --drop data:1)"])
        self.assertEqual(marks(pdus)[again], ["~ repeat of %d after 50.000 ms (time-out 50.000 ms): %d was lost"
                                              % (lost, lost)])
        # The lost PDU is never read, its repeat is: nothing is left unread.
        self.assertIsNone(pdus[lost].read)
        self.assertIsNotNone(pdus[again].read)
        self.assertFalse([line for line in summary.lines if line.startswith("never read")])
        self.assertEqual(pdus[lost].role, "lost")
        # The lost DATA crossed on the client's side, its arrow the client's way.
        self.assertIn("c ---x    s  DATA seq=0 len=3", "\n".join(out))

    def test_loss_on_both_sides(self):
        r, lost, second, ack, third, ack2 = loss_on_both_sides()
        _, summary, pdus, _ = analyse(r)
        self.assertEqual(summary.verdict, 0)
        self.summary_has(summary, "losses: 2 (client 1 of 6, server 1 of 4); asked by --drop: 0; client DATA 1, "
                         "server ACK 1", "repeats: 5 (SYN-ACK 1 sent at once, handshake ACK 1 answering a repeat, "
                         "DATA 2 after a time-out, ACK 1 answering a repeat)")
        m = marks(pdus)
        self.assertEqual(m[ack], ["! LOST at the server, before it left (the loss emulator)"])
        self.assertEqual(m[third], ["~ repeat of %d after 50.000 ms (time-out 50.000 ms): the ACK of %d was lost; "
                                    "the server has it already" % (second, second)])
        self.assertEqual(m[ack2], ["~ repeat: answers %d, a repeated DATA" % third])
        self.assertEqual(pdus[ack2].label(), "ACK ack=0")
        self.assertIn("2 time-outs for the losses", summary.lines[-1])

    def test_a_duplicate(self):
        r, copy, ack2 = a_duplicate()
        _, summary, pdus, steps = analyse(r)
        self.assertEqual(summary.verdict, 0)
        self.assertEqual(marks(pdus)[copy], ["~ a copy the lab's channel sent again (--duplicate)"])
        self.assertEqual(marks(pdus)[ack2], ["~ repeat: answers %d, the lab's channel's copy" % copy])
        self.assertEqual(pdus[copy].role, "channel")
        self.assertEqual([s.text for s in steps if s.name in ("delivered", "acked_again")],
                         ["delivered message 1", "seq=0 again: acknowledged, not delivered", "delivered message 2"])
        self.summary_has(summary, "repeats: 4 (SYN-ACK 1 sent at once, handshake ACK 1 answering a repeat, DATA 1 "
                         "the lab's channel's, ACK 1 answering a repeat)")

    def test_a_reorder(self):
        r, held, again, ack2 = a_reorder()
        _, summary, pdus, _ = analyse(r)
        self.assertEqual(summary.verdict, 0)
        self.assertEqual(marks(pdus)[held], ["~ held back by the lab's channel: it arrives late (--reorder)"])
        self.assertEqual(marks(pdus)[again], ["~ repeat of %d after 50.000 ms (time-out 50.000 ms): %d is held back "
                                              "by the channel" % (held, held)])
        self.assertEqual(pdus[again].repeat, "time-out")
        # The model charges the time-out the held DATA cost.
        self.assertIn("1 time-out for the losses", summary.lines[-1])
        self.assertEqual(pdus[held].read, Run.usec(1 + 50.08))

    def test_synack_copies(self):
        r, first, at_once, third = synack_copies()
        _, summary, pdus, _ = analyse(r)
        self.assertEqual(marks(pdus)[at_once][-1], "~ the repeating thread's first copy, sent at once")
        self.assertEqual(marks(pdus)[third], ["~ repeat of %d after 50.000 ms (time-out 50.000 ms)" % at_once])
        # Two SYN-ACKs lost at once cost nothing: the third is there for the
        # client's first read.
        self.assertIn("0 time-outs for the losses", summary.lines[-1])

    def test_a_lost_syn_costs_two_time_outs(self):
        r = Run(messages=1)
        r.send("client", 0, "SYN", seq=0, lost=True)
        r.handshake(100)
        r.exchange(101, 1, b"one", 0)
        r.end(102)
        _, summary, pdus, _ = analyse(r)
        self.assertIn("2 time-outs for the losses", summary.lines[-1])
        self.assertRegex(summary.lines[-1], r"stop-and-wait model: 150\.\d+ ms")

    def test_a_header_only(self):
        r = Run()
        out, summary, pdus, _ = analyse(r)
        self.assertEqual((out, pdus), ([], {}))
        self.assertEqual(summary.verdict, 1)
        self.assertEqual(summary.lines[0], "delivered: 0 of 2, but message 1 never and message 2 never")
        self.assertEqual(summary.lines[-1], "the record ends before its end line: the run was cut short")

    def test_a_run_cut_short(self):
        r, _, _ = a_drop()
        r.events.pop()  # the end line
        _, summary, _, _ = analyse(r)
        self.assertEqual(summary.verdict, 1)
        self.assertEqual(summary.lines[0], "delivered: 2 of 2, exactly once, in order")
        self.assertEqual(summary.lines[-1], "the record ends before its end line: the run was cut short")

    def test_an_interrupted_run(self):
        r, _, _ = a_drop()
        r.events[-1]["reason"] = "interrupted"
        _, summary, _, _ = analyse(r)
        self.assertEqual((summary.verdict, summary.lines[-1]), (1, "the run was interrupted"))

    def test_a_premature_time_out(self):
        r, data, again = a_premature_time_out()
        _, summary, pdus, _ = analyse(r)
        self.assertEqual(summary.verdict, 0)
        self.assertEqual(marks(pdus)[again], ["~ repeat of %d after 50.000 ms (time-out 50.000 ms): premature, %d "
                         "still on its way or its ACK; the server has it already" % (data, data)])
        self.summary_has(summary, "delivered: 1 of 1, exactly once, in order")
        self.assertTrue([line for line in summary.lines if line.startswith("premature time-outs: 1,")])
        rate = [line for line in summary.lines if line.startswith("round trip: ")]
        self.assertEqual(len(rate), 1, summary.lines)
        self.assertEqual(rate[0], "round trip: 60.010 ms (median of 2); rate 16.7 messages/s, stop-and-wait bound "
                         "16.7/s for that round trip: 1.00 of it")

    def test_an_overtaking(self):
        r, synack = an_overtaking()
        out, summary, pdus, _ = analyse(r)
        self.assertEqual(summary.verdict, 0)
        # The SYN-ACK's copy overtook it: the handshake ACK that answers the
        # first comes second.
        self.assertEqual(marks(pdus)[synack + 3], ["~ repeat: answers %d, which came after %d" % (synack, synack + 1)])
        overtaken = [p for p in pdus.values() if p.overtaken_by is not None]
        self.assertEqual([(p.index, p.overtaken_by) for p in overtaken], [(synack, synack + 1)])
        self.assertEqual(marks(pdus)[synack][-1], ". %d reached the client after %d: overtaken on the line"
                         % (synack, synack + 1))
        self.summary_has(summary, "overtakings: 1 on the line, harmless: every message delivered once, in order")

    def test_a_misordered_run_says_why(self):
        r = Run(messages=2)
        t = r.handshake()
        one = r.send("client", t, "DATA", seq=0, text=b"one")
        two = r.send("client", t + 1, "DATA", seq=1, text=b"two")
        r.read(two, t + 1.05)
        r.step("server", t + 1.06, "delivered", seq_dist=1, pdu=two)
        r.read(one, t + 1.07)
        r.step("server", t + 1.08, "delivered", seq_dist=0, pdu=one)
        r.end(t + 2)
        _, summary, pdus, steps = analyse(r)
        self.assertEqual(summary.verdict, 1)
        self.assertEqual(summary.lines[0], "delivered: 2 of 2, but out of order")
        self.assertEqual([s.alarm for s in steps if s.name == "delivered"], [False, True])

    def test_a_duplicate_delivered_twice(self):
        r, copy, _ = a_duplicate()
        # What --duplicate shows when the copy is taken for new: delivered twice.
        for i, e in enumerate(r.events):
            if e["event"] == "step" and e["step"] == "acked_again":
                e["step"], e["message"] = "delivered", 2
                r.events.insert(i + 1, {"event": "message", "side": "server", "action": "read",
                                        "time_usec": e["time_usec"], "number": 2, "size": 3, "text": "one",
                                        "hex": b"one".hex()})
            elif e["event"] == "step" and e["step"] == "delivered" and e["message"] == 2 and i > 0 \
                    and r.events[i - 1].get("step") != "acked_again":
                e["message"] = 3
            elif e["event"] == "message" and e["action"] == "read" and e["text"] == "two":
                e["number"] = 3
        _, summary, _, steps = analyse(r)
        self.assertEqual(summary.lines[0], "delivered: 3 of 2, but message 1 twice")
        self.assertEqual(summary.verdict, 1)
        self.assertIn("delivered message 1 again", [s.text for s in steps if s.alarm])


class Guards(unittest.TestCase):
    """Faults of the record or of the views, each shown by a case above's kind."""

    def test_a_dest_port_holding_the_source_port_is_marked(self):
        r, _, _ = a_drop()
        for e in r.events:
            if e["event"] == "datagram":
                e["dest_port"] = e["source_port"]
        _, summary, pdus, _ = analyse(r)
        self.assertIn("! dest_port is 1234, not the client's port 0", marks(pdus)[2])
        self.assertNotIn("faults marked: 0", summary.lines)

    def test_a_reception_of_a_lost_pdu_is_refused(self):
        r, lost, _ = a_drop()
        r.read(lost, 1000)
        r.events.insert(-2, r.events.pop())
        with self.assertRaises(record.RecordError) as caught:
            analyse(r)
        self.assertEqual((caught.exception.field, caught.exception.what),
                         ("pdu", "PDU %d was lost: no end can read it" % lost))

    def test_nth_counts_the_ends_own_datagrams(self):
        r, copy, _ = a_duplicate()
        # A copy of the channel counted as the client's: every later place one too far.
        for e in r.events:
            if e["event"] == "datagram" and e["side"] == "client" and e["action"] != "received" and e["pdu"] > copy:
                e["nth"] += 1
        with self.assertRaises(record.RecordError) as caught:
            analyse(r)
        self.assertEqual(caught.exception.field, "nth")

    def test_version_one_asks_by_drop_from_the_ends_own_places(self):
        r = Run(messages=1, version=1)
        t = r.handshake()
        copy = r.send("client", t, "DATA", seq=0, text=b"one", channel="copy")
        lost = r.send("client", t + 0.01, "DATA", seq=0, text=b"one", lost=True)
        r.header["settings"]["drop"]["client"] = [r.pdus[lost]["nth"]]
        r.events.append({"event": "summary", "time_usec": r.usec(t + 1)})
        _, summary, pdus, _ = analyse(r)
        self.assertNotEqual(r.pdus[lost]["nth"], lost - 1 if copy else 0)
        self.assertIn("asked by --drop: 1;", [line for line in summary.lines if line.startswith("losses")][0])

    def test_a_lost_repeat_is_in_the_loss_colour(self):
        r = Run(messages=1)
        t = r.handshake()
        first = r.send("client", t, "DATA", seq=0, text=b"one", lost=True)
        second = r.send("client", t + 50, "DATA", seq=0, text=b"one", lost=True)
        r.end(t + 51)
        out, _, pdus, _ = analyse(r, colour=True)
        self.assertEqual((pdus[second].repeat, pdus[second].role), ("time-out", "lost"))
        self.assertEqual(len([line for line in out if line.startswith("\033[1;31m%5d " % second)]), 1, out)
        self.assertIn("~ repeat of %d after 50.000 ms (time-out 50.000 ms): %d was lost" % (first, first),
                      marks(pdus)[second])

    def test_ack_labels_read_the_ack_field_and_point_to_the_client(self):
        r, _, _ = a_drop()
        out, _, pdus, _ = analyse(r)
        acks = [p for p in pdus.values() if p.kind == "ACK"]
        self.assertEqual([p.label() for p in acks], ["ACK ack=0", "ACK ack=1"])
        lines = [line for line in out if "ACK ack=" in line and "handshake" not in line]
        self.assertTrue(all(" c <------ s  ACK ack=" in line for line in lines), lines)

    def test_the_wait_in_a_socket_names_the_end_that_read(self):
        r, _, _, third = synack_copies()
        r.events = [e for e in r.events if not (e["event"] == "datagram" and e["action"] == "received"
                                                and e["pdu"] == third)]
        r.events.insert(next(i for i, e in enumerate(r.events) if e.get("pdu") == third + 1), None)
        i = r.events.index(None)
        r.events[i:i + 1] = []
        r.read(third, 50.1, waited_ms=40)
        r.events.insert(i, r.events.pop())
        _, _, pdus, _ = analyse(r)
        self.assertEqual(pdus[third].marks[-1], (".", "%d waited 40.000 ms in the client's socket before it was "
                                                      "read" % third))

    def test_a_step_that_delivers_nothing_carries_no_message(self):
        r, _, _ = a_drop()
        step = next(e for e in r.events if e["event"] == "step" and e["step"] == "ack_taken")
        step["message"] = 0
        with self.assertRaises(record.RecordError) as caught:
            analyse(r)
        self.assertEqual((caught.exception.field, caught.exception.what), ("message", "0 is out of range (1 to "
                                                                                     "2147483648)"))
        step["message"] = 1
        with self.assertRaises(record.RecordError) as caught:
            analyse(r)
        self.assertEqual(caught.exception.what, "given for a step that delivers nothing")

    def test_every_line_fits_80_columns_and_each_pdu_and_step_is_there_once(self):
        for case in (a_drop, loss_on_both_sides, a_duplicate, a_reorder, synack_copies, a_premature_time_out,
                     an_overtaking):
            with self.subTest(case.__name__):
                r = case()[0]
                out, summary, pdus, steps = analyse(r)
                self.assertEqual([line for line in out if len(line) > 80], [])
                sent = [e["pdu"] for e in r.events if e["event"] == "datagram" and e["action"] != "received"]
                rows = [int(line[:5]) for line in out if line[:5].strip().isdigit()]
                self.assertEqual(rows, sent)
                self.assertEqual(len(steps), sum(e["event"] == "step" for e in r.events))
                self.assertEqual(sum(1 for line in out if line[17:20] in ("c: ", "s: ")), len(steps))
                self.assertEqual(sum(p.lost for p in pdus.values()),
                                 sum(e["event"] == "datagram" and e["action"] == "dropped" for e in r.events))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.path.insert(0, os.path.abspath(sys.argv[1]))
    from vyrtcp_ladder import analysis, record, text  # noqa: E402,F811
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
