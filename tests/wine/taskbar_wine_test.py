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
differently), and the tooltip is in it as UTF-16. Like Explorer, the stand-in refuses a
second add of an icon it has.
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
OK, REFUSED = "ok", "refused"
NET_PORT = 5251
TIP_IDLE = "ZARN 8K Driver - 未连接"
TIP_NET = TIP_IDLE + " | Net:%d" % NET_PORT
NOTIFY_TIMEOUT_S = 15.0
QUIET_S = 1.0
# The driver adds a refused icon again every 2 s; a retry is awaited this long.
RETRY_S = 2.0
RETRY_WAIT_S = RETRY_S + 3.0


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

    def announce(self):
        """Announces the taskbar again, as Explorer does also when it keeps its icons."""
        self.proc.stdin.write(b"announce\n")
        self.proc.stdin.flush()
        line = self.next_line(NOTIFY_TIMEOUT_S)
        if line != "announced":
            raise AssertionError("unexpected taskbar line %r" % line)

    def notifications(self, until, timeout=NOTIFY_TIMEOUT_S):
        """(code, sender, verdict, tip) of each notification, until one satisfies `until`."""
        got = []
        deadline = time.monotonic() + timeout
        while not got or not until(got[-1]):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no wanted notification within %.0f s; got %r" %
                                     (timeout, got))
            words = self.next_line(left).split(" ", 4)
            if len(words) != 5 or words[0] != "notify":
                raise AssertionError("unexpected taskbar line %r" % " ".join(words))
            got.append((int(words[1]), words[2], words[3], words[4]))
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

    def start(self):
        driver = self.start_driver()
        self.addCleanup(driver.close)
        driver.wait_ready()
        return driver, main_window()

    @staticmethod
    def set_net(driver, on):
        """Starts or stops the Net service, which changes the tooltip."""
        if on:
            events = driver.request('{"type":"net_start"}')
            if [e["type"] for e in events] != ["net_started"]:
                raise AssertionError("net_start answered %r" % events)
        else:
            driver.request('{"type":"net_stop"}', later_events_ok=True)

    def test_explorer_restart_gets_the_icon_with_the_tooltip_of_now(self):
        first = self.taskbar(announce=False)
        driver, hwnd = self.start()
        added = first.notifications(lambda n: n[0] == NIM_ADD)
        self.assertEqual(added[-1], (NIM_ADD, hwnd, OK, TIP_IDLE))
        first.close()
        # While there is no taskbar the tooltip changes; the new one gets the new text.
        self.set_net(driver, True)
        second = self.taskbar(announce=True)
        added = second.notifications(lambda n: n[0] == NIM_ADD)
        self.assertEqual(added, [(NIM_ADD, hwnd, OK, TIP_NET)])
        self.assertEqual(second.quiet(), [])
        # The re-added icon is the live one: later changes reach the new taskbar.
        self.set_net(driver, False)
        self.assertEqual(second.notifications(lambda n: True), [(NIM_MODIFY, hwnd, OK, TIP_IDLE)])
        self.assertEqual(driver.stop(), 0)

    def test_taskbar_that_starts_after_the_driver_gets_the_icon(self):
        driver, hwnd = self.start()
        bar = self.taskbar(announce=True)
        self.assertEqual(bar.notifications(lambda n: n[0] == NIM_ADD),
                         [(NIM_ADD, hwnd, OK, TIP_IDLE)])
        self.set_net(driver, True)
        self.assertEqual(bar.notifications(lambda n: True), [(NIM_MODIFY, hwnd, OK, TIP_NET)])
        self.assertEqual(driver.stop(), 0)

    def test_icon_refused_at_start_is_added_once_a_silent_taskbar_is_there(self):
        # Explorer that is not ready at logon: the add fails, and a taskbar that comes
        # without announcing itself still gets the icon from the driver's retries.
        driver, hwnd = self.start()
        bar = self.taskbar(announce=False)
        self.assertEqual(bar.notifications(lambda n: n[0] == NIM_ADD, timeout=RETRY_WAIT_S),
                         [(NIM_ADD, hwnd, OK, TIP_IDLE)])
        # Once it sticks the retries stop: nothing more within more than a period.
        time.sleep(RETRY_S)
        self.assertEqual(bar.quiet(), [])
        self.set_net(driver, True)
        self.assertEqual(bar.notifications(lambda n: True), [(NIM_MODIFY, hwnd, OK, TIP_NET)])
        self.assertEqual(driver.stop(), 0)

    def test_end_of_session_takes_the_icon_away_before_it_is_answered(self):
        bar = self.taskbar(announce=False)
        driver, hwnd = self.start()
        bar.notifications(lambda n: n[0] == NIM_ADD)
        rc, out, err = wh.run_wine([POKE, "--timeout", "10000", "endsession", "1"])
        self.assertEqual((rc, out.decode().split()), (0, ["query=1", "ended"]), err)
        self.assertEqual(bar.notifications(lambda n: True), [(2, hwnd, OK, TIP_IDLE)])
        self.assertEqual(driver.proc.wait(timeout=wh.STOP_TIMEOUT_S), 0)
        self.assertTrue(driver.log_text().endswith(wh.LOG_FOOTER))

    def test_announcement_from_a_taskbar_that_kept_the_icon(self):
        # (Explorer sends it on a DPI change too.) The add is refused, the icon is brought
        # up to date, and it stays the live one.
        bar = self.taskbar(announce=False)
        driver, hwnd = self.start()
        bar.notifications(lambda n: n[0] == NIM_ADD)
        bar.announce()
        self.assertEqual(bar.notifications(lambda n: n[0] == NIM_MODIFY),
                         [(NIM_ADD, hwnd, REFUSED, TIP_IDLE), (NIM_MODIFY, hwnd, OK, TIP_IDLE)])
        self.set_net(driver, True)
        self.assertEqual(bar.notifications(lambda n: True), [(NIM_MODIFY, hwnd, OK, TIP_NET)])
        # Exit takes the icon away.
        self.assertEqual(driver.stop(), 0)
        self.assertEqual(bar.notifications(lambda n: True), [(2, hwnd, OK, TIP_NET)])


def main():
    global POKE
    args = sys.argv[1:]
    if "--poke" not in args or args.index("--poke") + 1 >= len(args):
        sys.exit("usage: taskbar_wine_test.py --driver EXE --ctl EXE --poke zarn-winpoke.exe")
    i = args.index("--poke")
    POKE = wh.POKE = os.path.abspath(args[i + 1])
    sys.argv[1:] = args[:i] + args[i + 2:]
    wh.main()


if __name__ == "__main__":
    main()
