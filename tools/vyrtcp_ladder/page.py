# SPDX-License-Identifier: MIT
"""The page to step through a run: one self-contained file holding the SVG
that --svg writes, each row's facts as JSON, and the script that shows,
hides and highlights the SVG's rows one event at a time."""

import json
import os
import pkgutil

from .svg import Run, clean, ms_text, xml_text

# The page's data sits in a script element, which "</" would end, and "<!--"
# would change: none of the three characters of markup stays raw. One pass
# each over the text.
_SCRIPT_SAFE = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"})


def template() -> str:
    """The page, beside this module (in the tree or in the tool's zip)."""
    try:
        data = pkgutil.get_data(__package__, "page.html") if __package__ else None
    except (OSError, ValueError):
        data = None
    if data is None:
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html"), "rb") as f:
            data = f.read()
    return data.decode("utf-8")


def _number(v) -> str:
    return "-" if v is None else str(v)


def data_of(run: Run) -> str:
    origin = run.origin()
    events = []
    for r in run.rows:
        ev = {"t": round(r.time_usec - origin), "time": ms_text(r.time_usec - origin), "what": r.what, "side": r.side,
              "state": r.state if run.state_known else None, "trace": [clean(t) for t in r.trace]}
        if r.what == "pdu":
            ev.update({"pdu": r.pdu, "kind": r.kind, "seq": _number(r.seq_num), "ack": _number(r.ack_num),
                       "syn": r.syn, "ackflag": r.ack, "len": r.payload_size, "payload": clean(r.payload),
                       "lost": r.lost, "repeat": r.repeat, "channel": bool(r.channel),
                       "alarm": any(m[0] == "!" for m in r.marks),
                       "note": clean("; ".join("%s %s" % m for m in r.marks))})
        else:
            ev.update({"text": clean(r.text), "alarm": r.alarm})
        events.append(ev)
    page = {"title": clean(run.title), "command": clean(run.command or run.title), "state_known": run.state_known,
            "summary": [clean(s) for s in run.summary], "events": events}
    return json.dumps(page, ensure_ascii=False).translate(_SCRIPT_SAFE)


def render(run: Run, svg_text: str) -> str:
    """The page: `svg_text` is the picture --svg writes, as it is."""
    before, rest = template().split("{{SVG}}", 1)
    middle, after = rest.split("{{RUN}}", 1)
    before = before.replace("{{TITLE}}", xml_text(run.title), 1)
    return "".join([before, svg_text, middle, data_of(run), after])
