#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# rules_match.py on a small model and source of its own: accepted as they
# are, refused with any one comment out of the function its rule names.
import pathlib
import subprocess
import sys
import tempfile

check = pathlib.Path(__file__).with_name("rules_match.py")

MODEL = """
/* rule send: do_send, the datagram goes out */
/* rule take: on_take, rule 1 */
/* rule drop: on_drop, rule 2 */
/* rule done: do_send, the wait ends */
"""

SOURCE = """// SPDX-License-Identifier: MIT
#include <cstdio>
namespace x {
static const char* names[] = {"a", "{", "b"};
}

int x::do_send(int s, const char* text /* ) { */) {
    // The datagram goes out. Model: send.
    if (s < 0) {
        return -1;
    }
    auto later = [&] { return s; };
    // The wait ends. Model: done.
    return later();
}

// Rule 1, taken. Model: take.
static void on_take(int s) { std::printf("}%d", s); }

// Rule 2, dropped.
// Model: drop.
static void on_drop(int) noexcept {}
"""

cases = [
    ("a comment moved to the end of the file",
     lambda t: t.replace("    // The wait ends. Model: done.\n", "") + "// Model: done.\n"),
    ("two comments of two functions swapped",
     lambda t: t.replace("Model: send.", "Model: @.").replace("Model: take.", "Model: send.").replace(
         "Model: @.", "Model: take.")),
    ("a comment above another definition",
     lambda t: t.replace("// Model: drop.\n", "").replace("// Rule 1, taken.", "// Model: drop.\n// Rule 1, taken.")),
    ("a declaration between a comment and its function",
     lambda t: t.replace("// Model: drop.\n", "// Model: drop.\nstatic int unrelated;\n")),
    ("a comment in a function's body moved to the next one",
     lambda t: t.replace("    // The wait ends. Model: done.\n", "").replace(
         "{ std::printf", "{\n    // Model: done.\n    std::printf")),
    ("a rule named twice", lambda t: t + "// Model: take.\n"),
    ("a rule the model does not have", lambda t: t + "// Model: other.\n"),
    ("a rule with no comment", lambda t: t.replace("// Model: drop.\n", "")),
]


def run(source):
    with tempfile.TemporaryDirectory() as work:
        root = pathlib.Path(work)
        (root / "model.pml").write_text(MODEL)
        (root / "src").mkdir()
        (root / "src" / "x.cpp").write_text(source)
        r = subprocess.run([sys.executable, check, root / "model.pml", root / "src"], capture_output=True, text=True)
        return r.returncode, r.stdout.replace(str(root), "")


failures = 0
status, out = run(SOURCE)
print(("accepted" if status == 0 else "REFUSED") + ": the fixture as it is")
if status != 0:
    print(out)
    failures += 1
for what, change in cases:
    changed = change(SOURCE)
    assert changed != SOURCE, what
    status, out = run(changed)
    print(("refused" if status != 0 else "ACCEPTED") + f": {what}")
    for line in out.splitlines()[:-1]:
        print("    " + line)
    failures += status == 0
sys.exit(1 if failures else 0)
