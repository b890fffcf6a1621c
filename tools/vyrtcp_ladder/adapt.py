# SPDX-License-Identifier: MIT
"""The drawing's rows from what the tool has decoded: a capture's PDUs and
their marks, or a lab record's events (its sends, losses and steps, each
datagram's arrival and reading)."""

import os
from typing import Dict, List, Optional

from svg import Row, Run, time_text

NOT_CARRIED = 0xFFFFFFFF


def printable(data: bytes, most: int = 16) -> str:
    """The first bytes as text, each byte outside printable ASCII as \\xNN."""
    text = "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data[:most])
    return '"%s"%s' % (text, "..." if len(data) > most else "")


def _carried(v: Optional[int]) -> Optional[int]:
    return None if v is None or v == NOT_CARRIED else v


def capture_run(tool, path: str, pdus, connections, endpoints) -> Run:
    rows: List[Row] = []
    for p in pdus:
        h = p.header
        rows.append(Row(
            "pdu", "client" if p.from_client else "server", round(p.time * 1e6), pdu=p.index, kind=p.kind,
            label=p.label() + (" " + printable(p.payload) if p.payload else ""), marks=list(p.marks),
            repeat=any(m[0] == "~" for m in p.marks), seq_num=_carried(h.seq_num) if h else None,
            ack_num=_carried(h.ack_num) if h else None, syn=h.syn if h else 0, ack=h.ack if h else 0,
            payload_size=len(p.payload), payload=p.payload[:64].decode("utf-8", "replace")))
    summary: List[str] = []
    for conn in connections:
        summary.append("summary" + (" of connection %d" % conn.number if len(connections) > 1 else ""))
        summary.extend("  " + s for s in tool.summary_lines(conn))
    client, server = endpoints if endpoints else ("client", "server")
    gaps = sorted(b.time - a.time for a, b in zip(pdus, pdus[1:]) if b.time > a.time)
    quiet = max(0.005, 20 * gaps[len(gaps) // 2]) if gaps else 1.0
    return Run("VYR-TCP ladder of " + path, "client %s, server %s" % (client, server), rows, summary,
               quiet_usec=round(quiet * 1e6), state_known=False, command="vyrtcp-ladder " + path)


def record_run(tool, head: dict, events: List[dict]) -> Run:
    settings = head.get("settings", {})
    timeout = settings.get("timeout_ms", 100) * 1000
    rows: List[Row] = []
    by_pdu: Dict[int, Row] = {}
    last_of: Dict[tuple, Row] = {}
    # The DATA the server took last, to say what its next ACK answers.
    server_took: Optional[Row] = None
    holds: Dict[str, Optional[dict]] = {"client": None, "server": None}
    for e in events:
        kind = e.get("event")
        if kind == "datagram" and e["action"] == "received":
            r = by_pdu.get(e.get("pdu"))
            if r is None:
                continue
            r.arrived_usec, r.read_usec = e.get("socket_usec"), e["time_usec"]
            if r.read_usec - r.arrived_usec > timeout / 4:
                r.marks.append(("~", "waited %s in the %s's socket before it was read"
                                % (time_text(r.read_usec - r.arrived_usec), e["side"])))
            if e["side"] == "server" and r.kind == "DATA":
                server_took = r
            continue
        if kind == "datagram":
            none = NOT_CARRIED
            header = tool.Header(e["source_port"], e["dest_port"], none if e["seq_num"] is None else e["seq_num"],
                                 none if e["ack_num"] is None else e["ack_num"], e["syn"], e["ack"], e["fin"])
            from_client = e["side"] == "client"
            kind_name, _ = tool.classify(header, from_client)
            payload = bytes.fromhex(e.get("payload_start", ""))
            pdu = tool.Pdu(e["pdu"], e["time_usec"] / 1e6, from_client, e["size"], header, payload, kind_name)
            label = pdu.label()
            if e["payload_size"] > 0:
                label += " " + printable(payload, 16)
                if e["payload_size"] > len(payload) and not label.endswith("..."):
                    label += "..."
            lost = e["action"] == "dropped"
            marks = []
            if lost:
                asked = e.get("asked")
                marks.append(("!", "LOST at the %s, before it left: %s (its datagram %d)"
                              % (e["side"], "asked by --drop " + asked if asked else
                                 "dropped by the emulator" if e.get("cause") == "loss" else "dropped",
                                 e["nth"])))
            before = last_of.get((e["side"], kind_name))
            if e.get("at_once"):
                marks.append(("~", "the copy the server's repeating thread sends at once"))
            elif e.get("repeat") and before is not None:
                gap = e["time_usec"] - before.time_usec
                if kind_name in ("SYN", "SYN-ACK", "DATA"):
                    marks.append(("~", "repeat after %s (time-out %s)" % (time_text(gap), time_text(timeout))))
                elif kind_name == "ACK" and server_took is not None and not (server_took.repeat
                                                                              or server_took.channel):
                    marks.append(("~", "ACK again: the server took DATA seq=%s for a repeat"
                                  % server_took.seq_num))
                else:
                    marks.append(("~", "repeat, answering a repeated %s" % ("SYN-ACK" if from_client else "DATA")))
            if e.get("channel") == "copy":
                marks.append(("~", "a copy the lab's channel sent on its own"))
            elif e.get("channel") == "held":
                marks.append(("~", "held back by the lab's channel"))
            r = Row("pdu", e["side"], e["time_usec"], pdu=e["pdu"], kind=kind_name, label=label, marks=marks,
                    lost=lost, repeat=bool(e.get("repeat")), channel=e.get("channel"),
                    seq_num=e["seq_num"], ack_num=e["ack_num"], syn=e["syn"], ack=e["ack"],
                    payload_size=e["payload_size"],
                    payload=e.get("payload_text") or payload.decode("utf-8", "replace"),
                    state=dict(holds))
            by_pdu[e["pdu"]] = r
            last_of[(e["side"], kind_name)] = r
            rows.append(r)
        elif kind == "step":
            side = e["side"]
            if side == "client":
                holds["client"] = {"state": e["state"], "next": e["seq_loc"], "expect": e["seq_dist"]}
            else:
                holds["server"] = {"state": e["state"], "expect": e["seq_dist"], "next": e["seq_loc"],
                                   "queue": e.get("queued")}
            rows.append(Row("step", side, e["time_usec"], text=e.get("text") or e["step"],
                            alarm=bool(e.get("alarm")), state=dict(holds)))
    for r in rows:
        if r.what == "pdu" and not r.lost and r.arrived_usec is None:
            r.marks.append(("~", "never read"))
    summary = next((e.get("lines", []) for e in events if e.get("event") == "summary"), [])
    words = list(head.get("command", []))
    command = " ".join([os.path.basename(words[0])] + words[1:]) if words else "vyrtcp-lab"
    s = settings
    subtitle = "seed %s (client %s, server %s); loss %s %% and %s %%, time-out %s ms" % (
        head.get("seed"), s.get("seed_client"), s.get("seed_server"), s.get("loss_client"), s.get("loss_server"),
        s.get("timeout_ms"))
    first_pdu = next((r.time_usec for r in rows if r.what == "pdu"), None)
    return Run(command, subtitle, rows, summary, quiet_usec=timeout // 4, origin_usec=first_pdu,
               state_known=True, command=command)
