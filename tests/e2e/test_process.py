"""Process life of the driver: single instance per pipe, log file, shutdown on signals,
file permissions."""
import datetime
import os
import re
import signal
import subprocess
import time
import unittest

from zarn_e2e import (GET_VERSION, STOP_TIMEOUT, VERSION_LINE, Client, Driver, DriverTestCase,
                      driver_path)

HEADER = re.compile(
    rb"=== ZARN 8K Driver Debug Log Started (\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) ===\r\n"
    rb"=== Tags: \[DBG_OPEN\] = debug window visible, \[DBG_CLOSED\] = debug window hidden ===\r\n"
    rb"\r\n")
FOOTER = b"\r\n=== Log Ended ===\r\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class SingleInstanceTest(DriverTestCase):
    def test_second_driver_on_same_pipe_exits_1(self):
        first = self.start_driver()
        log_before = read(first.log_path)
        second = subprocess.run(Driver(self.dir).args(), capture_output=True, timeout=STOP_TIMEOUT)
        self.assertEqual(second.returncode, 1)
        self.assertIn("程序已在运行", second.stderr.decode("utf-8"))

        # The first one is untouched: it still answers, and its log was not restarted.
        c = self.connect(first)
        c.request(GET_VERSION)
        self.assertEqual(c.read_lines(count=1)[0], [VERSION_LINE])
        c.close()
        self.assertEqual(first.stop(), 0)
        log = read(first.log_path)
        self.assertTrue(log.startswith(log_before[:HEADER.match(log_before).end()]))
        self.assertEqual(log.count(b"Debug Log Started"), 1)
        self.assertEqual(log.count(b"=== Log Ended ==="), 1)
        self.assertNotIn(b"\0", log)

    def test_drivers_on_different_pipes_run_side_by_side(self):
        a = self.start_driver(self.subdir("a"))
        b = self.start_driver(self.subdir("b"))
        ca, cb = self.connect(a), self.connect(b)
        ca.request(GET_VERSION)
        cb.request(GET_VERSION)
        self.assertEqual(ca.read_lines(count=1)[0], [VERSION_LINE])
        self.assertEqual(cb.read_lines(count=1)[0], [VERSION_LINE])
        self.assertEqual(a.stop(), 0)
        self.assertEqual(b.stop(), 0)

    def test_stale_socket_of_a_killed_driver_is_taken_over(self):
        first = self.start_driver()
        first.proc.kill()
        first.proc.wait()
        self.assertTrue(os.path.exists(first.pipe))  # left behind by SIGKILL
        self.assertTrue(os.path.exists(first.tools_pipe))
        second = self.start_driver()  # waits for both sockets
        c = self.connect(second)
        c.request(GET_VERSION)
        self.assertEqual(c.read_lines(count=1)[0], [VERSION_LINE])


class LogFileTest(DriverTestCase):
    def test_header_lines_and_footer(self):
        started = datetime.datetime.now()
        d = self.start_driver()
        self.assertEqual(d.stop(), 0)
        log = read(d.log_path)
        m = HEADER.match(log)
        self.assertIsNotNone(m, log[:200])
        stamp = datetime.datetime(*(int(g) for g in m.groups()))
        self.assertLess(abs((stamp - started).total_seconds()), 60)
        self.assertTrue(log.endswith(FOOTER), log[-100:])
        # Every line ends with CR LF.
        self.assertNotIn(b"\n", log.replace(b"\r\n", b""))

    def test_log_is_rewritten_by_each_run(self):
        d = self.start_driver()
        self.assertEqual(d.stop(), 0)
        d2 = self.start_driver()
        self.assertEqual(d2.stop(), 0)
        log = read(d2.log_path)
        self.assertEqual(log.count(b"Debug Log Started"), 1)


class ShutdownTest(DriverTestCase):
    def check_signal_ends_driver(self, sig):
        d = self.start_driver()
        c = self.connect(d)
        c.request(GET_VERSION)
        self.assertEqual(c.read_lines(count=1)[0], [VERSION_LINE])
        t0 = time.monotonic()
        self.assertEqual(d.stop(sig), 0)
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertTrue(c.wait_eof(), "the connected client did not see its pipe closed")
        self.assertTrue(read(d.log_path).endswith(b"\r\n=== Log Ended ===\r\n"))
        self.assertFalse(os.path.exists(d.pipe), "socket file left behind")
        self.assertFalse(os.path.exists(d.tools_pipe), "tools socket file left behind")

    def test_sigterm_with_client_connected(self):
        self.check_signal_ends_driver(signal.SIGTERM)

    def test_sigint_with_client_connected(self):
        self.check_signal_ends_driver(signal.SIGINT)

    def test_sigterm_while_idle(self):
        d = self.start_driver()
        self.assertEqual(d.stop(signal.SIGTERM), 0)

    def test_client_vanishing_does_not_end_the_driver(self):
        d = self.start_driver()
        c = self.connect(d)
        # Asks for answers and leaves before reading them: the writes hit a closed socket.
        c.request(*([GET_VERSION] * 50))
        c.close()
        c2 = self.connect(d)
        c2.request(GET_VERSION)
        self.assertEqual(c2.read_lines(count=1)[0], [VERSION_LINE])
        self.assertIsNone(d.proc.poll())


class PermissionTest(DriverTestCase):
    def test_socket_log_and_lock_are_owner_only(self):
        old = os.umask(0)  # the driver inherits it; its files must not
        try:
            d = self.start_driver()
        finally:
            os.umask(old)
        self.assert_mode(d.pipe, 0o600)
        self.assert_mode(d.tools_pipe, 0o600)
        self.assert_mode(d.log_path, 0o600)
        self.assert_mode(d.pipe + ".lock", 0o600)
        self.assertEqual(d.stop(), 0)


class CommandLineTest(DriverTestCase):
    def test_version_and_help_exit_0(self):
        for opt in ("--version", "--help"):
            with self.subTest(opt=opt):
                r = subprocess.run([driver_path(), opt], capture_output=True, timeout=STOP_TIMEOUT)
                self.assertEqual(r.returncode, 0)
                self.assertNotEqual(r.stdout + r.stderr, b"")

    def test_pipe_path_too_long_for_either_socket_ends_the_start(self):
        # A socket address holds a path of 107 bytes, and the tools socket beside the pipe is
        # the same path with "_tools" appended: 101 bytes is the longest pipe path that works.
        for length in range(101, 109):
            with self.subTest(length=length):
                d = self.subdir("len%d" % length)
                pipe = os.path.join(d, "p" * (length - len(d) - 1))
                self.assertEqual(len(pipe.encode()), length)
                if length == 101:
                    driver = self.start_driver(d, pipe=pipe)  # waits for both sockets
                    for path in (driver.pipe, driver.tools_pipe):
                        c = Client(path)
                        self.addCleanup(c.close)
                        c.request(GET_VERSION)
                        self.assertEqual(c.read_lines(count=1)[0], [VERSION_LINE])
                    self.assertEqual(driver.stop(), 0)
                    continue
                r = subprocess.run(Driver(d, pipe=pipe).args(), capture_output=True,
                                   timeout=STOP_TIMEOUT)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(
                    r.stderr.decode("utf-8"),
                    "zarn8k-driver: the control pipe name is too long: %s has %d bytes, at most "
                    "101 fit, as the tools endpoint beside it (%s_tools) is 6 longer\n"
                    % (pipe, length, pipe))
                # Nothing was made: no socket, lock file or log.
                self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    unittest.main()
