"""Behaviour modules of the simulated controller.

Each module gives one Handler subclass; ALL lists them in the order they are
asked. A handler answers what it knows and returns True; False passes the
packet on to the next handler and finally to the emulator behind (or to the
built-in answers without one). Later behaviour (download frames, SCO, more
diagnostics, the Three-Wire link layer) goes into a module of its own here,
added to ALL.
"""


class Handler:
    name = "handler"

    def __init__(self, ctrl):
        self.ctrl = ctrl

    # Extra type bytes at the start of a host packet that are not H4 (raw
    # messages such as the negotiation request): type byte -> length(buf)
    # returning the total length or None to wait.
    def raw_types(self):
        return {}

    def on_raw(self, packet):
        return False

    def on_command(self, opcode, params, ptype):
        """An HCI command (ptype 1) or a vendor command (ptype 8)."""
        return False

    def on_acl(self, packet):
        return False

    def on_run_end(self):
        """The ACL packets handed over one after the other are all in: the
        read that brought them is cut, or another kind of packet follows."""

    def on_sco(self, packet):
        return False

    def on_diag(self, message):
        return False

    def on_upstream(self, packet):
        """A packet from the emulator on its way to the host; True swallows it."""
        return False

    def named_events(self):
        """name -> function(args) for the control socket and scenarios."""
        return {}

    def watch(self):
        """[(socket, function())] the main loop calls when a socket is readable."""
        return []


def all_handlers():
    from . import threewire, vendor, negotiation, diagregisters, diagnostics, aclbuffers, standard, driverbackend
    from . import bootcode
    from . import sco
    from . import audiostream
    return [driverbackend.DriverBackend, threewire.ThreeWire, vendor.VendorUart, negotiation.Negotiation, diagregisters.DiagRegisters,
            diagnostics.Diagnostics, bootcode.BootCode, audiostream.AudioStream, sco.SCO, aclbuffers.ACLBuffers, standard.Standard]
