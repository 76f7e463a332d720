"""Shared pieces of the tests of the Windows build under Wine: the prefix, zarn8k-driver.exe
and zarnctl.exe runs, COM ports mapped to simulated devices, and the command line of the test
programs. Standard library only.

The test modules import this module (as `wh`) and never each other. The simulated devices are
zarn-devsim of a Linux build, driven by tests/e2e/devsim_client.py, loaded from its path.

Each simulated device is a pseudo-terminal. It becomes a COM port of the prefix through a link
$WINEPREFIX/dosdevices/comN -> /dev/pts/M (Wine resolves \\\\.\\COMN through that link at every
open); links are put back as they were when a case ends.
"""

import argparse
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_e2e_module(name):
    """A helper module of the Linux end-to-end tests (tests/e2e/NAME.py), shared here."""
    path = os.path.join(HERE, os.pardir, "e2e", name + ".py")
    source = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(source)
    sys.modules[name] = module
    source.loader.exec_module(module)
    return module


devsim_client = load_e2e_module("devsim_client")

# Set by main() from the command line.
DRIVER = None
CTL = None
# zarn-winpoke.exe, which ends a driver in order (the build's CMake sets it for every test).
POKE = os.environ.get("ZARN_WINPOKE", "")

DEVSIM = os.environ.get("ZARN_DEVSIM", "")
HAVE_DEVSIM = bool(DEVSIM) and os.path.isfile(DEVSIM) and os.access(DEVSIM, os.X_OK)
NO_DEVSIM = ("zarn-devsim not found (ZARN_DEVSIM=%r): it is built only by a Linux build; "
             "run `cmake --preset linux && cmake --build --preset linux --target zarn-devsim` "
             "or set ZARN_HOST_DEVSIM when configuring the Windows build" % DEVSIM)

# Generous bounds: they only end a wait that would otherwise hang; nothing is timed.
READY_TIMEOUT_S = 20.0
REPLY_TIMEOUT_S = 30.0  # rate detection tries up to nine rates before it answers
STOP_TIMEOUT_S = 15.0
SIM_TIMEOUT_S = 10.0

GET_VERSION = '{"type":"get_version"}'
VERSION_EVENT = {"type": "version", "version": "1.17.0"}
LOG_NAME = "zarn_driver_debug.log"
LOG_FOOTER = "=== Log Ended ===\r\n"
SERIALCOMM = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"

_counter = 0


def unique_pipe(stem="zarn_wine_test"):
    """A pipe name of its own for every driver, so tests can run beside other programs in
    the same prefix."""
    global _counter
    _counter += 1
    return "\\\\.\\pipe\\%s_%d_%d" % (stem, os.getpid(), _counter)


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


# --- Wine processes ---------------------------------------------------------------------------

def to_windows_path(path):
    """A host path as the driver sees it: drive Z: is the host's root in a Wine prefix."""
    path = os.path.abspath(path)
    zlink = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "z:")
    if os.path.realpath(zlink) == "/":
        return "Z:" + path.replace("/", "\\")
    out = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30)
    return out.stdout.decode("utf-8").strip()


def kill_group(proc):
    """Wine re-parents the processes it starts: end the whole group."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def run_wine(args, timeout=60):
    """Runs a program under Wine and returns (exit code, stdout bytes, stderr bytes).

    Output goes through files, not pipes: a process Wine starts on the side could inherit a
    pipe and keep it open long after the program itself has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(["wine"] + args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, start_new_session=True)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            raise
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def reg(*args):
    """wine reg ARGS, which must succeed."""
    rc, out, _ = run_wine(["reg"] + list(args))
    if rc != 0:
        raise AssertionError("wine reg %s: exit %d, %r" % (" ".join(args), rc, out))


# --- zarnctl ----------------------------------------------------------------------------------

def ctl_send(pipe, *requests, quiet_ms=400):
    """zarnctl send: all requests in one write; returns (exit code, list of event lines)."""
    rc, out, _ = run_wine([CTL, "--pipe", pipe, "--quiet", str(quiet_ms), "send"] +
                          list(requests), timeout=30)
    return rc, out.decode("utf-8").splitlines()


def ends_with_version(events):
    return bool(events) and events[-1] == VERSION_EVENT


class CtlSession:
    """One `zarnctl send` that stays connected: its quiet time is far longer than any wait
    here, so it ends only when the test has seen what it waits for and closes it. Its event
    lines are read from its output file while it runs."""

    def __init__(self, pipe, requests):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["wine", CTL, "--pipe", pipe, "--quiet", "120000", "send"] + list(requests),
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
            start_new_session=True)

    def lines(self):
        """The complete lines so far (zarnctl's stdout on Windows ends them with CR LF).
        Read with pread: the file is zarnctl's stdout too, and a seek would move the offset
        it writes at, so a line written meanwhile would land over the start of the file."""
        fd = self.out.fileno()
        chunks = []
        offset = 0
        while True:
            chunk = os.pread(fd, 65536, offset)
            if not chunk:
                break
            chunks.append(chunk)
            offset += len(chunk)
        data = b"".join(chunks)
        # Only complete lines: a line still being written may end inside a character.
        complete = data[:data.rfind(b"\n") + 1].decode("utf-8")
        return [l.rstrip("\r") for l in complete.split("\n")[:-1]]

    def events(self):
        """Every line parsed as JSON; a line that is not JSON fails the test."""
        out = []
        for line in self.lines():
            try:
                out.append(json.loads(line))
            except ValueError:
                raise AssertionError("event line is not JSON: %r (all: %r)" %
                                     (line, self.lines()))
        return out

    def wait_for(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            events = self.events()
            if predicate(events):
                return events
            if self.proc.poll() is not None:
                self.err.seek(0)
                raise AssertionError("zarnctl ended (%d) before %s; events %r, stderr %r" % (
                    self.proc.returncode, what, events,
                    self.err.read().decode("utf-8", "replace")))
            if time.monotonic() >= deadline:
                raise AssertionError("no %s within %.0f s; events %r" % (what, timeout, events))
            time.sleep(0.05)

    def close(self):
        kill_group(self.proc)
        self.out.close()
        self.err.close()


# --- the driver -------------------------------------------------------------------------------

class Driver:
    """One zarn8k-driver.exe under Wine, in its own process group. Headless unless told
    otherwise: message boxes never return under the null graphics driver, so a driver with
    its desktop must be kept away from them."""

    def __init__(self, log_dir, pipe=None, extra=(), headless=True):
        self.pipe = pipe or unique_pipe()
        self.log_dir = log_dir
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["wine", DRIVER] + (["--headless"] if headless else []) + ["--pipe", self.pipe,
             "--log-dir", to_windows_path(log_dir)] + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
            start_new_session=True)

    @property
    def log_path(self):
        return os.path.join(self.log_dir, LOG_NAME)

    def wait_ready(self):
        """Until the driver answers get_version; returns that answer's lines."""
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("driver exited with %d before answering; stderr %r, log %r" %
                                     (self.proc.returncode, self.stderr(), self.log_text()))
            rc, lines = ctl_send(self.pipe, GET_VERSION, quiet_ms=300)
            if rc == 0 and lines:
                return lines
            time.sleep(0.1)
        raise AssertionError("driver did not answer within %.0f s" % READY_TIMEOUT_S)

    def request(self, *requests, timeout=REPLY_TIMEOUT_S, later_events_ok=False):
        """Sends the requests and a get_version in one write and returns the events that came
        before the version answer. Requests are handled one after another, so once that
        answer is there every reply to the requests before it has been written. The answer
        must be the last event, unless later_events_ok: a device's answer forwarded after it
        (the replies to the requests all come before it) then does not hide it."""
        session = CtlSession(self.pipe, list(requests) + [GET_VERSION])
        if later_events_ok:
            def done(events):
                return VERSION_EVENT in events
        else:
            done = ends_with_version
        try:
            events = session.wait_for(done, timeout, "answer to %r" % (requests,))
        finally:
            session.close()
        return events[:events.index(VERSION_EVENT)] if later_events_ok else events[:-1]

    def close_window(self):
        """WM_CLOSE to the main window of the driver that serves this pipe, as the installer
        ends a driver (a GUI program has no console, so no Ctrl+C reaches it). False when
        it could not be sent: no driver answers there (perhaps it has ended already)."""
        if not POKE:
            raise AssertionError("zarn-winpoke.exe is needed to end a driver: set ZARN_WINPOKE")
        rc, _, _ = run_wine([POKE, "--timeout", "10000", "close-server",
                             self.pipe + "_tools", self.pipe], timeout=60)
        return rc == 0

    def stop(self):
        """Ends it in order (close_window); returns the exit code. A driver still running
        STOP_TIMEOUT_S later is killed and fails the test."""
        if self.proc.poll() is None and not self.close_window() and self.proc.poll() is None:
            kill_group(self.proc)
            raise AssertionError("could not reach the driver's main window; stderr %r" %
                                 self.stderr())
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            kill_group(self.proc)
            raise AssertionError("driver did not end within %.0f s of WM_CLOSE" % STOP_TIMEOUT_S)

    def final_log(self):
        """The log once the driver has ended (it flushes the file only now and then)."""
        rc = self.stop()
        text = self.log_text()
        if not text.endswith(LOG_FOOTER):
            raise AssertionError("the driver did not end cleanly after WM_CLOSE (exit %r); log %r" %
                                 (rc, text[-2000:]))
        return text

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError as e:
            return "(no log: %s)" % e

    def close(self):
        """Cleanup: WM_CLOSE, then the group is killed if it lingers; never fails."""
        if self.proc.poll() is None and POKE and self.close_window():
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        kill_group(self.proc)
        self.out.close()
        self.err.close()


# --- simulated devices on COM ports -----------------------------------------------------------

class Simulator(devsim_client.DevSim):
    """zarn-devsim with what the Wine tests need on top: the terminal behind a port, and a
    wait for a device state."""

    def pts(self, name):
        """The pseudo-terminal behind PORT_DIR/NAME."""
        return os.path.realpath(self.path(name))

    def wait_device(self, name, predicate, what):
        deadline = time.monotonic() + SIM_TIMEOUT_S
        while True:
            d = self.device(name)
            if predicate(d):
                return d
            if time.monotonic() >= deadline:
                raise AssertionError("%s: not %s within %.0f s: %r" %
                                     (name, what, SIM_TIMEOUT_S, d))
            time.sleep(0.05)

    def close(self):
        try:
            self.stop()
        except Exception:  # hung or gone: make sure it is gone
            self.kill()


def dosdevice(name):
    return os.path.join(os.environ["WINEPREFIX"], "dosdevices", name.lower())


class ComPorts:
    """dosdevices links of COM names to pseudo-terminals; restore() puts back what was there
    before the first map of each name."""

    def __init__(self):
        self.saved = {}

    def map(self, dos_name, target):
        link = dosdevice(dos_name)
        if link not in self.saved:
            if os.path.lexists(link) and not os.path.islink(link):
                raise AssertionError("%s exists and is no link" % link)
            self.saved[link] = os.readlink(link) if os.path.islink(link) else None
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)

    def restore(self):
        for link, previous in self.saved.items():
            if os.path.lexists(link):
                os.unlink(link)
            if previous is not None:
                os.symlink(previous, link)
        self.saved.clear()


# --- test cases -------------------------------------------------------------------------------

class WineTestCase(unittest.TestCase):
    """A private directory per case; drivers started with start_driver are closed at its
    end."""

    TMP_PREFIX = "zarn_wine_e2e_"
    HEADLESS = True  # what start_driver does when not told
    DRIVER_ARGS = ()  # further options of every driver start_driver starts

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix=self.TMP_PREFIX)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.drivers = []

    def start_driver(self, pipe=None, log_dir=None, headless=None):
        if log_dir is None:
            log_dir = os.path.join(self.tmp, "log%d" % len(self.drivers))
        os.makedirs(log_dir, exist_ok=True)
        d = Driver(log_dir, pipe, extra=self.DRIVER_ARGS,
                   headless=self.HEADLESS if headless is None else headless)
        self.drivers.append(d)
        self.addCleanup(d.close)
        return d


class SimulatedPortsTestCase(WineTestCase):
    """A simulator with the devices of PORTS, each (COM name, simulator port name, rest of
    its --device argument) and reached through its COM name, and a driver that answers.
    Cleanups run last first: the driver ends before the links go and the simulator stops."""

    PORTS = ()

    def setUp(self):
        super().setUp()
        self.sim = Simulator(os.path.join(self.tmp, "ports"),
                             ["%s:%s" % (name, dev) for _, name, dev in self.PORTS])
        self.addCleanup(self.sim.close)
        self.ports = ComPorts()
        self.addCleanup(self.ports.restore)
        for com, name, _ in self.PORTS:
            self.map_port(com, self.sim.pts(name))
        self.driver = self.start_driver()
        self.driver.wait_ready()

    def map_port(self, dos_name, target):
        """Points dosdevices/DOS_NAME at target until the case ends."""
        self.ports.map(dos_name, target)


# --- prefix and command line ------------------------------------------------------------------

def make_own_prefix():
    """A throw-away prefix when the caller did not prepare one; returns its cleanup."""
    prefix = tempfile.mkdtemp(prefix="zarn-wine-e2e.")
    subprocess.run(["sh", os.path.join(HERE, "wine-prefix.sh"), prefix],
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300, check=True)
    os.environ.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all",
                       "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"})

    def cleanup():
        for args in (["wineserver", "-k"], ["wineserver", "-w"]):
            subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)
    return cleanup


def main(needs_devsim=False):
    """The command line of a test module: --driver and --ctl name the Windows programs; the
    rest goes to unittest. Uses the prefix in $WINEPREFIX, or makes one for this run. Without
    zarn-devsim a module that needs it says so (CTest then counts it as skipped) and makes
    no prefix: its cases skip."""
    global DRIVER, CTL
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--ctl", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    CTL = os.path.abspath(args.ctl)
    os.environ.setdefault("WINEDEBUG", "-all")
    if needs_devsim and not HAVE_DEVSIM:
        print(NO_DEVSIM, file=sys.stderr)
    cleanup = None
    if (HAVE_DEVSIM or not needs_devsim) and not os.environ.get("WINEPREFIX"):
        cleanup = make_own_prefix()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
        ok = prog.result.wasSuccessful()
    finally:
        if cleanup:
            cleanup()
    sys.exit(0 if ok else 1)


def wine_env(name):
    """A Windows environment variable as the prefix's programs see it."""
    rc, out, _ = run_wine(["cmd.exe", "/c", "echo", "%" + name + "%"], timeout=30)
    value = out.decode("utf-8", "replace").strip()
    if rc != 0 or not value or "%" in value:
        raise AssertionError("cannot read %%%s%% in the prefix: %r" % (name, out))
    return value
