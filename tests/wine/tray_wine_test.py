#!/usr/bin/env python3
"""The tray commands, the debug window and Exit of the Windows build under Wine: the driver
runs with its desktop (no --headless) under the null graphics driver, and zarn-winpoke.exe
does what a user's clicks would (WM_COMMAND and tray notifications posted to the hidden main
window) and reads the windows back. A connected zarnctl.exe sees the pipe events.

    ZARN_DEVSIM=PATH/zarn-devsim python3 tray_wine_test.py --driver PATH/zarn8k-driver.exe \\
        --ctl PATH/zarnctl.exe --poke PATH/zarn-winpoke.exe [-v]

The null graphics driver refuses the tray icon, but the hidden window and the debug window
exist. No case may reach a message box: nobody would close it. A case that fails still
checks for an open box and closes it, so the driver can end.

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh); without
one, a fresh prefix is made for this run and removed afterwards. zarn-devsim exists only in
a Linux build: without it every case is skipped.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import wine_harness as wh


net = wh.load_e2e_module("zarn_net")

POKE = None  # set from the command line

IDM_SERIAL_DISCONNECT = 2001
IDM_NET_SERVICE = 2002
IDM_EXIT = 2006
IDM_DEBUG_WINDOW = 2007
IDM_CONNECT_PORT_FIRST = 3000
IDM_BAUD_FIRST = 4000
BAUD_TABLE = [115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000]

MAIN_CLASS = "Zarn8kDriverClass"
DEBUG_CLASS = "ZarnDebugClass"
DEBUG_TITLE = "ZARN 8K Driver - 调试窗口"
OPENED = "=== Debug window opened ==="
NET_PORT = 5251

# A device that answers at 921600 only, so detection has to find the rate.
DEVICE = ("COM13", "zarn13", "921600")
REGISTRY_VALUE = ("ZarnTray13", "COM13")

# How long "nothing happens" is watched for after a command.
QUIET_S = 1.5
EVENT_TIMEOUT_S = 10.0
EXIT_TIMEOUT_S = 15.0
WINDOW_LINE = re.compile(r"\[\d\d:\d\d:\d\d\.\d{3}\] (.*)")


def poke(*args, timeout_ms=5000):
    """zarn-winpoke ARGS; returns (exit code, stdout text)."""
    rc, out, _ = wh.run_wine([POKE, "--timeout", str(timeout_ms)] + [str(a) for a in args])
    return rc, out.decode("utf-8")


def find_fields(text):
    """The fields of a `find` line: hwnd, visible, title (may hold spaces), w, h."""
    m = re.fullmatch(r"hwnd=(\S+) visible=([01]) title=(.*) w=(-?\d+) h=(-?\d+)\n", text)
    if not m:
        raise AssertionError("unexpected find output %r" % text)
    return {"hwnd": m.group(1), "visible": m.group(2) == "1", "title": m.group(3),
            "w": int(m.group(4)), "h": int(m.group(5))}


def window_lines(text):
    """The debug window's text as lines without their time stamps; every line must carry
    one and end with CR LF."""
    if text and not text.endswith("\r\n"):
        raise AssertionError("debug window text does not end with CR LF: %r" % text[-200:])
    out = []
    for l in text.split("\r\n")[:-1]:
        m = WINDOW_LINE.fullmatch(l)
        if not m:
            raise AssertionError("debug window line without its time stamp: %r" % l)
        out.append(m.group(1))
    return out


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class TrayUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_tray_"
    PORTS = (DEVICE,)
    HEADLESS = False

    @classmethod
    def setUpClass(cls):
        value, port = REGISTRY_VALUE
        cls.addClassCleanup(wh.reg, "delete", wh.SERIALCOMM, "/v", value, "/f")
        wh.reg("add", wh.SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", port, "/f")

    def setUp(self):
        super().setUp()
        # Runs before the driver is closed: a box left open by a failing case would keep it
        # from ending.
        self.addCleanup(self.close_stray_box)

    def close_stray_box(self):
        rc, text = poke("box", timeout_ms=0)
        if rc == 0:
            poke("box-close")
            self.fail("a message box was open: %r" % text)

    # --- helpers ---------------------------------------------------------------------------

    def command(self, cmd_id):
        rc, _ = poke("command", cmd_id)
        self.assertEqual(rc, 0, "no main window to post command %d to" % cmd_id)

    def watch(self):
        """A connected UI client that has seen its version answer: later events are the
        driver's own."""
        session = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        self.addCleanup(session.close)
        session.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
        return session

    @staticmethod
    def after_version(events):
        return events[events.index(wh.VERSION_EVENT) + 1:]

    def wait_event(self, session, type_, timeout=EVENT_TIMEOUT_S):
        """The events after the version answer once one of type_ is there."""
        events = session.wait_for(
            lambda ev: any(e.get("type") == type_ for e in self.after_version(ev)),
            timeout, type_)
        return self.after_version(events)

    @staticmethod
    def quiet_since(session, mark):
        """The events after the first `mark` ones, once QUIET_S has passed."""
        time.sleep(QUIET_S)
        return session.events()[mark:]

    def state(self):
        events = self.driver.request('{"type":"get_state"}')
        self.assertEqual(len(events), 1, events)
        return events[0]

    def find(self, cls, visible=None):
        args = ["find", cls] + ([] if visible is None else ["--visible", int(visible)])
        rc, out = poke(*args)
        self.assertEqual(rc, 0, "no %s window%s" % (
            cls, "" if visible is None else " with visible=%d" % visible))
        return find_fields(out)

    def debug_text(self):
        rc, out = poke("debug-text")
        self.assertEqual(rc, 0, "debug window text unreadable")
        return out

    def wait_debug_lines(self, predicate, what):
        deadline = time.monotonic() + EVENT_TIMEOUT_S
        while True:
            lines = window_lines(self.debug_text())
            if predicate(lines):
                return lines
            if time.monotonic() >= deadline:
                raise AssertionError("debug window: no %s; lines %r" % (what, lines))
            time.sleep(0.2)

    def wait_log(self, text, what):
        """The log once it holds `text` (state-change lines are flushed at once)."""
        deadline = time.monotonic() + EVENT_TIMEOUT_S
        while True:
            log = self.driver.log_text()
            if text in log:
                return log
            if time.monotonic() >= deadline:
                raise AssertionError("log: no %s; log %r" % (what, log[-2000:]))
            time.sleep(0.1)

    def port_index(self, name):
        events = self.driver.request('{"type":"enum_ports"}')
        self.assertEqual(events[0]["type"], "ports_list", events)
        ports = events[0]["ports"]
        self.assertIn(name, ports)
        return ports.index(name), len(ports)

    # --- cases -----------------------------------------------------------------------------

    def test_hidden_main_window(self):
        w = self.find(MAIN_CLASS)
        self.assertEqual((w["title"], w["visible"]), ("ZARN 8K Driver", False))
        # The left button does nothing (no menu); the driver still answers.
        self.assertEqual(poke("tray-lclick")[0], 0)
        self.assertEqual(poke("menu", timeout_ms=int(QUIET_S * 1000))[0], 1)
        self.driver.wait_ready()

    def menu(self):
        """Right click on the tray icon; returns the menu's lines and closes it again."""
        self.assertEqual(poke("tray-rclick")[0], 0)
        rc, out = poke("menu")
        self.assertEqual(rc, 0, "no popup menu after a right click")
        self.assertEqual(poke("menu-close")[0], 0)
        return out.split("\n")[:-1]

    def test_tray_menu(self):
        ports = self.driver.request('{"type":"enum_ports"}')[0]["ports"]
        tail = ["0\tseparator\t", "2002\t-\tNet 服务", "0\tseparator\t",
                "2007\t-\t调试窗口", "0\tseparator\t", "2006\t-\t退出"]
        self.assertEqual(self.menu(), ["0\tpopup\t连接串口"] + [
            "  %d\t-\t%s" % (IDM_CONNECT_PORT_FIRST + i, p) for i, p in enumerate(ports)] + tail)

        # Net running and the debug window open: both items checked, the address shown.
        self.command(IDM_NET_SERVICE)
        self.command(IDM_DEBUG_WINDOW)
        self.find(DEBUG_CLASS, visible=True)
        lines = self.menu()
        self.assertEqual(lines[-6:], [
            "0\tseparator\t", "2002\tchecked\tNet 服务 (%s:%d)" % (net.local_ipv4(), NET_PORT),
            "0\tseparator\t", "2007\tchecked\t调试窗口", "0\tseparator\t", "2006\t-\t退出"])

        # Connected: disconnect and the rate submenu with the current rate checked.
        index = ports.index(DEVICE[0])
        session = self.watch()
        self.command(IDM_CONNECT_PORT_FIRST + index)
        self.wait_event(session, "serial_connected", timeout=wh.REPLY_TIMEOUT_S)
        session.close()
        lines = self.menu()
        self.assertEqual(lines[:11], [
            "2001\t-\t断开串口 (%s @ 921600)" % DEVICE[0], "0\tpopup\t切换波特率"] + [
            "  %d\t%s\t%d" % (IDM_BAUD_FIRST + i, "checked" if b == 921600 else "-", b)
            for i, b in enumerate(BAUD_TABLE)])
        self.assertEqual(lines[11:], [
            "0\tseparator\t", "2002\tchecked\tNet 服务 (%s:%d)" % (net.local_ipv4(), NET_PORT),
            "0\tseparator\t", "2007\tchecked\t调试窗口", "0\tseparator\t", "2006\t-\t退出"])

    def test_net_service_from_the_tray(self):
        session = self.watch()
        self.command(IDM_NET_SERVICE)
        events = self.wait_event(session, "net_started")
        self.assertEqual(events, [{"type": "net_started", "port": NET_PORT,
                                   "ip": net.local_ipv4(), "mac": "00000001"}])
        session.close()
        st = self.state()
        self.assertEqual((st["netRunning"], st["netPort"], st["netIp"]),
                         (True, NET_PORT, net.local_ipv4()), st)

        session = self.watch()
        self.command(IDM_NET_SERVICE)
        # The stop pushes the service's emptied statistics first.
        events = self.wait_event(session, "net_stopped")
        self.assertEqual([e["type"] for e in events], ["net_stat", "net_stopped"], events)
        self.assertEqual((events[0]["total"], events[0]["ring"]), (0, []), events)
        self.assertEqual(events[1], {"type": "net_stopped"})
        session.close()
        self.assertEqual(self.state()["netRunning"], False)

        log = self.driver.final_log()
        self.assertRegex(log, r"\] \[DBG_CLOSED\] NET SERVICE START on port 5251\r\n")
        self.assertLess(log.index("NET SERVICE START on port 5251"),
                        log.index("NET SERVICE STOP\r\n"))

    def test_serial_connection_from_the_tray(self):
        com, sim_name, _ = DEVICE
        index, count = self.port_index(com)
        session = self.watch()
        mark = len(session.events())
        self.command(IDM_CONNECT_PORT_FIRST + index)
        self.wait_event(session, "serial_connected", timeout=wh.REPLY_TIMEOUT_S)
        # No device list follows a connect from the tray.
        self.assertEqual(self.quiet_since(session, mark),
                         [{"type": "serial_connected", "port": com, "baud": 921600}])
        d = self.sim.wait_device(sim_name, lambda d: d["host_open"] == 1, "opened")
        self.assertEqual((d["line_out"], d["line_in"]), (921600, 921600))

        # A rate switch: the device follows, the UI is told. The device's own answer may
        # come through as a forwarded reply.
        target = 1500000
        mark = len(session.events())
        self.command(IDM_BAUD_FIRST + BAUD_TABLE.index(target))
        self.wait_event(session, "baudrate_switched")
        self.assertEqual([e for e in self.quiet_since(session, mark)
                          if e["type"] != "debug_response"],
                         [{"type": "baudrate_switched", "baud": target}])
        d = self.sim.device(sim_name)
        self.assertEqual((d["baud"], d["line_out"], d["host_open"]), (target, target, 1))

        # The current rate again: nothing.
        mark = len(session.events())
        self.command(IDM_BAUD_FIRST + BAUD_TABLE.index(target))
        self.assertEqual(self.quiet_since(session, mark), [])
        self.assertEqual(self.sim.device(sim_name)["baud"], target)

        mark = len(session.events())
        self.command(IDM_SERIAL_DISCONNECT)
        self.wait_event(session, "serial_disconnected")
        self.assertEqual(self.quiet_since(session, mark), [{"type": "serial_disconnected"}])
        self.sim.wait_device(sim_name, lambda d: d["host_open"] == 0, "closed")

        # A port index past the list: nothing is opened, nothing sent.
        mark = len(session.events())
        self.command(IDM_CONNECT_PORT_FIRST + count)
        self.assertEqual(self.quiet_since(session, mark), [])
        session.close()
        st = self.state()
        self.assertEqual((st["serialConnected"], st["serialBaud"]), (False, target), st)
        self.assertEqual(self.sim.device(sim_name)["host_open"], 0)

        log = self.driver.final_log()
        self.assertEqual(log.count("SERIAL CONNECTED %s @ 921600\r\n" % com), 1, log[-2000:])
        self.assertEqual(log.count("SERIAL DISCONNECTED\r\n"), 1, log[-2000:])

    def test_debug_window(self):
        self.command(IDM_DEBUG_WINDOW)
        w = self.find(DEBUG_CLASS, visible=True)
        self.assertEqual(w["title"], DEBUG_TITLE)
        self.wait_debug_lines(lambda l: l == [OPENED], "first opened line")
        self.wait_log("] [DBG_OPEN] Debug window state changed to: VISIBLE\r\n", "DBG_OPEN")

        # A tray Net start shows while the window is open...
        self.command(IDM_NET_SERVICE)
        self.wait_debug_lines(lambda l: len(l) >= 2,
                              "Net service line")
        self.assertEqual(window_lines(self.debug_text()),
                         [OPENED, "Net service START on port %d" % NET_PORT])

        # ...the close button hides the window, which keeps its text...
        self.assertEqual(poke("close", DEBUG_CLASS)[0], 0)
        w2 = self.find(DEBUG_CLASS, visible=False)
        self.assertEqual(w2["hwnd"], w["hwnd"])
        self.wait_log("] [DBG_CLOSED] Debug window state changed to: HIDDEN\r\n", "DBG_CLOSED")

        # ...and a Net stop while hidden never reaches it.
        # (The main window handles the two commands in the order they were posted.)
        self.command(IDM_NET_SERVICE)
        self.command(IDM_DEBUG_WINDOW)
        self.assertEqual(self.find(DEBUG_CLASS, visible=True)["hwnd"], w["hwnd"])
        lines = self.wait_debug_lines(lambda l: len(l) >= 3, "second opened line")
        self.assertEqual(lines, [OPENED, "Net service START on port %d" % NET_PORT, OPENED])

        log = self.driver.final_log()
        states = re.findall(r"\] \[(DBG_\w+)\] Debug window state changed to: (\w+)\r\n", log)
        self.assertEqual(states, [("DBG_OPEN", "VISIBLE"), ("DBG_CLOSED", "HIDDEN"),
                                  ("DBG_OPEN", "VISIBLE")])
        # The file tags follow the window: Net start while open, Net stop while hidden.
        self.assertRegex(log, r"\] \[DBG_OPEN\] NET SERVICE START on port 5251\r\n")
        self.assertRegex(log, r"\] \[DBG_CLOSED\] NET SERVICE STOP\r\n")

    def test_exit_with_a_client_connected(self):
        with tempfile.TemporaryFile() as out:
            watcher = subprocess.Popen(["wine", wh.CTL, "--pipe", self.driver.pipe, "watch"],
                                       stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(wh.kill_group, watcher)
            # Every client hears every event: the watcher is connected once it prints the
            # answer to another client's request.
            deadline = time.monotonic() + wh.READY_TIMEOUT_S
            while True:
                wh.ctl_send(self.driver.pipe, wh.GET_VERSION, quiet_ms=300)
                out.seek(0)
                heard = out.read()
                if b'"version"' in heard:
                    break
                self.assertIsNone(watcher.poll(), "zarnctl watch ended early")
                self.assertLess(time.monotonic(), deadline, "zarnctl watch never connected")
                time.sleep(0.2)

            self.command(IDM_EXIT)
            try:
                rc = self.driver.proc.wait(timeout=EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.fail("the driver did not end within %.0f s of Exit" % EXIT_TIMEOUT_S)
            self.assertEqual(rc, 0)
            try:
                watcher.wait(timeout=EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.fail("zarnctl watch still runs after the driver ended")
            # Nothing after the version answers: exit sends the client no event.
            out.seek(0)
            self.assertEqual(out.read()[len(heard):], b"")
        self.assertTrue(self.driver.log_text().endswith(wh.LOG_FOOTER),
                        self.driver.log_text()[-500:])
        self.assertEqual(poke("find", MAIN_CLASS, timeout_ms=0)[0], 1)


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class ExeResources(unittest.TestCase):
    def test_version_icon_and_manifest(self):
        rc, out = poke("version-info", wh.to_windows_path(wh.DRIVER))
        self.assertEqual(rc, 0, out)
        info = dict(l.split("=", 1) for l in out.splitlines())
        self.assertEqual(info["ProductName"], "ZARN 8K Driver")
        self.assertRegex(info["FileVersion"], r"^1\.17\.0(\.0)?$")
        self.assertEqual(info["icon"], "yes")
        dpi = info["manifest-dpi"]
        self.assertRegex(dpi, r"dpiAware:(true|per monitor)|dpiAwareness:\w*PerMonitor", dpi)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--poke", required=True)
    args, rest = parser.parse_known_args()
    POKE = os.path.abspath(args.poke)
    sys.argv = [sys.argv[0]] + rest
    wh.main(needs_devsim=True)
