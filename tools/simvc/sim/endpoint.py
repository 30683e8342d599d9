"""Where the host meets the simulated controller: a pseudo-terminal (the
simulator holds the master; the host opens the slave, usually through a
link), a TCP listener on the loopback (relay form) or a Unix socket (for a
simulated USB/SDIO driver backend). A socket endpoint serves one host at a
time; a second one is turned away while the first is connected.

Both kinds can hold back what is written (cork) until the main loop has
handled everything a wakeup brought: then it goes in one write (flush)
instead of one system call per packet."""
import os
import select
import socket
import time
import tty

from . import termspeed

WRITE_LIMIT_S = 1.0
READ_SIZE = 65536      # all a wakeup finds, in one call


class Corking:
    """write() while corked only collects; flush() sends what was collected
    (in order) and reports, as write() does, whether all of it went."""
    corked = False
    held = None

    def cork(self):
        self.corked = True
        if self.held is None:
            self.held = bytearray()

    def write(self, data):
        if self.corked:
            self.held += data
            return True
        return self.write_now(data)

    def flush(self):
        if not self.held:
            return True
        data = bytes(self.held)
        self.held.clear()
        return self.write_now(data)

    def uncork(self):
        self.corked = False
        return self.flush()

    def drop_held(self):
        if self.held:
            self.held.clear()


class PtyEndpoint(Corking):
    has_rate = True

    def __init__(self, link, rate=None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        if rate:
            termspeed.set_speed(self.slave, rate)   # the line starts at the controller's rate
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        self.stalled = False
        self.link = link
        if link:
            tmp = link + ".new"
            if os.path.lexists(tmp):
                os.unlink(tmp)
            os.symlink(self.path, tmp)
            os.replace(tmp, link)

    def describe(self):
        return "pty %s%s" % (self.path, " link %s" % self.link if self.link else "")

    def watch(self):
        """(fd, role) pairs the main loop waits on."""
        return [(self.master, "host")] if self.master is not None else []

    def host_fd(self):
        return self.master

    def accept(self, fd):
        pass

    def read(self):
        """Bytes from the host; b'' when nothing came; None when the line is gone."""
        try:
            return os.read(self.master, READ_SIZE)
        except BlockingIOError:
            return b""
        except OSError:
            return None

    def write_now(self, data):
        """False when the bytes could not all go: no line, or a host that has
        not read for a second (its side of the terminal is full)."""
        if self.master is None:
            return False
        view = memoryview(data)
        # A host that stalled once gets no further wait until it reads again.
        give_up = time.monotonic() + (0 if self.stalled else WRITE_LIMIT_S)
        while view:
            try:
                done = os.write(self.master, view)
            except BlockingIOError:
                left = give_up - time.monotonic()
                if left <= 0:
                    self.stalled = True
                    return False
                select.select([], [self.master], [], left)
                continue
            except OSError:
                return False
            view = view[done:]
        self.stalled = False
        return True

    def host_rate(self):
        return termspeed.get_speed(self.master) if self.master is not None else None

    def close_line(self):
        """Hangs up: the host's reads and writes fail from now on."""
        self.close()

    def drop_host(self):
        pass

    def close(self):
        self.drop_held()
        for fd in (self.master, self.slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.master = self.slave = None
        if self.link and os.path.islink(self.link):
            os.unlink(self.link)
            self.link = None


class SocketEndpoint(Corking):
    has_rate = False

    def __init__(self, tcp_port=None, unix_path=None):
        if unix_path:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if os.path.exists(unix_path):
                os.unlink(unix_path)
            self.listener.bind(unix_path)
            os.chmod(unix_path, 0o600)
            self.where = unix_path
        else:
            self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", tcp_port or 0))
            self.where = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.unix_path = unix_path
        self.listener.listen(4)
        self.client = None
        self.path = self.where

    def port(self):
        return None if self.unix_path else self.listener.getsockname()[1]

    def describe(self):
        return ("unix %s" if self.unix_path else "tcp %s") % self.where

    def watch(self):
        pairs = [(self.listener.fileno(), "listener")]
        if self.client:
            pairs.append((self.client.fileno(), "host"))
        return pairs

    def host_fd(self):
        return self.client.fileno() if self.client else None

    def accept(self, fd):
        conn, _ = self.listener.accept()
        if self.client:
            conn.close()
            return False
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self.client = conn
        return True

    def read(self):
        if not self.client:
            return b""
        try:
            data = self.client.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return b""
        except OSError:
            data = b""
        if not data:
            self.drop_host()
            return None
        return data

    def write_now(self, data):
        if not self.client:
            return False
        try:
            self.client.sendall(data)
            return True
        except OSError:
            self.drop_host()
            return False

    def host_rate(self):
        return None

    def close_line(self):
        self.drop_host()

    def drop_host(self):
        self.drop_held()
        if self.client:
            self.client.close()
            self.client = None

    def close(self):
        self.drop_host()
        self.listener.close()
        if self.unix_path and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)
