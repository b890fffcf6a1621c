#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The page to step through, in a real browser: Debian's chromium, headless,
driven through chromium-driver by python3-selenium.

    test_page.py LAB LADDER [SCREENSHOT]

The page of a --drop run is loaded from a file: URL and stepped through with
the keys; what it shows at each step is read back and held to the lab's own
ladder of the same run. SCREENSHOT, when given, receives a picture of the
page at the repeated DATA. A page of a run of about 2,000 PDUs is loaded too:
its load time and the time of a step are printed, not judged.

Ends with status 77 (skipped) only where no browser is installed.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if CHROMIUM is None or DRIVER is None:
    print("skipped: no chromium and chromium-driver here (apt-get install chromium chromium-driver)")
    sys.exit(77)
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    print("skipped: no python3-selenium for %s (apt-get install python3-selenium)" % sys.executable)
    sys.exit(77)

LAB = LADDER = SCREENSHOT = None
STATE = {"SYN-S": "SYN_SENT", "SYN-R": "SYN_RECEIVED", "EST": "ESTABLISHED", "ACC": "ACCEPTING",
         "WAIT": "WAITING", "IDLE": "IDLE", "CLOSED": "CLOSED", "CLOSING": "CLOSING"}
PDU_LINE = re.compile(r"^\s*([\d.]+) ms  client (\S+|---x   |   x---) server  (\S+)\s+seq=(\S+)\s+ack=(\S+)\s+len=(\d+)")
COLUMN = re.compile(r"c: (?:-|(\S+) next=(-?\d+)) \| s: (?:-|(\S+) expect=(-?\d+))$")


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
    proc = subprocess.run([LAB, *args, "--html", page], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=120)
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

    def test_stepping_through_a_drop_shows_what_the_ladder_shows(self):
        proc, page = run_lab(self.dir, "drop", "--messages", "3", "--seed", "7", "--timeout", "30",
                             "--drop", "client:3")
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        ladder = [l for l in proc.stdout.splitlines() if " ms  " in l]
        self.load(page)
        body = self.browser.find_element(By.TAG_NAME, "body")
        self.assertEqual(self.shown()["step"], 0)
        body.send_keys(Keys.END)
        last = self.shown()["step"]
        self.assertEqual(last + 1, len(ladder) + self.browser.execute_script(
            "return JSON.parse(document.getElementById('run').textContent).events"
            ".filter(e => e.what === 'step' && !/^delivered|again:/.test(e.text)).length"),
            "every PDU and every step is an event")
        body.send_keys(Keys.HOME)
        self.assertEqual(self.shown()["step"], 0)
        # Forward one key at a time: each PDU and each delivery as the ladder
        # has it, with both ends' state after it.
        lines = iter(ladder)
        seen_repeat = False
        for step in range(last + 1):
            now = self.shown()
            self.assertEqual(now["step"], step)
            is_pdu = now["pdu"] != "-"
            is_marked = now["what"].startswith("delivered") or "again:" in now["what"]
            if is_pdu or is_marked:
                line = next(lines)
                column = COLUMN.search(line)
                self.assertIsNotNone(column, line)
                c_state, c_next, s_state, s_expect = column.groups()
                self.assertEqual(now["client"], "%s next=%s" % (STATE[c_state], c_next) if c_state else "not known")
                self.assertEqual(now["server"], "%s expect=%s" % (STATE[s_state], s_expect) if s_state
                                 else "not known")
            if is_pdu:
                m = PDU_LINE.match(line)
                self.assertIsNotNone(m, line)
                kind, seq, ack, length = m.group(3), m.group(4), m.group(5), m.group(6)
                self.assertEqual(now["what"], kind + (" (lost)" if "x" in m.group(2) else ""))
                self.assertEqual(now["from"], "client" if ">" in m.group(2) or m.group(2) == "---x   " else "server")
                self.assertTrue(now["pdu"].startswith("seq=%s ack=%s " % (seq, ack)), now["pdu"])
                self.assertTrue(now["pdu"].endswith(" len=" + length), now["pdu"])
                if kind == "DATA":
                    self.assertEqual(now["payload"], line.split('"')[1])
                if kind == "DATA" and "repeat" in line and SCREENSHOT and not seen_repeat:
                    self.browser.save_screenshot(SCREENSHOT)
                seen_repeat = seen_repeat or (kind == "DATA" and "repeat" in line)
            elif is_marked:
                self.assertIn(now["what"], line)
            body.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(next(lines, None), None, "the page showed every line of the ladder")
        self.assertTrue(seen_repeat, "the lost DATA was repeated")
        # The trace the client printed for its lost DATA: the loss line.
        self.assertIn("[VYRTCP-CORE] Perte du paquet", self.browser.find_element(By.ID, "run").get_attribute(
            "textContent"))
        body.send_keys(Keys.ARROW_LEFT)
        self.assertEqual(self.shown()["step"], last - 1)
        # The slider, at its end, shows the last event.
        self.browser.execute_script("const s = document.getElementById('slider'); s.value = s.max;"
                                    "s.dispatchEvent(new Event('input'))")
        self.assertEqual(self.shown()["step"], last)
        self.assertEqual(self.console_errors(), [])

    def test_the_page_of_a_capture_shows_its_pdus_without_the_state(self):
        capture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "captures", "faulty.pcap")
        page = os.path.join(self.dir, "capture.html")
        proc = subprocess.run([sys.executable, LADDER, capture, "--html", page], capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = [l for l in proc.stdout.splitlines() if re.match(r"^\s+\d+\s+\d+\.\d{6}  \|", l)]
        self.load(page)
        body = self.browser.find_element(By.TAG_NAME, "body")
        for step, row in enumerate(rows):
            now = self.shown()
            self.assertEqual(now["step"], step)
            self.assertIn(now["what"], row)
            self.assertEqual(now["client"], "not in a capture")
            self.assertEqual(now["server"], "not in a capture")
            # The marks of the ladder's line are the page's note.
            marks = re.findall(r"  ([!~*] .*)$", row)
            if marks:
                self.assertTrue(now["note"].startswith(marks[0]), (now["note"], row))
            body.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.shown()["step"], len(rows) - 1, "no event past the capture's PDUs")
        self.assertEqual(self.console_errors(), [])

    def test_a_page_of_two_thousand_pdus_steps_at_once(self):
        proc, page = run_lab(self.dir, "long", "--messages", "1000", "--seed", "1", "--timeout", "5")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.load(page)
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
            "for (let i = 0; i < 500; ++i) document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight'}));"
            "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'End'}));"
            "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Home'}));"
            "return (performance.now() - t0) / 502")
        self.assertEqual(self.shown()["step"], 0)
        self.browser.find_element(By.TAG_NAME, "body").send_keys(Keys.END)
        self.assertEqual(self.shown()["step"], events - 1)
        print("page of %d PDUs (%d events, %d bytes): loaded in %.0f ms, %.2f ms a step"
              % (pdus, events, os.path.getsize(page), load_ms, step_ms))
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    LAB, LADDER = sys.argv[1], sys.argv[2]
    SCREENSHOT = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
