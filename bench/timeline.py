#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where one message's time goes, from the text of `perf script`.

    perf record -e raw_syscalls:sys_enter,raw_syscalls:sys_exit,sched:sched_switch -p PIDS ...
    perf script --ns -F pid,tid,time,event,trace | timeline.py [--arch x86_64|aarch64] [FILE]

Prints two tables: every thread's system calls (count per message, duration,
share of the thread's time), then the segments of each message's round trip between
the client and the server's reception thread. bench/timeline.sh records the
programs and the polled UDP ping-pong this way; bench/README.md says how to
read the tables.
"""

import argparse
import errno
import platform
import re
import sys

from stats import median, percentile

# The calls of the programs and of the ping-pong, by number; any other shows
# as "NR n".
SYSCALLS = {
    "x86_64": {
        0: "read", 1: "write", 3: "close", 5: "fstat", 7: "poll", 8: "lseek", 9: "mmap", 10: "mprotect",
        11: "munmap", 12: "brk", 13: "rt_sigaction", 14: "rt_sigprocmask", 16: "ioctl", 17: "pread64",
        20: "writev", 23: "select", 24: "sched_yield", 28: "madvise", 35: "nanosleep", 39: "getpid",
        44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg", 54: "setsockopt", 55: "getsockopt", 56: "clone", 60: "exit", 61: "wait4",
        62: "kill", 72: "fcntl", 186: "gettid", 202: "futex", 204: "sched_getaffinity", 219: "restart_syscall",
        228: "clock_gettime", 230: "clock_nanosleep", 231: "exit_group", 232: "epoll_wait", 257: "openat",
        262: "newfstatat", 270: "pselect6", 271: "ppoll", 281: "epoll_pwait", 302: "prlimit64",
        318: "getrandom", 334: "rseq", 435: "clone3",
    },
    "aarch64": {
        22: "epoll_pwait", 25: "fcntl", 29: "ioctl", 56: "openat", 57: "close", 62: "lseek", 63: "read",
        64: "write", 66: "writev", 72: "pselect6", 73: "ppoll", 79: "newfstatat", 80: "fstat", 93: "exit",
        94: "exit_group", 98: "futex", 101: "nanosleep", 113: "clock_gettime", 115: "clock_nanosleep",
        123: "sched_getaffinity", 124: "sched_yield", 128: "restart_syscall", 129: "kill", 134: "rt_sigaction",
        135: "rt_sigprocmask", 172: "getpid", 178: "gettid", 206: "sendto", 207: "recvfrom", 208: "setsockopt", 209: "getsockopt", 211: "sendmsg",
        212: "recvmsg", 214: "brk", 215: "munmap", 220: "clone", 222: "mmap", 226: "mprotect", 233: "madvise",
        260: "wait4", 261: "prlimit64", 278: "getrandom", 293: "rseq", 435: "clone3",
    },
}
SENDS = {"sendto", "sendmsg"}
RECEIVES = {"recvfrom", "recvmsg"}

LINE = re.compile(r"^\s*(\d+)/(\d+)\s+(\d+)\.(\d{9}):\s+(\S+):\s+(.*)$")
ENTER = re.compile(r"^NR (\d+) ")
EXIT = re.compile(r"^NR (\d+) = (-?\d+)$")
SWITCH = re.compile(r"prev_pid=(\d+) .*prev_state=(\S+) ==>")


class Call:
    """One system call that both entered and returned within the record; times in ns."""

    __slots__ = ("name", "enter", "exit", "ret")

    def __init__(self, name, enter, exit_, ret):
        self.name, self.enter, self.exit, self.ret = name, enter, exit_, ret


class Thread:
    def __init__(self, pid, tid):
        self.pid, self.tid = pid, tid
        self.calls = []  # in order of entry
        self.switches = []  # (time, True when switched out runnable (state R), not waiting)
        self.first = self.last = None  # its first and last event

    def ok(self, names):
        return [c for c in self.calls if c.name in names and c.ret >= 0]

    def datagram_calls(self):
        return [c for c in self.calls if c.name in SENDS | RECEIVES]


def parse(lines, names):
    """Threads by tid."""
    threads, open_calls = {}, {}
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        pid, tid = int(m.group(1)), int(m.group(2))
        t = int(m.group(3)) * 1_000_000_000 + int(m.group(4))
        event, rest = m.group(5), m.group(6)
        th = threads.setdefault(tid, Thread(pid, tid))
        th.first = t if th.first is None else th.first
        th.last = t
        if event == "raw_syscalls:sys_enter":
            e = ENTER.match(rest)
            if e:
                open_calls[tid] = (int(e.group(1)), t)
        elif event == "raw_syscalls:sys_exit":
            e = EXIT.match(rest)
            # A return without its entry began before the record.
            if e and tid in open_calls and open_calls[tid][0] == int(e.group(1)):
                nr, enter = open_calls.pop(tid)
                th.calls.append(Call(names.get(nr, "NR %d" % nr), enter, t, int(e.group(2))))
        elif event == "sched:sched_switch":
            e = SWITCH.search(rest)
            if e and int(e.group(1)) == tid:
                th.switches.append((t, e.group(2).startswith("R")))
    if not threads:
        sys.exit("timeline: no events of perf script's form PID/TID TIME: EVENT: ... in the input")
    return threads


def keep_window(threads, lo, hi):
    """Leaves each thread the calls wholly inside [lo, hi] and the switches in it."""
    for th in threads.values():
        th.calls = [c for c in th.calls if lo <= c.enter and c.exit <= hi]
        th.switches = [sw for sw in th.switches if lo <= sw[0] <= hi]


def roles(threads):
    """The client, the reception thread and the application thread (or None).

    Two threads both send and receive datagrams: the client's main thread and
    the server's reception thread. The client sends the DATA, which carries the
    message, and receives the ACK, which carries none, so its datagrams out are
    larger than those in; the reception thread's are the other way round. (The
    client also reads its standard input, but the ping-pong has none, so the
    sizes decide for both.) The application thread is the server's thread that
    neither sends nor receives a datagram; when the server process has several
    such, the busiest one. The ping-pong's echo has no other thread.
    """
    client, reception = [], []
    for th in threads.values():
        out, into = th.ok(SENDS), th.ok(RECEIVES)
        if not out or not into:
            continue
        sent, got = median([c.ret for c in out]), median([c.ret for c in into])
        if sent > got:
            client.append(th)
        elif got > sent:
            reception.append(th)
    if len(client) != 1 or len(reception) != 1:
        sys.exit("timeline: want one thread that sends larger datagrams than it receives (the client) and one "
                 "the other way round (the reception thread); found %d and %d" % (len(client), len(reception)))
    rcv = reception[0]
    others = [th for th in threads.values() if th.pid == rcv.pid and th is not rcv and not th.datagram_calls()]
    app = max(others, key=lambda th: (len(th.calls), -th.tid)) if others else None
    return client[0], rcv, app


def first_at_or_after(calls, t, key):
    """The first of `calls` (in order of `key`) whose `key` time is at or after t."""
    lo, hi = 0, len(calls)
    while lo < hi:
        mid = (lo + hi) // 2
        if getattr(calls[mid], key) < t:
            lo = mid + 1
        else:
            hi = mid
    return calls[lo] if lo < len(calls) else None


SEGMENTS = [
    ("client send → server got the DATA", "sent"),
    ("server got → ACK send", "got"),
    ("ACK send → client got", "ack"),
    ("client got → next send", "back"),
    ("ACK sent → reception's next receive started", "again"),
    ("whole cycle", "cycle"),
]


def cycles(client, rcv):
    """One record per message whose whole round trip lies in the record.

    A cycle runs from the entry of a client's DATA send to the entry of its
    next one. In it: the reception thread's first successful receive that
    returns after the send began (got the DATA), its first send that begins
    after that (the ACK), the client's first successful receive that returns
    after the ACK's send began (got the ACK), and the reception thread's first
    receive call, of any result, that begins after the ACK's send returned.
    Each must fall before the next DATA's send began, but the last: it is late
    when it begins after the next DATA's send has returned, the DATA waiting
    in the socket by then. A cycle that misses a step (a copy sent again after
    a time-out) is left out and counted.
    """
    sends = client.ok(SENDS)
    c_got = sorted(client.ok(RECEIVES), key=lambda c: c.exit)
    r_got = sorted(rcv.ok(RECEIVES), key=lambda c: c.exit)
    r_send = rcv.ok(SENDS)
    r_recv_any = [c for c in rcv.calls if c.name in RECEIVES]
    done, missed = [], 0
    for s0, s1 in zip(sends, sends[1:]):
        g = first_at_or_after(r_got, s0.enter, "exit")
        a = first_at_or_after(r_send, g.exit, "enter") if g and g.exit <= s1.enter else None
        c = first_at_or_after(c_got, a.enter, "exit") if a and a.enter <= s1.enter else None
        r = first_at_or_after(r_recv_any, a.exit, "enter") if c and c.exit <= s1.enter else None
        if r is None:
            missed += 1
            continue
        done.append({"sent": g.exit - s0.enter, "got": a.enter - g.exit, "ack": c.exit - a.enter,
                     "back": s1.enter - c.exit, "again": r.enter - a.exit, "cycle": s1.enter - s0.enter,
                     "late": r.enter > s1.exit})
    return done, missed


def us(ns):
    return "%.2f" % (ns / 1000)


def thread_table(labelled, messages, span, out):
    out.write("| thread | call | per message | p50 µs | mean µs | p99 µs | share of the thread's time |\n")
    out.write("|---|---|---|---|---|---|---|\n")
    for label, th in labelled:
        kinds = {}
        for c in th.calls:
            kind = c.name if c.ret >= 0 else "%s → %s" % (c.name, errno.errorcode.get(-c.ret, str(c.ret)))
            kinds.setdefault(kind, []).append(c.exit - c.enter)
        rows = sorted(kinds.items(), key=lambda kv: (-sum(kv[1]), kv[0]))
        for kind, durations in rows:
            out.write("| %s | %s | %.3f | %s | %s | %s | %.1f %% |\n" % (
                label, kind, len(durations) / messages, us(median(durations)), us(sum(durations) / len(durations)),
                us(percentile(durations, 0.99)), 100 * sum(durations) / span))
        inside = sum(d for durations in kinds.values() for d in durations)
        out.write("| %s | in no system call | | | | | %.1f %% |\n" % (label, 100 * (span - inside) / span))
        preempted = sum(1 for _, runnable in th.switches if runnable)
        out.write("| %s | switched out asleep; preempted | %.3f; %.3f | | | | |\n" % (
            label, (len(th.switches) - preempted) / messages, preempted / messages))


def cycle_table(done, out):
    out.write("| segment | p50 µs | mean µs | p90 µs | p99 µs |\n")
    out.write("|---|---|---|---|---|\n")
    for title, key in SEGMENTS:
        v = [d[key] for d in done]
        out.write("| %s | %s | %s | %s | %s |\n" % (title, us(median(v)), us(sum(v) / len(v)),
                                                  us(percentile(v, 0.90)), us(percentile(v, 0.99))))


def main(argv):
    p = argparse.ArgumentParser(description="Per-thread timeline of one message, from `perf script` text.")
    p.add_argument("file", nargs="?", help="perf script output (default: standard input)")
    p.add_argument("--arch", choices=sorted(SYSCALLS), default=platform.machine(),
                   help="the system call numbering of the recorded machine (default: this one's)")
    a = p.parse_args(argv)
    if a.arch not in SYSCALLS:
        sys.exit("timeline: no system call numbers for %s; give --arch" % a.arch)
    src = open(a.file, encoding="utf-8", errors="replace") if a.file else sys.stdin
    with src:
        threads = parse(src, SYSCALLS[a.arch])
    client, rcv, app = roles(threads)
    # The recorder starts and ends each thread's buffer at its own time (tens
    # of ms apart at the end of a busy record): every figure is taken over the
    # span in which both threads of the round trip were recorded, from the
    # later first event to the earlier last one. Both make system calls all
    # the time, so their first and last events are where their records begin
    # and end.
    lo, hi = max(client.first, rcv.first), min(client.last, rcv.last)
    keep_window(threads, lo, hi)
    done, missed = cycles(client, rcv)
    span = hi - lo
    messages = len(client.ok(SENDS))
    if not done or span <= 0:
        sys.exit("timeline: no whole cycle of DATA and ACK in the record")
    labelled = [("client %d" % client.tid, client), ("reception %d" % rcv.tid, rcv)]
    if app is not None:
        labelled.append(("application %d" % app.tid, app))
    known = {th.tid for _, th in labelled}
    labelled += [("other %d" % th.tid, th) for th in sorted(threads.values(), key=lambda th: th.tid)
                 if th.tid not in known and (th.calls or th.switches)]
    out = sys.stdout
    out.write("%.1f ms recorded on both sides: %d DATA sent by the client (%.0f per second), %d whole cycles, "
              "%d left out\n\n" % (span / 1e6, messages, messages / (span / 1e9), len(done), missed))
    thread_table(labelled, messages, span, out)
    out.write("\n")
    cycle_table(done, out)
    late = sum(1 for d in done if d["late"])
    out.write("\nreception's next receive started after the next DATA was sent: %d of %d cycles (%.1f %%)\n" % (
        late, len(done), 100 * late / len(done)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
