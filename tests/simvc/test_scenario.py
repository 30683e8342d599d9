"""Scenario files: their checks, and each trigger and action against the
running simulator."""
import os
import signal
import time
import unittest

from simvctest import SimTestCase, hx
from sim import scenario


class Parsing(unittest.TestCase):
    def test_rules_read(self):
        rules = scenario.parse('{"rules": ['
                               '{"after_command": "0x0c03", "send": "04 ff 01 00", "delay_ms": 5},'
                               '{"after_command": 4105, "refuse": 18},'
                               '{"at_ms": 10, "event": "connection_request", "args": ["00:11:22:33:44:55", 2]},'
                               '{"on_signal": "USR1", "fault": "drop_byte", "index": 2},'
                               '{"on_control": "go", "fault": "close", "times": 2}]}')
        self.assertEqual([0x0C03, 0x1009], [r.opcode for r in rules[:2]])
        self.assertEqual(hx("04 ff 01 00"), rules[0].data)
        self.assertEqual(18, rules[1].status)
        self.assertEqual(["00:11:22:33:44:55", "2"], rules[2].args)
        self.assertEqual(1, rules[2].times)
        self.assertEqual((None, 2), (rules[3].times, rules[3].index))
        self.assertEqual(2, rules[4].times)

    def test_mistakes_are_named(self):
        cases = [("[]", "list"), ('{"rules": [{"send": "00"}]}', "trigger"),
                 ('{"rules": [{"at_ms": 1}]}', "action"),
                 ('{"rules": [{"at_ms": 1, "send": "00", "refuse": 1}]}', "action"),
                 ('{"rules": [{"at_ms": 1, "refuse": 1}]}', "after_command"),
                 ('{"rules": [{"after_command": "zz", "send": "00"}]}', "not a number"),
                 ('{"rules": [{"after_command": 65536, "send": "00"}]}', "range"),
                 ('{"rules": [{"at_ms": 1, "send": "0g"}]}', "hex"),
                 ('{"rules": [{"at_ms": 1, "fault": "explode"}]}', "fault"),
                 ('{"rules": [{"at_ms": 1, "fault": "late"}]}', "late"),
                 ('{"rules": [{"on_signal": "HUP", "send": "00"}]}', "on_signal"),
                 ('{"rules": [{"at_ms": -1, "send": "00"}]}', "at_ms"),
                 ('{"rules": [{"at_ms": 1, "send": "00", "sned": 1}]}', "sned"),
                 ("{", "JSON")]
        for text, words in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(scenario.ScenarioError, words):
                    scenario.parse(text)


class Running(SimTestCase):
    def test_triggers_and_actions(self):
        path = self.scenario('{"rules": ['
                             '{"after_command": "0x0c03", "send": "04 ff 01 aa", "delay_ms": 20},'
                             '{"after_command": "0x1009", "refuse": 2, "times": 1},'
                             '{"after_command": "0x1001", "fault": "late", "delay_ms": 300},'
                             '{"after_command": "0x1005", "fault": "drop_byte", "index": 3},'
                             '{"at_ms": 50, "event": "reset_indication"},'
                             '{"on_signal": "USR1", "send": "04 ff 01 01"},'
                             '{"on_control": "go", "send": "04 ff 01 02"}]}')
        sim = self.sim("--scenario", path)
        sim.host()
        self.assertEqual(hx("04 ff 04 18 00 00 13"), sim.read(7))
        sim.write(hx("01 03 0c 00"))
        self.assertEqual(hx("04 0e 04 01 03 0c 00 04 ff 01 aa"), sim.read(11))
        sim.write(hx("01 09 10 00"))
        self.assertEqual(hx("04 0e 04 01 09 10 02"), sim.read(7))        # refused once
        sim.write(hx("01 09 10 00"))
        self.assertEqual(hx("04 0e 0a 01 09 10 00"), sim.read(7))
        sim.read(6)
        sim.write(hx("01 01 10 00"))
        self.assertTrue(sim.quiet(0.15))                                 # late
        self.assertEqual(hx("04 0e 0c 01 01 10 00"), sim.read(7))
        sim.read(8)
        sim.write(hx("01 05 10 00"))
        answer = hx("04 0e 0b 01 05 10 00 fd 03 40 08 00 08 00")
        self.assertEqual(answer[:3] + answer[4:], sim.read(len(answer) - 1))
        self.assertTrue(sim.quiet())
        os.kill(sim.proc.pid, signal.SIGUSR1)
        self.assertEqual(hx("04 ff 01 01"), sim.read(4))
        self.assertEqual("ok", sim.control("trigger go"))
        self.assertEqual(hx("04 ff 01 02"), sim.read(4))

    def test_close_hangs_up_the_line(self):
        path = self.scenario('{"rules": [{"after_command": "0x0c03", "fault": "close"}]}')
        sim = self.sim("--scenario", path)
        sim.host()
        sim.write(hx("01 03 0c 00"))
        self.assertTrue(sim.wait_journal("note", "fault", "close"))
        time.sleep(0.05)
        with self.assertRaises(OSError):
            for _ in range(3):
                if os.read(sim.fd, 16) == b"":
                    raise OSError("end of line")

    def test_a_bad_scenario_stops_the_start(self):
        import subprocess
        import sys
        from simvctest import SIMVC
        path = self.scenario('{"rules": [{"at_ms": 1}]}')
        done = subprocess.run([sys.executable, SIMVC, "--pty", os.path.join(self.folder, "x"), "--scenario", path],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(2, done.returncode)
        self.assertIn("needs exactly one action", done.stderr)


if __name__ == "__main__":
    unittest.main()
