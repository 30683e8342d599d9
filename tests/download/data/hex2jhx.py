#!/usr/bin/env python3
"""Converts an Intel HEX file into a .jhx file, independently of the program.

Mapping: the address space is cut into 32 KB banks. An address below 0x10000
is written in bank 0 with its own 16-bit address; an address from 0x10000 up
is written in bank address >> 15 with the 16-bit address
(address & 0x7FFF) + 0x8000. The bank is the record type; 01 is the end record.
Each output record lies within one 32 KB bank.

usage: hex2jhx.py <in.hex> <out.jhx>
"""
import sys


def records(path):
    base = 0
    with open(path, "r", encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            raw = bytes.fromhex(line[1:])
            length, addr, kind = raw[0], (raw[1] << 8) | raw[2], raw[3]
            data = raw[4:4 + length]
            if sum(raw) & 0xFF:
                raise SystemExit("checksum")
            if kind == 0:
                yield base + addr, data
            elif kind == 1:
                return
            elif kind == 2:
                base = ((data[0] << 8) | data[1]) << 4
            elif kind == 4:
                base = ((data[0] << 8) | data[1]) << 16


def line(kind, addr16, data):
    raw = bytes([len(data), addr16 >> 8, addr16 & 0xFF, kind]) + data
    return ":" + (raw + bytes([(-sum(raw)) & 0xFF])).hex().upper() + "\r\n"


def main():
    out = []
    for addr, data in records(sys.argv[1]):
        while data:
            room = 0x8000 - (addr & 0x7FFF)
            piece, data = data[:room], data[room:]
            bank = 0 if addr < 0x10000 else addr >> 15
            addr16 = addr if addr < 0x8000 else (addr & 0x7FFF) + 0x8000
            out.append(line(bank, addr16, piece))
            addr += len(piece)
    out.append(":00000001FF\r\n")
    with open(sys.argv[2], "w", encoding="ascii", newline="") as f:
        f.write("".join(out))


if __name__ == "__main__":
    main()
