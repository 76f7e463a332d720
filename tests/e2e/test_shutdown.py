"""The orderly end with everything running: SIGTERM while a device is connected, the Net
service runs, a guard session measures and a UI client is connected. The guard session ends
with the driver before the pipe closes; the process exits 0 within the bounded waits; the
port is let go and the log ends with its footer."""
import signal
import time
import unittest

import zarn_net as net
from zarn_e2e import Client, SerialDriverTestCase

# Guard 2000 ms, monitor 2000 ms, pipe 5000 ms, plus the serial connection's own waits.
BOUNDED_END_S = 12.0
GUARD_BEGIN = b'{"type":"human_guard_begin","axis":"x","duration":15000}'
GUARD_STARTED = b'{"type":"send_result","ok":true,"cmd":"human_guard_begin"}'


class BusyShutdownTest(SerialDriverTestCase):
    def test_sigterm_with_everything_running(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = Client(driver.pipe, ignore_types=("device_list", "monitor_data", "net_stat"))
        self.addCleanup(c.close)
        self.connect_ok(c, "ttyZ0", 115200)
        self.wait_host_open(sim, "ttyZ0", 1)
        udp_port = net.free_udp_port()
        self.assert_answers(c, [net.net_start(udp_port)],
                            [net.net_started(udp_port, net.local_ipv4(), 1)])
        c.request(GUARD_BEGIN)
        # The session's first "running" event may come before the answer.
        raw, _ = c.read_lines(count=2, timeout=10.0)
        self.assertIn(GUARD_STARTED, raw)

        t0 = time.monotonic()
        self.assertEqual(driver.stop(signal.SIGTERM), 0)
        self.assertLess(time.monotonic() - t0, BOUNDED_END_S)

        # Everything the driver wrote before it closed the pipe, then the close itself.
        raw, parsed = c.read_lines(timeout=10.0)  # ends at the close
        self.assertTrue(c.eof, "the connected client did not see its pipe closed")
        guard = [p for p in parsed if p.get("type") == "human_guard"]
        self.assertTrue(guard, raw)
        self.assertEqual((guard[-1]["phase"], guard[-1]["reason"]), ("error", "shutdown"), raw)

        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 0, 5.0),
                        "the port is still held")
        with open(driver.log_path, "rb") as f:
            log = f.read()
        self.assertTrue(log.endswith(b"\r\n=== Log Ended ===\r\n"), log[-300:])
        self.assertIn(b"DRIVER STOP", log)


if __name__ == "__main__":
    unittest.main()
