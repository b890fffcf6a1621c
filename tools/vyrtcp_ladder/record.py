# SPDX-License-Identifier: MIT
"""The lab's record, read strictly and as a stream: JSON Lines split on "\\n"
alone, every field checked against one schema table (the manual's RECORD
section lists the same), a bad line one RecordError naming its line and
field."""

import json
import re
from dataclasses import dataclass
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Sequence, Tuple

from . import _library as library

FORMAT = "vyrtcp-lab-record"
VERSIONS = (1, 2)
# A line of the record holds one event: a message of at most 1024 bytes
# written twice (text and hex) stays far below this.
MAX_LINE = 1 << 20
# 100,000 messages make about 800,000 events; ten times that is damage.
MAX_EVENTS = 10_000_000
U32 = (1 << 32) - 1
U63 = (1 << 63) - 1


class RecordError(Exception):
    def __init__(self, line: int, field: str, what: str):
        super().__init__("%d: %s: %s" % (line, field, what))
        self.line, self.field, self.what = line, field, what


@dataclass(frozen=True)
class Field:
    """One field: its type ("int", "bool", "str", "hex", "strings", "ints",
    "object"), its range or its choices, whether null is allowed, whether it
    must be there, the versions that carry it, and what it says (the manual's
    words)."""
    type: str
    low: Optional[int] = None
    high: Optional[int] = None
    choices: Tuple[str, ...] = ()
    null: bool = False
    needed: bool = True
    versions: Tuple[int, ...] = VERSIONS
    # For a datagram's fields: the actions that carry it (None: all).
    actions: Optional[Tuple[str, ...]] = None
    doc: str = ""


def _f(type_: str, low=None, high=None, **kw) -> Field:
    return Field(type_, low, high, **kw)


NUMBER = dict(null=True, doc="a header number, null for 0xFFFFFFFF (not carried)")
SIDES = ("client", "server")
SENT = ("sent", "dropped")

SCHEMA: Dict[str, Dict[str, Field]] = {
    "header": {
        "format": _f("str", choices=(FORMAT,), doc="always " + FORMAT),
        "version": _f("int", 1, 2, doc="1 or 2"),
        "library": _f("str", doc="the library's version"),
        "command": _f("strings", doc="the lab's command line, word by word"),
        "seed": _f("int", 0, U32, doc="the seed of the loss draws"),
        "settings": _f("object", doc="the run's settings, below"),
        "clock": _f("str", choices=("CLOCK_MONOTONIC",)),
        "time_unit": _f("str", choices=("usec",)),
    },
    "settings": {
        "messages": _f("int", 0, 100_000),
        "loss_client": _f("int", 0, 100),
        "loss_server": _f("int", 0, 100),
        "timeout_ms": _f("int", 1, 3_600_000),
        "seed_client": _f("int", 0, U32),
        "seed_server": _f("int", 0, U32),
        "drop": _f("drop", doc="--drop: version 1 the datagram places by side, version 2 the forms as given"),
        "duplicate": _f("any", null=True, needed=False, versions=(2,), doc="--duplicate, as the lab tells it"),
        "reorder": _f("int", 0, 100_000, null=True, needed=False, versions=(2,)),
        "delay_ms": _f("int", 0, 3_600_000, needed=False, versions=(2,)),
        "jitter_ms": _f("int", 0, 3_600_000, needed=False, versions=(2,)),
        "lesson": _f("str", null=True, needed=False, versions=(2,)),
        "command_equivalent": _f("words", null=True, needed=False, versions=(2,),
                                 doc="a lesson's full command, word by word"),
    },
    "datagram": {
        "side": _f("str", choices=SIDES),
        "action": _f("str", choices=("sent", "dropped", "received", "released")),
        "time_usec": _f("int", 0, U63),
        "pdu": _f("int", 1, MAX_EVENTS, null=True, doc="the PDU's number in the record, from 1"),
        "nth": _f("int", 1, MAX_EVENTS, null=True, actions=SENT,
                  doc="its place among its end's own datagrams; null for a copy of the lab's channel"),
        "repeat": _f("bool", actions=SENT),
        "at_once": _f("bool", actions=SENT),
        "channel": _f("str", choices=("copy", "held"), needed=False, actions=SENT),
        "held": _f("bool", needed=False, versions=(2,), actions=("sent",)),
        "delayed": _f("bool", needed=False, versions=(2,), actions=SENT),
        "cause": _f("str", choices=("loss", "drop"), needed=False, versions=(2,), actions=("dropped",)),
        "asked": _f("str", null=True, needed=False, versions=(2,), actions=("dropped",)),
        "message": _f("int", 1, 100_000, null=True, needed=False, versions=(2,), actions=SENT),
        "socket_usec": _f("int", 0, U63, actions=("received",)),
        "socket_time": _f("str", choices=("kernel", "read"), actions=("received",)),
        "kind": _f("str", choices=library.KINDS),
        "source_port": _f("int", 0, 65535),
        "dest_port": _f("int", 0, 65535),
        "seq_num": _f("int", 0, U32 - 1, **NUMBER),
        "ack_num": _f("int", 0, U32 - 1, **NUMBER),
        "syn": _f("int", 0, 255),
        "ack": _f("int", 0, 255),
        "fin": _f("int", 0, 255),
        "size": _f("int", 15, 65535, doc="the datagram's length, its 15-byte header counted"),
        "payload_size": _f("int", 0, 65520),
        "payload_start": _f("hex", 0, 32, doc="the payload's first bytes (at most 32) in hex"),
        "payload_text": _f("str"),
    },
    "message": {
        "side": _f("str", choices=SIDES),
        "action": _f("str", choices=("sent", "read"), versions=(2,),
                     doc="sent: handed to the client's send; read: the server program read it"),
        "time_usec": _f("int", 0, U63),
        "number": _f("int", 1, 100_000),
        "size": _f("int", 0, 1 << 16),
        "text": _f("str"),
        "hex": _f("hex", 0, 1 << 16),
    },
    "step": {
        "side": _f("str", choices=SIDES),
        "time_usec": _f("int", 0, U63),
        "step": _f("str", choices=library.STEPS),
        "state": _f("str", choices=library.STATES),
        "seq_loc": _f("int", -128, 127),
        "seq_dist": _f("int", -128, 127),
        "queued": _f("int", 0, 1 << 31),
        "message": _f("int", 1, 1 << 31, null=True, doc="the delivery's place, from 1; null for other steps"),
        "pdu": _f("object", null=True, doc="the header of the PDU the step answers, or null"),
        "text": _f("str", needed=False, versions=(1,)),
        "short": _f("str", needed=False, versions=(1,)),
        "alarm": _f("bool", needed=False, versions=(1,)),
    },
    "step.pdu": {
        "kind": _f("str", choices=library.KINDS),
        "seq_num": _f("int", 0, U32 - 1, **NUMBER),
        "ack_num": _f("int", 0, U32 - 1, **NUMBER),
        "syn": _f("int", 0, 255),
        "ack": _f("int", 0, 255),
        "fin": _f("int", 0, 255),
    },
    "trace": {
        "side": _f("str", choices=SIDES),
        "time_usec": _f("int", 0, U63),
        "text": _f("str"),
    },
    "end": {
        "time_usec": _f("int", 0, U63),
        "reason": _f("str", choices=("done", "interrupted", "failed")),
        "why": _f("str", null=True),
        "client_status": _f("int", -1 << 31, U32, null=True),
        "server_status": _f("int", -1 << 31, U32, null=True),
    },
    # Version 1's last line: the lab's own counts, read for its time alone.
    "summary": {
        "time_usec": _f("int", 0, U63),
    },
}
EVENTS = {1: ("datagram", "message", "step", "summary"), 2: ("datagram", "message", "step", "trace", "end")}
# A held datagram's late send by the lab's channel says only which it is.
RELEASED = ("side", "time_usec", "pdu")

_SURROGATE = re.compile("[\ud800-\udfff]")
_HEX = re.compile("[0-9a-f]*")


def _reject_constant(name: str):
    raise ValueError("%s is not a number JSON allows" % name)


def _no_repeated_keys(pairs):
    obj = dict(pairs)
    if len(obj) != len(pairs):
        seen = set()
        for key, _ in pairs:
            if key in seen:
                raise ValueError("the key %r appears twice" % key)
            seen.add(key)
    return obj


_PLAN: Dict[Tuple[str, int, Optional[str], str], Tuple[list, list]] = {}


def _plan(table: str, version: int, action: Optional[str], prefix: str) -> Tuple[list, list]:
    """The fields a line of `table` carries, and those it must not, for its
    version and action: worked out once."""
    key = (table, version, action, prefix)
    plan = _PLAN.get(key)
    if plan is None:
        carried, foreign = [], []
        for name, rule in SCHEMA[table].items():
            if version not in rule.versions or (rule.actions is not None and action not in rule.actions):
                foreign.append((name, prefix + name))
            else:
                carried.append((name, prefix + name, rule, _fast(rule)))
        plan = _PLAN[key] = (carried, foreign)
    return plan


def _fast(rule: Field):
    """A quick test that a value is right for `rule`; when it says no, the
    full check says what is wrong (or finds it right after all)."""
    t = rule.type
    if t == "int":
        low, high = rule.low, rule.high
        return lambda v: type(v) is int and low <= v <= high
    if t == "bool":
        return lambda v: type(v) is bool
    if t == "str" and rule.choices:
        choices = frozenset(rule.choices)
        return lambda v: type(v) is str and v in choices
    if t == "str":
        return lambda v: type(v) is str and v.isascii()
    if t == "hex":
        most = 2 * rule.high
        return lambda v: type(v) is str and len(v) % 2 == 0 and len(v) <= most and _HEX.fullmatch(v) is not None
    return lambda v: False


def _check(table: str, obj: Dict[str, Any], line: int, version: int, prefix: str = "",
           action: Optional[str] = None) -> None:
    carried, foreign = _plan(table, version, action, prefix)
    for name, where in foreign:
        if name in obj:
            raise RecordError(line, where, "not a field of this event in version %d" % version)
    for name, where, rule, fast in carried:
        value = obj.get(name, _MISSING)
        if fast(value):
            continue
        if value is _MISSING:
            if rule.needed:
                raise RecordError(line, where, "missing")
            continue
        if value is None:
            if not rule.null:
                raise RecordError(line, where, "null, where %s is needed" % _type_words(rule))
            continue
        _check_value(rule, value, line, where)


_MISSING = object()


def _type_words(rule: Field) -> str:
    return {"int": "a whole number", "bool": "true or false", "str": "a string", "hex": "a hex string",
            "strings": "a list of strings", "object": "an object", "any": "a value",
            "words": "a string or a list of strings",
            "drop": "an object or a list of strings"}[rule.type]


def _is_words(value: Any) -> bool:
    return isinstance(value, str) or (isinstance(value, list) and all(isinstance(v, str) for v in value))


# Whether a value has a field's type.
_HAS_TYPE = {
    "int": lambda v: type(v) is int,
    "bool": lambda v: type(v) is bool,
    "str": lambda v: type(v) is str,
    "hex": lambda v: type(v) is str,
    "object": lambda v: type(v) is dict,
    "strings": lambda v: type(v) is list and all(type(x) is str for x in v),
    "drop": lambda v: type(v) in (dict, list),
    "any": lambda v: type(v) is not float,
    "words": _is_words,
}


def _check_value(rule: Field, value: Any, line: int, where: str) -> None:
    t = rule.type
    if not _HAS_TYPE[t](value):
        raise RecordError(line, where, "%s, where %s is needed" % (_json_type(value), _type_words(rule)))
    if t == "int":
        if not rule.low <= value <= rule.high:
            raise RecordError(line, where, "%d is out of range (%d to %d)" % (value, rule.low, rule.high)
                              if abs(value) < 1 << 64 else "a number of %d digits is out of range" % len(str(value)))
        return
    if t == "bool" or t == "object":
        return
    if t == "str":
        if rule.choices:
            if value not in rule.choices:
                raise RecordError(line, where, "%s is none of %s" % (_short(value), ", ".join(rule.choices)))
            return
    if t in ("str", "hex", "strings", "words"):
        for text in value if isinstance(value, list) else (value,):
            if not text.isascii() and _SURROGATE.search(text):
                raise RecordError(line, where, "holds a lone surrogate, which is no character")
    if t == "hex":
        if len(value) % 2 or not _HEX.fullmatch(value):
            raise RecordError(line, where, "not pairs of small hex digits")
        if len(value) // 2 > rule.high:
            raise RecordError(line, where, "%d bytes, more than %d" % (len(value) // 2, rule.high))


def _json_type(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return "a whole number"
    if isinstance(value, float):
        return "a number with a fraction"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, list):
        return "a list"
    if isinstance(value, dict):
        return "an object"
    return "null"


def _short(value: str) -> str:
    return json.dumps(value if len(value) <= 24 else value[:24] + "...")


_DECODER = json.JSONDecoder(parse_constant=_reject_constant, object_pairs_hook=_no_repeated_keys)


def parse_line(raw: bytes, number: int) -> Dict[str, Any]:
    """One line as a JSON object, or a RecordError."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as err:
        raise RecordError(number, "line", "not UTF-8 (byte %d)" % (err.start + 1))
    try:
        obj = _DECODER.decode(text)
    except RecursionError:
        raise RecordError(number, "line", "nested too deep")
    except ValueError as err:
        raise RecordError(number, "line", "not JSON: %s" % str(err).split(": line")[0])
    if not isinstance(obj, dict):
        raise RecordError(number, "line", "%s, where an object is needed" % _json_type(obj))
    return obj


def check_header(obj: Dict[str, Any], line: int = 1) -> int:
    """The record's version, once its first line is checked."""
    fmt = obj.get("format")
    if fmt != FORMAT:
        raise RecordError(line, "format", "not a vyrtcp-lab record" if fmt is None else
                          "%s, not %s" % (_short(str(fmt)), FORMAT))
    version = obj.get("version")
    if not isinstance(version, int) or isinstance(version, bool) or version not in VERSIONS:
        raise RecordError(line, "version", "%s: this tool reads versions %s" % (
            json.dumps(version) if not isinstance(version, str) else _short(version),
            " and ".join(map(str, VERSIONS))))
    _check("header", obj, line, version)
    _check("settings", obj["settings"], line, version, "settings.")
    drop = obj["settings"]["drop"]
    if version == 2:
        _check_value(Field("strings"), drop, line, "settings.drop")
    else:
        if not isinstance(drop, dict):
            raise RecordError(line, "settings.drop", "%s, where an object is needed" % _json_type(drop))
        for side in SIDES:
            places = drop.get(side)
            if not isinstance(places, list) or not all(isinstance(p, int) and not isinstance(p, bool)
                                                       and 1 <= p <= MAX_EVENTS for p in places):
                raise RecordError(line, "settings.drop." + side, "not a list of datagram places")
    return version


def check_event(obj: Dict[str, Any], line: int, version: int) -> None:
    name = obj.get("event")
    if name not in EVENTS[version]:
        raise RecordError(line, "event", "missing" if name is None else "%s is none of %s" % (
            _short(name) if isinstance(name, str) else _json_type(name), ", ".join(EVENTS[version])))
    action = obj.get("action") if name == "datagram" else None
    if name == "datagram":
        if action is None:
            raise RecordError(line, "action", "missing")
        _check_value(SCHEMA["datagram"]["action"], action, line, "action")
        if action == "released":
            if version < 2:
                raise RecordError(line, "action", "released is version 2's")
            for field in RELEASED:
                rule = SCHEMA["datagram"][field]
                if obj.get(field) is None:
                    raise RecordError(line, field, "missing" if field not in obj else "null")
                _check_value(rule, obj[field], line, field)
            return
    _check(name, obj, line, version, action=action)
    if name == "step":
        if obj["pdu"] is not None:
            _check("step.pdu", obj["pdu"], line, version, "pdu.")
        if (obj["message"] is None) == (obj["step"] == "delivered"):
            raise RecordError(line, "message", "null for a delivery" if obj["message"] is None
                              else "given for a step that delivers nothing")
    elif name == "datagram":
        if obj["payload_size"] != obj["size"] - 15:
            raise RecordError(line, "payload_size", "%d, but the datagram's %d bytes less the header make %d"
                              % (obj["payload_size"], obj["size"], obj["size"] - 15))
        shown = len(obj["payload_start"]) // 2
        if shown != min(obj["payload_size"], 32):
            raise RecordError(line, "payload_start", "%d bytes of a payload of %d" % (shown, obj["payload_size"]))
        if obj["pdu"] is None and action != "received":
            raise RecordError(line, "pdu", "null for a datagram sent")
        if action != "received" and obj["nth"] is None:
            if obj.get("channel") != "copy":
                raise RecordError(line, "nth", "null for a datagram of its end")
    elif name == "message":
        if len(obj["hex"]) // 2 != obj["size"]:
            raise RecordError(line, "hex", "%d bytes of a message of %d" % (len(obj["hex"]) // 2, obj["size"]))


class Reader:
    """The record's header, then its events, read from `stream` line by line.
    `cut` says, after the events, that the last line stopped half-way."""

    def __init__(self, stream: BinaryIO, first: bytes = b""):
        self.stream = stream
        self._read = getattr(stream, "read1", stream.read)
        self.pending = first
        self.line = 0
        self.cut = False
        self.version = 0
        self.header: Dict[str, Any] = {}

    def _lines(self) -> Iterator[Tuple[bytes, bool]]:
        """Each line's bytes, and whether its newline came."""
        buf = self.pending
        self.pending = b""
        while True:
            start = 0
            while True:
                end = buf.find(b"\n", start)
                if end < 0:
                    break
                yield buf[start:end], True
                start = end + 1
            buf = buf[start:]
            if len(buf) > MAX_LINE:
                raise RecordError(self.line + 1, "line", "longer than %d bytes: not a record" % MAX_LINE)
            # What the pipe holds now, not a full buffer: a live record is
            # drawn line by line as the lab writes it.
            chunk = self._read(1 << 16)
            if not chunk:
                if buf:
                    yield buf, False
                return
            buf += chunk

    def read_header(self) -> Dict[str, Any]:
        self._it = self._lines()
        for raw, _whole in self._it:
            self.line = 1
            obj = parse_line(raw, 1)
            self.version = check_header(obj)
            self.header = obj
            return obj
        raise RecordError(1, "format", "the record is empty")

    def events(self) -> Iterator[Dict[str, Any]]:
        ended = False
        count = 0
        for raw, whole in self._it:
            self.line += 1
            if len(raw) > MAX_LINE:
                raise RecordError(self.line, "line", "longer than %d bytes: not a record" % MAX_LINE)
            try:
                obj = parse_line(raw, self.line)
            except RecordError:
                if not whole:
                    self.cut = True
                    return
                raise
            if ended:
                raise RecordError(self.line, "event", "after the end line")
            check_event(obj, self.line, self.version)
            count += 1
            if count > MAX_EVENTS:
                raise RecordError(self.line, "event", "more than %d events: this tool draws no more" % MAX_EVENTS)
            ended = obj["event"] in ("end", "summary")
            obj["line"] = self.line
            yield obj
