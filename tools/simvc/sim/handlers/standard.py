"""Standard HCI: what the emulator behind lacks and the windows show (more
inquiry results, pairing request events, connection requests of other link
types, local loopback), and without an emulator a small built-in set."""
import struct

from . import Handler
from .. import h4, hci

# What an inquiry through this controller finds besides what the emulator finds.
EIR_DEVICE = ("00:5A:11:00:00:10", 0x240404, 0x1234, -42, "simvc EIR device")
INQUIRY_DEVICES = [("00:5A:11:00:00:01", 0x5A020C, 0x0101),
                   ("00:5A:11:00:00:02", 0x240404, 0x0202),
                   ("00:5A:11:00:00:03", 0x000540, 0x0303)]
DEFAULT_CLASS = 0x5A020C
LINK_TYPES = {"0": 0, "1": 1, "2": 2, "sco": 0, "acl": 1, "esco": 2}


class Standard(Handler):
    name = "standard"

    def __init__(self, ctrl):
        super().__init__(ctrl)
        self.loopback = 0
        self.looped = []    # ACL of the current read in local loopback, sent back at its end
        self.inquiry_extras = not ctrl.options.get("no_inquiry_extras")

    def inquiry_results(self, args=None):
        self.ctrl.send_event(hci.extended_inquiry_result(*EIR_DEVICE))
        self.ctrl.send_event(hci.inquiry_result(INQUIRY_DEVICES))

    def on_command(self, opcode, params, ptype):
        ctrl = self.ctrl
        if opcode == hci.OP_WRITE_LOOPBACK_MODE and len(params) == 1:
            self.loopback = params[0]
            ctrl.note("loopback", "%d" % self.loopback)
            ctrl.command_complete(opcode, b"\x00")
            return True
        if ctrl.upstream:
            return False
        # The built-in answers of a controller without an emulator behind.
        if opcode == hci.OP_RESET:
            self.loopback = 0
            ctrl.command_complete(opcode, b"\x00")
        elif opcode == hci.OP_READ_BD_ADDR:
            ctrl.command_complete(opcode, b"\x00" + hci.bdaddr_bytes(ctrl.bdaddr))
        elif opcode == hci.OP_READ_BUFFER_SIZE:
            ctrl.command_complete(opcode, struct.pack("<BHBHH", 0, 1021, 64, 8, 8))
        elif opcode == hci.OP_READ_LOCAL_VERSION:
            # HCI and LMP version 5.0; the manufacturer code kept for tests.
            ctrl.command_complete(opcode, struct.pack("<BBHBHH", 0, 9, 0x0001, 9, 0xFFFF, 0x0001))
        elif opcode == hci.OP_INQUIRY:
            ctrl.send_event(hci.command_status(opcode, 0))
            if self.inquiry_extras:
                self.inquiry_results()
            ctrl.after(0.1, lambda: ctrl.send_event(hci.event(hci.EV_INQUIRY_COMPLETE, b"\x00")))
        else:
            return False
        return True

    def on_acl(self, packet):
        if self.loopback != 1:
            return False
        self.looped.append(packet)
        return True

    def on_run_end(self):
        """The ACL packets of one read come back after one Number Of
        Completed Packets per handle for all of them, as a controller that
        batches its completions sends it."""
        if not self.looped:
            return
        looped, self.looped = self.looped, []
        done = {}
        for packet in looped:
            handle = struct.unpack_from("<H", packet, 1)[0] & 0x0FFF
            done[handle] = done.get(handle, 0) + 1
        for handle, count in done.items():
            self.ctrl.send_event(hci.num_completed_packets(handle, count))
        for packet in looped:
            self.ctrl.send_host_packet(self.ctrl_frame(packet))

    def ctrl_frame(self, packet):
        return h4.frame(packet[0], packet[1:], self.ctrl.byte_flow)

    def on_upstream(self, packet):
        # The emulator's Command Status of a started inquiry: our results follow it.
        if self.inquiry_extras and packet[:3] == bytes([4, hci.EV_COMMAND_STATUS, 4]) and packet[3] == 0 and \
                struct.unpack_from("<H", packet, 5)[0] == hci.OP_INQUIRY:
            self.ctrl.send_host(packet[0], packet[1:])
            self.inquiry_results()
            return True
        return False

    def named_events(self):
        def address(args):
            if not args:
                raise ValueError("needs a device address")
            return hci.bdaddr_bytes(args[0])

        def confirmation(args):
            value = int(args[1]) if len(args) > 1 else 123456
            if not 0 <= value <= 999999:
                raise ValueError("the numeric value has at most six digits")
            self.ctrl.send_event(hci.event(hci.EV_USER_CONFIRMATION_REQUEST, address(args) + struct.pack("<I", value)))

        def connection(args):
            if len(args) < 2 or args[1] not in LINK_TYPES:
                raise ValueError("connection_request ADDRESS LINK_TYPE(0 sco, 1 acl, 2 esco) [CLASS]")
            cls = int(args[2], 0) if len(args) > 2 else DEFAULT_CLASS
            self.ctrl.send_event(hci.connection_request(args[0], cls, LINK_TYPES[args[1]]))

        return {
            "inquiry_results": self.inquiry_results,
            "io_capability_request": lambda a: self.ctrl.send_event(
                hci.event(hci.EV_IO_CAPABILITY_REQUEST, address(a))),
            "user_confirmation_request": confirmation,
            "user_passkey_request": lambda a: self.ctrl.send_event(hci.event(hci.EV_USER_PASSKEY_REQUEST, address(a))),
            "remote_oob_data_request": lambda a: self.ctrl.send_event(
                hci.event(hci.EV_REMOTE_OOB_DATA_REQUEST, address(a))),
            "connection_request": connection,
        }
