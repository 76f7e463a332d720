#!/usr/bin/env python3
"""The main serial connection of the Windows build under Wine, end to end: zarn8k-driver.exe
and zarnctl.exe against devices simulated by the Linux zarn-devsim.

    ZARN_DEVSIM=PATH/zarn-devsim python3 serial_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Each simulated device is a pseudo-terminal. It becomes a COM port of the prefix through a
link $WINEPREFIX/dosdevices/comN -> /dev/pts/M (Wine resolves \\\\.\\COMN through that link
at every open) and a REG_SZ value under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM naming COMN (so
the port list shows it). Links and values are removed again afterwards.

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh); without
one, a fresh prefix is made for this run and removed afterwards. zarn-devsim exists only in
a Linux build: without it every case is skipped.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

DRIVER = None
CTL = None
HERE = os.path.dirname(os.path.abspath(__file__))
DEVSIM = os.environ.get("ZARN_DEVSIM", "")
HAVE_DEVSIM = bool(DEVSIM) and os.path.isfile(DEVSIM) and os.access(DEVSIM, os.X_OK)
NO_DEVSIM = ("zarn-devsim not found (ZARN_DEVSIM=%r): it is built only by a Linux build; "
             "run `cmake --preset linux && cmake --build --preset linux --target zarn-devsim` "
             "or set ZARN_HOST_DEVSIM when configuring the Windows build" % DEVSIM)

# Generous bounds: they only end a wait that would otherwise hang; nothing is timed.
READY_TIMEOUT_S = 20.0
REPLY_TIMEOUT_S = 30.0  # rate detection tries up to nine rates before it answers
LOSS_TIMEOUT_S = 10.0
STOP_TIMEOUT_S = 15.0
SIM_TIMEOUT_S = 10.0
# After the one loss notice, how long a second one has to show up.
DUPLICATE_WINDOW_S = 1.0
# Longer than the connection's 4 s check of a quiet port; Wine ends every overlapped read of
# a silent port with error 1460, which must not count as a lost port.
QUIET_HOLD_S = 6.0

GET_VERSION = '{"type":"get_version"}'
VERSION_EVENT = {"type": "version", "version": "1.17.0"}
DISCONNECTED = {"type": "serial_disconnected"}
NO_DEVICE = "无法检测到设备"
CANNOT_OPEN = "无法打开串口"
SERIALCOMM = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM"

# COM numbers unlikely to clash with what Wine maps by itself (COM1 and up from /dev/ttyS*).
MOUSE_115200 = ("COM7", "zarn7", "115200")
MOUSE_1000000 = ("COM10", "zarn10", "1000000")
SILENT = ("COM11", "zarn11", "115200:silent")
REGISTRY_VALUES = [("ZarnTest7", "COM7"), ("ZarnTest10", "COM10"), ("ZarnTest11", "COM11")]

_counter = 0


def unique_name(stem):
    global _counter
    _counter += 1
    return "%s_%d_%d" % (stem, os.getpid(), _counter)


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def connect_req(port, baud=None):
    req = {"type": "serial_connect", "port": port}
    if baud is not None:
        req["baud"] = baud
    return compact(req)


def switch_req(baud):
    return compact({"type": "switch_baudrate", "baud": baud})


DISCONNECT = '{"type":"serial_disconnect"}'
ENUM_PORTS = '{"type":"enum_ports"}'


def to_windows_path(path):
    """A host path as the driver sees it: drive Z: is the host's root in a Wine prefix."""
    path = os.path.abspath(path)
    zlink = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "z:")
    if os.path.realpath(zlink) == "/":
        return "Z:" + path.replace("/", "\\")
    out = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30)
    return out.stdout.decode("utf-8").strip()


def run_wine(args, timeout=60):
    """Runs a program under Wine; returns (exit code, stdout text). Output goes through a
    file: a process Wine starts on the side could keep a pipe open."""
    with tempfile.TemporaryFile() as out:
        proc = subprocess.Popen(["wine"] + args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        out.seek(0)
        return rc, out.read().decode("utf-8", "replace")


def kill_group(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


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


def ends_with_version(events):
    return bool(events) and events[-1] == VERSION_EVENT


class Driver:
    """One zarn8k-driver.exe under Wine, headless, in its own process group."""

    def __init__(self, log_dir):
        self.pipe = "\\\\.\\pipe\\" + unique_name("zarn_wine_serial")
        self.log_dir = log_dir
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["wine", DRIVER, "--headless", "--pipe", self.pipe,
             "--log-dir", to_windows_path(log_dir)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.err,
            start_new_session=True)

    def request(self, *requests, timeout=REPLY_TIMEOUT_S):
        """Sends the requests and a get_version in one write and returns the events that came
        before the version answer. Requests are handled one after another, so once that
        answer is there every reply to the requests before it has been written."""
        session = CtlSession(self.pipe, list(requests) + [GET_VERSION])
        try:
            events = session.wait_for(ends_with_version, timeout,
                                      "answer to %r" % (requests,))
        finally:
            session.close()
        return events[:-1]

    def wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("driver exited with %d before answering; log %r" %
                                     (self.proc.returncode, self.log_text()))
            rc, out = run_wine([CTL, "--pipe", self.pipe, "--quiet", "300", "send",
                                GET_VERSION], timeout=30)
            if rc == 0 and out.strip():
                return
            time.sleep(0.1)
        raise AssertionError("driver did not answer within %.0f s" % READY_TIMEOUT_S)

    def stop(self):
        """Ctrl+C (Wine turns SIGINT into it), then SIGKILL of the group if it lingers."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                pass
        kill_group(self.proc)
        self.err.close()

    def final_log(self):
        """The log once the driver has ended (it flushes the file only now and then)."""
        self.stop()
        text = self.log_text()
        if not text.endswith("=== Log Ended ===\r\n"):
            raise AssertionError("the driver did not end cleanly after Ctrl+C (exit %r); log %r" %
                                 (self.proc.returncode, text[-2000:]))
        return text

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, "zarn_driver_debug.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError as e:
            return "(no log: %s)" % e


class DevSim:
    """zarn-devsim with its devices, commanded over its control socket."""

    def __init__(self, workdir, devices):
        self.port_dir = os.path.join(workdir, "ports")
        control = os.path.join(workdir, "devsim.sock")
        self.err = tempfile.TemporaryFile()
        args = [DEVSIM, "--port-dir", self.port_dir, "--control", control]
        for d in devices:
            args += ["--device", d]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, start_new_session=True)
        ready = self._ready_line()
        if not ready.get("ready"):
            self.stop()
            raise AssertionError("zarn-devsim is not ready: %r" % ready)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(SIM_TIMEOUT_S)
        self.sock.connect(control)
        self.buf = b""

    def _ready_line(self):
        deadline = time.monotonic() + SIM_TIMEOUT_S
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            data += chunk
        if b"\n" not in data:
            self.stop()
            raise AssertionError("zarn-devsim printed no ready line: %r" % data)
        return json.loads(data.split(b"\n", 1)[0])

    def command(self, line):
        """Runs a control command that must succeed; returns its data lines parsed."""
        self.sock.sendall(line.encode("utf-8") + b"\n")
        data = []
        while True:
            while b"\n" not in self.buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise AssertionError("zarn-devsim closed its control socket")
                self.buf += chunk
            one, self.buf = self.buf.split(b"\n", 1)
            text = one.decode("utf-8")
            if text == "ok":
                return [json.loads(d) for d in data]
            if text.startswith("error"):
                raise AssertionError("zarn-devsim %r: %s" % (line, text))
            data.append(text)

    def device(self, name):
        for d in self.command("list"):
            if d["port"] == name:
                return d
        raise AssertionError("zarn-devsim has no device %s" % name)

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

    def pts(self, name):
        """The pseudo-terminal behind DIR/NAME."""
        return os.path.realpath(os.path.join(self.port_dir, name))

    def stop(self):
        if getattr(self, "sock", None) is not None:
            self.sock.close()
            self.sock = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=SIM_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                kill_group(self.proc)
        self.proc.stdout.close()
        self.err.close()


def dosdevice(name):
    return os.path.join(os.environ["WINEPREFIX"], "dosdevices", name.lower())


def reg(*args):
    rc, out = run_wine(["reg"] + list(args))
    if rc != 0:
        raise AssertionError("wine reg %s: exit %d, %r" % (" ".join(args), rc, out))


@unittest.skipUnless(HAVE_DEVSIM, NO_DEVSIM)
class SerialUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The registry names the ports for the port list; which terminal a name reaches is
        # set per case by its dosdevices link.
        for value, port in REGISTRY_VALUES:
            cls.addClassCleanup(reg, "delete", SERIALCOMM, "/v", value, "/f")
            reg("add", SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", port, "/f")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zarn_wine_serial_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.sim = DevSim(self.tmp, ["%s:%s" % (name, dev) for _, name, dev in
                                     (MOUSE_115200, MOUSE_1000000, SILENT)])
        self.addCleanup(self.sim.stop)
        self.saved_links = {}
        self.addCleanup(self.restore_links)
        for com, name, _ in (MOUSE_115200, MOUSE_1000000, SILENT):
            self.map_port(com, self.sim.pts(name))
        log_dir = os.path.join(self.tmp, "log")
        os.makedirs(log_dir)
        self.driver = Driver(log_dir)
        self.addCleanup(self.driver.stop)  # cleanups run last first: driver before devsim
        self.driver.wait_ready()

    def map_port(self, dos_name, target):
        """Points dosdevices/DOS_NAME at target until the case ends; a link that was there
        before the case is put back then."""
        link = dosdevice(dos_name)
        if link not in self.saved_links:
            if os.path.lexists(link) and not os.path.islink(link):
                self.fail("%s exists and is no link" % link)
            self.saved_links[link] = os.readlink(link) if os.path.islink(link) else None
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)

    def restore_links(self):
        for link, previous in self.saved_links.items():
            if os.path.lexists(link):
                os.unlink(link)
            if previous is not None:
                os.symlink(previous, link)

    def assert_connected(self, events, port, baud):
        """serial_connected first, exactly; a device list may follow it."""
        self.assertGreaterEqual(len(events), 1, events)
        self.assertEqual(events[0], {"type": "serial_connected", "port": port, "baud": baud})
        self.assertEqual([e for e in events[1:] if e.get("type") != "device_list"], [], events)
        self.assertLessEqual(len(events[1:]), 1, events)

    def connect(self, port, baud, requested=None):
        self.assert_connected(self.driver.request(connect_req(port, requested)), port, baud)

    def host_open(self, name, count):
        return self.sim.wait_device(name, lambda d: d["host_open"] == count,
                                    "held open %d times by the host" % count)

    # --- port list ---------------------------------------------------------------------

    def test_enum_ports_lists_the_mapped_ports_in_numeric_order(self):
        events = self.driver.request(ENUM_PORTS)
        self.assertEqual(len(events), 1, events)
        self.assertEqual(sorted(events[0]), ["ports", "type"])
        self.assertEqual(events[0]["type"], "ports_list")
        ports = events[0]["ports"]
        self.assertTrue(all(isinstance(p, str) for p in ports), ports)
        # Wine adds COM1.. for the host's ttyS*; ours must come by number (text order would
        # put COM10 and COM11 before COM7), each once.
        self.assertEqual([p for p in ports if p in ("COM7", "COM10", "COM11")],
                         ["COM7", "COM10", "COM11"])
        numbers = [int(p[3:]) for p in ports if re.fullmatch(r"COM\d+", p)]
        self.assertEqual(numbers, sorted(numbers), ports)

    # --- connect -------------------------------------------------------------------------

    def test_connect_detects_a_device_at_115200(self):
        self.connect("COM7", 115200, requested=0)
        d = self.host_open("zarn7", 1)
        self.assertEqual((d["line_out"], d["line_in"]), (115200, 115200))
        # Detection asked the device its rate.
        self.assertIn('{"cmd":132}', [r.get("frame") for r in self.sim.command("received zarn7")])

    def test_connect_detects_a_device_at_1000000(self):
        self.connect("COM10", 1000000)
        d = self.host_open("zarn10", 1)
        self.assertEqual((d["line_out"], d["line_in"]), (1000000, 1000000))

    def test_connect_to_a_silent_device_fails_and_leaves_the_port_closed(self):
        events = self.driver.request(connect_req("COM11"))
        self.assertEqual(events, [{"type": "serial_error", "message": NO_DEVICE}])
        # The probe reached the device at its rate; it just never answers.
        self.assertIn('{"cmd":132}', [r.get("frame") for r in self.sim.command("received zarn11")])
        self.host_open("zarn11", 0)
        # Not connected: a rate switch is ignored without an answer.
        self.assertEqual(self.driver.request(switch_req(921600)), [])

    def test_connect_with_a_rate_outside_the_table(self):
        # An open connection is closed first, without serial_disconnected.
        self.connect("COM7", 115200, requested=115200)
        self.host_open("zarn7", 1)
        events = self.driver.request(connect_req("COM7", 9600))
        self.assertEqual(events, [{"type": "serial_error", "message": "Invalid baudrate"}])
        self.host_open("zarn7", 0)
        self.assertEqual(self.driver.request(switch_req(921600)), [])

    # --- rate switch and disconnect --------------------------------------------------------

    @staticmethod
    def switched(baud):
        # The device's own answer to the switch comes back first, forwarded as a device reply.
        return [{"type": "debug_response", "code": 200, "message": "ok", "baud": baud},
                {"type": "baudrate_switched", "baud": baud}]

    def test_switch_baudrate_moves_the_device_and_the_port(self):
        self.connect("COM7", 115200)
        events = self.driver.request(switch_req(921600))
        self.assertEqual(events, self.switched(921600))
        d = self.sim.device("zarn7")
        self.assertEqual((d["baud"], d["line_out"], d["line_in"], d["host_open"]),
                         (921600, 921600, 921600, 1))
        # The connection works at the new rate: the device follows the next switch too.
        events = self.driver.request(switch_req(115200))
        self.assertEqual(events, self.switched(115200))
        self.assertEqual(self.sim.device("zarn7")["baud"], 115200)
        # The current rate again: nothing to do, nothing answered.
        self.assertEqual(self.driver.request(switch_req(115200)), [])

    def test_disconnect_closes_the_port(self):
        self.connect("COM10", 1000000, requested=1000000)
        self.host_open("zarn10", 1)
        self.assertEqual(self.driver.request(DISCONNECT), [DISCONNECTED])
        self.host_open("zarn10", 0)
        self.assertEqual(self.driver.request(switch_req(921600)), [])
        # Also answered when nothing is connected.
        self.assertEqual(self.driver.request(DISCONNECT), [DISCONNECTED])
        self.assertEqual(self.driver.final_log().count("SERIAL DISCONNECTED"), 2)

    # --- loss and silence ------------------------------------------------------------------

    def test_unplug_while_connected_is_reported_once(self):
        self.connect("COM7", 115200)
        self.host_open("zarn7", 1)
        session = CtlSession(self.driver.pipe, [GET_VERSION])
        try:
            session.wait_for(ends_with_version, REPLY_TIMEOUT_S, "version answer")
            self.sim.command("unplug zarn7")
            session.wait_for(lambda ev: DISCONNECTED in ev, LOSS_TIMEOUT_S,
                             "serial_disconnected after the unplug")
            time.sleep(DUPLICATE_WINDOW_S)
            self.assertEqual(session.events(), [VERSION_EVENT, DISCONNECTED])
        finally:
            session.close()
        # The state says disconnected: a rate switch is ignored.
        self.assertEqual(self.driver.request(switch_req(921600)), [])
        # Plugged in again (a new terminal behind the same COM name), it connects again.
        self.sim.command("plug zarn7")
        self.map_port("COM7", self.sim.pts("zarn7"))
        self.connect("COM7", 115200)
        self.assertEqual(self.driver.final_log().count(
            "SERIAL unexpected disconnect (physical/IO), cleaning up"), 1)

    def test_quiet_connection_stays_up(self):
        self.connect("COM7", 115200)
        session = CtlSession(self.driver.pipe, [GET_VERSION])
        try:
            session.wait_for(ends_with_version, REPLY_TIMEOUT_S, "version answer")
            time.sleep(QUIET_HOLD_S)
            self.assertEqual(session.events(), [VERSION_EVENT])
        finally:
            session.close()
        self.assertEqual(self.sim.device("zarn7")["host_open"], 1)
        # Still a working connection: the device answers a rate switch.
        self.assertEqual(self.driver.request(switch_req(921600)), self.switched(921600))
        self.assertNotIn("unexpected disconnect", self.driver.final_log())

    # --- zarnctl's command line ----------------------------------------------------------

    def test_non_ascii_request_text_reaches_the_driver_unchanged(self):
        # No such port: the open fails, and the log line names the port with the bytes the
        # driver received.
        events = self.driver.request(connect_req("端口ü7", 115200))
        self.assertEqual(events, [{"type": "serial_error", "message": CANNOT_OPEN}])
        self.assertRegex(self.driver.final_log(),
                         r"SERIAL open FAILED 端口ü7 baud=115200 gle=\d+\r\n")


def make_own_prefix():
    """A throw-away prefix when the caller did not prepare one; returns its cleanup."""
    prefix = tempfile.mkdtemp(prefix="zarn-wine-serial.")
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


def main():
    global DRIVER, CTL
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--ctl", required=True)
    args, rest = parser.parse_known_args()
    DRIVER = os.path.abspath(args.driver)
    CTL = os.path.abspath(args.ctl)
    os.environ.setdefault("WINEDEBUG", "-all")
    if not HAVE_DEVSIM:
        print(NO_DEVSIM, file=sys.stderr)
    cleanup = None
    if HAVE_DEVSIM and not os.environ.get("WINEPREFIX"):
        cleanup = make_own_prefix()
    try:
        prog = unittest.main(argv=[sys.argv[0]] + rest, exit=False)
        ok = prog.result.wasSuccessful()
    finally:
        if cleanup:
            cleanup()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
