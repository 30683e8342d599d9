#!/usr/bin/python3
"""Decodes signalling payloads with scapy's Bluetooth layers and compares the
command code, identifier, PSM and CIDs with the packet log's decoded values.
Input: JSON list of {"hex": payload, "values": {name: number}} on stdin.
Prints "agree N" when all agree, else one "disagree ..." line per field."""
import json
import sys

from scapy.layers import bluetooth as bt

FIELDS = {  # scapy field -> our field name
    "psm": "PSM",
    "scid": "Source CID",
    "dcid": "Destination CID",
    "reason": "Reason",
    "result": "Result",
}


def main():
    signals = json.load(sys.stdin)
    bad = []
    for signal in signals:
        raw = bytes.fromhex(signal["hex"])
        ours = signal["values"]
        command = bt.L2CAP_CmdHdr(raw)
        if "Command" in ours and command.code != ours["Command"]:
            bad.append(f"code {command.code} != {ours['Command']} in {signal['hex']}")
        if "Identifier" in ours and command.id != ours["Identifier"]:
            bad.append(f"identifier {command.id} != {ours['Identifier']} in {signal['hex']}")
        inner = command.payload
        for field, name in FIELDS.items():
            if name not in ours or not hasattr(inner, field) or inner.name == "Raw":
                continue
            if getattr(inner, field) != ours[name]:
                bad.append(f"{field} {getattr(inner, field)} != {ours[name]} in {signal['hex']}")
    for line in bad:
        print("disagree " + line)
    if not bad:
        print(f"agree {len(signals)}")


if __name__ == "__main__":
    main()
