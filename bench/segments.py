#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where one message's time goes, from the marks of a marks build.

    segments.py [--skip FRACTION] PROGRAMS_FOLDER PINGPONG_FOLDER

Each folder holds the marks-PID.bin files of one exchange: a sender (the
client, or the ping-pong's measuring side) and a receiver (the server, or the
ping-pong's echo). Every message is followed along its path, and the table
gives each segment's p50, mean and p99 in microseconds for both exchanges,
then how much longer the programs' segment is on average. The first FRACTION
of the messages (0.1) is the warm-up and left out. A run with repetitions
(losses) cannot be followed message by message and is refused.
"""
import bisect
import glob
import os
import struct
import sys

from stats import percentile

# The record's layout and points, as src/api/private/marks.h gives them.
RECORD = struct.Struct("=iiq")
DATA_SEND, DATA_SENT, ACK_READ, SEND_DONE = 1, 2, 3, 4
READ_START, READ_DONE, ACK_SENT, HANDLED = 10, 11, 12, 13
QUEUED, TAKEN = 20, 21

# The segments in path order, then those off the path.
ON_PATH = [
    ("sender: DATA send call", "send"),
    ("DATA sent → receiver's read returned", "data_flight"),
    ("receiver: read returned → ACK sent", "turn"),
    ("ACK sent → sender's read returned", "ack_flight"),
    ("sender: ACK read → send returns", "after_ack"),
    ("sender: send returned → next DATA send", "between"),
    ("whole cycle", "cycle"),
]
OFF_PATH = [
    ("receiver: ACK sent → done with the DATA", "after_ack_sent"),
    ("receiver late: next read began after the DATA was sent", "late"),
    ("queued → taken by the application", "queue"),
]


class MarksError(Exception):
    pass


def read_folder(folder):
    """{pid: {tid: [(point, ns), ...] in time order}}"""
    processes = {}
    for path in sorted(glob.glob(os.path.join(folder, "marks-*.bin"))):
        pid = int(os.path.basename(path)[len("marks-"):-len(".bin")])
        threads = {}
        with open(path, "rb") as f:
            data = f.read()
        for point, tid, ns in RECORD.iter_unpack(data[: len(data) // RECORD.size * RECORD.size]):
            threads.setdefault(tid, []).append((point, ns))
        for marks in threads.values():
            marks.sort(key=lambda m: m[1])
        processes[pid] = threads
    return processes


def times(marks, point):
    return [ns for p, ns in marks if p == point]


def thread_with(processes, point):
    for threads in processes.values():
        for tid, marks in threads.items():
            if any(p == point for p, _ in marks):
                return marks
    return None


def follow(processes):
    """Each segment's durations in ns, message by message."""
    sender = thread_with(processes, DATA_SEND)
    receiver = thread_with(processes, ACK_SENT)
    if sender is None or receiver is None:
        raise MarksError("no sender or no receiver among the marks")
    send, sent, done = times(sender, DATA_SEND), times(sender, DATA_SENT), times(sender, SEND_DONE)
    acks_read = times(sender, ACK_READ)
    acks_sent = times(receiver, ACK_SENT)
    n = len(done)
    if n == 0:
        raise MarksError("no message was acknowledged in the record")
    if not (len(send) == len(sent) == n and len(acks_sent) == n):
        raise MarksError(
            f"{len(send)} messages sent, {n} acknowledged, {len(acks_sent)} ACKs sent: the record holds "
            "repetitions (losses) or was cut short (an interrupted run, or a full record: see the programs' "
            "standard error); follow runs without loss, of fewer messages")
    # The receiver's own points around each ACK, on its thread.
    reads_done = times(receiver, READ_DONE)
    handled = times(receiver, HANDLED)
    read_starts = times(receiver, READ_START)
    seg = {name: [] for _, name in ON_PATH + OFF_PATH}
    for i in range(n):
        ack_read = acks_read[bisect.bisect_right(acks_read, done[i]) - 1]
        read_done = reads_done[bisect.bisect_right(reads_done, acks_sent[i]) - 1]
        seg["send"].append(sent[i] - send[i])
        seg["data_flight"].append(read_done - sent[i])
        seg["turn"].append(acks_sent[i] - read_done)
        seg["ack_flight"].append(ack_read - acks_sent[i])
        seg["after_ack"].append(done[i] - ack_read)
        j = bisect.bisect_left(handled, acks_sent[i])
        if j < len(handled):
            seg["after_ack_sent"].append(handled[j] - acks_sent[i])
        if i + 1 < n:
            seg["between"].append(send[i + 1] - done[i])
            seg["cycle"].append(send[i + 1] - send[i])
            if j < len(handled):
                k = bisect.bisect_left(read_starts, handled[j])
                if k < len(read_starts):
                    seg["late"].append(max(0, read_starts[k] - sent[i + 1]))
    queued = [ns for threads in processes.values() for marks in threads.values() for ns in times(marks, QUEUED)]
    taken = [ns for threads in processes.values() for marks in threads.values() for ns in times(marks, TAKEN)]
    queued.sort()
    taken.sort()
    seg["queue"] = [t - q for q, t in zip(queued, taken)]
    return seg, n


def figures(values):
    """p50, mean and p99 in µs; None when there are none."""
    if not values:
        return None
    v = sorted(values)
    return percentile(v, 0.5) / 1e3, sum(v) / len(v) / 1e3, percentile(v, 0.99) / 1e3


def skip_warmup(seg, n, fraction):
    first = int(n * fraction)
    return {name: values[first:] for name, values in seg.items()}


def slowest_share(seg, share=0.01):
    """The mean of each on-path segment over the slowest sends (send → done)."""
    whole = [s + f + t + a + b for s, f, t, a, b in
             zip(seg["send"], seg["data_flight"], seg["turn"], seg["ack_flight"], seg["after_ack"])]
    if not whole:
        return {}, 0
    cut = sorted(whole)[int(len(whole) * (1 - share))]
    slow = [i for i, w in enumerate(whole) if w >= cut]
    return {name: sum(seg[name][i] for i in slow) / len(slow) / 1e3
            for _, name in ON_PATH[:5]}, len(slow)


def cell(f, k):
    return "" if f is None else f"{f[k]:.2f}"


def table(programs, pingpong):
    lines = ["| segment | programs p50 | mean | p99 | ping-pong p50 | mean | p99 | programs − ping-pong, mean |",
             "|---|---|---|---|---|---|---|---|"]
    for title, name in ON_PATH + OFF_PATH:
        a, b = figures(programs.get(name, [])), figures(pingpong.get(name, []))
        if a is None and b is None:
            continue
        if name == "late":
            title += " (wait, over every message)"
        diff = f"{a[1] - b[1]:+.2f}" if a is not None and b is not None else ""
        lines.append(f"| {title} | {cell(a, 0)} | {cell(a, 1)} | {cell(a, 2)} | "
                     f"{cell(b, 0)} | {cell(b, 1)} | {cell(b, 2)} | {diff} |")
    return "\n".join(lines)


def rate(seg):
    c = seg["cycle"]
    return len(c) / (sum(c) / 1e9) if c else float("nan")


def late_share(seg):
    late = seg["late"]
    return sum(1 for v in late if v > 0) / len(late) if late else float("nan")


def report(programs_folder, pingpong_folder, fraction=0.1):
    out = []
    runs = {}
    for label, folder in (("programs", programs_folder), ("ping-pong", pingpong_folder)):
        seg, n = follow(read_folder(folder))
        runs[label] = skip_warmup(seg, n, fraction)
        out.append(f"{label}: {n} messages, the first {int(n * fraction)} left out; "
                   f"{rate(runs[label]):.0f} messages per second over the rest; the receiver's next read "
                   f"began after the DATA was sent for {100 * late_share(runs[label]):.1f} % of them")
    out.append("")
    out.append(table(runs["programs"], runs["ping-pong"]))
    for label in ("programs", "ping-pong"):
        means, count = slowest_share(runs[label])
        parts = ", ".join(f"{title.split(':')[-1].strip()} {means[name]:.2f}" for title, name in ON_PATH[:5])
        out.append("")
        out.append(f"{label}, the slowest 1 % of sends ({count}), mean µs of each segment: {parts}")
    return "\n".join(out)


def main(argv):
    fraction = 0.1
    args = argv[1:]
    if len(args) >= 2 and args[0] == "--skip":
        fraction = float(args[1])
        args = args[2:]
    if len(args) != 2 or not 0 <= fraction < 1:
        print("usage: segments.py [--skip FRACTION] PROGRAMS_FOLDER PINGPONG_FOLDER", file=sys.stderr)
        return 2
    try:
        print(report(args[0], args[1], fraction))
    except MarksError as e:
        print(f"segments.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
