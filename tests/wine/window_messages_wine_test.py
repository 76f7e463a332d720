#!/usr/bin/env python3
"""What the system sends the driver's hidden main window, for the Windows build under Wine:
the end of a session (logoff, restart, shutdown) and device changes.

    python3 window_messages_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe \\
        --poke PATH/zarn-winpoke.exe [-v]

`zarn-winpoke endsession 1` sends the driver's main window what Windows sends at logoff:
WM_QUERYENDSESSION, then WM_ENDSESSION (TRUE). Windows may end the process as soon as the
second message is answered, so the driver's orderly stop must be over by then: the log
closed with its footer and every client's pipe closed. `endsession 0` is a logoff that was
cancelled: the driver goes on.

`zarn-winpoke devicechange CODE` broadcasts WM_DEVICECHANGE to every top-level window, as
the system does (Wine itself sends none when a dosdevices link changes). The codes that say
a port may have come or gone make the driver tell its clients the port list again.
"""

import json
import os
import sys
import time
import unittest

import wine_harness as wh

POKE = None  # set from the command line

PIPE_CLOSED = "zarnctl: the driver closed the pipe\n"
SESSION_ENDS = "DRIVER the session ends (logoff, restart or shutdown)"
EXIT_AFTER_END_S = 3.0


def end_session(ends):
    """Both messages, as the system sends them; returns the lines zarn-winpoke printed."""
    rc, out, err = wh.run_wine([POKE, "--timeout", "10000", "endsession", "1" if ends else "0"])
    if rc != 0:
        raise AssertionError("zarn-winpoke endsession: exit %d, %r %r" % (rc, out, err))
    return out.decode("utf-8").splitlines()


class DeviceChange(wh.WineTestCase):
    TMP_PREFIX = "zarn_wine_devchange_"
    CASES = [
        # (WM_DEVICECHANGE wParam, whether the clients hear of the port list)
        (0x8000, True),   # DBT_DEVICEARRIVAL (of a COM-port interface)
        (0x8004, True),   # DBT_DEVICEREMOVECOMPLETE
        (0x0007, True),   # DBT_DEVNODES_CHANGED: raised where port interfaces are not
        (0x0018, False),  # DBT_CONFIGCHANGED: no device came or went
    ]

    def test_which_device_changes_announce_the_port_list(self):
        d = self.start_driver()
        d.wait_ready()
        client = wh.CtlSession(d.pipe, [wh.GET_VERSION])
        self.addCleanup(client.close)
        client.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "the client's answer")
        for code, announced in self.CASES:
            with self.subTest(code="0x%04x" % code):
                seen = len(client.events())
                rc, out, err = wh.run_wine([POKE, "devicechange", str(code)])
                self.assertEqual(rc, 0, (out, err))
                if announced:
                    events = client.wait_for(
                        lambda ev: [e["type"] for e in ev[seen:]] == ["ports_changed",
                                                                      "ports_list"],
                        wh.REPLY_TIMEOUT_S, "the port list after 0x%04x" % code)
                    self.assertEqual(events[seen]["ports"], events[seen + 1]["ports"])
                else:
                    time.sleep(1.5)  # well past the quiet spell the port list waits for
                    self.assertEqual(client.events()[seen:], [])


class SessionEnd(wh.WineTestCase):
    TMP_PREFIX = "zarn_wine_session_"

    def start_with_clients(self):
        """A driver with a client on its UI pipe and one on its tools endpoint, each holding
        its connection open. (zarnctl given NAME talks to NAME_tools: a driver whose pipe is
        NAME_tools lets it hold that UI pipe, as the configuration UI would.)"""
        base = wh.unique_pipe()
        d = self.start_driver(pipe=base + "_tools")
        d.wait_ready()
        clients = {}
        for name, pipe in (("ui", base), ("tools", d.pipe)):
            s = wh.CtlSession(pipe, [wh.GET_VERSION])
            self.addCleanup(s.close)
            s.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "the %s client's answer" % name)
            clients[name] = s
        return d, clients

    def test_session_end_stops_in_order_before_it_is_answered(self):
        d, clients = self.start_with_clients()
        self.assertEqual(end_session(True), ["query=1", "ended"])
        # Answered: from here on Windows may end the process, so all of it is done already.
        log = d.log_text()
        self.assertTrue(log.endswith(wh.LOG_FOOTER), log[-2000:])
        ends_at = log.find(SESSION_ENDS)
        self.assertGreater(ends_at, 0, log[-2000:])
        self.assertGreater(log.rfind("DRIVER STOP"), ends_at, log[-2000:])
        # The log was closed once: one footer, nothing after it.
        self.assertEqual(log.count("=== Log Ended ==="), 1)
        for name, s in clients.items():
            with self.subTest(client=name):
                self.assertEqual(s.proc.wait(timeout=wh.STOP_TIMEOUT_S), 2)
                s.err.seek(0)
                self.assertEqual(s.err.read().decode("utf-8").replace("\r\n", "\n"),
                                 PIPE_CLOSED)
        self.assertEqual(d.proc.wait(timeout=EXIT_AFTER_END_S), 0)
        self.assertEqual(d.log_text(), log)

    def test_cancelled_session_end_changes_nothing(self):
        d, clients = self.start_with_clients()
        self.assertEqual(end_session(False), ["query=1", "ended"])
        time.sleep(1.0)  # a stop, had one begun, would have closed the pipes by now
        self.assertIsNone(d.proc.poll())
        for name, s in clients.items():
            with self.subTest(client=name):
                self.assertIsNone(s.proc.poll(), name)
        rc, lines = wh.ctl_send(d.pipe, wh.GET_VERSION)
        self.assertEqual((rc, [json.loads(l) for l in lines]), (0, [wh.VERSION_EVENT]))
        self.assertNotIn(SESSION_ENDS, d.log_text())
        # A session end that does come later still stops it in order.
        self.assertEqual(end_session(True), ["query=1", "ended"])
        self.assertEqual(d.proc.wait(timeout=EXIT_AFTER_END_S), 0)
        self.assertTrue(d.log_text().endswith(wh.LOG_FOOTER))


def main():
    global POKE
    args = sys.argv[1:]
    if "--poke" not in args or args.index("--poke") + 1 >= len(args):
        sys.exit("usage: window_messages_wine_test.py --driver EXE --ctl EXE --poke zarn-winpoke.exe")
    i = args.index("--poke")
    POKE = wh.POKE = os.path.abspath(args[i + 1])
    sys.argv[1:] = args[:i] + args[i + 2:]
    wh.main()


if __name__ == "__main__":
    main()
