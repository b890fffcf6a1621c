# SPDX-License-Identifier: MIT
"""The command line: reads a capture or a record as a stream, prints the
ladder as it reads and the summary, writes the pictures beside their names
and renames them at the end; exits with the run's verdict."""

import argparse
import os
import signal
import sys
import tempfile
from typing import BinaryIO, Callable, List, Optional

from . import _library as library
from . import analysis, captures, page, record, svg, text

USAGE_STATUS = 2
# The pictures hold each event they draw: past this many PDUs and steps,
# they draw the first ones and say so, which keeps memory bounded.
MAX_DRAWN = 20_000
# A capture's datagrams past this many are not drawn: the limit says so.
MAX_PDUS = record.MAX_EVENTS


class Failure(Exception):
    """One line for standard error, exit status 2."""


class Terminated(Exception):
    """SIGTERM: the pictures' temporary files are removed on the way out."""


def _terminated(signum, frame):
    raise Terminated()


def say(line: str) -> None:
    if sys.stderr is None:
        return
    try:
        sys.stderr.write("vyrtcp-ladder: %s\n" % line)
        sys.stderr.flush()
    except OSError:
        pass


class Output:
    """Standard output, line by line; a write that fails is a Failure."""

    def __init__(self, live: bool):
        self.live = live
        if sys.stdout is None:
            raise Failure("standard output: it is closed")
        self.stream = sys.stdout.buffer

    def line(self, text_: str) -> None:
        try:
            self.stream.write(text_.encode("utf-8", "replace") + b"\n")
            if self.live:
                self.stream.flush()
        except OSError as err:
            raise Failure("standard output: %s" % (err.strerror or err))

    def close(self) -> None:
        try:
            self.stream.flush()
        except OSError as err:
            raise Failure("standard output: %s" % (err.strerror or err))


def write_file(path: str, content: str) -> None:
    """A regular file written beside its name and renamed over it, complete
    or not at all; a device or a pipe written in place."""
    data = content.encode("utf-8")
    try:
        special = os.path.exists(path) and not os.path.isfile(path)
        if special:
            if os.path.isdir(path):
                raise IsADirectoryError(21, "Is a directory")
            with open(path, "wb") as f:
                f.write(data)
            return
        folder = os.path.dirname(path) or "."
        fd, temp = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=folder)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(temp, 0o666 & ~mask)
            os.replace(temp, path)
        except BaseException:
            try:
                os.unlink(temp)
            except OSError:
                pass
            raise
    except OSError as err:
        raise Failure("%s: %s" % (path, err.strerror or err))


def open_input(name: str) -> BinaryIO:
    if name == "-":
        return sys.stdin.buffer
    try:
        return open(name, "rb")
    except OSError as err:
        raise Failure("%s: %s" % (name, err.strerror or err))


def run_record(name: str, stream: BinaryIO, first: bytes, args, out: Output) -> int:
    reader = record.Reader(stream, first)
    head = reader.read_header()
    settings = head["settings"]
    equivalent = settings.get("command_equivalent")
    if equivalent:
        # The lesson's command first, to be run again or changed, within the
        # terminal's 80 columns.
        for line in text.command_lines([equivalent] if isinstance(equivalent, str) else equivalent):
            out.line(line)
    words = head["command"]
    command = " ".join([os.path.basename(words[0])] + words[1:]) if words else "vyrtcp-lab"
    for line in text.wrap("VYR-TCP lab run: " + command, "", "    "):
        out.line(line)
    run = analysis.Analysis(head)
    view: Optional[text.TextView] = None
    keep = bool(args.svg or args.html)
    pdus: List[analysis.Pdu] = []
    items: list = []
    undrawn = rows = 0
    for event in reader.events():
        got = run.feed(event)
        if not got:
            continue
        if view is None:
            view = text.TextView(out.line, run.start, colour=args.colour)
            out.line(text.head())
        for item in got:
            view.item(item)
            if keep and item[0] == "trace" and not undrawn:
                items.append(item)  # the page puts it on the row it tells of
            elif keep and item[0] in ("pdu", "step"):
                if rows >= MAX_DRAWN:
                    undrawn += 1
                    continue
                rows += 1
                items.append(item[1])
                if item[0] == "pdu":
                    pdus.append(item[1])
    if reader.cut:
        say("%s:%d: the record stops in the middle of this line: drawn as far as it goes" % (name, reader.line))
    summary = run.finish()
    if view is None:
        view = text.TextView(out.line, run.start, colour=args.colour)
        out.line("no event: the run ended before its first PDU or step")
    view.summary(summary)
    s = settings
    subtitle = "seed %d (client %d, server %d); loss %d %% and %d %%, time-out %d ms" % (
        head["seed"], s["seed_client"], s["seed_server"], s["loss_client"], s["loss_server"], s["timeout_ms"])
    pictures(args, command, subtitle, pdus, items, summary, run.timeout / 4 / 1e6, True, undrawn=undrawn)
    return summary.verdict


def run_capture(name: str, stream: BinaryIO, first: bytes, args, out: Output) -> int:
    class Joined:
        def __init__(self):
            self.first = first

        def read(self, n: int) -> bytes:
            if self.first:
                data, self.first = self.first[:n], self.first[n:]
                return data
            return stream.read(n)

    frames = captures.FrameReader(Joined())
    order = "<" if args.byte_order == "little" else ">"
    run = analysis.Analysis(None)
    keep = bool(args.svg or args.html)
    pdus: List[analysis.Pdu] = []
    view: Optional[text.TextView] = None
    endpoints = None
    count = 0
    undrawn = 0
    gaps = analysis.Median()
    last_time = None
    try:
        for d in captures.udp_datagrams(frames):
            if analysis.SERVER_PORT not in (d.sport, d.dport) and analysis.CLIENT_PORT not in (d.sport, d.dport):
                continue
            if d.sport == analysis.SERVER_PORT:
                from_client = False
            elif d.dport == analysis.SERVER_PORT:
                from_client = True
            else:
                from_client = d.sport == analysis.CLIENT_PORT
            if endpoints is None:
                c, s = ((d.src, d.sport), (d.dst, d.dport)) if from_client else ((d.dst, d.dport), (d.src, d.sport))
                endpoints = ("%s:%d" % c, "%s:%d" % s)
                for line in text.wrap("VYR-TCP exchange in %s: client %s, server %s" % (name, *endpoints), "", "    "):
                    out.line(line)
            count += 1
            if count > MAX_PDUS:
                raise Failure("%s: more than %d PDUs: this tool draws no more" % (name, MAX_PDUS))
            t = d.time * 1e6
            if last_time is not None and t > last_time:
                gaps.add(t - last_time)
            last_time = t
            if len(d.data) < analysis.HEADER_SIZE:
                got = run.wire(count, t, from_client, None, b"", len(d.data),
                               "%d-byte datagram, shorter than the %d-byte header" % (len(d.data),
                                                                                      analysis.HEADER_SIZE))
            else:
                header = analysis.Header.unpack(d.data, order)
                got = run.wire(count, t, from_client, header, d.data[analysis.HEADER_SIZE:], len(d.data))
            if view is None:
                view = text.TextView(out.line, run.start, colour=args.colour)
                out.line(text.head())
            for item in got:
                view.item(item)
                if keep and item[0] == "pdu":
                    if len(pdus) >= MAX_DRAWN:
                        undrawn += 1
                        continue
                    pdus.append(item[1])
    except captures.CaptureError as err:
        raise Failure("%s: %s" % (name, err))
    if frames.truncated:
        say("%s: the capture stops in the middle of a frame: drawn as far as it goes" % name)
    if endpoints is None:
        out.line("%s: no VYR-TCP PDU (UDP %d/%d)%s" % (text.printable(name), analysis.SERVER_PORT, analysis.CLIENT_PORT,
                                                     "; the capture is cut short" if frames.truncated else ""))
        return 1 if frames.truncated else 0
    summary = run.finish()
    view.summary(summary)
    quiet = max(0.005, 20 * gaps.get(0.0) / 1e6) if len(gaps) else 1.0
    pictures(args, "VYR-TCP ladder of " + name, "client %s, server %s" % endpoints, pdus, pdus, summary, quiet, False,
             page_command="vyrtcp-ladder " + name, undrawn=undrawn)
    return 1 if frames.truncated else 0


def pictures(args, title: str, subtitle: str, pdus, items, summary, quiet: float, state_known: bool,
             page_command: Optional[str] = None, undrawn: int = 0) -> None:
    """The SVG and the page: one drawing of the analysis's rows, the page
    holding the SVG as it is written."""
    if not (args.svg or args.html):
        return
    lines = ["  " + line for line in summary.lines]
    if undrawn:
        told = "the pictures draw the first %d PDUs and steps of %d" % (MAX_DRAWN, MAX_DRAWN + undrawn)
        say(told)
        lines.append("  " + told)
    run = svg.run_of(title, subtitle, items, lines, quiet * 1e6, state_known, page_command or title)
    picture = svg.draw(run, time_scale=args.time_scale)
    if args.svg:
        write_file(args.svg, picture)
    if args.html:
        write_file(args.html, page.render(run, picture))


def parse(argv: Optional[List[str]]):
    parser = argparse.ArgumentParser(
        prog="vyrtcp-ladder",
        description="Draw a VYR-TCP exchange from a capture, or from the record vyrtcp-lab writes, as a ladder.")
    parser.add_argument("input", metavar="CAPTURE|RECORD", help="pcap or pcapng file, or a vyrtcp-lab record; "
                        "- reads standard input")
    parser.add_argument("--svg", metavar="FILE", help="also draw the ladder as an SVG picture")
    parser.add_argument("--html", metavar="FILE", help="also write a page to step through the run")
    parser.add_argument("--live", action="store_true", help="print each line as soon as it is known, in colour "
                        "when standard output is a terminal")
    parser.add_argument("--time-scale", action="store_true", help="place the picture's rows by time")
    parser.add_argument("--byte-order", choices=("little", "big"), default="little",
                        help="byte order of the host that sent a capture's datagrams (default: little)")
    parser.add_argument("--version", action="version", version="vyrtcp-ladder (VYR-TCP) " + library.VERSION)
    return parser.parse_args(argv)


def main(argv: Optional[List[str]] = None) -> int:
    args = parse(argv)
    name = args.input
    try:
        out = Output(args.live)
        args.colour = args.live and sys.stdout.isatty()
        stream = open_input(name)
        try:
            first = stream.read(4)
        except OSError as err:
            raise Failure("%s: %s" % (name, err.strerror or err))
        if captures.is_capture(first):
            status = run_capture(name, stream, first, args, out)
        else:
            status = run_record(name, stream, first, args, out)
        out.close()
        return status
    except record.RecordError as err:
        say("%s:%d: %s: %s" % (name, err.line, err.field, err.what))
    except Failure as err:
        say(str(err))
    except MemoryError:
        say("%s: out of memory" % name)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Terminated:
        return 128 + signal.SIGTERM
    except OSError as err:
        say("%s: %s" % (name, err.strerror or err))
    return USAGE_STATUS


def run() -> int:
    """The program: a closed standard output ends it with one line and
    status 2, never a traceback at exit."""
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _terminated)
    status = main()
    if sys.stdout is not None:
        try:
            sys.stdout.flush()
        except OSError:
            pass
        # Nothing more reaches a closed or full standard output.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except OSError:
            pass
    return status
