"""The journal: one line per packet received or sent and per note.

    <seconds since start> <direction> <rate> <kind> <text>

direction: rx (from the host), tx (to the host), up (to the emulator),
down (from the emulator), note (what the simulator saw or did). rate: the
simulator's own line rate when the packet crossed, "-" on endpoints without
one. kind: cmd, acl, sco, event, diag, vendor, raw, or a note's keyword.
text: the packet's bytes in hex (type byte first) or the note's words.
With packets=False (--no-packet-journal) the per-packet lines are left out
and only notes and faults are written: formatting every packet costs more
than a benchmark's packet itself."""
import sys
import time


class Journal:
    def __init__(self, path=None, packets=True):
        self.start = time.monotonic()
        self.packets = packets
        self.out = open(path, "a", buffering=1) if path else None

    def line(self, direction, rate, kind, text):
        stamp = "%.6f" % (time.monotonic() - self.start)
        line = "%s %s %s %s %s" % (stamp, direction, rate if rate else "-", kind, text)
        if self.out:
            self.out.write(line + "\n")
        else:
            sys.stderr.write(line + "\n")

    def close(self):
        if self.out:
            self.out.close()
