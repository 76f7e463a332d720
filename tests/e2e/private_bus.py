"""A bus of the test's own in place of the system bus, and a stand-in for logind on it, so
the driver's sleep and resume handling runs without touching the machine.

    from private_bus import FakeLogind, private_bus

    with private_bus() as address:                    # skips the test without dbus-daemon
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        with FakeLogind(address) as logind:           # owns org.freedesktop.login1
            ... start zarn8k-driver with env=env ...
            logind.sleep()    # PrepareForSleep(true): the machine is about to sleep
            logind.wake()     # PrepareForSleep(false): it has resumed
            logind.release()  # gives the name up; own() takes it again

Each call returns once the signal has left logind's connection. The driver gets no notices
from a connection that does not own org.freedesktop.login1 at that moment.

private_bus() starts `dbus-daemon --nofork` on a socket in a temporary directory, with a
policy that lets anyone own any name and send anything, and stops it on leaving. FakeLogind
runs zarn-fake-logind (ZARN_FAKE_LOGIND, set by CTest).
"""
import contextlib
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

START_TIMEOUT = 10.0

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class LineReader:
    """Lines of a child's output pipe, each awaited with a time-out (the bytes are read
    unbuffered, so select() sees every line that has not been taken yet)."""

    def __init__(self, stream, what):
        self.fd = stream.fileno()
        self.what = what
        self.buf = b""

    def line(self, timeout):
        """The next line without its line feed; RuntimeError when none comes in time."""
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                raise RuntimeError(f"{self.what}: nothing within {timeout} s")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise RuntimeError(f"{self.what}: ended")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", "replace")


@contextlib.contextmanager
def private_bus():
    """Yields the address of a private bus daemon (unittest.SkipTest without dbus-daemon)."""
    daemon = shutil.which("dbus-daemon")
    if daemon is None:
        raise unittest.SkipTest("dbus-daemon not found (scripts/setup-debian.sh installs it)")
    tmp = tempfile.mkdtemp(prefix="zarn-bus-")
    config = os.path.join(tmp, "bus.conf")
    with open(config, "w", encoding="utf-8") as f:
        f.write(BUS_CONFIG.format(socket=os.path.join(tmp, "bus")))
    proc = subprocess.Popen([daemon, f"--config-file={config}", "--print-address", "--nofork"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        yield LineReader(proc.stdout, "dbus-daemon").line(START_TIMEOUT)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        shutil.rmtree(tmp, ignore_errors=True)


class FakeLogind:
    """zarn-fake-logind on `address`; a context manager that ends it on leaving."""

    def __init__(self, address, timeout=START_TIMEOUT):
        path = os.environ.get("ZARN_FAKE_LOGIND")
        if not path:
            raise RuntimeError("ZARN_FAKE_LOGIND must name the built zarn-fake-logind "
                               "(run through ctest)")
        self.timeout = timeout
        self.proc = subprocess.Popen([path, "--address", address], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout, "zarn-fake-logind")
        try:
            line = self.out.line(timeout)
        except RuntimeError:
            self.close()
            raise
        if line != "ready":
            self.close()
            raise RuntimeError(f"zarn-fake-logind: {line!r}")

    def _command(self, word):
        self.proc.stdin.write((word + "\n").encode())
        self.proc.stdin.flush()
        line = self.out.line(self.timeout)
        if line != "ok":
            raise RuntimeError(f"zarn-fake-logind {word}: {line}")

    def sleep(self):
        self._command("sleep")

    def wake(self):
        self._command("wake")

    def release(self):
        self._command("release")

    def own(self):
        self._command("own")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.flush()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
