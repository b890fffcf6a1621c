#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# model/check-record against records of the lab: the kept ones (the manual's
# lessons, random losses, a duplicate, a reorder), each also in the record's
# second version, must check 0; the same records altered by hand, each in one
# place the model cannot reach, must check 1 naming that line; records that
# cannot be read, 2. With a lab given, it also runs it now and checks what it
# writes.
# Usage: check_record_test.py CHECK_RECORD RECORDS_DIR [LAB]
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

checker, records = sys.argv[1], pathlib.Path(sys.argv[2])
lab = sys.argv[3] if len(sys.argv) > 3 else None
work = pathlib.Path(tempfile.mkdtemp())
failures = []


def run(path):
    done = subprocess.run([sys.executable, checker, str(path)], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def write(name, lines):
    path = work / name
    path.write_text("".join(json.dumps(e, ensure_ascii=False) + "\n" for e in lines))
    return path


def load(name):
    return [json.loads(line) for line in (records / name).read_text().split("\n") if line]


def version2(lines):
    """The same run as the lab's second version writes it: steps without their
    words, the summary replaced by an end line of raw facts, and a DATA the
    channel held back recorded where the client sent it, with a `released`
    event where the channel sent it late."""
    lines = [dict(e) for e in lines]
    for i, e in enumerate(lines):
        if e.get("event") == "datagram" and e.get("channel") == "held":
            # Where the client went WAITING with no DATA sent just before.
            mine = [j for j in range(i) if lines[j].get("side") == "client"]
            at = next(j for j in mine if lines[j].get("step") == "state" and lines[j].get("state") == "WAITING"
                      and lines[mine[mine.index(j) - 1]].get("kind") != "DATA")
            released = {"event": "datagram", "side": "client", "action": "released", "time_usec": e["time_usec"],
                        "pdu": e["pdu"]}
            lines[i] = released
            lines.insert(at, dict(e, held=True))
            break
    out = []
    for e in lines:
        e = dict(e)
        if "format" in e:
            e["version"] = 2
        elif e.get("event") == "step":
            for field in ("text", "short", "alarm"):
                e.pop(field, None)
        elif e.get("event") == "summary":
            e = {"event": "end", "time_usec": e["time_usec"], "reason": "done", "why": None,
                 "client_status": 0, "server_status": 0}
        out.append(e)
    return out


def find(lines, start=0, **fields):
    for i in range(start, len(lines)):
        e = lines[i]
        if all(e.get(k) == v if not callable(v) else v(e.get(k)) for k, v in fields.items()):
            return i
    raise LookupError(f"no event with {fields}")


def expect(name, path, status, line=None, words=None):
    got, out = run(path)
    ok = got == status
    if ok and line is not None:
        ok = f"{path}:{line}: " in out
    if ok and words is not None:
        ok = words in out
    print(f"{'ok ' if ok else 'FAIL'} {name}: exit {got}" + (f", line {line}" if line else ""))
    if not ok:
        print("   " + out.replace("\n", "\n   "))
        failures.append(name)


# Every kept record, as the lab wrote it, and those of version 1 also turned
# into version 2.
kept = sorted(str(p.relative_to(records)) for p in records.rglob("*.jsonl"))
for name in kept:
    expect(name, records / name, 0)
    if load(name)[0].get("version") == 1:
        expect(f"{name} as version 2", write("v2_" + name, version2(load(name))), 0)


# Altered by hand: each (name, record, change) where change edits the lines and
# returns the index of the event the checker must name, with words it must say.
def delivered_twice(lines):
    # The repetition of message 2, refused by rule 4, reported delivered.
    i = find(lines, event="step", side="server", step="acked_again")
    lines[i].update(step="delivered", message=3, seq_dist=1 - lines[i]["seq_dist"])
    return i, "step acked_again"


def ack_taken_before_sent(lines):
    # The server's ACK of the first message moved behind the client's reading of it.
    sent = find(lines, event="datagram", side="server", action="sent", kind="ACK")
    number = lines[sent]["pdu"]
    read = find(lines, event="datagram", side="client", action="received", pdu=number)
    taken = find(lines, read, event="step", side="client", step="ack_taken")
    lines.insert(taken, lines.pop(sent))
    return read - 1, "has not sent"


def state_not_reached(lines):
    # The client, after its DATA, in a state no rule of its gives.
    i = find(lines, event="step", side="client", step="state", state="WAITING")
    lines[i]["state"] = "SYN_RECEIVED"
    return i, "state WAITING"


def step_out_of_order(lines):
    # Rule 3's step before its ACK: the message queued before the ACK went out.
    step = find(lines, event="step", side="server", step="delivered")
    ack = max(i for i in range(step) if lines[i].get("side") == "server" and lines[i].get("kind") == "ACK"
              and lines[i].get("action") == "sent")
    lines.insert(ack, lines.pop(step))
    return ack, "sent (rule data_in_order)"


def read_twice(lines):
    # One DATA read twice by the server, with no copy of the channel's.
    i = find(lines, event="datagram", side="server", action="received", kind="DATA")
    j = find(lines, i + 1, event="step", side="server")
    lines.insert(j + 1, dict(lines[i]))
    return j + 1, "second time"


def order_not_kept(lines):
    # Two alike datagrams of the client (one thread: its sends are in the
    # order of the record), both sent before either was read, read in the
    # other order.
    def fields(e):
        return (e.get("side"), e.get("kind"), e.get("seq_num"), e.get("ack_num"), e.get("payload_start"))

    sent = {e["pdu"]: i for i, e in enumerate(lines) if e.get("event") == "datagram" and e.get("action") == "sent"}
    reads = [i for i, e in enumerate(lines)
             if e.get("event") == "datagram" and e.get("action") == "received" and e.get("side") == "server"]
    for a in reads:
        for b in reads:
            pa, pb = lines[a]["pdu"], lines[b]["pdu"]
            if a < b and sent[pb] < a and fields(lines[sent[pa]]) == fields(lines[sent[pb]]):
                lines[a]["pdu"], lines[b]["pdu"] = pb, pa
                # The first read after it of one sent before the one it now
                # reads: pa itself, or one sent between the two.
                late = next(r for r in reads if r > a and sent[lines[r]["pdu"]] < sent[pb])
                return late, "behind a datagram sent after it"
    raise LookupError("no two alike datagrams both sent before either was read")


def read_what_none_sent(lines):
    # The client reads an ACK that matches no send, with a number the server
    # had no cause to send.
    i = find(lines, event="datagram", side="client", action="received", kind="ACK")
    lines[i].update(pdu=None, ack_num=1 - lines[i]["ack_num"])
    return i, "which no event sent"


# Each change on a record of version 1, the same turned into version 2, and a
# lesson as the lab writes it in version 2.
altered = [
    ("data_delivered_twice_without_cause", "lesson_ack.jsonl", "lost-ack", delivered_twice),
    ("ack_taken_before_it_was_sent", "lesson_loss.jsonl", "lost-ack", ack_taken_before_sent),
    ("state_the_rules_do_not_reach", "loss30_seed11.jsonl", "lost-ack", state_not_reached),
    ("step_before_the_ack_of_its_rule", "lesson_loss.jsonl", "lost-ack", step_out_of_order),
    ("data_read_twice_without_a_copy", "loss30_seed12.jsonl", "lost-ack", read_twice),
    ("order_not_kept", "loss30_seed11.jsonl", "premature-timeout", order_not_kept),
    ("read_what_none_sent", "lesson_loss.jsonl", "lost-ack", read_what_none_sent),
]
for name, source, lesson, change in altered:
    for version, lines in ((1, load(source)), (2, version2(load(source))),
                           ("2 of a lesson", load(f"v2/lesson-{lesson}.jsonl"))):
        index, words = change(lines)
        expect(f"{name} (version {version})", write(f"{name}_{version}.jsonl".replace(" ", "_"), lines), 1,
               index + 1, words)

# Unreadable.
(work / "not_json.jsonl").write_text(json.dumps(load("lesson_loss.jsonl")[0]) + "\n{\"event\": \n")
expect("not JSON", work / "not_json.jsonl", 2)
(work / "empty.jsonl").write_text("")
expect("empty", work / "empty.jsonl", 2)
head = load("lesson_loss.jsonl")
expect("another format", write("format.jsonl", [dict(head[0], format="something else")] + head[1:]), 2)
expect("version 3", write("version3.jsonl", [dict(head[0], version=3)] + head[1:]), 2)
expect("no such file", work / "absent.jsonl", 2)

# Runs made now by the lab: random losses, a duplicate, a reorder, and every
# lesson it has, where it has them.
if lab:
    runs = [["--timeout", "30", "--loss", "30", "--seed", str(s), "--messages", "8"] for s in (21, 22, 23)]
    runs += [["--timeout", "30", "--duplicate", "1", "--messages", "4"],
             ["--timeout", "30", "--reorder", "2", "--messages", "4"]]
    listed = subprocess.run([lab, "--lesson", "list"], capture_output=True, text=True, timeout=60)
    if listed.returncode == 0:
        runs += [["--lesson", line.split()[0]] for line in listed.stdout.splitlines() if line.strip()]
    else:
        print("this lab has no lessons to run")
    for i, options in enumerate(runs):
        out = work / f"lab{i}.jsonl"
        done = subprocess.run([lab, *options, "--events", str(out)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, timeout=60)
        if done.returncode == 3:
            print(f"skipped the lab {' '.join(options)}: no network namespace here")
            continue
        if not out.exists():
            print(f"FAIL the lab {' '.join(options)} wrote no record (status {done.returncode}): {done.stderr}")
            failures.append(" ".join(options))
            continue
        expect("the lab now, " + " ".join(options), out, 0)

shutil.rmtree(work)
if failures:
    sys.exit(f"{len(failures)} failed: {', '.join(failures)}")
print("all as expected")
