"""Control pipe, end to end: request framing and answers as a UI client sees them."""
import socket
import subprocess
import time
import unittest

import zarn_net as net
from zarn_e2e import (GET_VERSION, PIPE_BUSY_LINE, VERSION_LINE, DriverTestCase, log_texts,
                      read_to_eof, zarnctl_path)


# Requests that must get no answer at all: the driver ignores them silently.
IGNORED = [
    b'{"type":"no_such_request"}',
    b'{"type":""}',
    b'{"type":5}',
    b'{"type":"Get_Version"}',
    b'{"type":"get_version "}',
    b'{"type":"GET_VERSION"}',
    b'{"type" :"get_version"}',
    b'{"kind":"get_version"}',
    b'{}',
    b'not json at all',
]


class PipeTest(DriverTestCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()

    def test_get_version_answers_exactly(self):
        c = self.connect(self.driver)
        c.request(GET_VERSION)
        raw, parsed = c.read_lines(count=1)
        self.assertEqual(raw, [VERSION_LINE])
        self.assertEqual(parsed, [{"type": "version", "version": "1.17.0"}])
        raw, _ = c.read_lines(quiet=0.3)
        self.assertEqual(raw, [])

    def test_unknown_empty_numeric_and_miscased_types_get_no_answer(self):
        c = self.connect(self.driver)
        for bad in IGNORED:
            with self.subTest(request=bad):
                # Requests are answered in order, so the version answer proves that the one
                # before it was handled and produced nothing.
                c.request(bad, GET_VERSION)
                raw, _ = c.read_lines(count=1)
                self.assertEqual(raw, [VERSION_LINE])
        raw, _ = c.read_lines(quiet=0.3)
        self.assertEqual(raw, [])

    def test_requests_in_one_write_are_all_answered_in_order(self):
        c = self.connect(self.driver)
        batch = [GET_VERSION, IGNORED[0], GET_VERSION, b"", IGNORED[3], GET_VERSION]
        c.request(*batch)
        raw, _ = c.read_lines(count=3)
        self.assertEqual(raw, [VERSION_LINE] * 3)
        raw, _ = c.read_lines(quiet=0.3)
        self.assertEqual(raw, [])

    def test_request_split_over_two_writes_is_answered_once(self):
        c = self.connect(self.driver)
        c.send(b'{"type":"get_')
        raw, _ = c.read_lines(quiet=0.3)
        self.assertEqual(raw, [], "answered before the line was complete")
        c.send(b'version"}\n')
        raw, _ = c.read_lines(count=1)
        self.assertEqual(raw, [VERSION_LINE])
        raw, _ = c.read_lines(quiet=0.3)
        self.assertEqual(raw, [])

    def test_crlf_line_is_still_answered(self):
        c = self.connect(self.driver)
        c.send(GET_VERSION + b"\r\n")
        raw, _ = c.read_lines(count=1)
        self.assertEqual(raw, [VERSION_LINE])

    def test_partial_line_of_a_client_that_left_is_dropped(self):
        first = self.connect(self.driver)
        first.send(b'{"type":"get_')
        first.close()
        second = self.connect(self.driver)
        # Joined with the first client's leftover this would read as a get_version.
        second.request(b'version"}', GET_VERSION)
        raw, _ = second.read_lines(count=1)
        self.assertEqual(raw, [VERSION_LINE])
        raw, _ = second.read_lines(quiet=0.3)
        self.assertEqual(raw, [])

    def test_second_client_is_refused_at_once_and_its_line_never_runs(self):
        first = self.connect(self.driver)
        first.request(GET_VERSION)
        self.assertEqual(first.read_lines(count=1)[0], [VERSION_LINE])
        net_start = b'{"type":"net_start","port":%d}\n' % net.free_udp_port()

        # One newcomer waits for the refusal; another sends and leaves without looking, as a
        # command-line client that gave up would. Neither line may ever be carried out.
        for reads in (True, False):
            with self.subTest(reads_the_refusal=reads):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.addCleanup(s.close)
                t0 = time.monotonic()
                s.connect(self.driver.pipe)
                try:
                    s.sendall(net_start)
                except BrokenPipeError:
                    pass  # refused before the line went out
                if reads:
                    got = read_to_eof(s, timeout=5.0)
                    self.assertEqual(got, PIPE_BUSY_LINE)
                    self.assertLess(time.monotonic() - t0, 1.0)
                s.close()

        # The first client is still served as before.
        first.request(GET_VERSION)
        self.assertEqual(first.read_lines(count=1)[0], [VERSION_LINE])
        first.close()

        # The next client is served; the refused lines were not kept for it.
        time.sleep(0.5)
        c = self.connect(self.driver)
        c.request(b'{"type":"get_state"}', GET_VERSION)
        raw, parsed = c.read_lines(count=2)
        self.assertEqual(raw[1:], [VERSION_LINE])
        self.assertEqual(parsed[0]["type"], "state")
        self.assertFalse(parsed[0]["netRunning"], parsed[0])
        c.close()
        self.assertEqual(self.driver.stop(), 0)
        self.assertFalse([t for t in log_texts(self.driver.log_path) if "NET SERVICE START" in t])

    def test_client_that_connects_after_the_first_hung_up_is_served(self):
        first = self.connect(self.driver)
        first.request(GET_VERSION)
        self.assertEqual(first.read_lines(count=1)[0], [VERSION_LINE])
        # Straight after the close, before the driver may have noticed it: next in line,
        # not busy.
        for _ in range(20):
            first.close()
            first = self.connect(self.driver)
            first.request(GET_VERSION)
            raw, _ = first.read_lines(count=1)
            self.assertEqual(raw, [VERSION_LINE])

    def test_client_can_reconnect_many_times(self):
        for _ in range(20):
            c = self.connect(self.driver)
            c.request(GET_VERSION)
            self.assertEqual(c.read_lines(count=1)[0], [VERSION_LINE])
            c.close()


class ZarnctlTest(DriverTestCase):
    def run_ctl(self, *args, timeout=20):
        return subprocess.run([zarnctl_path(), *args], capture_output=True, timeout=timeout)

    def test_send_prints_the_version_line(self):
        d = self.start_driver()
        r = self.run_ctl("--pipe", d.pipe, "send", GET_VERSION.decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, VERSION_LINE + b"\n")

    def test_send_several_requests_prints_each_answer_on_its_line(self):
        d = self.start_driver()
        r = self.run_ctl("--pipe", d.pipe, "--quiet", "500", "send", GET_VERSION.decode(),
                         IGNORED[0].decode(), GET_VERSION.decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, VERSION_LINE + b"\n" + VERSION_LINE + b"\n")

    def test_send_without_driver_exits_2_with_reason(self):
        r = self.run_ctl("--pipe", self.dir + "/nobody-here", "send", GET_VERSION.decode())
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"nobody-here", r.stderr)

    def test_bad_command_lines(self):
        for args in (["send"], ["frobnicate"], ["--quiet", "soon", "send", "{}"],
                     ["watch", "extra"], ["send", '{"a":1}\n{"b":2}'], []):
            with self.subTest(args=args):
                r = self.run_ctl("--pipe", self.dir + "/p", *args)
                self.assertEqual(r.returncode, 64)
                self.assertNotEqual(r.stderr, b"")

    def test_help(self):
        r = self.run_ctl("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"send", r.stdout)
        self.assertIn(b"watch", r.stdout)

    def test_watch_ends_when_the_driver_closes_the_pipe(self):
        d = self.start_driver()
        w = subprocess.Popen([zarnctl_path(), "--pipe", d.pipe, "watch"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: w.poll() is None and w.kill())
        # The watcher is the connected client.
        time.sleep(0.3)
        self.assertIsNone(w.poll())
        self.assertEqual(d.stop(), 0)
        out, err = w.communicate(timeout=10)
        self.assertEqual(w.returncode, 0, err)
        for line in out.splitlines():
            __import__("json").loads(line)


if __name__ == "__main__":
    unittest.main()
