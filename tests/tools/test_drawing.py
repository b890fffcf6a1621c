#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The drawing as people meet it: the SVG and the page of every record kept in
records/ and every kept capture, laid out by a real browser (Debian's
chromium, headless, at 1024x768, driven by python3-selenium) and measured
there: no two labels over each other, every label in its own row, no leader
line across an arrow, the smallest text of the ladder at least 16 px; the page
holding the very SVG that --svg writes; hostile payloads shown as text.

    test_drawing.py LADDER [PICTURES]

PICTURES, when given, is a directory that receives, for every record and
capture, its SVG (both layouts) as PNG (rsvg-convert, when there) and a
screenshot of its page at 1024x768, to look at.

Ends with status 77 (skipped) only where no browser is installed.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import exchange  # noqa: E402
from crafted import HANDSHAKE, ack, data, write_pcap  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if CHROMIUM is None:
    print("skipped: no chromium here (apt-get install chromium chromium-driver python3-selenium)")
    sys.exit(77)
if DRIVER is None:
    print("FAIL: chromium is installed but not chromium-driver (apt-get install chromium-driver)")
    sys.exit(1)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    print("FAIL: chromium is installed but %s has no selenium (apt-get install python3-selenium)" % sys.executable)
    sys.exit(1)

LADDER = PICTURES = None
SVG_NS = "{http://www.w3.org/2000/svg}"
CORPUS = sorted(glob.glob(os.path.join(HERE, "records", "*.jsonl"))) + \
    sorted(glob.glob(os.path.join(HERE, "captures", "*.pcap*")))
# As make_records.sh writes them into records/hostile.jsonl.
HOSTILE = ["</script>", "<img src=x onerror=t=1>", "</script><script>t=2</script>", "a & b <b>c</b> \"q\" 'x'"]


def ladder(*args):
    command = [LADDER] if os.access(LADDER, os.X_OK) and not LADDER.endswith(".py") else [sys.executable, LADDER]
    return subprocess.run(command + list(args), capture_output=True, text=True, timeout=120)


def start_browser(user_data):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + user_data,
                "--hide-scrollbars", "--window-size=1024,768"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    browser = webdriver.Chrome(service=Service(DRIVER), options=options)
    # The window's inside, not its frame, is what a projector shows.
    inner = browser.execute_script("return [window.innerWidth, window.innerHeight]")
    browser.set_window_size(1024 + 1024 - inner[0], 768 + 768 - inner[1])
    return browser


# Every word of the ladder, and every arrow, as the browser laid them out.
MEASURE = """
const svg = document.querySelector('#ladder-box svg') || document.querySelector('svg');
const box = e => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
const words = [], lines = [];
let smallest = 1e9;
svg.querySelectorAll('text').forEach(t => {
  const size = parseFloat(getComputedStyle(t).fontSize) * t.getScreenCTM().a;
  smallest = Math.min(smallest, size);
  const g = t.closest('g.ev');
  words.push({cls: t.getAttribute('class'), text: t.textContent, box: box(t),
              row: g ? Number(g.dataset.row) : -1, size: size});
});
const m = svg.getScreenCTM();
svg.querySelectorAll('line.flight, line.tie').forEach(l => {
  const at = (x, y) => [m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f];
  const a = at(l.x1.baseVal.value, l.y1.baseVal.value), b = at(l.x2.baseVal.value, l.y2.baseVal.value);
  const g = l.closest('g.ev');
  lines.push({cls: l.getAttribute('class'), a: a, b: b,
              row: g ? Number(g.dataset.row) : Number(l.getAttribute('data-row'))});
});
const rows = {};
svg.querySelectorAll('g.ev > rect.hl').forEach(r => { rows[r.parentNode.dataset.row] = box(r); });
const panel = document.getElementById('panel');  // none in the SVG alone
return {words: words, lines: lines, rows: rows, smallest: smallest,
        svg: box(svg), panel: panel ? box(panel) : null,
        scroll: [document.documentElement.scrollWidth, window.innerWidth]};
"""


def overlap(a, b, slack=0.5):
    return a[0] < b[2] - slack and b[0] < a[2] - slack and a[1] < b[3] - slack and b[1] < a[3] - slack


def crosses(box, a, b):
    """Whether the segment a-b passes through the inside of box."""
    (x0, y0), (x1, y1) = a, b
    t0, t1 = 0.0, 1.0
    for p, q in ((-(x1 - x0), x0 - box[0] - 1), (x1 - x0, box[2] - 1 - x0),
                 (-(y1 - y0), y0 - box[1] - 1), (y1 - y0, box[3] - 1 - y0)):
        if p == 0:
            if q < 0:
                return False
        else:
            r = q / p
            if p < 0:
                t0 = max(t0, r)
            else:
                t1 = min(t1, r)
    return t0 < t1


class Drawing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vyrtcp-drawing-")
        cls.browser = start_browser(os.path.join(cls.dir, "profile"))
        size = cls.browser.get_window_size()
        cls.size = (size["width"], size["height"])
        # The analysis's hand-written records too: a held DATA in the record's
        # own form, an overtaking, SYN-ACK copies.
        import test_analysis
        cls.corpus = list(CORPUS)
        for case in (test_analysis.a_reorder, test_analysis.an_overtaking, test_analysis.a_duplicate,
                     test_analysis.synack_copies, test_analysis.loss_on_both_sides):
            path = os.path.join(cls.dir, "hand-" + case.__name__.replace("_", "-") + ".jsonl")
            with open(path, "wb") as f:
                f.write(case()[0].bytes())
            cls.corpus.append(path)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def views(self, source, *extra):
        name = os.path.basename(source).split(".")[0] + ("-time-scale" if extra else "")
        svg, page = os.path.join(self.dir, name + ".svg"), os.path.join(self.dir, name + ".html")
        proc = ladder(source, "--svg", svg, "--html", page, *extra)
        self.assertIn(proc.returncode, (0, 1), proc.stderr)
        self.assertEqual(proc.stderr, "")
        self.text = proc.stdout
        with open(svg, encoding="utf-8") as f:
            svg_text = f.read()
        with open(page, encoding="utf-8") as f:
            page_text = f.read()
        return name, svg, svg_text, page, page_text

    def load(self, page):
        self.browser.get("file://" + page)
        for _ in range(200):
            if self.browser.execute_script("return document.body.dataset.ready === '1'"):
                return
            time.sleep(0.05)
        self.fail("the page %s never became ready" % page)

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def look(self, name, svg):
        """Pictures to look at, when asked for."""
        if not PICTURES:
            return
        os.makedirs(PICTURES, exist_ok=True)
        self.browser.save_screenshot(os.path.join(PICTURES, name + "-page.png"))
        if shutil.which("rsvg-convert"):
            subprocess.run(["rsvg-convert", svg, "-o", os.path.join(PICTURES, name + ".png")], check=True)

    def test_one_drawing_whose_labels_stand_clear_in_type_a_projector_shows(self):
        smallest, widest, checked = [1e9, 1e9], [0, 0], [0, 0]
        for source in self.corpus:
            for extra in ((), ("--time-scale",)):
                with self.subTest(source=os.path.basename(source), layout=extra):
                    name, svg, svg_text, page, page_text = self.views(source, *extra)
                    root = ET.fromstring(svg_text)
                    # One analysis: each PDU's words in the picture are the
                    # text's, its label and its marks, wrapped otherwise.
                    rows = exchange.ladder_rows(self.text)
                    groups = [g for g in root.iter(SVG_NS + "g") if g.get("data-what") == "pdu"]
                    self.assertEqual([int(g.get("data-pdu")) for g in groups], [r["index"] for r in rows])
                    for g, r in zip(groups, rows):
                        label = " ".join(t.text for t in g.iter(SVG_NS + "text") if t.get("class") == "label")
                        self.assertTrue(label.startswith("%d %s" % (r["index"], r["label"])), (label, r["label"]))
                        marks = []
                        for t in g.iter(SVG_NS + "text"):
                            if t.get("class") == "mark":
                                if t.text[:2] in ("! ", "~ ", "* ", ". ") or not marks:
                                    marks.append(t.text)
                                else:
                                    marks[-1] += " " + t.text
                        # (What an arrival tells, ". ...", the text prints
                        # at the arrival, on a line of its own.)
                        self.assertEqual([m.split() for m in marks if not m.startswith(". ")],
                                         [m.split() for m in r["marks"] if not m.startswith(". ")])
                        self.assertEqual(g.get("data-lost") == "1", r["lost"])
                        # The client on the left: its arrows run to the right.
                        line = next(l for l in g.iter(SVG_NS + "line") if l.get("class", "").startswith("flight"))
                        self.assertEqual(float(line.get("x1")) < float(line.get("x2")), r["from_client"])
                    if extra and source.endswith(".jsonl"):
                        # To scale, a stretch longer than a quarter of the
                        # time-out is cut out, and says how long it was.
                        with open(source, encoding="utf-8") as f:
                            quarter = json.loads(f.readline())["settings"]["timeout_ms"] / 4
                        unit = {"s": 1e3, "ms": 1.0, "us": 1e-3}
                        cuts = [float(t.text.split()[0]) * unit[t.text.split()[1]]
                                for t in root.iter(SVG_NS + "text") if t.get("class") == "cut"]
                        self.assertTrue(all(c > quarter for c in cuts), (cuts, quarter))
                        self.assertTrue(cuts or "hand-" in name, "no quiet stretch cut out")
                    if extra:
                        ticks = [t.text for t in root.iter(SVG_NS + "text") if t.get("class") == "tick"]
                        self.assertEqual(len(ticks), len(set(ticks)), "a tick twice")
                    # A lost datagram never left: its cross at its sender's line.
                    ends = sorted(float(l.get("x1")) for l in root.iter(SVG_NS + "line") if l.get("class") == "end")
                    for g in root.iter(SVG_NS + "g"):
                        if g.get("data-lost") == "1":
                            x = float(re.match(r"M([-\d.]+)", g.find(SVG_NS + "path").get("d")).group(1)) + 6
                            self.assertLess(abs(x - ends[0 if g.get("data-side") == "client" else 1]), 40)
                    # One drawing: the page holds the SVG as --svg wrote it,
                    # and nothing from elsewhere.
                    self.assertIn(svg_text, page_text)
                    self.assertEqual(re.findall(r"https?://(?!www\.w3\.org/2000/svg)", page_text), [])
                    self.assertEqual(re.findall(r"<(?:script|link|img|iframe)[^>]*(?:src|href)=", page_text), [])
                    self.load(page)
                    self.assertEqual(self.browser.execute_script(
                        "return performance.getEntriesByType('resource').length"), 0, "the page fetched something")
                    got = self.browser.execute_script(MEASURE)
                    self.look(name, svg)
                    self.assertGreaterEqual(got["smallest"], 16.0, "the smallest text at 1024x768")
                    smallest[bool(extra)] = min(smallest[bool(extra)], got["smallest"])
                    widest[bool(extra)] = max(widest[bool(extra)], got["svg"][2] - got["svg"][0])
                    checked[bool(extra)] += len(got["words"])
                    words = [w for w in got["words"] if w["text"].strip()]
                    # Nothing cut at the picture's edges.
                    for w in words:
                        self.assertTrue(got["svg"][0] - 0.5 <= w["box"][0] and w["box"][2] <= got["svg"][2] + 0.5,
                                        (w["text"], "past the picture's edge"))
                    # No two words over each other.
                    ordered = sorted(words, key=lambda w: w["box"][1])
                    for i, a in enumerate(ordered):
                        for b in ordered[i + 1:]:
                            if b["box"][1] >= a["box"][3]:
                                break
                            self.assertFalse(overlap(a["box"], b["box"]), (a["text"], b["text"]))
                    # The SVG alone, opened in a window 1400 px wide: all of it
                    # across, its type as large.
                    self.browser.set_window_size(1400, 1000)
                    self.browser.get("file://" + svg)
                    alone = self.browser.execute_script(MEASURE)
                    self.browser.set_window_size(*self.size)
                    self.assertGreaterEqual(alone["smallest"], 16.0, "the smallest text of the SVG at 1400 px")
                    self.assertLessEqual(alone["svg"][2], 1400)
                    flights = [l for l in got["lines"] if l["cls"].startswith("flight")]
                    ties = [l for l in got["lines"] if l["cls"] == "tie"]
                    if extra:
                        continue
                    # One row an event: its words in its own row, on its
                    # arrow; no leader line to cross anything; no arrow of
                    # another row through them but a held datagram's, which
                    # passes behind.
                    self.assertEqual(ties, [])
                    self.assertLessEqual(got["svg"][2], got["panel"][0], "the panel beside the ladder")
                    self.assertLessEqual(got["scroll"][0], got["scroll"][1], "nothing past the window's right")
                    for w in words:
                        if w["row"] < 0:
                            continue
                        self.assertTrue(all(a - 0.5 <= b for a, b in zip(got["rows"][str(w["row"])][:2], w["box"][:2]))
                                        and all(a <= b + 0.5 for a, b in zip(w["box"][2:], got["rows"][str(w["row"])][2:])),
                                        (w["text"], "out of its row"))
                        for l in flights:
                            if l["row"] != w["row"] and "late" not in l["cls"]:
                                self.assertFalse(crosses(w["box"], l["a"], l["b"]),
                                                 (w["text"], "crossed by the arrow of row", l["row"]))
                    self.assertEqual(self.console_errors(), [])
        for k, layout in enumerate(("one row per event", "to time scale")):
            print("%s, %d records and captures at 1024x768: smallest text %.1f px, picture at most %.0f px "
                  "across, %d words measured" % (layout, len(self.corpus), smallest[k], widest[k], checked[k]))

    def test_stepping_shows_hides_and_highlights_the_rows_of_the_svg(self):
        source = os.path.join(HERE, "records", "drop-both.jsonl")
        with open(source, encoding="utf-8") as f:
            events = [json.loads(l) for l in f][1:]
        expected = [e for e in events if e.get("event") == "step" or
                    (e.get("event") == "datagram" and e["action"] != "received")]
        _, _, _, page, _ = self.views(source)
        self.load(page)
        state = ("return Array.from(document.querySelectorAll('#ladder-box svg g.ev')).map(g => "
                 "[Number(g.dataset.row), g.classList.contains('future'), g.classList.contains('current')])")
        self.assertEqual(len(self.browser.execute_script(state)), len(expected))
        body = self.browser.find_element(By.TAG_NAME, "body")
        for i, e in enumerate(expected):
            rows = self.browser.execute_script(state)
            self.assertEqual([r for r, future, _ in rows if not future], list(range(i + 1)))
            self.assertEqual([r for r, _, current in rows if current], [i])
            what = self.browser.find_element(By.ID, "what").text
            # The picture's row says what the panel says.
            group = self.browser.find_element(By.CSS_SELECTOR, "#ladder-box svg g.ev[data-row='%d']" % i)
            self.assertEqual(group.get_attribute("data-side"), e["side"])
            self.assertEqual(group.get_attribute("data-what"), "step" if e["event"] == "step" else "pdu")
            if e["event"] == "step":
                words = self.browser.execute_script(
                    "return Array.from(arguments[0].querySelectorAll('text.step')).map(t => t.textContent)"
                    ".join(' ')", group)
                self.assertEqual(what, words)
            else:
                kind = "handshake ACK" if e["kind"] == "ACK" and e["side"] == "client" else e["kind"]
                self.assertEqual(what, kind + (" (lost)" if e["action"] == "dropped" else ""))
                self.assertEqual(group.get_attribute("data-pdu"), str(e["pdu"]))
            body.send_keys(Keys.ARROW_RIGHT)
        body.send_keys(Keys.HOME)
        self.assertEqual(self.browser.execute_script("return document.body.dataset.step"), "0")
        self.assertEqual(self.console_errors(), [])

    def hostile_page_shows_text_and_runs_nothing(self, page, payloads):
        self.load(page)
        # No element the payload made, nothing it would run: the payloads set
        # a global t when they run.
        counts = self.browser.execute_script(
            "return [document.images.length, document.scripts.length, document.querySelectorAll('b').length,"
            "typeof window.t]")
        self.assertEqual(counts, [0, 2, 0, "undefined"])
        seen = []
        body = self.browser.find_element(By.TAG_NAME, "body")
        steps = int(self.browser.execute_script("return JSON.parse(document.getElementById('run').textContent)"
                                                ".events.length"))
        for _ in range(steps):
            seen.append(self.browser.execute_script("return document.getElementById('payload').textContent"))
            body.send_keys(Keys.ARROW_RIGHT)
        for p in payloads:
            self.assertIn(p, seen)
        # The picture shows them as text too.
        texts = self.browser.execute_script(
            "return Array.from(document.querySelectorAll('svg text')).map(t => t.textContent).join('\\n')")
        for p in payloads:
            self.assertIn(p.rstrip("\n\0")[:14], texts)
        self.assertEqual(self.console_errors(), [])

    def test_hostile_payloads_of_a_record_are_text(self):
        _, _, _, page, _ = self.views(os.path.join(HERE, "records", "hostile.jsonl"))
        self.hostile_page_shows_text_and_runs_nothing(page, HOSTILE)

    def test_hostile_payloads_of_a_capture_are_text(self):
        capture = os.path.join(self.dir, "hostile.pcap")
        # The capture's payloads hold the client's NUL and line feed; the
        # panel shows the bytes as text, so the test adds them too.
        write_pcap(capture, HANDSHAKE + [d for k, p in enumerate(HOSTILE) for d in (data(k % 2, p), ack(k % 2))])
        _, _, _, page, _ = self.views(capture)
        self.hostile_page_shows_text_and_runs_nothing(page, [p + "\n\0" for p in HOSTILE])

    def test_names_and_texts_holding_any_character_give_valid_xml(self):
        with open(os.path.join(HERE, "records", "hostile.jsonl"), encoding="utf-8") as f:
            lines = [json.loads(l) for l in f]
        # (A lone surrogate is no character: the reader refuses it, with one
        # line; the drawing's own table case has it.)
        odd = "tab\there bell\x07 esc\x1b del\x7f c1\x85 nul\x00 fffe\ufffe <&>\"'"
        lines[0]["command"] = ["vyrtcp-lab", "--events", odd]
        odd_bytes = odd.encode("utf-8")
        with_traces = []
        for e in lines:
            with_traces.append(e)
            if e.get("event") == "step":
                # A version 2 step has no words of its own: the odd text comes
                # as the end's trace line beside it.
                if "text" in e:
                    e["text"] = odd
                else:
                    with_traces.append({"event": "trace", "side": e["side"], "time_usec": e["time_usec"],
                                        "text": odd})
            if e.get("event") == "datagram" and e["payload_size"]:
                e["payload_text"] = odd
                e["payload_start"] = odd_bytes[:min(len(e["payload_start"]) // 2, len(odd_bytes))].hex()
        lines = with_traces
        record = os.path.join(self.dir, "odd \x01\x1b[31m name.jsonl")
        with open(record, "w", encoding="utf-8") as f:
            for e in lines:
                f.write(json.dumps(e) + "\n")
        for extra in ((), ("--time-scale",)):
            _, _, svg_text, page, page_text = self.views(record, *extra)
            root = ET.fromstring(svg_text)
            self.assertIn("bell\\x07 esc\\x1b", root.find(SVG_NS + "title").text)
            self.load(page)
            self.assertEqual(self.console_errors(), [])
        capture = os.path.join(self.dir, "capture \x01\x02 name.pcap")
        write_pcap(capture, HANDSHAKE + [data(0, odd.encode("utf-8", "surrogateescape").decode("latin-1")), ack(0)])
        _, _, svg_text, _, _ = self.views(capture)
        self.assertIn("capture \\x01\\x02 name.pcap", ET.fromstring(svg_text).find(SVG_NS + "title").text)


class Escaping(unittest.TestCase):
    """The drawing's own modules, from the tool's file, on texts no record
    could carry."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, LADDER)  # the tool is a zip archive python imports from
        try:
            from vyrtcp_ladder import page, svg
        except ImportError:
            raise unittest.SkipTest("%s is not the tool's archive" % LADDER)
        cls.page, cls.svg = page, svg

    def run_of(self, texts):
        svg = self.svg
        rows = []
        for i, t in enumerate(texts):
            rows.append(svg.Row("pdu", "client", 1000 * i, pdu=i + 1, kind="DATA", label="DATA " + t,
                                marks=[("~", t)], payload=t, payload_size=len(t)))
            rows.append(svg.Row("step", "server", 1000 * i + 1, text=t, state={"client": None, "server": None}))
        return svg.Run(texts[0], texts[-1], rows, list(texts), command=texts[0])

    def test_every_code_point_class_gives_valid_xml_and_a_page_whose_data_reads_back(self):
        texts = ["".join(map(chr, range(0x20))), "\x7f\x80\x9f", "lone \ud800 \udfff", "\ufffe\uffff",
                 "</script><!-- <script>", "]]> &amp; &#0; \"'", "\u2028\u2029\x85", "\U0001f600 e\u0301"]
        run = self.run_of(texts)
        for scaled in (False, True):
            picture = self.svg.draw(run, time_scale=scaled)
            root = ET.fromstring(picture)
            self.assertEqual(root.find(SVG_NS + "title").text, "\\x00\\x01\\x02\\x03\\x04\\x05\\x06\\x07"
                             "\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14\\x15"
                             "\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f")
            words = "\n".join(t.text or "" for t in root.iter(SVG_NS + "text"))
            self.assertIn("</script><!-- <script>", words)
            self.assertIn("\U0001f600 e\u0301", words)
            html = self.page.render(run, picture)
            html.encode("utf-8")  # nothing an encoder refuses
            data = re.search(r'<script type="application/json" id="run">(.*?)</script>', html, re.S).group(1)
            self.assertNotRegex(data, "[<>&]")
            back = json.loads(data)
            self.assertEqual(back["events"][9]["text"], "</script><!-- <script>")
            self.assertEqual(back["events"][4]["payload"], "lone \ufffd \ufffd")

    def test_trace_lines_go_to_the_nearest_row_of_their_end(self):
        svg = self.svg
        step = lambda side, t: svg.Step(0, side, t, "state", "ESTABLISHED", 0, 0, 0, None, None, "s")  # noqa
        items = [step("client", 100), step("server", 150), step("client", 200), step("client", 400)]
        trace = [("trace", 90, "client", "before the first"), ("trace", 260, "client", "nearer 200"),
                 ("trace", 340, "client", "nearer 400"), ("trace", 10, "server", "the server's only row"),
                 ("trace", 900, "client", "after the last")]
        run = svg.run_of("t", "s", items + trace, [], 1000, True)
        self.assertEqual([r.trace for r in run.rows], [["before the first"], ["the server's only row"],
                                                       ["nearer 200"], ["nearer 400", "after the last"]])
        self.assertIn('"trace": ["nearer 200"]', self.page.data_of(run))

    def test_escaping_time_grows_with_the_text(self):
        """Printed, not judged: the page of 400 and of 1,600 rows of 1,024 "<"."""
        for n in (400, 1600):
            run = self.run_of(["<" * 1024] * n)
            t0 = time.perf_counter()
            picture = self.svg.draw(run)
            t1 = time.perf_counter()
            self.page.render(run, picture)
            t2 = time.perf_counter()
            print("%d rows of 1,024 '<': SVG %.2f s, page %.2f s" % (2 * n, t1 - t0, t2 - t1))


if __name__ == "__main__":
    LADDER = sys.argv[1]
    PICTURES = sys.argv[2] if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
