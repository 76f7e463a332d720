"""Shared pieces of the end-to-end tests: a driver in a temporary directory and a real
client of its control socket. Standard library only.

The programs under test come from the environment (set by CTest):
  ZARN_DRIVER  path of zarn8k-driver
  ZARNCTL      path of zarnctl
"""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

VERSION_LINE = b'{"type":"version","version":"1.17.0"}'
GET_VERSION = b'{"type":"get_version"}'
LOG_NAME = "zarn_driver_debug.log"

# Generous bounds: sanitizer builds start and stop slowly.
START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0


def program(var):
    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{var} must name the built program (run these tests through ctest)")
    return path


def driver_path():
    return program("ZARN_DRIVER")


def zarnctl_path():
    return program("ZARNCTL")


class Driver:
    """One zarn8k-driver process with its own pipe and log directory."""

    def __init__(self, workdir, pipe=None, extra_args=()):
        self.workdir = workdir
        self.pipe = pipe or os.path.join(workdir, "pipe")
        self.extra_args = list(extra_args)
        self.proc = None
        self.stdout = b""
        self.stderr = b""

    @property
    def log_path(self):
        return os.path.join(self.workdir, LOG_NAME)

    def args(self):
        return [driver_path(), "--pipe", self.pipe, "--log-dir", self.workdir, "--headless",
                *self.extra_args]

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_ready()
        return self

    def wait_ready(self):
        """Waits until the driver accepts connections on its socket."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.collect()
                raise AssertionError(
                    f"driver exited early with {self.proc.returncode}: {self.stderr!r}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(self.pipe)
                return
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.02)
        raise AssertionError("driver socket did not appear in time")

    def stop(self, sig=signal.SIGTERM, timeout=STOP_TIMEOUT):
        """Sends sig and returns the exit code (raises if the driver does not end in time)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        self.proc.wait(timeout=timeout)
        self.collect()
        return self.proc.returncode

    def collect(self):
        out, err = self.proc.communicate()
        self.stdout += out or b""
        self.stderr += err or b""

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.collect()


class Client:
    """A real AF_UNIX client. Every line received is parsed as JSON on arrival."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.pending = b""
        self.eof = False

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, *lines):
        """Sends the request lines in one write."""
        self.send(b"".join(line + b"\n" for line in lines))

    def _fill(self, timeout):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not chunk:
            self.eof = True
            return False
        self.pending += chunk
        return True

    def read_lines(self, count=None, timeout=5.0, quiet=None):
        """Reads event lines: until `count` lines arrived (or `timeout` passed), or, with
        `quiet`, until that long passes with nothing new. Returns (raw, parsed) lists; a
        line that is not valid JSON fails the test."""
        raw = []
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending and (count is None or len(raw) < count):
                line, self.pending = self.pending.split(b"\n", 1)
                raw.append(line)
            if count is not None and len(raw) >= count:
                break
            if self.eof:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                break
            if not self._fill(min(left, quiet) if quiet is not None else left) and quiet is not None:
                break
        parsed = []
        for line in raw:
            try:
                parsed.append(json.loads(line.decode("utf-8")))
            except (UnicodeDecodeError, json.JSONDecodeError) as e:
                raise AssertionError(f"event line is not valid JSON: {line!r} ({e})")
        return raw, parsed

    def wait_eof(self, timeout=STOP_TIMEOUT):
        """True when the driver closes the connection within timeout; lines that arrive
        meanwhile are still checked as JSON."""
        deadline = time.monotonic() + timeout
        while not self.eof and time.monotonic() < deadline:
            self._fill(deadline - time.monotonic())
        self.read_lines(timeout=0)
        return self.eof


class DriverTestCase(unittest.TestCase):
    """Gives each test a private directory (removed afterwards) and cleans up drivers and
    clients it started."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zarn-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def subdir(self, name):
        path = os.path.join(self.dir, name)
        os.makedirs(path, exist_ok=True)
        return path

    def start_driver(self, workdir=None, **kw):
        d = Driver(workdir or self.dir, **kw)
        self.addCleanup(d.kill)
        return d.start()

    def connect(self, driver):
        c = Client(driver.pipe)
        self.addCleanup(c.close)
        return c

    def assert_mode(self, path, mode):
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)
