#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Where the programs' CPU goes, thread by thread: the client, and the server's
application thread and reception thread, in µs of CPU per message, on LINES
lines of SIZE bytes, input from a regular file and outputs on regular files
(or on /dev/null), as a new user runs them; each build in turn, REPS times.
Then what the server's output alone costs a thread that does nothing else:
the bytes it printed per message, one fwrite each, into a file.

    python3 bench/threads.py [--sizes 16,1000] [--lines 200000] [--reps 3] [--null] BUILD...

BUILD is a folder holding server and client; the first one also
bench/vyrtcp_write_cost. Runs
each pair in a network namespace of its own (tests/netns-run, needs root).
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT_HEX = "%04X" % 13484


def bound(pid):
    with open("/proc/net/udp") as f:
        return any(":%s " % PORT_HEX in line for line in f)


def thread_ns(pid):
    """Each thread's CPU so far, in ns, by thread id."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            out[int(tid)] = int(f.read().split()[0])
    return out


def sleeps(pid, tid):
    """How many times the thread gave up its CPU to wait (voluntary switches)."""
    with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def one_pair(build, infile, outdir, null, lines):
    """CPU per message of the client, the application thread and the
    reception thread, the client's messages per second, the bytes the server
    printed per message (0 on /dev/null), and the times the application and
    the reception thread slept, per 1000 messages."""
    sink = "/dev/null" if null else os.path.join(outdir, "server.out")
    with open(sink, "w") as so:
        server = subprocess.Popen([os.path.join(build, "server")], stdout=so, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            if bound(server.pid):
                break
            time.sleep(0.01)
        time.sleep(0.05)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        began = time.monotonic()
        with open(infile) as si, open("/dev/null" if null else os.path.join(outdir, "client.out"), "w") as co:
            status = subprocess.call([os.path.join(build, "client")], stdin=si, stdout=co, stderr=subprocess.DEVNULL)
        took = time.monotonic() - began
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if status != 0:
            sys.exit("threads.py: the client failed in " + build)
        # The server prints the last messages after the client has ended.
        last = None
        for _ in range(400):
            now = thread_ns(server.pid)
            if now == last:
                break
            last = now
            time.sleep(0.02)
        client_us = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e6 / lines
        app_us = last[server.pid] / 1e3 / lines
        reception = max((v, t) for t, v in last.items() if t != server.pid)[1]
        reception_us = last[reception] / 1e3 / lines
        printed = 0 if null else os.path.getsize(sink) / lines
        per_1000 = 1000.0 / lines
        return (client_us, app_us, reception_us, lines / took, printed, sleeps(server.pid, server.pid) * per_1000,
                sleeps(server.pid, reception) * per_1000)
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="16,1000")
    ap.add_argument("--lines", type=int, default=200000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--null", action="store_true", help="outputs on /dev/null")
    ap.add_argument("--in-namespace", nargs=4, metavar=("BUILD", "IN", "DIR", "LINES"), help=argparse.SUPPRESS)
    ap.add_argument("builds", nargs="*")
    a = ap.parse_args()
    if a.in_namespace:
        build, infile, outdir, lines = a.in_namespace
        print(*("%.3f" % v for v in one_pair(build, infile, outdir, a.null, int(lines))))
        return
    if not a.builds:
        ap.error("give at least one build folder")
    sizes = [int(s) for s in a.sizes.split(",")]
    with tempfile.TemporaryDirectory(prefix="vyrtcp-threads-") as scratch:
        with open("/proc/loadavg") as f:
            print("load average before: " + " ".join(f.read().split()[:3]))
        print("µs of CPU per message; outputs on " + ("/dev/null" if a.null else "regular files"))
        print("  %-36s %5s %9s %9s %9s %9s %11s %11s" % ("build", "size", "client", "app", "reception", "msgs/s",
                                                          "app sleeps", "rec sleeps"))
        print("  (sleeps: per 1000 messages, the thread gave up its CPU to wait)")
        for size in sizes:
            infile = os.path.join(scratch, "in-%d.txt" % size)
            with open(infile, "w") as f:
                f.write(("x" * (size - 2) + "\n") * a.lines)
            printed = 0
            for _ in range(a.reps):
                for b in a.builds:
                    out = subprocess.check_output([os.path.join(ROOT, "tests", "netns-run"), sys.executable,
                                                   os.path.abspath(__file__), "--in-namespace", b, infile, scratch,
                                                   str(a.lines)] + (["--null"] if a.null else []), text=True)
                    c, app, rec, rate, printed, app_sleeps, rec_sleeps = (float(v) for v in out.split())
                    print("  %-36s %5d %9.2f %9.2f %9.2f %9.0f %11.2f %11.2f" % (b[-36:], size, c, app, rec, rate,
                                                                              app_sleeps, rec_sleeps))
            os.unlink(infile)
            if printed > 0:
                # The server's bytes per message, written by a thread that does nothing else.
                cost = subprocess.check_output([os.path.join(a.builds[0], "bench", "vyrtcp_write_cost"),
                                                str(round(printed)), str(a.lines), "32",
                                                os.path.join(scratch, "cost.txt")], text=True)
                print("  the server's output alone, " + cost.strip())

if __name__ == "__main__":
    main()
