# SPDX-License-Identifier: MIT
"""The page to step through a run in a browser: one self-contained file, the
run's PDUs and steps in their order, each end's state after each."""

import json
import os
import pkgutil
from typing import List, Optional, Tuple, Union

from .analysis import Pdu, Step


def template() -> str:
    data = pkgutil.get_data(__package__, "vyrtcp_page.html")
    if data is None:
        raise OSError("the page's template is missing from the tool")
    return data.decode("utf-8")


def render(title: str, command: str, items: List[Union[Pdu, Step]], summary: List[str], state_known: bool) -> str:
    start = items[0].time if items else 0.0
    holds = {"client": None, "server": None}
    events = []
    for it in items:
        if isinstance(it, Step):
            holds[it.side] = {"state": it.state, "next": it.seq_loc, "expect": it.seq_dist,
                              "queue": it.queued}
            events.append({"t": round(it.time - start), "what": "step", "side": it.side, "text": it.text,
                           "alarm": it.alarm, "state": dict(holds), "trace": []})
            continue
        h = it.header
        num = lambda v: "-" if v == 0xFFFFFFFF else str(v)  # noqa: E731
        events.append({
            "t": round(it.time - start), "what": "pdu", "side": it.side, "kind": it.kind,
            "seq": num(h.seq_num) if h else "-", "ack": num(h.ack_num) if h else "-",
            "syn": h.syn if h else 0, "ackflag": h.ack if h else 0, "len": it.payload_size,
            "payload": it.payload[:64].decode("utf-8", "replace"), "lost": it.lost,
            "repeat": it.repeat is not None, "channel": it.repeat == "channel",
            "alarm": any(m[0] == "!" for m in it.marks) and not it.lost,
            "note": "; ".join("%s %s" % m for m in it.marks), "state": dict(holds), "trace": []})
    run = {"title": title, "command": command, "state_known": state_known, "summary": summary, "events": events}
    # The data sits in a script element, which "</" would end: "<" and ">"
    # only come inside strings, where the escapes mean the same.
    data = json.dumps(run, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e")
    data = data.replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")
    return template().replace("{{RUN}}", data, 1)
