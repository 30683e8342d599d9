#!/usr/bin/env python3
"""The simulated vendor controller: a test peer that speaks the vendor side
of the serial line (baud-rate command, UART settings negotiation,
diagnostics) and forwards standard HCI to an emulator controller behind it.

    simvc.py (--pty LINK | --tcp PORT | --unix PATH) [--btvirt SOCKET]
             [--journal FILE] [--no-packet-journal] [--control SOCKET] [--scenario FILE]
             [--baud RATE] [--byte-flow] [--test-mode] [--negotiation-clock MHZ]
             [--diag-in-events] [--no-inquiry-extras] [--bdaddr ADDR]
             [--three-wire] [--three-wire-drop N]

One process serves one controller on one endpoint. It prints "ready <where>"
on standard output once the endpoint takes a host. See README.md here."""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # the tree stays clean when tests run it
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sim import endpoint, journal, scenario  # noqa: E402
from sim.handlers import aclbuffers  # noqa: E402
from sim.controller import Controller  # noqa: E402


def clock_khz(text):
    """A clock in MHz with at most three decimals, held in kHz."""
    whole, _, fraction = text.partition(".")
    if not whole.isdigit() or (fraction and (not fraction.isdigit() or len(fraction) > 3)):
        raise argparse.ArgumentTypeError("a clock in MHz such as 48 or 26.5")
    khz = int(whole) * 1000 + int((fraction + "000")[:3])
    if not 1000 <= khz <= 65535:
        raise argparse.ArgumentTypeError("the clock must be 1 to 65.535 MHz")
    return khz


def main(argv=None):
    parser = argparse.ArgumentParser(description="simulated vendor controller (a test peer)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--pty", metavar="LINK", help="hold a pseudo-terminal; LINK becomes a link to its slave")
    where.add_argument("--tcp", metavar="PORT", type=int, help="listen on 127.0.0.1:PORT (0: any free port)")
    where.add_argument("--unix", metavar="PATH", help="listen on a Unix stream socket")
    parser.add_argument("--btvirt", metavar="SOCKET", help="the emulator's server socket; standard HCI goes there")
    parser.add_argument("--journal", metavar="FILE", help="append every packet and note to FILE")
    parser.add_argument("--no-packet-journal", action="store_true",
                        help="leave the per-packet lines out of the journal (notes stay): for benchmarks")
    parser.add_argument("--control", metavar="SOCKET", help="a Unix socket taking control lines")
    parser.add_argument("--scenario", metavar="FILE", help="a JSON scenario file")
    parser.add_argument("--baud", type=int, default=115200, help="the controller's rate at start (pty only)")
    parser.add_argument("--byte-flow", action="store_true", help="pad odd H4 packets from the start")
    parser.add_argument("--test-mode", action="store_true", help="take type-8 packets without byte flow")
    parser.add_argument("--negotiation-clock", metavar="MHZ", type=clock_khz,
                        help="wait for the UART settings negotiation at MHZ * 1e6 / 320 baud")
    parser.add_argument("--diag-in-events", action="store_true", help="send diagnostics in vendor events 0xFF 'N'")
    parser.add_argument("--no-inquiry-extras", action="store_true", help="add no results to an inquiry")
    parser.add_argument("--three-wire", action="store_true", help="speak the Three-Wire UART link layer")
    parser.add_argument("--line-pace", metavar="BAUD", type=int, default=0,
                        help="carry the host's bytes both ways no faster than a line at BAUD (10 bits a byte)")
    parser.add_argument("--three-wire-drop", metavar="N", type=int, default=0,
                        help="drop every Nth reliable Three-Wire frame in each direction")
    parser.add_argument("--acl-buffers", metavar="LENGTH:COUNT", type=aclbuffers.parse,
                        help="without an emulator: ACL buffers of LENGTH bytes, COUNT of them")
    parser.add_argument("--bdaddr", default="00:5A:11:00:00:00", help="Read_BD_ADDR's answer without an emulator")
    parser.add_argument("--boot-code", choices=("8051", "arm"), help="start in the boot code of that architecture")
    parser.add_argument("--boot-dump", metavar="FILE", help="write the boot code's memory to FILE on every change")
    parser.add_argument("--hci-safe-ram", metavar="START:LENGTH",
                        type=lambda t: tuple(int(v, 0) for v in t.split(":", 1)),
                        help="the safe RAM region the HCI status query reports")
    parser.add_argument("--sco-socket", metavar="PATH", help="this controller's end of the air (a datagram socket)")
    parser.add_argument("--sco-peer", metavar="PATH", help="the other simulator's --sco-socket")
    args = parser.parse_args(argv)

    try:
        rules = scenario.load(args.scenario) if args.scenario else []
    except (OSError, scenario.ScenarioError) as error:
        parser.error("scenario %s: %s" % (args.scenario, error))
    options = {"negotiation_clock_khz": args.negotiation_clock, "diag_in_events": args.diag_in_events,
               "no_inquiry_extras": args.no_inquiry_extras, "three_wire": args.three_wire,
               "three_wire_drop": args.three_wire_drop, "acl_buffers": args.acl_buffers,
               "boot_code": args.boot_code, "boot_dump": args.boot_dump, "hci_safe_ram": args.hci_safe_ram,
               "sco_socket": args.sco_socket, "sco_peer": args.sco_peer, "line_pace": args.line_pace}
    rate = args.baud
    if args.negotiation_clock is not None:
        rate = args.negotiation_clock * 1000 // 320
    if args.pty:
        place = endpoint.PtyEndpoint(args.pty, rate)
    else:
        place = endpoint.SocketEndpoint(tcp_port=args.tcp, unix_path=args.unix)
    log = journal.Journal(args.journal, packets=not args.no_packet_journal)
    try:
        ctrl = Controller(place, log, upstream_path=args.btvirt, rate=rate, rules=rules,
                          control_path=args.control, byte_flow=args.byte_flow, test_mode=args.test_mode,
                          bdaddr=args.bdaddr, options=options)
    except OSError as error:
        place.close()
        sys.stderr.write("simvc: %s\n" % error)
        return 1
    print("ready %s" % place.path, flush=True)
    ctrl.run()
    log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
