#!/usr/bin/env python3
"""The tray icon when Explorer's taskbar comes and goes, for the Windows build under Wine.

    python3 taskbar_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe \\
        --poke PATH/zarn-winpoke.exe [-v]

The null graphics driver has no taskbar, so `zarn-winpoke taskbar` stands in for one: a
window of Explorer's taskbar class, to which Shell_NotifyIconW delivers each icon
notification, and which prints them. Closing it and starting another that announces itself
with the registered "TaskbarCreated" message is what an Explorer restart looks like to a
program. The driver runs with its desktop; no case reaches a message box.

Reads Wine's notification data: its first number is the NIM_ code (Windows itself packs it
differently), and the tooltip is in it as UTF-16.
"""

import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import wine_harness as wh

POKE = None  # set from the command line

NIM_ADD = 0
NIM_MODIFY = 1
NET_PORT = 5251
TIP_IDLE = "ZARN 8K Driver - 未连接"
TIP_NET = TIP_IDLE + " | Net:%d" % NET_PORT
NOTIFY_TIMEOUT_S = 15.0
QUIET_S = 1.0


class FakeTaskbar:
    """`zarn-winpoke taskbar` with its output lines on a queue; it ends with close()."""

    def __init__(self, announce):
        self.proc = subprocess.Popen(
            ["wine", POKE, "taskbar"] + (["--announce"] if announce else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line(wh.READY_TIMEOUT_S)
        if not first.startswith("ready "):
            raise AssertionError("the stand-in taskbar did not start: %r" % first)

    def _read(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the stand-in taskbar printed nothing within %.0f s" % timeout)
        if line is None:
            raise AssertionError("the stand-in taskbar ended (exit %r)" % self.proc.wait())
        return line

    def notifications(self, until, timeout=NOTIFY_TIMEOUT_S):
        """(code, sender, tip) of each notification, until one satisfies `until`."""
        got = []
        deadline = time.monotonic() + timeout
        while not got or not until(got[-1]):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no wanted notification within %.0f s; got %r" %
                                     (timeout, got))
            words = self.next_line(left).split(" ", 3)
            if len(words) != 4 or words[0] != "notify":
                raise AssertionError("unexpected taskbar line %r" % " ".join(words))
            got.append((int(words[1]), words[2], words[3]))
        return got

    def quiet(self):
        """The notifications of the next QUIET_S (none expected)."""
        time.sleep(QUIET_S)
        out = []
        while not self.lines.empty():
            out.append(self.lines.get())
        return [l for l in out if l is not None]

    def close(self):
        """Its window goes, as Explorer's does when it ends."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=wh.STOP_TIMEOUT_S)
            except (OSError, subprocess.TimeoutExpired):
                pass
        wh.kill_group(self.proc)
        self.proc.wait()
        self.proc.stdout.close()


def main_window():
    rc, out, _ = wh.run_wine([POKE, "find", "Zarn8kDriverClass"])
    if rc != 0 or not out.startswith(b"hwnd="):
        raise AssertionError("no main window of the driver: %r" % out)
    return out.split()[0][len(b"hwnd="):].decode()


class TaskbarRestart(wh.WineTestCase):
    TMP_PREFIX = "zarn_wine_taskbar_"
    HEADLESS = False

    def taskbar(self, announce):
        bar = FakeTaskbar(announce)
        self.addCleanup(bar.close)
        return bar

    def test_icon_added_again_by_each_new_taskbar(self):
        # (a taskbar before the driver starts, a change of the tooltip while there is none)
        for before, change in ((True, True), (False, False)):
            with self.subTest(taskbar_before_driver=before, tooltip_changed_meanwhile=change):
                self.run_case(before, change)

    def run_case(self, before, change):
        first = self.taskbar(announce=False) if before else None
        driver = self.start_driver()
        self.addCleanup(driver.close)
        driver.wait_ready()
        hwnd = main_window()
        tip = TIP_IDLE
        if first is not None:
            added = first.notifications(lambda n: n[0] == NIM_ADD)
            self.assertEqual(added[-1], (NIM_ADD, hwnd, tip))
            first.close()

        if change:
            # With no taskbar the tooltip still changes; the new taskbar gets the new one.
            events = driver.request('{"type":"net_start"}')
            self.assertEqual([e["type"] for e in events], ["net_started"], events)
            tip = TIP_NET

        second = self.taskbar(announce=True)
        added = second.notifications(lambda n: n[0] == NIM_ADD)
        self.assertEqual(added[-1], (NIM_ADD, hwnd, tip))
        # Once is enough: no second add for the same announcement.
        self.assertEqual(second.quiet(), [])

        # The re-added icon is the live one: tooltip changes reach the new taskbar.
        if change:
            driver.request('{"type":"net_stop"}', later_events_ok=True)
            modified = second.notifications(lambda n: n[0] == NIM_MODIFY)
            self.assertEqual(modified[-1], (NIM_MODIFY, hwnd, TIP_IDLE))
        self.assertEqual(driver.stop(), 0)
        second.close()


def main():
    global POKE
    args = sys.argv[1:]
    if "--poke" not in args or args.index("--poke") + 1 >= len(args):
        sys.exit("usage: taskbar_wine_test.py --driver EXE --ctl EXE --poke zarn-winpoke.exe")
    i = args.index("--poke")
    POKE = os.path.abspath(args[i + 1])
    sys.argv[1:] = args[:i] + args[i + 2:]
    wh.main()


if __name__ == "__main__":
    main()
