"""HCI packet bodies (what follows the H4 type byte), little-endian fields."""
import struct

OP_INQUIRY = 0x0401
OP_CREATE_CONNECTION = 0x0405
OP_RESET = 0x0C03
OP_READ_LOCAL_VERSION = 0x1001
OP_READ_BUFFER_SIZE = 0x1005
OP_READ_BD_ADDR = 0x1009
OP_WRITE_LOOPBACK_MODE = 0x1802
OP_VENDOR_BAUD_RATE = 0xFC18
OP_VENDOR_WRITE_RAM = 0xFC4C

EV_INQUIRY_COMPLETE = 0x01
EV_INQUIRY_RESULT = 0x02
EV_CONNECTION_REQUEST = 0x04
EV_COMMAND_COMPLETE = 0x0E
EV_COMMAND_STATUS = 0x0F
EV_NUM_COMPLETED_PACKETS = 0x13
EV_IO_CAPABILITY_REQUEST = 0x31
EV_USER_CONFIRMATION_REQUEST = 0x33
EV_USER_PASSKEY_REQUEST = 0x34
EV_REMOTE_OOB_DATA_REQUEST = 0x35
EV_EXTENDED_INQUIRY_RESULT = 0x2F
EV_VENDOR = 0xFF

STATUS_UNKNOWN_COMMAND = 0x01


def command(opcode, params=b""):
    return struct.pack("<HB", opcode, len(params)) + bytes(params)


def parse_command(body):
    """(opcode, parameters) of a command body."""
    opcode, length = struct.unpack_from("<HB", body)
    return opcode, bytes(body[3:3 + length])


def event(code, params=b""):
    params = bytes(params)
    if len(params) > 255:
        raise ValueError("event parameters longer than 255 bytes")
    return bytes([code, len(params)]) + params


def command_complete(opcode, return_params=b"", credits=1):
    return event(EV_COMMAND_COMPLETE, struct.pack("<BH", credits, opcode) + bytes(return_params))


def command_status(opcode, status=0, credits=1):
    return event(EV_COMMAND_STATUS, struct.pack("<BBH", status, credits, opcode))


def bdaddr_bytes(text):
    """'00:11:22:33:44:55' (most significant first) to the wire's order."""
    parts = text.split(":")
    if len(parts) != 6:
        raise ValueError("a device address is six hex bytes separated by ':'")
    return bytes(int(p, 16) for p in reversed(parts))


def bdaddr_text(wire):
    return ":".join("%02X" % b for b in reversed(wire[:6]))


def inquiry_result(responses):
    """Inquiry Result with several responses: each (address text, class of
    device as an int, clock offset)."""
    count = len(responses)
    addrs = b"".join(bdaddr_bytes(a) for a, _, _ in responses)
    rep = bytes([1] * count)             # page scan repetition mode R1
    reserved = bytes([0] * (2 * count))  # two reserved bytes per response
    classes = b"".join(struct.pack("<I", c)[:3] for _, c, _ in responses)
    offsets = b"".join(struct.pack("<H", o) for _, _, o in responses)
    return event(EV_INQUIRY_RESULT, bytes([count]) + addrs + rep + reserved + classes + offsets)


def eir_data(name):
    """Extended inquiry response data: the complete local name, zero-filled
    to 240 bytes."""
    name = name.encode("utf-8")[:238]
    data = bytes([len(name) + 1, 0x09]) + name
    return data + b"\x00" * (240 - len(data))


def extended_inquiry_result(address, class_of_device, clock_offset, rssi, name):
    params = bytes([1]) + bdaddr_bytes(address) + bytes([1, 0]) + struct.pack("<I", class_of_device)[:3] + \
        struct.pack("<Hb", clock_offset, rssi) + eir_data(name)
    return event(EV_EXTENDED_INQUIRY_RESULT, params)


def connection_request(address, class_of_device, link_type):
    return event(EV_CONNECTION_REQUEST,
                 bdaddr_bytes(address) + struct.pack("<I", class_of_device)[:3] + bytes([link_type]))


def num_completed_packets(handle, count=1):
    return event(EV_NUM_COMPLETED_PACKETS, struct.pack("<BHH", 1, handle & 0x0FFF, count))
