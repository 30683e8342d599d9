#!/usr/bin/python3
"""The peer host as the target of an over-the-air firmware update: the
device end of the update protocol on the update PSMs (0xF20F and the legacy
0xF30D), written from the protocol's rules alone.

Every packet is a command code, a length and the parameters. The target
answers "FWU_Initiate_Driver_Download" (D1, one byte: acknowledge every
record) with D2, "FWU_Driver_Download_Complete" (D4) with D5,
"FWU_Initiate_Firmware_Update" (D6, one byte: 1 firmware, 2 configuration, 3
both) with D7, keeps every "FWU_Record" (D8: type, big-endian offset, data)
in its memory and, when asked to, acknowledges it with D9, and checks
"FWU_Firmware_Update_Complete" (DA, one byte) against its own sum of the
records' type, offset and data bytes: a match is answered with DB, a
mismatch with "FWU_Abort" (D3).

On request (control operation "otafwu") it also aborts after a number of
records, asks for a retry ("FWU_Initiate_Retry_Ready", DC) instead of
acknowledging D1 or D6 (once), drops the ACL link after a number of records,
or sends given malformed bytes after a number of records. Its journal has an
entry for every update packet but the records ("otafwu_rx", "otafwu_tx"),
and the operation "otafwu_state" returns the memory and the counts.

Command line: as l2cappeer.py.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import l2cappeer  # noqa: E402

NAMES = {
    0xD1: "FWU_Initiate_Driver_Download", 0xD2: "FWU_Initiate_Driver_Download_Ack", 0xD3: "FWU_Abort",
    0xD4: "FWU_Driver_Download_Complete", 0xD5: "FWU_Driver_Download_Complete_Ack",
    0xD6: "FWU_Initiate_Firmware_Update", 0xD7: "FWU_Initiate_Firmware_Update_Ack", 0xD8: "FWU_Record",
    0xD9: "FWU_Record_Ack", 0xDA: "FWU_Firmware_Update_Complete", 0xDB: "FWU_Firmware_Update_Complete_Ack",
    0xDC: "FWU_Initiate_Retry_Ready",
}


class Target:
    """What the device remembers across channels and links: its memory, its
    sum of the records and the faults it was asked for."""

    def __init__(self):
        self.reset()
        self.faults = {}

    def reset(self):
        self.memory = {}  # "type:offset" of each byte -> value
        self.records = 0
        self.record_bytes = 0
        self.sum = 0
        self.ack_all = False
        self.firmware_config = None
        self.completed = 0
        self.checksum_ok = None
        self.sessions = 0
        self.aborts_received = 0
        self.bad_packets = 0
        # Records of a session that ended (the host had them on the way
        # when the device aborted) can still arrive after a reset; until the
        # next session begins they are not the new session's.
        self.awaiting_initiate = False


TARGET = Target()


class OTAFWUService(l2cappeer.Service):
    def opened(self, channel):
        self.peer.note("otafwu_channel", psm=channel.psm, handle=channel.handle)

    def send(self, channel, code, params=b""):
        self.peer.note("otafwu_tx", code=code, name=NAMES.get(code, "?"), hex=params.hex())
        self.peer.l2cap_send(channel.handle, channel.remote_cid, bytes([code, len(params)]) + params)

    def data(self, channel, payload):
        target = TARGET
        faults = target.faults
        if len(payload) < 2 or payload[1] != len(payload) - 2:
            target.bad_packets += 1
            self.peer.note("otafwu_bad", hex=payload[:16].hex(), size=len(payload))
            return
        code, params = payload[0], payload[2:]
        if code != 0xD8:
            self.peer.note("otafwu_rx", code=code, name=NAMES.get(code, "?"), hex=params.hex())
        if code == 0xD1:
            target.awaiting_initiate = False
            target.sessions += 1
            target.ack_all = bool(params and params[0])
            if faults.pop("retry_at_initiate", False):
                self.send(channel, 0xDC)
                return
            self.send(channel, 0xD2)
        elif code == 0xD4:
            self.send(channel, 0xD5)
        elif code == 0xD6:
            target.firmware_config = params[0] if params else None
            if faults.pop("retry_at_update", False):
                self.send(channel, 0xDC)
                return
            self.send(channel, 0xD7)
        elif code == 0xD8:
            if target.awaiting_initiate:
                self.peer.note("otafwu_stale_record", size=len(params))
                return
            self.record(channel, params)
        elif code == 0xDA:
            checksum = params[0] if params else -1
            target.checksum_ok = (target.sum + checksum) & 0xFF == 0
            self.peer.note("otafwu_checksum", given=checksum, ok=target.checksum_ok, records=target.records)
            if target.checksum_ok:
                target.completed += 1
                self.send(channel, 0xDB)
            else:
                self.send(channel, 0xD3)
        elif code == 0xD3:
            target.aborts_received += 1

    def record(self, channel, params):
        target = TARGET
        faults = target.faults
        if len(params) < 3:
            target.bad_packets += 1
            self.peer.note("otafwu_bad_record", hex=params.hex())
            return
        rtype, offset = params[0], struct.unpack_from(">H", params, 1)[0]
        data = params[3:]
        for i, value in enumerate(data):
            target.memory["%d:%d" % (rtype, offset + i)] = value
        target.records += 1
        target.record_bytes += len(data)
        target.sum = (target.sum + sum(params)) & 0xFF
        n = target.records
        if faults.get("abort_after") == n:
            self.send(channel, 0xD3)
            return
        if faults.get("malformed_after") == n:
            raw = bytes.fromhex(faults.get("malformed_hex", "d90100"))
            self.peer.note("otafwu_tx_malformed", hex=raw.hex())
            self.peer.l2cap_send(channel.handle, channel.remote_cid, raw)
            return
        if faults.get("drop_after") == n:
            self.peer.note("otafwu_drop_link", handle=channel.handle)
            # Disconnect, "Remote User Terminated Connection".
            self.peer.command(0x01, 0x0006, struct.pack("<HB", channel.handle, 0x13))
            return
        if target.ack_all:
            self.send(channel, 0xD9)


def factory(peer, psm):
    return OTAFWUService(peer, psm)


for _psm in (0xF20F, 0xF30D):
    l2cappeer.register_service(_psm, factory)

_base_control = l2cappeer.Peer.control


def control(self, request):
    op = request.get("op")
    if op == "otafwu":
        if request.get("reset"):
            TARGET.reset()
            TARGET.awaiting_initiate = True
        TARGET.faults = {key: request[key] for key in
                         ("abort_after", "malformed_after", "malformed_hex", "drop_after", "retry_at_initiate",
                          "retry_at_update") if key in request}
        return {"ok": True}
    if op == "otafwu_state":
        answer = {key: getattr(TARGET, key) for key in
                  ("records", "record_bytes", "ack_all", "firmware_config", "completed", "checksum_ok", "sessions",
                   "aborts_received", "bad_packets")}
        answer["memory"] = TARGET.memory if request.get("memory", True) else {}
        return answer
    return _base_control(self, request)


l2cappeer.Peer.control = control

if __name__ == "__main__":
    l2cappeer.main()
