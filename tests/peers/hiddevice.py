#!/usr/bin/python3
"""The HID device role of the peer host: a HID device written from the HID
profile's transaction rules (header byte: transaction type in the upper four
bits, its parameter in the lower four), independent of the program's encoder
and decoder.

It loads the peer host and registers itself for the HID control (0x0011) and
interrupt (0x0013) PSMs. On the control channel it answers GET_REPORT with
DATA from its report table (the report a test stored for a report type and
ID, else zeros of the size the test gave), takes SET_REPORT (answering
HANDSHAKE SUCCESSFUL), answers GET_PROTOCOL / GET_IDLE and acknowledges the
other requests; DATA on the interrupt channel is journalled. Feature reports
of the firmware update (IDs 0x70 enable, 0x73 erase, 0x74 write, 0x75 launch)
are checked (checksum) and applied to a flash image the test reads back.

Extra command-line options (besides the peer host's):
    --report-ids          the device's descriptor declares report IDs
    --report TYPE:ID:HEX  a report of the table (TYPE 1 input, 2 output, 3
                          feature; ID -1 for a device without IDs)
    --fail-feature N      close the HID channels instead of answering the
                          N-th feature report (counted from 1)

Control operations (JSON, on the peer's control socket):
    hid_report   {type, id, hex}   store a report in the table
    hid_input    {hex}             send DATA (input) on the interrupt channel
    hid_flash    {}                the flash image: {"blocks": [[address, hex]...]}
    hid_state    {}                counters and the update's state
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import l2cappeer  # noqa: E402

HANDSHAKE, HID_CONTROL, GET_REPORT, SET_REPORT = 0x0, 0x1, 0x4, 0x5
GET_PROTOCOL, SET_PROTOCOL, GET_IDLE, SET_IDLE, DATA, DATC = 0x6, 0x7, 0x8, 0x9, 0xA, 0xB
SUCCESSFUL, ERR_INVALID_REPORT_ID, ERR_UNSUPPORTED_REQUEST = 0x0, 0x2, 0x3


class Device:
    """What one peer knows as a HID device, shared by its two channels."""

    def __init__(self):
        self.report_ids = False
        self.reports = {}  # (type, id) -> bytes
        self.protocol = 1
        self.idle = 0
        self.flash = {}  # address -> byte
        self.enabled = False
        self.launched = None
        self.feature_count = 0
        self.fail_feature = 0
        self.bad_checksums = 0


DEVICE = Device()


def checksum_ok(report):
    return sum(report) & 0xFF == 0


class HIDChannel(l2cappeer.Service):
    def opened(self, channel):
        if self.psm == 0x0013:
            DEVICE.interrupt = channel

    def closed(self, channel):
        pass

    def reply(self, channel, payload):
        self.peer.l2cap_send(channel.handle, channel.remote_cid, payload)

    def data(self, channel, payload):
        if not payload:
            return
        header = payload[0]
        kind, parameter = header >> 4, header & 0x0F
        body = payload[1:]
        if self.psm == 0x0013:
            self.peer.note("hid_interrupt", type=kind, report_type=parameter & 3, hex=body.hex())
            return
        if kind == GET_REPORT:
            self.get_report(channel, parameter, body)
        elif kind == SET_REPORT:
            self.set_report(channel, parameter & 3, body)
        elif kind == GET_PROTOCOL:
            self.reply(channel, bytes([(DATA << 4) | 0, DEVICE.protocol]))
        elif kind == SET_PROTOCOL:
            DEVICE.protocol = parameter & 1
            self.reply(channel, bytes([HANDSHAKE << 4 | SUCCESSFUL]))
        elif kind == GET_IDLE:
            self.reply(channel, bytes([(DATA << 4) | 0, DEVICE.idle]))
        elif kind == SET_IDLE:
            DEVICE.idle = body[0] if body else 0
            self.reply(channel, bytes([HANDSHAKE << 4 | SUCCESSFUL]))
        elif kind == HID_CONTROL:
            self.peer.note("hid_control", operation=parameter)
        elif kind == DATA:
            self.peer.note("hid_control_data", report_type=parameter & 3, hex=body.hex())
        else:
            self.reply(channel, bytes([HANDSHAKE << 4 | ERR_UNSUPPORTED_REQUEST]))

    def get_report(self, channel, parameter, body):
        report_type = parameter & 3
        report_id = -1
        if DEVICE.report_ids:
            if not body:
                self.reply(channel, bytes([HANDSHAKE << 4 | ERR_INVALID_REPORT_ID]))
                return
            report_id = body[0]
        self.peer.note("hid_get_report", report_type=report_type, id=report_id)
        report = DEVICE.reports.get((report_type, report_id))
        if report is None:
            self.reply(channel, bytes([HANDSHAKE << 4 | ERR_INVALID_REPORT_ID]))
            return
        prefix = bytes([report_id]) if report_id >= 0 else b""
        self.reply(channel, bytes([(DATA << 4) | report_type]) + prefix + report)

    def set_report(self, channel, report_type, body):
        self.peer.note("hid_set_report", report_type=report_type, hex=body.hex())
        if report_type == 3 and body:
            DEVICE.feature_count += 1
            if DEVICE.fail_feature and DEVICE.feature_count == DEVICE.fail_feature:
                # The device goes away in the middle of the update.
                self.peer.note("hid_feature_refused", n=DEVICE.feature_count)
                for cid, other in list(self.peer.channels.items()):
                    if other.psm in (0x0011, 0x0013):
                        self.peer.signal(other.handle, l2cappeer.DISC_REQ, self.peer.new_identifier(),
                                         struct.pack("<HH", other.remote_cid, other.local_cid))
                return
            self.feature(body)
        self.reply(channel, bytes([HANDSHAKE << 4 | SUCCESSFUL]))

    def feature(self, report):
        report_id = report[0]
        fields = {"id": report_id, "size": len(report)}
        if report_id == 0x70:
            DEVICE.enabled = True
        elif report_id in (0x73, 0x74, 0x75) and len(report) >= 8:
            address, length = struct.unpack_from("<IH", report, 1)
            fields.update(address=address, length=length, checksum_ok=checksum_ok(report))
            if not checksum_ok(report):
                DEVICE.bad_checksums += 1
            elif report_id == 0x74 and len(report) == 8 + length:
                for i, byte in enumerate(report[7:7 + length]):
                    DEVICE.flash[address + i] = byte
            elif report_id == 0x73:
                for a in range(address, address + length):
                    DEVICE.flash.pop(a, None)
                fields["erased"] = True
            elif report_id == 0x75:
                DEVICE.launched = address
        self.peer.note("hid_feature", **fields)


def blocks():
    """The flash image as runs of consecutive bytes."""
    out = []
    for address in sorted(DEVICE.flash):
        if out and out[-1][0] + len(out[-1][1]) == address:
            out[-1][1].append(DEVICE.flash[address])
        else:
            out.append([address, bytearray([DEVICE.flash[address]])])
    return [[a, bytes(b).hex()] for a, b in out]


_plain_control = l2cappeer.Peer.control


def control(peer, request):
    op = request.get("op")
    if op == "hid_report":
        DEVICE.reports[(int(request["type"]), int(request["id"]))] = bytes.fromhex(request["hex"])
        return {"ok": True}
    if op == "hid_input":
        channel = peer.find_channel(0x0013)
        if channel is None:
            return {"ok": False, "error": "no interrupt channel"}
        peer.l2cap_send(channel.handle, channel.remote_cid, bytes([(DATA << 4) | 1]) + bytes.fromhex(request["hex"]))
        return {"ok": True}
    if op == "hid_flash":
        return {"blocks": blocks(), "launched": DEVICE.launched, "enabled": DEVICE.enabled,
                "bad_checksums": DEVICE.bad_checksums}
    if op == "hid_state":
        return {"features": DEVICE.feature_count, "protocol": DEVICE.protocol, "idle": DEVICE.idle}
    return _plain_control(peer, request)


def main():
    arguments = []
    argv = sys.argv[1:]
    i = 0
    while i < len(argv):
        if argv[i] == "--report-ids":
            DEVICE.report_ids = True
        elif argv[i] == "--report":
            kind, report_id, hex_text = argv[i + 1].split(":")
            DEVICE.reports[(int(kind), int(report_id))] = bytes.fromhex(hex_text)
            i += 1
        elif argv[i] == "--fail-feature":
            DEVICE.fail_feature = int(argv[i + 1])
            i += 1
        else:
            arguments.append(argv[i])
        i += 1
    sys.argv = [sys.argv[0]] + arguments
    l2cappeer.register_service(0x0011, HIDChannel)
    l2cappeer.register_service(0x0013, HIDChannel)
    l2cappeer.Peer.control = control
    l2cappeer.main()


if __name__ == "__main__":
    main()
