#!/usr/bin/env python3
"""End-to-end tests of the Windows build under Wine: zarn8k-driver.exe and zarnctl.exe.

    python3 driver_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh). Without
one, a fresh prefix is made for this run and removed afterwards. Every driver gets its own
pipe name, so the tests can run beside other programs in the same prefix.
"""

import datetime
import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import wine_harness as wh


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class CommandLine(unittest.TestCase):
    def test_version_prints_to_stdout(self):
        rc, out, _ = wh.run_wine([wh.DRIVER, "--version"], timeout=30)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode("utf-8").strip(), "zarn8k-driver 1.17.0")

    def test_bad_option_is_reported_on_stderr(self):
        rc, out, err = wh.run_wine([wh.DRIVER, "--no-such-option"], timeout=30)
        self.assertNotEqual(rc, 0)
        self.assertIn("--no-such-option", err.decode("utf-8"))


class Requests(wh.WineTestCase):
    def test_get_version_answer(self):
        d = self.start_driver()
        lines = d.wait_ready()
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(json.loads(lines[0]), wh.VERSION_EVENT)

    def test_unknown_empty_and_wrong_case_types_get_no_answer(self):
        d = self.start_driver()
        d.wait_ready()
        unknown = ['{"type":"get_versionx"}', '{"type":""}', '{"type":"GET_VERSION"}',
                   '{"type":"Get_Version"}', '{}', 'not json at all']
        rc, lines = wh.ctl_send(d.pipe, *unknown)
        self.assertEqual(rc, 0)
        self.assertEqual(lines, [])
        # The same requests ahead of a known one: only that one is answered.
        rc, lines = wh.ctl_send(d.pipe, *(unknown + [wh.GET_VERSION]))
        self.assertEqual(rc, 0)
        self.assertEqual([json.loads(l) for l in lines], [wh.VERSION_EVENT])

    def test_several_requests_in_one_write_are_all_answered(self):
        d = self.start_driver()
        d.wait_ready()
        rc, lines = wh.ctl_send(d.pipe, wh.GET_VERSION, '{"type":"nope"}', wh.GET_VERSION,
                                wh.GET_VERSION)
        self.assertEqual(rc, 0)
        self.assertEqual([json.loads(l) for l in lines], [wh.VERSION_EVENT] * 3)

    def test_clients_one_after_another(self):
        d = self.start_driver()
        d.wait_ready()
        for _ in range(3):
            rc, lines = wh.ctl_send(d.pipe, wh.GET_VERSION, quiet_ms=300)
            self.assertEqual(rc, 0)
            self.assertEqual([json.loads(l) for l in lines], [wh.VERSION_EVENT])


def has_type(kind):
    return lambda events: any(e.get("type") == kind for e in events)


class ToolsEndpoint(wh.WineTestCase):
    TOOLS_BUSY = ("zarnctl: the driver's tools pipe is full (it serves 8 clients at once); "
                  "close one and try again")
    TOOLS_CLIENTS = 8

    def start_with_ui(self):
        """A driver with a client on its UI pipe. zarnctl talks to the tools endpoint beside
        the pipe it is given (NAME_tools); a driver whose own pipe is named NAME_tools lets a
        zarnctl given NAME hold that UI pipe itself, as the configuration UI would."""
        base = wh.unique_pipe()
        d = self.start_driver(pipe=base + "_tools")
        d.wait_ready()
        ui = self.session(base, [wh.GET_VERSION])
        ui.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "the UI's version answer")
        return d, base, ui

    def session(self, pipe, requests):
        s = wh.CtlSession(pipe, requests)
        self.addCleanup(s.close)
        return s

    def test_two_commands_at_once_beside_the_ui_each_get_their_answers(self):
        d, _, ui = self.start_with_ui()
        asks = [('{"type":"get_state"}', "state"), ('{"type":"enum_ports"}', "ports_list")]
        sessions = [self.session(d.pipe, [req]) for req, _ in asks]
        for (req, answer), s in zip(asks, sessions):
            s.wait_for(has_type(answer), wh.REPLY_TIMEOUT_S, "the answer to %s" % req)
        # Every event goes to every client: the UI sees the commands' answers too.
        for _, answer in asks:
            ui.wait_for(has_type(answer), wh.REPLY_TIMEOUT_S, "%s on the UI pipe" % answer)
        # A status beside all of them.
        rc, out, err = wh.run_wine([wh.CTL, "--pipe", d.pipe, "status"], timeout=30)
        self.assertEqual((rc, err), (0, b""))
        self.assertNotEqual(out, b"")

    def test_ninth_tools_client_is_refused_at_once_and_nothing_of_it_runs(self):
        d, base, ui = self.start_with_ui()
        tools = [self.session(d.pipe, [wh.GET_VERSION]) for _ in range(self.TOOLS_CLIENTS)]
        for s in tools:
            s.wait_for(has_type("version"), wh.REPLY_TIMEOUT_S, "a tools client's answer")
        for args in (["status"], ["send", '{"type":"net_start","port":47113}']):
            with self.subTest(args=args):
                t0 = time.monotonic()
                rc, out, err = wh.run_wine([wh.CTL, "--pipe", d.pipe] + args, timeout=30)
                elapsed = time.monotonic() - t0
                self.assertEqual((rc, out), (2, b""), err)
                self.assertEqual(err.decode("utf-8").strip(), self.TOOLS_BUSY)
                # Wine itself takes a while to start zarnctl.
                self.assertLess(elapsed, 4.0)
        # The UI pipe keeps its one client beside the full tools endpoint.
        rc, out, _ = wh.run_wine([wh.CTL, "--pipe", base, "send", wh.GET_VERSION], timeout=30)
        self.assertEqual((rc, out), (2, b""))
        # One leaves: the next command is served, and the refused line never ran.
        tools[0].close()
        deadline = time.monotonic() + wh.REPLY_TIMEOUT_S
        while True:
            rc, lines = wh.ctl_send(d.pipe, '{"type":"get_state"}')
            if rc == 0 or time.monotonic() > deadline:
                break
            time.sleep(0.2)  # the freed instance is offered again a moment later
        self.assertEqual(rc, 0)
        state = next(json.loads(l) for l in lines if json.loads(l)["type"] == "state")
        self.assertFalse(state["netRunning"], state)

    def test_a_stopped_tools_client_stalls_nobody(self):
        # Whether the stopped client is then dropped is not asserted here: wineserver may
        # buffer a stopped reader's pipe far beyond its size, so its writes keep completing
        # (seen on this Wine in some runs, not in others). The drop rule itself runs in the
        # Linux e2e tests and the pipe hub's unit tests.
        d, _, ui = self.start_with_ui()
        slow = self.session(d.pipe, [wh.GET_VERSION])
        slow.wait_for(has_type("version"), wh.REPLY_TIMEOUT_S, "the slow client's answer")
        # Stopped, it reads nothing more while another tools client asks for more than
        # its pipe and queue hold (device_list answers are about 450 bytes).
        os.kill(slow.proc.pid, signal.SIGSTOP)
        try:
            n = 1000
            for round_ in range(3):
                fast = self.session(d.pipe, ['{"type":"device_list"}'] * n + [wh.GET_VERSION])
                events = fast.wait_for(wh.ends_with_version, 60, "the fast client's answers")
                self.assertEqual(sum(e["type"] == "device_list" for e in events), n)
                fast.close()
            ui_events = ui.wait_for(
                lambda ev: sum(e["type"] == "device_list" for e in ev) == 3 * n, 60,
                "every answer on the UI pipe")
            self.assertEqual(ui_events[-1], wh.VERSION_EVENT)
        finally:
            os.kill(slow.proc.pid, signal.SIGCONT)
        slow.close()
        self.assertLessEqual(d.final_log().count("PIPE client too slow, disconnected"), 1)


class Instances(wh.WineTestCase):
    def test_second_instance_on_one_pipe_exits_1_and_leaves_the_log_alone(self):
        first = self.start_driver()
        first.wait_ready()
        log = first.log_path
        before = read_bytes(log)
        self.assertTrue(before.startswith(b"=== ZARN 8K Driver Debug Log Started "), before)
        time.sleep(1.1)  # a rewritten header would carry a later second
        rc, _, err = wh.run_wine([wh.DRIVER, "--headless", "--pipe", first.pipe,
                                  "--log-dir", wh.to_windows_path(first.log_dir)], timeout=30)
        self.assertEqual(rc, 1)
        self.assertIn("程序已在运行", err.decode("utf-8"))
        rc, lines = wh.ctl_send(first.pipe, wh.GET_VERSION)
        self.assertEqual([json.loads(l) for l in lines], [wh.VERSION_EVENT])
        self.assertTrue(read_bytes(log).startswith(before))

    def test_drivers_on_different_pipes_run_side_by_side(self):
        a = self.start_driver()
        b = self.start_driver()
        self.assertEqual([json.loads(l) for l in a.wait_ready()], [wh.VERSION_EVENT])
        self.assertEqual([json.loads(l) for l in b.wait_ready()], [wh.VERSION_EVENT])
        self.assertIsNone(a.proc.poll())
        self.assertIsNone(b.proc.poll())


HEADER1 = re.compile(rb"=== ZARN 8K Driver Debug Log Started "
                     rb"(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ===\r\n")
HEADER2 = (b"=== Tags: [DBG_OPEN] = debug window visible, "
           b"[DBG_CLOSED] = debug window hidden ===\r\n\r\n")
LINE = re.compile(rb"\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[DBG_CLOSED\] [^\r\n]*")
FOOTER = b"\r\n=== Log Ended ===\r\n"


class Lifecycle(wh.WineTestCase):
    def test_log_file_header_lines_and_footer(self):
        started = datetime.datetime.now()
        d = self.start_driver()
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        data = read_bytes(d.log_path)
        m = HEADER1.match(data)
        self.assertIsNotNone(m, data[:200])
        stamp = datetime.datetime(*[int(g) for g in m.groups()])
        self.assertLess(abs((stamp - started).total_seconds()), 120, stamp)
        rest = data[m.end():]
        self.assertTrue(rest.startswith(HEADER2), rest[:200])
        rest = rest[len(HEADER2):]
        self.assertTrue(rest.endswith(FOOTER), rest[-200:])
        body = rest[:-len(FOOTER)]
        self.assertTrue(body.endswith(b"\r\n"), body[-100:])
        lines = body[:-2].split(b"\r\n")
        self.assertGreater(len(lines), 0)
        for line in lines:
            self.assertRegex(line, LINE)

    def test_log_dir_with_a_non_ascii_name(self):
        log_dir = os.path.join(self.tmp, "日志 目录")
        d = self.start_driver(log_dir=log_dir)
        d.wait_ready()
        self.assertTrue(HEADER1.match(read_bytes(os.path.join(log_dir, wh.LOG_NAME))))
        self.assertEqual(d.stop(), 0)

    def test_connected_client_sees_the_pipe_close_at_exit(self):
        d = self.start_driver()
        d.wait_ready()
        with tempfile.TemporaryFile() as out:
            watch = subprocess.Popen(["wine", wh.CTL, "--pipe", d.pipe, "watch"],
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                time.sleep(1.0)  # connected and waiting for events
                self.assertIsNone(watch.poll())
                self.assertEqual(d.stop(), 0)
                self.assertEqual(watch.wait(timeout=10), 0)
            finally:
                if watch.poll() is None:
                    os.killpg(watch.pid, signal.SIGKILL)
                    watch.wait()
            out.seek(0)
            self.assertEqual(out.read(), b"")


if __name__ == "__main__":
    wh.main()
