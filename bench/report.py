#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Post-processing of the benchmark's outputs, with the standard library only.

  report.py svg LOSS.csv OUT.svg    plot measured and modelled goodput against loss
  report.py instr LISTING           instructions per message from callgrind runs

LISTING is what `vyrtcp_bench instr` printed: lines "callgrind SIZE LINES
SERVER_FILE CLIENT_FILE", a short and a long run per size. The difference of
the two runs, divided by the difference of their line counts, is the cost of
one message with start-up and set-up cancelled out.
"""
import csv
import math
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "scripts"))
from svg import Drawing  # noqa: E402

# The trace, by the names the programs link (callgrind runs with
# --demangle=no, so that its records name functions as the linker does): the
# protocol's printers and banners, the trace's line functions and the writes
# of the lines a thread held or passed on, the programs' own lines, and every
# direct call of the output functions from elsewhere. bench/test_report.py
# holds the library's names to what the programs link.
LIBRARY_TRACE_SYMBOLS = (
    "vyr_tcp_display_vyr_tcp_pdu",
    "vyr_tcp_display_vyr_tcp_sock_addr",
    "_ZN6vyrtcp6detail23display_enhanced_socketENS0_15enhanced_socketEPKc",
    "_ZN6vyrtcp6detail19display_remote_addrE17vyr_tcp_sock_addrPKc",
    "_ZN6vyrtcp6detail17print_call_bannerEPKc",
    "_ZN6vyrtcp6detail18print_close_bannerEPKc",
    "_ZN6vyrtcp6detail10trace_putsEPKc",
    "_ZN6vyrtcp6detail12trace_printfEPKcz",
    "_ZN6vyrtcp6detail10TraceLines6commitEv",
    "_ZN6vyrtcp6detail10TraceLines7pass_onEv",
    "_ZN6vyrtcp6detail18trace_write_passedEv",
    "_Z14print_receivedPKci",
    "_Z10print_sentmi",
)
# The C library's output functions; a build with _FORTIFY_SOURCE calls printf
# as __printf_chk.
OUTPUT_CALLS = ("printf", "puts", "putchar", "fputs", "fputc", "fwrite", "_IO_printf", "_IO_puts", "_IO_fwrite",
                "_IO_fputs", "__printf_chk")
TRACE_NAMES = frozenset(LIBRARY_TRACE_SYMBOLS + OUTPUT_CALLS)
# A function of callgrind_annotate's tree: "FILE:NAME", then a callee's
# count of calls "(3x)", "(4,408x)", then "[OBJECT]" when it is not the program; a linked
# name holds no blank and no colon.
FUNCTION_RE = re.compile(r"(?:^|:)([^\s:]+)(?:\s+\([\d,]+x\))?(?:\s+\[[^\]]*\])?\s*$")


def is_trace(what):
    m = FUNCTION_RE.search(what)
    return m is not None and m.group(1) in TRACE_NAMES


def inclusive_costs(path):
    """Total Ir of a callgrind file, and the Ir spent in the trace: the
    inclusive cost of every call into a printer or an output function made
    from outside them."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--tree=calling", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    total = None
    trace = 0
    caller_is_trace = False
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?([*>])?\s*(.*)$", line)
        if not m:
            continue
        ir = int(m.group(1).replace(",", ""))
        mark, what = m.group(2), m.group(3)
        if "PROGRAM TOTALS" in what:
            total = ir
        elif mark == "*":
            caller_is_trace = is_trace(what)
        elif mark == ">" and not caller_is_trace and is_trace(what):
            trace += ir
    if total is None:
        sys.exit(f"report.py: no totals in {path}")
    return total, trace


def instr(listing):
    runs = {}
    with open(listing) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "callgrind":
                runs.setdefault(int(parts[1]), []).append((int(parts[2]), parts[3], parts[4]))
    print("user-space instructions per message (callgrind Ir, long run minus short run)")
    print(f"  {'size':>6} {'program':>8} {'total':>10} {'trace':>10} {'trace %':>8} {'rest':>10}")
    for size in sorted(runs):
        (n1, s1, c1), (n2, s2, c2) = sorted(runs[size])[:2]
        for who, a, b in (("server", s1, s2), ("client", c1, c2)):
            ta, xa = inclusive_costs(a)
            tb, xb = inclusive_costs(b)
            per = (tb - ta) / (n2 - n1)
            tr = (xb - xa) / (n2 - n1)
            print(f"  {size:>6} {who:>8} {per:>10.0f} {tr:>10.0f} {100 * tr / per:>7.1f}% {per - tr:>10.0f}")


def svg(csv_path, svg_path):
    rows = list(csv.DictReader(open(csv_path)))
    loss = [float(r["loss_percent"]) for r in rows]
    meas = [float(r["measured_msgs_per_s"]) for r in rows]
    real = [float(r["model_real_msgs_per_s"]) for r in rows]
    rtt = float(rows[0]["measured_ms_per_msg"])
    tmo = float(rows[0]["timeout_ms"])
    eff = float(rows[0]["effective_timeout_ms"])

    def model(p, t=tmo):
        return 1e3 / (rtt + (1 / (1 - p / 100) ** 2 - 1) * t)

    W, H, L, R, T, B = 720, 450, 80, 30, 50, 60
    xmax = max(40.0, max(loss))
    ys = meas + real + [model(p) for p in loss] + [model(p, eff) for p in loss]
    lo = 10 ** math.floor(math.log10(max(min(ys), 1e-3)))
    hi = 10 ** math.ceil(math.log10(max(ys)))

    def X(p):
        return L + (W - L - R) * p / xmax

    def Y(v):
        return T + (H - T - B) * (1 - (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)))

    d = Drawing(W, H, viewBox=f"0 0 {W} {H}", font_family="sans-serif", font_size=12)
    d.add("rect", width=W, height=H, fill="white")
    d.add("text", f"VYR-TCP goodput under loss (timeout {tmo:g} ms, both ends lossy)", x=W / 2, y=22,
          text_anchor="middle", font_size=15)
    e = int(math.log10(lo))
    while 10 ** e <= hi * 1.0001:
        for k in (1, 2, 5):
            v = k * 10 ** e
            if lo <= v <= hi:
                y = Y(v)
                d.add("line", x1=L, y1=y, x2=W - R, y2=y, stroke="#ddd")
                if k == 1:
                    d.add("text", f"{v:g}", x=L - 6, y=y + 4, text_anchor="end")
        e += 1
    for p in range(0, int(xmax) + 1, 5):
        x = X(p)
        d.add("line", x1=x, y1=T, x2=x, y2=H - B, stroke="#eee")
        d.add("text", str(p), x=x, y=H - B + 18, text_anchor="middle")
    d.add("rect", x=L, y=T, width=W - L - R, height=H - T - B, fill="none", stroke="black")
    d.add("text", "loss rate on each end (%)", x=(L + W - R) / 2, y=H - 18, text_anchor="middle")
    d.add("text", "goodput (messages per second, log scale)", transform=f"translate(20 {(T + H - B) / 2}) rotate(-90)",
          text_anchor="middle")

    def points(pairs):
        return " ".join(f"{X(p):.1f},{Y(v):.1f}" for p, v in pairs)

    grid = [i * xmax / 200 for i in range(201)]
    d.add("polyline", points=points((p, model(p)) for p in grid), fill="none", stroke="#d62728", stroke_width=2)
    d.add("polyline", points=points((p, model(p, eff)) for p in grid), fill="none", stroke="#2ca02c",
          stroke_width=2, stroke_dasharray="7 4")
    d.add("polyline", points=points(zip(loss, meas)), fill="none", stroke="#1f77b4", stroke_width=1,
          stroke_dasharray="4 3")
    for p, v in zip(loss, real):
        d.add("circle", cx=X(p), cy=Y(v), r=7, fill="none", stroke="#ff7f0e", stroke_width=1.5)
    for p, v in zip(loss, meas):
        d.add("circle", cx=X(p), cy=Y(v), r=4, fill="#1f77b4")
    lx, ly = W - R - 385, T + 20
    d.add("rect", x=lx - 10, y=ly - 15, width=380, height=86, fill="white", stroke="#999")
    d.add("circle", cx=lx + 8, cy=ly - 2, r=4, fill="#1f77b4")
    d.add("text", "measured", x=lx + 22, y=ly + 2)
    d.add("line", x1=lx, y1=ly + 18, x2=lx + 16, y2=ly + 18, stroke="#d62728", stroke_width=2)
    d.add("text", f"model: 1 / (RTT + (1/(1-p)\u00b2 - 1) \u00d7 {tmo:g} ms)", x=lx + 22, y=ly + 22)
    d.add("line", x1=lx, y1=ly + 38, x2=lx + 16, y2=ly + 38, stroke="#2ca02c", stroke_width=2, stroke_dasharray="7 4")
    d.add("text", f"the same with the wait a receive really takes, {eff:.1f} ms", x=lx + 22, y=ly + 42)
    d.add("circle", cx=lx + 8, cy=ly + 58, r=7, fill="none", stroke="#ff7f0e", stroke_width=1.5)
    d.add("text", "that, at the share the run really dropped", x=lx + 22, y=ly + 62)
    with open(svg_path, "w") as f:
        f.write(d.text())

if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "svg":
        svg(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "instr":
        instr(sys.argv[2])
    else:
        sys.exit(__doc__)
