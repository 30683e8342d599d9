"""ACL buffers of a given length and count (--acl-buffers LENGTH:COUNT),
without an emulator behind: Read_Buffer_Size reports them, ACL data from the
host is taken into a buffer, and the buffers in use come free together in one
Number Of Completed Packets per handle a short while after the first of them
was taken, as a controller that batches its completions does. A host that
sends while every buffer is in use overruns the controller: that ACL packet is
noted as `overrun` and dropped without a completion."""
import struct

from . import Handler
from .. import hci

# How long a burst of ACL data stays in the buffers before it is completed.
COMPLETION_DELAY_S = 0.05


def parse(text):
    """LENGTH:COUNT -> (length, count); ValueError otherwise."""
    length, count = (int(part, 0) for part in text.split(":"))
    if not (1 <= length <= 0xFFFF and 1 <= count <= 0xFFFF):
        raise ValueError(text)
    return length, count


class ACLBuffers(Handler):
    name = "aclbuffers"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.sizes = ctrl.options.get("acl_buffers")
        self.in_use = {}  # handle -> buffers taken and not yet completed
        self.completion_armed = False

    def on_command(self, opcode, params, ptype):
        if self.sizes is None or self.ctrl.upstream:
            return False
        if opcode == hci.OP_READ_BUFFER_SIZE:
            length, count = self.sizes
            self.ctrl.command_complete(opcode, struct.pack("<BHBHH", 0, length, 64, count, 8))
            return True
        if opcode == hci.OP_RESET:
            self.in_use.clear()
        return False

    def on_acl(self, packet):
        if self.sizes is None or self.ctrl.upstream:
            return False
        length, count = self.sizes
        handle_word, data_length = struct.unpack_from("<HH", packet, 1)
        handle = handle_word & 0x0FFF
        if data_length > length or sum(self.in_use.values()) >= count:
            self.ctrl.note("overrun", "handle 0x%03x length %d" % (handle, data_length))
            return True
        self.in_use[handle] = self.in_use.get(handle, 0) + 1
        if not self.completion_armed:
            self.completion_armed = True
            self.ctrl.after(COMPLETION_DELAY_S, self.complete)
        return True

    def complete(self):
        self.completion_armed = False
        for handle, done in sorted(self.in_use.items()):
            self.ctrl.send_event(hci.num_completed_packets(handle, done))
        self.in_use.clear()
