"""Test support: the simulator as a process, the host side on the pty slave,
and the emulator in a private mount namespace (root only, else the test
skips)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMVC_DIR = os.path.join(HERE, "..", "..", "tools", "simvc")
SIMVC = os.path.join(SIMVC_DIR, "simvc.py")
sys.path.insert(0, SIMVC_DIR)

from sim import termspeed  # noqa: E402

LIMIT_S = 10.0


def wait_until(condition, limit=LIMIT_S):
    give_up = time.monotonic() + limit
    while time.monotonic() < give_up:
        value = condition()
        if value:
            return value
        time.sleep(0.005)
    return condition()


class Emulator:
    """btvirt serving controllers on <folder>/bt-server-bredr."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "bt-server-bredr")
        self.proc = None

    def start(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the emulator needs root for a private mount namespace")
        if not shutil.which("btvirt"):
            raise unittest.SkipTest("btvirt is not installed (bluez-test-tools)")
        self.log = open(os.path.join(self.folder, "btvirt.log"), "w")
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      'mount --bind "$0" /tmp && exec btvirt -s -l0', self.folder],
                                     stdout=self.log, stderr=self.log, start_new_session=True)

        def up():
            s = socket.socket(socket.AF_UNIX)
            try:
                s.connect(self.socket)
                return True
            except OSError:
                return False
            finally:
                s.close()
        if not wait_until(up, 5):
            self.stop()
            raise AssertionError("the emulator did not come up")

    def stop(self):
        if self.proc:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            self.proc = None
            self.log.close()


class Sim:
    """One simulator process; host() opens the pty slave as a host would."""

    def __init__(self, folder, name, *args, endpoint="pty"):
        self.folder = folder
        self.link = os.path.join(folder, name + ".tty")
        self.journal_path = os.path.join(folder, name + ".journal")
        self.control_path = os.path.join(folder, name + ".ctl")
        where = {"pty": ["--pty", self.link], "tcp": ["--tcp", "0"],
                 "unix": ["--unix", os.path.join(folder, name + ".sock")]}[endpoint]
        self.proc = subprocess.Popen([sys.executable, SIMVC] + where +
                                     ["--journal", self.journal_path, "--control", self.control_path] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.proc.wait(5)
            raise AssertionError("simulator did not start: %s %s" % (line, self.proc.stderr.read()))
        self.where = line.split(None, 1)[1].strip()
        self.fd = None

    def host(self, rate=115200):
        self.fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.set_rate(rate)
        return self.fd

    def set_rate(self, rate):
        termspeed.set_speed(self.fd, rate)

    def write(self, data):
        os.write(self.fd, bytes(data))

    def read(self, count, limit=LIMIT_S):
        """Exactly count bytes from the host's side, or what came in time."""
        import select
        data = b""
        give_up = time.monotonic() + limit
        while len(data) < count and time.monotonic() < give_up:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                data += os.read(self.fd, count - len(data))
        return data

    def quiet(self, seconds=0.2):
        import select
        ready, _, _ = select.select([self.fd], [], [], seconds)
        return not ready

    def control(self, line):
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.control_path)
        s.sendall(line.encode() + b"\n")
        reply = b""
        while not reply.endswith(b"\n"):
            part = s.recv(256)
            if not part:
                break
            reply += part
        s.close()
        return reply.decode().strip()

    def journal(self):
        with open(self.journal_path) as f:
            return [line.split(None, 4) for line in f.read().splitlines()]

    def wait_journal(self, direction, kind, text=None, limit=LIMIT_S):
        """The first journal line that matches, waited for."""
        def find():
            for fields in self.journal():
                if len(fields) >= 4 and fields[1] == direction and fields[3] == kind and \
                        (text is None or len(fields) > 4 and fields[4].startswith(text)):
                    return fields
            return None
        return wait_until(find, limit)

    def stop(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class SimTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="simvc-")
        self.sims = []
        self.emulator = None

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        if self.emulator:
            self.emulator.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def sim(self, *args, name=None, endpoint="pty"):
        sim = Sim(self.folder, name or "sim%d" % len(self.sims), *args, endpoint=endpoint)
        self.sims.append(sim)
        return sim

    def start_emulator(self):
        self.emulator = Emulator(self.folder)
        self.emulator.start()
        return self.emulator.socket

    def scenario(self, text):
        path = os.path.join(self.folder, "scenario%d.json" % len(self.sims))
        with open(path, "w") as f:
            f.write(text)
        return path


def hx(text):
    return bytes.fromhex(text.replace(" ", ""))
