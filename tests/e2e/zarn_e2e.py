"""Shared pieces of the end-to-end tests: a driver in a temporary directory and a real
client of its control socket. Standard library only.

The programs under test come from the environment (set by CTest):
  ZARN_DRIVER  path of zarn8k-driver
  ZARNCTL      path of zarnctl
"""
import json
import os
import re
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


# Lines of the log file: "[hh:mm:ss.mmm] [DBG_CLOSED] TEXT" ended by CR LF.
LOG_LINE = re.compile(r"\[\d\d:\d\d:\d\d\.\d{3}\] \[DBG_(?:OPEN|CLOSED)\] (.*)")


def event_line(type_, **body):
    """The exact bytes of an event line (without its line feed) as the driver writes it:
    compact JSON, "type" first, then the body members in the order given."""
    return json.dumps({"type": type_, **body}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def log_texts(path):
    """The TEXT parts of the log file's timestamped lines, in order. Lines must end in CR LF;
    a timestamped line that does not is reported as an error."""
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    texts = []
    for line in data.split("\n"):
        m = LOG_LINE.match(line)
        if m:
            if not line.endswith("\r"):
                raise AssertionError(f"log line without CR LF: {line!r}")
            texts.append(m.group(1)[:-1])
    return texts


def proc_entries(pid, what):
    """How many entries /proc/PID/WHAT holds ("fd": open descriptors, "task": threads)."""
    return len(os.listdir(f"/proc/{pid}/{what}"))


def program(var):
    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError(f"{var} must name the built program (run these tests through ctest)")
    return path


def tools_path(pipe):
    """The tools endpoint beside the driver's pipe `pipe` (where zarnctl connects)."""
    return pipe + "_tools"


def driver_path():
    return program("ZARN_DRIVER")


def zarnctl_path():
    return program("ZARNCTL")


# All a client gets when it connects while its endpoint serves all it can.
PIPE_BUSY_LINE = b'{"type":"pipe_busy"}\n'


def read_to_eof(sock, timeout):
    """Everything the peer sends until it closes (a reset counts as the close)."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    return got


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

    @property
    def tools_pipe(self):
        return tools_path(self.pipe)

    def args(self):
        return [driver_path(), "--pipe", self.pipe, "--log-dir", self.workdir, "--headless",
                *self.extra_args]

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_ready()
        return self

    def wait_ready(self):
        """Waits until the driver accepts connections on its socket and its tools socket."""
        deadline = time.monotonic() + START_TIMEOUT
        waiting = [self.pipe, self.tools_pipe]
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.collect()
                raise AssertionError(
                    f"driver exited early with {self.proc.returncode}: {self.stderr!r}")
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.connect(waiting[0])
                waiting.pop(0)
                if not waiting:
                    return
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.02)
        raise AssertionError(f"driver socket {waiting[0]} did not appear in time")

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
    """A real AF_UNIX client. Every line received is parsed as JSON on arrival. Lines whose
    "type" is in ignore_types are checked as JSON too, then left out of what read_lines
    returns (and do not count)."""

    def __init__(self, path, ignore_types=()):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.pending = b""
        self.eof = False
        self.ignore_types = tuple(ignore_types)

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
                if not self._ignored(line):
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

    def _ignored(self, line):
        if not self.ignore_types:
            return False
        try:
            event = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise AssertionError(f"event line is not valid JSON: {line!r} ({e})")
        return isinstance(event, dict) and event.get("type") in self.ignore_types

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

    def assert_events(self, client, expected, timeout=10.0, quiet=0.3):
        """Reads len(expected) lines (each parsed as JSON by the client) and checks them byte
        for byte; then, unless quiet is None, checks that nothing else arrives for `quiet`
        seconds. Returns the parsed events."""
        raw, parsed = client.read_lines(count=len(expected), timeout=timeout)
        self.assertEqual(raw, list(expected))
        if quiet is not None:
            more, _ = client.read_lines(quiet=quiet, timeout=quiet + 1.0)
            self.assertEqual(more, [], "unexpected further events")
        return parsed

    def assert_answers(self, client, requests, expected, timeout=10.0):
        """Sends the requests and a get_version in one write; the answers must be exactly
        `expected` followed by the version line (which proves nothing else came first).
        Returns the parsed answers."""
        client.request(*requests, GET_VERSION)
        return self.assert_events(client, [*expected, VERSION_LINE], timeout, None)[:-1]

    def assert_mode(self, path, mode):
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), mode, path)


# Texts by which sanitizer builds report a fault on stderr.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer")


def serial_connect(port, baud=None):
    """A serial_connect request line (port and, if given, baud; texts not escaped beyond
    what JSON needs)."""
    req = {"type": "serial_connect", "port": port}
    if baud is not None:
        req["baud"] = baud
    return json.dumps(req, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


# Log lines of the main serial connection's state changes.
CONNECTION_LOG_PREFIXES = ("SERIAL CONNECTED ", "SERIAL DISCONNECTED",
                           "SERIAL unexpected disconnect")


def connection_log(texts):
    """The log texts that record the main serial connection's state changes."""
    return [t for t in texts if t.startswith(CONNECTION_LOG_PREFIXES)]


def switch_answers(baud):
    """The events of a successful switch_baudrate: the device acknowledges the switch
    command on the old rate while the connection still reads, and that acknowledgement is
    forwarded like any device reply ("debug_response", the device's own members); then
    baudrate_switched."""
    return [event_line("debug_response", code=200, message="ok", baud=baud),
            event_line("baudrate_switched", baud=baud)]


def received_frames(items):
    """The simulator's received items without their time stamps."""
    return [{k: v for k, v in item.items() if k != "t_ms"} for item in items]


class SerialDriverTestCase(DriverTestCase):
    """A driver whose serial ports are the entries of a private port directory, served by a
    zarn-devsim process (ZARN_DEVSIM, set by CTest)."""

    # Answers that involve rate detection take about two seconds; sanitizer builds are slower.
    DETECT_TIMEOUT = 30.0
    # The simulator counts the host's opens and closes of a port from inotify events, and
    # two identical events in a row merge into one if it has not read the first yet; after
    # opening a port beside the driver, the tests give it this long to see their close
    # before the driver's.
    SIM_SETTLE = 0.2

    def setUp(self):
        super().setUp()
        self.port_dir = os.path.join(self.dir, "ports")

    def start_sim(self, *devices, **kw):
        from devsim_client import DevSim  # only the serial tests need the simulator
        sim = DevSim(self.port_dir, devices, **kw)

        def end():
            try:
                sim.stop()
            except Exception:  # already gone or hung: make sure it is
                sim.kill()
        self.addCleanup(end)
        return sim

    def connect(self, driver):
        """A client of the driver. The device list that a successful serial_connect is to
        send after serial_connected belongs to the device slot tests, and the "monitor_data"
        that input reports cause to the monitor tests: these tests neither expect nor forbid
        them, so such lines are checked as JSON and left out."""
        c = Client(driver.pipe, ignore_types=("device_list", "monitor_data"))
        self.addCleanup(c.close)
        return c

    def start_serial_driver(self, **kw):
        """Starts the driver on the port directory. At the end of the test it is stopped with
        SIGTERM: it must exit with 0 and without sanitizer reports on stderr."""
        os.makedirs(self.port_dir, exist_ok=True)
        extra = ["--port-dir", self.port_dir, *kw.pop("extra_args", ())]
        driver = self.start_driver(extra_args=extra, **kw)
        self.addCleanup(self.check_clean_exit, driver)
        return driver

    def check_clean_exit(self, driver):
        if driver.proc.poll() is None:
            self.assertEqual(driver.stop(), 0, driver.stderr.decode("utf-8", "replace"))
        err = driver.stderr.decode("utf-8", "replace")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err, err)

    def stop_and_read_log(self, driver):
        """Stops the driver (the log file is complete only then) and returns its log texts."""
        self.assertEqual(driver.stop(), 0)
        return log_texts(driver.log_path)

    def connect_ok(self, client, port, baud, timeout=10.0):
        """serial_connect with an explicit rate that must succeed."""
        self.assert_answers(client, [serial_connect(port, baud)],
                            [event_line("serial_connected", port=port, baud=baud)], timeout)

    def wait_host_open(self, sim, name, count):
        """Waits until the simulator sees `count` host descriptors on the port."""
        got = sim.wait_for(lambda: sim.device(name)["host_open"] == count, timeout=5.0)
        self.assertTrue(got, f"{name}: host_open is {sim.device(name)['host_open']}, not {count}")

    def assert_port_held(self, sim, name):
        """The driver holds the port: one host descriptor, and an exclusive open fails."""
        from devsim_client import SerialPort
        self.wait_host_open(sim, name, 1)
        with self.assertRaises(OSError, msg=f"{name} could be opened while the driver holds it"):
            SerialPort(sim.path(name), sim.device(name)["baud"], exclusive=True).close()
        time.sleep(self.SIM_SETTLE)

    def assert_port_free_and_answering(self, sim, name):
        """The driver no longer holds the port: another program opens it exclusively and the
        device answers the rate probe there at its own rate."""
        from devsim_client import SerialPort
        self.wait_host_open(sim, name, 0)
        baud = sim.device(name)["baud"]
        with SerialPort(sim.path(name), baud, exclusive=True) as port:
            self.assertEqual(port.request('{"cmd":132}'),
                             {"code": 200, "message": "ok", "baud": baud})
        self.wait_host_open(sim, name, 0)
        sim.received(name)  # forget our own probe
