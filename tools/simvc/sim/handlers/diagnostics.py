"""The diagnostics channel: messages of at most 63 bytes, sent to the host as
H4 type 7 (63 bytes, or the 3-byte short form under byte flow) or tunnelled
in the vendor event 0xFF after an 'N'; received as type 7 or tunnelled in the
vendor command 0xFC4C behind the prefix EF BE AD DE.

answers maps a diagnostics command's first byte to a function(message)
returning the messages to send back; the diagnostics behaviour adds entries."""
from . import Handler
from .. import h4, hci

TUNNEL_PREFIX = bytes([0xEF, 0xBE, 0xAD, 0xDE])


class Diagnostics(Handler):
    name = "diagnostics"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.answers = {}
        self.in_events = bool(ctrl.options.get("diag_in_events"))

    def on_diag(self, message):
        self._command(message, "h4")
        return True

    def on_command(self, opcode, params, ptype):
        if opcode != hci.OP_VENDOR_WRITE_RAM or params[:4] != TUNNEL_PREFIX:
            return False
        self.ctrl.command_complete(opcode, b"\x00")
        self._command(params[4:], "tunnelled")
        return True

    def _command(self, message, how):
        # The note leaves out the zero fill of a whole 63-byte message.
        shown = message.rstrip(b"\x00") if len(message) > h4.DIAG_SHORT_SIZE else message
        self.ctrl.note("diag-command", "%s %s" % (how, h4.hexline(shown)))
        answer = self.answers.get(message[:1] and message[0])
        for reply in (answer(message) if answer else []):
            self.send(reply)

    def send(self, message, in_event=None):
        """One diagnostics message to the host, the way this controller sends them."""
        message = bytes(message)
        if self.in_events if in_event is None else in_event:
            self.ctrl.send_event(hci.event(hci.EV_VENDOR, b"N" + message))
        else:
            self.ctrl.send_host_packet(h4.diag_packet(message, self.ctrl.byte_flow))

    def named_events(self):
        return {
            "diag": lambda args: self.send(h4.parse_hex(" ".join(args)), False),
            "diag_event": lambda args: self.send(h4.parse_hex(" ".join(args)), True),
        }
