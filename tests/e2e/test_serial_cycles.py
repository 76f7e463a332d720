"""Many connect/disconnect cycles of the main serial connection leave no descriptor and no
thread behind.

ZARN_E2E_CYCLES sets the number of cycles (default 1000). Without it, a build too slow to run
the default within CYCLE_BUDGET seconds (sanitizer builds) runs fewer, but at least
MIN_CYCLES."""
import os
import time
import unittest

from zarn_e2e import SerialDriverTestCase, event_line, proc_entries

DEFAULT_CYCLES = 1000
MIN_CYCLES = 200
CYCLE_BUDGET = 40.0
CALIBRATION = 50
# Entries of /proc that may come and go on their own (for example a transient descriptor).
SLACK = 2
REPLY_TIMEOUT = 15.0

CONNECT = b'{"type":"serial_connect","port":"ttyZ0","baud":115200}'
DISCONNECT = b'{"type":"serial_disconnect"}'
CYCLE_REPLY = [event_line("serial_connected", port="ttyZ0", baud=115200),
               b'{"type":"serial_disconnected"}']


class CycleTest(SerialDriverTestCase):
    def cycle(self, client):
        client.request(CONNECT, DISCONNECT)
        raw, _ = client.read_lines(count=2, timeout=REPLY_TIMEOUT)
        self.assertEqual(raw, CYCLE_REPLY)

    def counts(self, pid):
        return proc_entries(pid, "fd"), proc_entries(pid, "task")

    def test_connect_disconnect_cycles_leak_nothing(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        pid = driver.proc.pid
        c = self.connect(driver)
        # Warm up (anything created once on first use), then take the baseline.
        for _ in range(3):
            self.cycle(c)
        before = self.counts(pid)

        # While connected the connection holds the port and its threads run.
        c.request(CONNECT)
        raw, _ = c.read_lines(count=1, timeout=REPLY_TIMEOUT)
        self.assertEqual(raw, CYCLE_REPLY[:1])
        fds_open, tasks_open = self.counts(pid)
        self.assertGreater(fds_open, before[0])
        c.request(DISCONNECT)
        raw, _ = c.read_lines(count=1, timeout=REPLY_TIMEOUT)
        self.assertEqual(raw, CYCLE_REPLY[1:])

        wanted = os.environ.get("ZARN_E2E_CYCLES")
        total = int(wanted) if wanted else DEFAULT_CYCLES
        done = 0
        start = time.monotonic()
        while done < min(CALIBRATION, total):
            self.cycle(c)
            done += 1
        if not wanted:
            per_cycle = (time.monotonic() - start) / done
            if per_cycle * total > CYCLE_BUDGET:
                total = max(MIN_CYCLES, int(CYCLE_BUDGET / per_cycle))
        while done < total:
            self.cycle(c)
            done += 1
        elapsed = time.monotonic() - start
        after = self.counts(pid)
        print(f"\n{done} cycles in {elapsed:.1f} s; fds {before[0]} -> {after[0]} "
              f"(connected {fds_open}), threads {before[1]} -> {after[1]} "
              f"(connected {tasks_open})")

        self.assertLessEqual(after[0], before[0] + SLACK, "descriptors leaked")
        self.assertLessEqual(after[1], before[1] + SLACK, "threads leaked")
        # The driver let go of the port, and the device still answers.
        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 0, 5.0))
        self.assertEqual(sim.received("ttyZ0"), [])
        c.request(b'{"type":"serial_connect","port":"ttyZ0","baud":0}')
        raw, _ = c.read_lines(count=1, timeout=30.0)
        self.assertEqual(raw, CYCLE_REPLY[:1])
        self.assertEqual(driver.stop(), 0)


if __name__ == "__main__":
    unittest.main()
