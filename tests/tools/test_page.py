#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The page to step through, in a real browser: Debian's chromium, headless,
driven through chromium-driver by python3-selenium.

    test_page.py LAB LADDER [SCREENSHOT]

The page of a --drop run is loaded from a file: URL and stepped through with
the keys; what it shows at each step is read back and held to the record
(--events) of the same run, and so is the ladder tool's page of that record.
SCREENSHOT, when given, receives a picture of the ladder tool's page at the
repeated DATA, at 1024x768. A page of a run of about 2,000 PDUs is loaded too:
its load time and the time of a step are printed, not judged.

Ends with status 77 (skipped) only where no browser is installed; a browser
that is there and cannot be driven or started fails the test.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keeps the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exchange  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if CHROMIUM is None:
    print("skipped: no chromium here (apt-get install chromium chromium-driver python3-selenium)")
    sys.exit(77)
# A browser is there: what drives it must be too.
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

LAB = LADDER = SCREENSHOT = None


def start_browser(user_data):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + user_data,
                "--window-size=1400,1000"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to run as root with its sandbox
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def run_lab(directory, name, *args):
    page = os.path.join(directory, name + ".html")
    # A cross build's lab runs through its emulator.
    emulator = os.environ.get("VYRTCP_TEST_EMULATOR", "").split()
    proc = subprocess.run([*emulator, LAB, *args, "--html", page], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=240)
    return proc, page


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vyrtcp-page-")
        cls.browser = start_browser(os.path.join(cls.dir, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def load(self, page):
        self.browser.get("file://" + page)
        for _ in range(200):
            if self.browser.execute_script("return document.body.dataset.ready === '1'"):
                return
            time.sleep(0.05)
        self.fail("the page never became ready")

    def shown(self):
        """What the panel shows for the current step."""
        read = lambda i: self.browser.find_element(By.ID, i).text  # noqa: E731
        return {"step": int(self.browser.execute_script("return document.body.dataset.step")),
                "what": read("what"), "from": read("from"), "pdu": read("pdu"), "payload": read("payload"),
                "client": read("state-client"), "server": read("state-server"), "trace": read("trace"),
                "note": read("note")}

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def test_stepping_through_a_drop_shows_what_the_record_holds(self):
        record = os.path.join(self.dir, "drop.jsonl")
        proc, page = run_lab(self.dir, "drop", "--messages", "3", "--seed", "7", "--timeout", "30",
                             "--drop", "client:3", "--events", record)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.step_through(page, record, None)
        # The client's trace for its lost DATA has the loss line.
        self.assertIn("[VYRTCP-CORE] Perte du paquet",
                      self.browser.find_element(By.ID, "run").get_attribute("textContent"))
        # The ladder tool's page of the same record shows the same.
        drawn = os.path.join(self.dir, "drop-ladder.html")
        proc = subprocess.run([sys.executable, LADDER, record, "--html", drawn], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.step_through(drawn, record, SCREENSHOT, drawn=True)

    def step_through(self, page, record, screenshot, drawn=False):
        with open(record, encoding="utf-8") as f:
            lines = [json.loads(l) for l in f]
        # The page's events are the record's sends, losses and steps, in its order.
        expected = [e for e in lines if e.get("event") == "step" or
                    (e.get("event") == "datagram" and e["action"] != "received")]
        # One file: nothing fetched, no other file named.
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(re.findall(r"https?://(?!www\.w3\.org/2000/svg)", text), [])
        self.assertEqual(re.findall(r"<(?:script|link|img)[^>]*(?:src|href)=", text), [])
        self.load(page)
        self.assertEqual(self.browser.execute_script(
            "return performance.getEntriesByType('resource').length"), 0, "the page fetched something")
        body = self.browser.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.END)
        last = self.shown()["step"]
        self.assertEqual(last + 1, len(expected))
        body.send_keys(Keys.HOME)
        self.assertEqual(self.shown()["step"], 0)
        # Forward one key at a time; both ends' state after each event is
        # what the latest step of each end in the record says.
        holds = {"client": None, "server": None}
        seen_repeat = False
        for step, e in enumerate(expected):
            now = self.shown()
            self.assertEqual(now["step"], step)
            self.assertEqual(now["from"], e["side"])
            if e["event"] == "step":
                holds[e["side"]] = e
                if "text" in e and not drawn:
                    self.assertEqual(now["what"], e["text"])
                else:
                    # The ladder tool words the steps: the panel says what
                    # the picture's row says.
                    self.assertEqual(now["what"], self.browser.execute_script(
                        "return Array.from(document.querySelectorAll("
                        "'#ladder-box svg g.ev[data-row=\"' + arguments[0] + '\"] text.step'))"
                        ".map(t => t.textContent).join(' ')", step))
                    self.assertNotEqual(now["what"], "")
                self.assertEqual(now["pdu"], "-")
            else:
                number = lambda n: "-" if n is None else str(n)  # noqa: E731
                kind = "handshake ACK" if e["kind"] == "ACK" and e["side"] == "client" else e["kind"]
                self.assertIn(now["what"], (e["kind"] + (" (lost)" if e["action"] == "dropped" else ""),
                                            kind + (" (lost)" if e["action"] == "dropped" else "")))
                self.assertEqual(now["pdu"], "seq=%s ack=%s syn=%d ack flag=%d len=%d"
                                 % (number(e["seq_num"]), number(e["ack_num"]), e["syn"], e["ack"],
                                    e["payload_size"]))
                self.assertEqual(now["payload"], e["payload_text"] if e["payload_size"] else "-")
                if e["kind"] == "DATA" and e.get("repeat") and not seen_repeat:
                    seen_repeat = True
                    self.assertRegex(now["note"], r"repeat.* after")
                    if screenshot:
                        # As a projector shows it.
                        size = self.browser.get_window_size()
                        inner = self.browser.execute_script("return [innerWidth, innerHeight]")
                        self.browser.set_window_size(size["width"] + 1024 - inner[0],
                                                     size["height"] + 768 - inner[1])
                        self.browser.save_screenshot(screenshot)
                        self.browser.set_window_size(size["width"], size["height"])
            for side, bit in (("client", "seq_loc"), ("server", "seq_dist")):
                h = holds[side]
                self.assertEqual(now[side], "not known" if h is None else "%s %s=%d" % (
                    h["state"], "next" if side == "client" else "expect", h[bit]))
            body.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.shown()["step"], last, "no event past the last")
        self.assertTrue(seen_repeat, "the lost DATA was repeated")
        body.send_keys(Keys.ARROW_LEFT)
        self.assertEqual(self.shown()["step"], last - 1)
        # The slider, at its end, shows the last event.
        self.browser.execute_script("const s = document.getElementById('slider'); s.value = s.max;"
                                    "s.dispatchEvent(new Event('input'))")
        self.assertEqual(self.shown()["step"], last)
        self.assertEqual(self.console_errors(), [])

    def test_the_page_of_a_capture_shows_its_pdus_without_the_state(self):
        capture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "captures", "faulty.pcap")
        self.page_of_the_ladder_tool(capture)

    def test_the_page_of_a_record_from_the_ladder_tool_holds_its_pdus_steps_and_state(self):
        record = os.path.join(self.dir, "for-the-ladder.jsonl")
        proc, _ = run_lab(self.dir, "for-the-ladder", "--messages", "3", "--seed", "5", "--timeout", "30",
                          "--drop", "server:4", "--events", record)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        page = os.path.join(self.dir, "record-ladder.html")
        proc = subprocess.run([sys.executable, LADDER, record, "--html", page], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(record, encoding="utf-8") as f:
            events = [json.loads(line) for line in f][1:]
        want = [("pdu", e["pdu"]) if e["event"] == "datagram" else ("step", e["step"]) for e in events
                if e["event"] == "step" or (e["event"] == "datagram" and e["action"] != "received")]
        self.load(page)
        got = self.browser.execute_script(
            "return JSON.parse(document.getElementById('run').textContent).events.map(e => [e.what, e.kind || ''])")
        self.assertEqual([w for w, _ in got], [w for w, _ in want])
        self.assertEqual(self.browser.execute_script(
            "return JSON.parse(document.getElementById('run').textContent).state_known"), True)
        self.assertEqual(self.console_errors(), [])

    def page_of_the_ladder_tool(self, source):
        page = os.path.join(self.dir, "ladder.html")
        proc = subprocess.run([sys.executable, LADDER, source, "--html", page], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = exchange.ladder_rows(proc.stdout)
        self.assertGreater(len(rows), 5, proc.stdout)
        self.load(page)
        body = self.browser.find_element(By.TAG_NAME, "body")
        for step, row in enumerate(rows):
            now = self.shown()
            self.assertEqual(now["step"], step)
            self.assertIn(now["what"].replace(" (lost)", ""), row["label"])
            self.assertEqual(now["client"], "not in a capture")
            self.assertEqual(now["server"], "not in a capture")
            # The marks of the ladder's line are the page's note.
            marks = row["marks"]
            if marks:
                self.assertTrue(now["note"].startswith(marks[0]), (now["note"], row))
            body.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.shown()["step"], len(rows) - 1, "no event past the capture's PDUs")
        self.assertEqual(self.console_errors(), [])

    def test_a_page_of_two_thousand_pdus_steps_at_once(self):
        record = os.path.join(self.dir, "long.jsonl")
        proc, page = run_lab(self.dir, "long", "--messages", "1000", "--seed", "1", "--timeout", "5",
                             "--events", record)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # The lab's page, and the ladder tool's of the same record: its
        # picture holds a row per event.
        drawn = os.path.join(self.dir, "long-ladder.html")
        proc = subprocess.run([sys.executable, LADDER, record, "--html", drawn], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for name, path in (("lab's", page), ("ladder tool's", drawn)):
            self.load(path)
            events = self.browser.execute_script(
                "return JSON.parse(document.getElementById('run').textContent).events.length")
            pdus = self.browser.execute_script(
                "return JSON.parse(document.getElementById('run').textContent).events"
                ".filter(e => e.what === 'pdu').length")
            self.assertGreaterEqual(pdus, 2000)
            load_ms = self.browser.execute_script(
                "const n = performance.getEntriesByType('navigation')[0]; return n.loadEventEnd - n.startTime")
            # A step's cost, in the page's own clock: key presses dispatched there.
            step_ms = self.browser.execute_script(
                "const t0 = performance.now();"
                "for (let i = 0; i < 500; ++i) document.dispatchEvent(new KeyboardEvent('keydown', "
                "{key: 'ArrowRight'}));"
                "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'End'}));"
                "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home'}));"
                "return (performance.now() - t0) / 502")
            self.assertEqual(self.shown()["step"], 0)
            self.browser.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
            self.assertEqual(self.shown()["step"], events - 1)
            print("%s page of %d PDUs (%d events, %d bytes): loaded in %.0f ms, %.2f ms a step"
                  % (name, pdus, events, os.path.getsize(path), load_ms, step_ms))
            self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    LAB, LADDER = sys.argv[1], sys.argv[2]
    SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
