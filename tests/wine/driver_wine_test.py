#!/usr/bin/env python3
"""End-to-end tests of the Windows build under Wine: zarn8k-driver.exe and zarnctl.exe.

    python3 driver_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh). Without
one, a fresh prefix is made for this run and removed afterwards. Every driver gets its own
pipe name, so the tests can run beside other programs in the same prefix.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

DRIVER = None
CTL = None
HERE = os.path.dirname(os.path.abspath(__file__))
VERSION_EVENT = {"type": "version", "version": "1.17.0"}
GET_VERSION = '{"type":"get_version"}'
READY_TIMEOUT_S = 20.0
STOP_TIMEOUT_S = 15.0

_pipe_counter = 0


def unique_pipe():
    global _pipe_counter
    _pipe_counter += 1
    return "\\\\.\\pipe\\zarn_wine_test_%d_%d" % (os.getpid(), _pipe_counter)


def to_windows_path(path):
    """A host path as the driver sees it: drive Z: is the host's root in a Wine prefix."""
    path = os.path.abspath(path)
    zlink = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "z:")
    if os.path.realpath(zlink) == "/":
        return "Z:" + path.replace("/", "\\")
    out = subprocess.run(["winepath", "-w", path], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=30)
    return out.stdout.decode("utf-8").strip()


def run_wine(args, timeout):
    """Runs a program under Wine and returns (exit code, stdout bytes, stderr bytes).

    Output goes through files, not pipes: a process Wine starts on the side could inherit a
    pipe and keep it open long after the program itself has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(["wine"] + args, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, start_new_session=True)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def ctl_send(pipe, *requests, quiet_ms=400):
    """zarnctl send: all requests in one write; returns (exit code, list of event lines)."""
    rc, out, _ = run_wine([CTL, "--pipe", pipe, "--quiet", str(quiet_ms), "send"] +
                          list(requests), timeout=30)
    return rc, out.decode("utf-8").splitlines()


class Driver:
    """One zarn8k-driver.exe under Wine, headless (message boxes never return under the null
    graphics driver), in its own process group."""

    def __init__(self, pipe, log_dir, extra=()):
        self.pipe = pipe
        self.log_dir = log_dir
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["wine", DRIVER, "--headless", "--pipe", pipe,
             "--log-dir", to_windows_path(log_dir)] + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
            start_new_session=True)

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

    def stop(self):
        """Ctrl+C on its console (Wine turns SIGINT into it), as a user would; returns the
        exit code."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("driver did not end within %.0f s of Ctrl+C" % STOP_TIMEOUT_S)

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def log_text(self):
        try:
            return read_bytes(log_path(self.log_dir)).decode("utf-8", "replace")
        except OSError as e:
            return "(no log: %s)" % e

    def close(self):
        self.kill()
        self.out.close()
        self.err.close()


def log_path(log_dir):
    return os.path.join(log_dir, "zarn_driver_debug.log")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class WineTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zarn_wine_e2e_")
        self.drivers = []

    def tearDown(self):
        for d in self.drivers:
            d.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_driver(self, pipe=None, log_dir=None):
        if log_dir is None:
            log_dir = os.path.join(self.tmp, "log%d" % len(self.drivers))
        os.makedirs(log_dir, exist_ok=True)
        d = Driver(pipe or unique_pipe(), log_dir)
        self.drivers.append(d)
        return d


class CommandLine(unittest.TestCase):
    def test_version_prints_to_stdout(self):
        rc, out, _ = run_wine([DRIVER, "--version"], timeout=30)
        self.assertEqual(rc, 0)
        self.assertEqual(out.decode("utf-8").strip(), "zarn8k-driver 1.17.0")

    def test_bad_option_is_reported_on_stderr(self):
        rc, out, err = run_wine([DRIVER, "--no-such-option"], timeout=30)
        self.assertNotEqual(rc, 0)
        self.assertIn("--no-such-option", err.decode("utf-8"))


class Requests(WineTestCase):
    def test_get_version_answer(self):
        d = self.start_driver()
        lines = d.wait_ready()
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(json.loads(lines[0]), VERSION_EVENT)

    def test_unknown_empty_and_wrong_case_types_get_no_answer(self):
        d = self.start_driver()
        d.wait_ready()
        unknown = ['{"type":"get_versionx"}', '{"type":""}', '{"type":"GET_VERSION"}',
                   '{"type":"Get_Version"}', '{}', 'not json at all']
        rc, lines = ctl_send(d.pipe, *unknown)
        self.assertEqual(rc, 0)
        self.assertEqual(lines, [])
        # The same requests ahead of a known one: only that one is answered.
        rc, lines = ctl_send(d.pipe, *(unknown + [GET_VERSION]))
        self.assertEqual(rc, 0)
        self.assertEqual([json.loads(l) for l in lines], [VERSION_EVENT])

    def test_several_requests_in_one_write_are_all_answered(self):
        d = self.start_driver()
        d.wait_ready()
        rc, lines = ctl_send(d.pipe, GET_VERSION, '{"type":"nope"}', GET_VERSION, GET_VERSION)
        self.assertEqual(rc, 0)
        self.assertEqual([json.loads(l) for l in lines], [VERSION_EVENT] * 3)

    def test_clients_one_after_another(self):
        d = self.start_driver()
        d.wait_ready()
        for _ in range(3):
            rc, lines = ctl_send(d.pipe, GET_VERSION, quiet_ms=300)
            self.assertEqual(rc, 0)
            self.assertEqual([json.loads(l) for l in lines], [VERSION_EVENT])


class Instances(WineTestCase):
    def test_second_instance_on_one_pipe_exits_1_and_leaves_the_log_alone(self):
        first = self.start_driver()
        first.wait_ready()
        log = log_path(first.log_dir)
        before = read_bytes(log)
        self.assertTrue(before.startswith(b"=== ZARN 8K Driver Debug Log Started "), before)
        time.sleep(1.1)  # a rewritten header would carry a later second
        rc, _, err = run_wine([DRIVER, "--headless", "--pipe", first.pipe,
                               "--log-dir", to_windows_path(first.log_dir)], timeout=30)
        self.assertEqual(rc, 1)
        self.assertIn("程序已在运行", err.decode("utf-8"))
        rc, lines = ctl_send(first.pipe, GET_VERSION)
        self.assertEqual([json.loads(l) for l in lines], [VERSION_EVENT])
        self.assertTrue(read_bytes(log).startswith(before))

    def test_drivers_on_different_pipes_run_side_by_side(self):
        a = self.start_driver()
        b = self.start_driver()
        self.assertEqual([json.loads(l) for l in a.wait_ready()], [VERSION_EVENT])
        self.assertEqual([json.loads(l) for l in b.wait_ready()], [VERSION_EVENT])
        self.assertIsNone(a.proc.poll())
        self.assertIsNone(b.proc.poll())


HEADER1 = re.compile(rb"=== ZARN 8K Driver Debug Log Started "
                     rb"(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ===\r\n")
HEADER2 = (b"=== Tags: [DBG_OPEN] = debug window visible, "
           b"[DBG_CLOSED] = debug window hidden ===\r\n\r\n")
LINE = re.compile(rb"\[\d{2}:\d{2}:\d{2}\.\d{3}\] \[DBG_CLOSED\] [^\r\n]*")
FOOTER = b"\r\n=== Log Ended ===\r\n"


class Lifecycle(WineTestCase):
    def test_log_file_header_lines_and_footer(self):
        started = datetime.datetime.now()
        d = self.start_driver()
        d.wait_ready()
        self.assertEqual(d.stop(), 0)
        data = read_bytes(log_path(d.log_dir))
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
        self.assertTrue(HEADER1.match(read_bytes(log_path(log_dir))))
        self.assertEqual(d.stop(), 0)

    def test_connected_client_sees_the_pipe_close_at_exit(self):
        d = self.start_driver()
        d.wait_ready()
        with tempfile.TemporaryFile() as out:
            watch = subprocess.Popen(["wine", CTL, "--pipe", d.pipe, "watch"],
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


def make_own_prefix():
    """A throw-away prefix when the caller did not prepare one; returns its cleanup."""
    prefix = tempfile.mkdtemp(prefix="zarn-wine-e2e.")
    script = os.path.join(HERE, "wine-prefix.sh")
    out = subprocess.run(["sh", script, prefix], stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, timeout=300, check=True)
    os.environ.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all",
                       "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"})
    del out

    def cleanup():
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    cleanup = None
    if not os.environ.get("WINEPREFIX"):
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
