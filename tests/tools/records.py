# SPDX-License-Identifier: MIT
"""Small lab records written by hand: a Run says what each end did, in
milliseconds, and gives the record's lines as the lab writes them."""

import json

NONE = None  # a number the PDU does not carry: null in the record
PORTS = {"client": 0, "server": 1234}
# The fields of each kind's header: (seq_num, ack_num, syn, ack).
KIND_FLAGS = {"SYN": (1, 0), "SYN-ACK": (1, 1), "DATA": (0, 0), "ACK": (0, 1)}


class Run:
    def __init__(self, messages=2, timeout_ms=50, version=2, **settings):
        self.version = version
        s = {"messages": messages, "loss_client": 0, "loss_server": 0, "timeout_ms": timeout_ms,
             "seed_client": 1, "seed_server": 2, "drop": {"client": [], "server": []} if version == 1 else []}
        s.update(settings)
        self.header = {"format": "vyrtcp-lab-record", "version": version, "library": "1.2.0",
                       "command": ["vyrtcp-lab", "--messages", str(messages)], "seed": 1, "settings": s,
                       "clock": "CLOCK_MONOTONIC", "time_unit": "usec"}
        self.events = []
        self.pdus = {}
        self.nth = {"client": 0, "server": 0}
        self.delivered = 0
        # Version 2 tells the programs' own messages: each new DATA's text as
        # the client hands it over, each delivery's as the server reads it.
        self.last_data = None
        self.sent_messages = 0
        self.texts = {}  # each PDU's whole payload: the record keeps its first 32 bytes

    @staticmethod
    def usec(ms):
        return int(round(1_000_000 + ms * 1000))

    def _datagram(self, side, action, ms, kind, seq=NONE, ack=NONE, text=b"", **extra):
        syn, ackflag = KIND_FLAGS[kind]
        other = "server" if side == "client" else "client"
        e = {"event": "datagram", "side": side, "action": action, "time_usec": self.usec(ms)}
        e.update(extra)
        e.update({"kind": kind, "source_port": PORTS[side], "dest_port": PORTS[other], "seq_num": seq,
                  "ack_num": ack, "syn": syn, "ack": ackflag, "fin": 0, "size": 15 + len(text),
                  "payload_size": len(text), "payload_start": text[:32].hex(),
                  "payload_text": text[:32].decode("utf-8", "replace")})
        return e

    def send(self, side, ms, kind, seq=NONE, ack=NONE, text=b"", lost=False, channel=None, held=False,
             cause="loss", asked=None, nth=None):
        """A PDU sent (or lost at its sender); its number."""
        number = len(self.pdus) + 1
        if self.version == 2 and side == "client" and kind == "DATA" and channel is None \
                and self.last_data != (seq, text):
            self.sent_messages += 1
            self.message(ms, self.sent_messages, text, "sent")
        if side == "client" and kind == "DATA" and channel is None:
            self.last_data = (seq, text)
        if channel != "copy":
            self.nth[side] += 1
        extra = {"pdu": number, "nth": nth if nth is not None else self.nth[side], "repeat": False,
                 "at_once": False}
        if channel:
            extra["channel"] = channel
        if held:
            extra["held"] = True
        if lost and self.version == 2:
            extra.update({"cause": cause, "asked": asked})
        e = self._datagram(side, "dropped" if lost else "sent", ms, kind, seq, ack, text, **extra)
        self.pdus[number] = e
        self.texts[number] = text
        self.events.append(e)
        return number

    def read(self, number, ms, waited_ms=0.0):
        """PDU `number` read by the other end at `ms`, in its socket since `ms - waited_ms`."""
        s = self.pdus[number]
        side = "server" if s["side"] == "client" else "client"
        text = bytes.fromhex(s["payload_start"])
        e = self._datagram(side, "received", ms, s["kind"], s["seq_num"], s["ack_num"], text, pdu=number,
                           socket_usec=self.usec(ms - waited_ms), socket_time="kernel")
        for k in ("source_port", "dest_port", "size", "payload_size"):
            e[k] = s[k]
        self.events.append(e)

    def step(self, side, ms, name, state="ESTABLISHED", seq_loc=0, seq_dist=0, pdu=None):
        message = None
        if name == "delivered":
            self.delivered += 1
            message = self.delivered
        header = None
        if pdu is not None:
            s = self.pdus[pdu]
            header = {k: s[k] for k in ("kind", "seq_num", "ack_num", "syn", "ack", "fin")}
        self.events.append({"event": "step", "side": side, "time_usec": self.usec(ms), "step": name,
                            "state": state, "seq_loc": seq_loc, "seq_dist": seq_dist, "queued": 0,
                            "message": message, "pdu": header})
        if name == "delivered" and self.version == 2:
            self.message(ms + 0.001, message, self.texts[pdu], "read")

    def message(self, ms, number, text, action="read"):
        e = {"event": "message", "side": "server" if action == "read" else "client", "time_usec": self.usec(ms)}
        if self.version == 2:
            e["action"] = action
        e.update({"number": number, "size": len(text), "text": text.decode("utf-8", "replace"), "hex": text.hex()})
        self.events.append(e)

    def end(self, ms, reason="done", why=None):
        self.events.append({"event": "end", "time_usec": self.usec(ms), "reason": reason, "why": why,
                            "client_status": 0, "server_status": 0})

    def handshake(self, ms=0.0):
        """SYN, the SYN-ACK and its copy at once, the handshake ACK; the times
        of a run without loss. Returns the time after it."""
        syn = self.send("client", ms, "SYN", seq=0)
        self.step("client", ms + 0.01, "state", "SYN_SENT")
        self.read(syn, ms + 0.05)
        synack = self.send("server", ms + 0.06, "SYN-ACK", seq=0, ack=0)
        self.step("server", ms + 0.07, "syn_answered", "SYN_RECEIVED", pdu=syn)
        copy = self.send("server", ms + 0.08, "SYN-ACK", seq=0, ack=0)
        self.read(synack, ms + 0.2)
        hs = self.send("client", ms + 0.21, "ACK", ack=0)
        self.step("client", ms + 0.22, "synack_taken", pdu=synack)
        self.read(hs, ms + 0.3)
        self.step("server", ms + 0.31, "state")
        self.read(copy, ms + 0.32)
        again = self.send("client", ms + 0.33, "ACK", ack=0)
        self.step("client", ms + 0.34, "synack_again", pdu=copy)
        self.read(again, ms + 0.4)
        self.step("server", ms + 0.41, "ignored", pdu=again)
        return ms + 1.0

    def exchange(self, ms, message, text, seq):
        """One message sent, delivered and acknowledged without loss."""
        data = self.send("client", ms, "DATA", seq=seq, text=text)
        self.read(data, ms + 0.05)
        ack = self.send("server", ms + 0.06, "ACK", ack=seq)
        self.step("server", ms + 0.07, "delivered", seq_dist=1 - seq, pdu=data)
        self.read(ack, ms + 0.1)
        self.step("client", ms + 0.11, "ack_taken", seq_loc=1 - seq, pdu=ack)
        return ms + 1.0

    def lines(self):
        return [json.dumps(self.header)] + [json.dumps(e) for e in self.events]

    def bytes(self):
        return "".join(line + "\n" for line in self.lines()).encode()
