"""Events to a client that stops reading, end to end: a simulated mouse streams 8000
reports per second, which the driver forwards as "debug_response"; the client stalls. The
driver goes on reading the device, drops the stalled client, and serves the next one."""
import json
import os
import re
import select
import time
import unittest

from zarn_e2e import GET_VERSION, VERSION_LINE, Client, SerialDriverTestCase

# Generous: sanitizer builds are many times slower.
DROP_TIMEOUT = 30.0
ANSWER_TIMEOUT = 10.0
# Device clock (ms) that the reports logged after the stall must reach past the last one the
# client read.
LOGGED_PAST_STALL_MS = 2000

RX_DATA_T = re.compile(rb'SERIAL RX data: \{"code":200,"message":"mouse".*\\"t\\":(\d+)')


class LogFollower:
    """Reads what the driver appends to its log. The log is rotated (truncated) every few
    seconds at this rate; a shorter file means it started again."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset:
                    self.offset, self.rest = 0, b""
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        *lines, self.rest = (self.rest + data).split(b"\n")
        return lines


def device_t(event):
    """The device clock of a forwarded mouse report."""
    return json.loads(event["data"])["t"]


class StalledClientTest(SerialDriverTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:115200")
        self.driver = self.start_serial_driver()
        self.stalled = self.connect(self.driver)
        self.connect_ok(self.stalled, "ttyZ0", 115200)
        self.sim.ok("stream ttyZ0 mouse 8000")
        self.addCleanup(self.sim.ok, "stream ttyZ0 off")
        # The reports arrive as "debug_response" with the device's own members.
        _, events = self.stalled.read_lines(count=50, timeout=ANSWER_TIMEOUT)
        self.assertEqual(len(events), 50)
        for e in events:
            self.assertEqual((e["type"], e["code"], e["message"]), ("debug_response", 200, "mouse"))
        self.t_stall = device_t(events[-1])
        # From here on the client reads nothing.

    def wait_peer_shutdown(self, client, timeout):
        """True when the driver shuts the connection down, seen without reading from it."""
        p = select.poll()
        p.register(client.sock.fileno(), select.POLLRDHUP)
        return bool(p.poll(timeout * 1000))

    def test_driver_keeps_reading_drops_the_stalled_client_and_serves_the_next(self):
        log = LogFollower(self.driver.log_path)
        log.new_lines()

        self.assertTrue(self.wait_peer_shutdown(self.stalled, DROP_TIMEOUT),
                        "the stalled client was not disconnected")

        # The next client is answered at once, with the stream still going.
        nxt = Client(self.driver.pipe,
                     ignore_types=("debug_response", "device_list", "monitor_data"))
        self.addCleanup(nxt.close)
        nxt.request(GET_VERSION)
        raw, _ = nxt.read_lines(count=1, timeout=ANSWER_TIMEOUT)
        self.assertEqual(raw, [VERSION_LINE])

        # The device is still read: reports from well after the stall reach the log.
        newest = None
        deadline = time.monotonic() + DROP_TIMEOUT
        while time.monotonic() < deadline:
            for line in log.new_lines():
                m = RX_DATA_T.search(line)
                if m:
                    newest = int(m.group(1))
            if newest is not None and newest >= self.t_stall + LOGGED_PAST_STALL_MS:
                break
            time.sleep(0.02)
        self.assertIsNotNone(newest, "no device report in the log after the stall")
        self.assertGreaterEqual(newest, self.t_stall + LOGGED_PAST_STALL_MS)

        # The stalled client, reading again, finds whole lines and then the end (at most the
        # start of one line before it).
        self.assertTrue(self.stalled.wait_eof(ANSWER_TIMEOUT))

    def test_driver_stops_cleanly_while_a_client_is_stalled(self):
        # Long enough for the socket to fill and the driver's write to wait on the client.
        time.sleep(0.5)
        self.assertEqual(self.driver.stop(), 0)
        self.assertTrue(self.stalled.wait_eof(ANSWER_TIMEOUT))


if __name__ == "__main__":
    unittest.main()
