"""Scenario files: what to send when, what to refuse, faults to inject.

A JSON object with a list "rules"; each rule has one trigger and one action:

  triggers  "after_command": opcode (number or "0x0c03")   every time it is received
            "at_ms": milliseconds after start               once
            "on_signal": "USR1" or "USR2"                   every time
            "on_control": name  (control line "trigger <name>")
  actions   "send": hex bytes to the host, H4 type byte first
            "event": a named event, "args": [its words]
            "refuse": status  (after_command only: Command Complete with
                      that status instead of the normal answer)
            "fault": "drop_byte" | "corrupt_crc" | "close" | "late"
                      drop_byte: the next packet to the host loses the byte
                      at "index" (default: its last); corrupt_crc: the next
                      frame's check bytes are wrong; close: the line closes;
                      late: (after_command) the answer waits "delay_ms"
  optional  "delay_ms": wait before the action (default 0)
            "times": how often the rule fires (default: always; at_ms once)
"""
import json

TRIGGERS = ("after_command", "at_ms", "on_signal", "on_control")
ACTIONS = ("send", "event", "refuse", "fault")
FAULTS = ("drop_byte", "corrupt_crc", "close", "late")
SIGNALS = ("USR1", "USR2")


class ScenarioError(Exception):
    pass


def _opcode(value, where):
    if isinstance(value, int) and not isinstance(value, bool):
        opcode = value
    elif isinstance(value, str):
        try:
            opcode = int(value, 0)
        except ValueError:
            raise ScenarioError("%s: opcode %r is not a number" % (where, value))
    else:
        raise ScenarioError("%s: opcode must be a number or text" % where)
    if not 0 <= opcode <= 0xFFFF:
        raise ScenarioError("%s: opcode 0x%x out of range" % (where, opcode))
    return opcode


class Rule:
    def __init__(self, raw, index):
        where = "rule %d" % index
        if not isinstance(raw, dict):
            raise ScenarioError("%s: not an object" % where)
        unknown = set(raw) - set(TRIGGERS) - set(ACTIONS) - {"args", "index", "delay_ms", "times", "comment"}
        if unknown:
            raise ScenarioError("%s: unknown keys %s" % (where, ", ".join(sorted(unknown))))
        triggers = [k for k in TRIGGERS if k in raw]
        actions = [k for k in ACTIONS if k in raw]
        if len(triggers) != 1:
            raise ScenarioError("%s: needs exactly one trigger of %s" % (where, ", ".join(TRIGGERS)))
        if len(actions) != 1:
            raise ScenarioError("%s: needs exactly one action of %s" % (where, ", ".join(ACTIONS)))
        self.trigger, self.action = triggers[0], actions[0]
        value = raw[self.trigger]
        if self.trigger == "after_command":
            self.opcode = _opcode(value, where)
        elif self.trigger == "at_ms":
            if not isinstance(value, (int, float)) or value < 0:
                raise ScenarioError("%s: at_ms must be a number >= 0" % where)
            self.at_ms = value
        elif self.trigger == "on_signal":
            if value not in SIGNALS:
                raise ScenarioError("%s: on_signal must be one of %s" % (where, ", ".join(SIGNALS)))
            self.signal = value
        else:
            if not isinstance(value, str) or not value:
                raise ScenarioError("%s: on_control needs a name" % where)
            self.control = value
        self.delay_ms = raw.get("delay_ms", 0)
        if not isinstance(self.delay_ms, (int, float)) or self.delay_ms < 0:
            raise ScenarioError("%s: delay_ms must be a number >= 0" % where)
        self.times = raw.get("times", 1 if self.trigger == "at_ms" else None)
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise ScenarioError("%s: times must be a whole number >= 1" % where)
        value = raw[self.action]
        if self.action == "send":
            from .h4 import parse_hex
            try:
                self.data = parse_hex(value)
            except (ValueError, AttributeError):
                raise ScenarioError("%s: send needs hex bytes" % where)
            if not self.data:
                raise ScenarioError("%s: send needs at least one byte" % where)
        elif self.action == "event":
            if not isinstance(value, str):
                raise ScenarioError("%s: event needs a name" % where)
            self.event = value
            self.args = [str(a) for a in raw.get("args", [])]
        elif self.action == "refuse":
            if self.trigger != "after_command":
                raise ScenarioError("%s: refuse goes with after_command" % where)
            if not isinstance(value, int) or not 1 <= value <= 255:
                raise ScenarioError("%s: refuse needs an error status 1..255" % where)
            self.status = value
        else:
            if value not in FAULTS:
                raise ScenarioError("%s: fault must be one of %s" % (where, ", ".join(FAULTS)))
            if value == "late" and self.trigger != "after_command":
                raise ScenarioError("%s: the late fault goes with after_command" % where)
            self.fault = value
            self.index = raw.get("index")
            if self.index is not None and not isinstance(self.index, int):
                raise ScenarioError("%s: index must be a whole number" % where)
        self.fired = 0

    def use(self):
        """Counts one firing; False when the rule is used up."""
        if self.times is not None and self.fired >= self.times:
            return False
        self.fired += 1
        return True


def parse(text):
    try:
        raw = json.loads(text)
    except ValueError as error:
        raise ScenarioError("not JSON: %s" % error)
    if not isinstance(raw, dict) or not isinstance(raw.get("rules"), list):
        raise ScenarioError('a scenario is an object with a list "rules"')
    return [Rule(r, i) for i, r in enumerate(raw["rules"])]


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read())
