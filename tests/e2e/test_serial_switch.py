"""switch_baudrate of the main serial connection, end to end against zarn-devsim."""
import unittest

from zarn_e2e import (SerialDriverTestCase, event_line, received_frames, serial_connect,
                      switch_answers)

PROBE = '{"cmd":132}'
PROBE_FRAME_LEN = 25
SWITCH_FAILED = "切换失败，设备可能已断开"
DISCONNECT = b'{"type":"serial_disconnect"}'
DISCONNECTED = b'{"type":"serial_disconnected"}'
LOSS_LOG = "SERIAL unexpected disconnect (physical/IO), cleaning up"
SETTLE = 1.0


def switch(baud):
    return b'{"type":"switch_baudrate","baud":%d}' % baud


FAILED = event_line("baudrate_failed", message=SWITCH_FAILED)


class SwitchTest(SerialDriverTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:115200")
        self.driver = self.start_serial_driver()
        self.client = self.connect(self.driver)

    def test_switch_and_back(self):
        c, sim = self.client, self.sim
        self.connect_ok(c, "ttyZ0", 115200)
        for new in (921600, 115200, 4000000, 1000000):
            with self.subTest(baud=new):
                c.request(switch(new))
                # A successful switch ends the old reader; that is no loss.
                self.assert_events(c, switch_answers(new), quiet=SETTLE)
                dev = sim.device("ttyZ0")
                self.assertEqual((dev["baud"], dev["line_out"], dev["line_in"]),
                                 (new, new, new))
                # The switch command at the old rate, then the probe at the new one.
                self.assertEqual(received_frames(sim.received("ttyZ0")), [
                    {"port": "ttyZ0", "frame": '{"cmd":133,"baud":%d}' % new},
                    {"port": "ttyZ0", "frame": PROBE}])
                self.assert_port_held(sim, "ttyZ0")
        # Still the main connection: an unplug is reported (the port-change notice that the
        # unplug also brings comes on its own timer).
        sim.ok("unplug ttyZ0")
        raw, _ = c.read_lines(count=3, timeout=10.0)
        self.assertEqual(sorted(raw), sorted([
            DISCONNECTED, event_line("ports_changed", ports=[]),
            event_line("ports_list", ports=[])]))
        more, _ = c.read_lines(quiet=SETTLE)
        self.assertEqual(more, [])
        log = self.stop_and_read_log(self.driver)
        self.assertEqual(log.count(LOSS_LOG), 1)

    def test_requests_that_do_nothing(self):
        c, sim = self.client, self.sim
        with self.subTest("never connected"):
            self.assert_answers(c, [switch(921600)], [])
        self.connect_ok(c, "ttyZ0", 115200)
        cases = [
            ("same rate", switch(115200)),
            ("zero", switch(0)),
            ("negative", switch(-921600)),
            ("absent", b'{"type":"switch_baudrate"}'),
            ("quoted", b'{"type":"switch_baudrate","baud":"921600"}'),
        ]
        for label, req in cases:
            with self.subTest(label):
                self.assert_answers(c, [req], [])
        self.assertEqual(sim.received("ttyZ0"), [])
        dev = sim.device("ttyZ0")
        self.assertEqual((dev["baud"], dev["line_out"]), (115200, 115200))
        self.assert_port_held(sim, "ttyZ0")
        self.assert_answers(c, [DISCONNECT], [DISCONNECTED])
        with self.subTest("after a disconnect"):
            self.assert_answers(c, [switch(921600)], [])
        self.assertEqual(sim.received("ttyZ0"), [])

    def test_rate_outside_the_table_fails_and_closes(self):
        c, sim = self.client, self.sim
        for bad in (9600, 250000, 5, 2147483647):
            with self.subTest(baud=bad):
                self.connect_ok(c, "ttyZ0", 115200)
                c.request(switch(bad))
                self.assert_events(c, [FAILED], quiet=SETTLE)
                self.assertEqual(sim.received("ttyZ0"), [], "something was sent")
                self.assertEqual(sim.device("ttyZ0")["baud"], 115200)
                # Closed (a deliberate choice: a dead connection must not hold the port)
                # and not connected.
                self.assert_port_free_and_answering(sim, "ttyZ0")
                self.assert_answers(c, [switch(921600)], [])
        log = self.stop_and_read_log(self.driver)
        self.assertNotIn(LOSS_LOG, log)
        self.assertNotIn("SERIAL DISCONNECTED", log)

    def test_device_that_does_not_answer_fails_and_closes(self):
        c, sim = self.client, self.sim
        self.connect_ok(c, "ttyZ0", 115200)
        sim.ok("kind ttyZ0 silent")
        c.request(switch(921600))
        self.assert_events(c, [FAILED], quiet=SETTLE)
        # The switch command reached the device; it did not move, so the probe at the new
        # rate came as garbage.
        self.assertEqual(received_frames(sim.received("ttyZ0")),
                         [{"port": "ttyZ0", "frame": '{"cmd":133,"baud":921600}'}])
        self.assertEqual(sim.device("ttyZ0")["garbage_bytes"], PROBE_FRAME_LEN)
        # Closed, not connected, and no loss reported for it.
        self.wait_host_open(sim, "ttyZ0", 0)
        self.assert_answers(c, [switch(115200)], [])
        sim.ok("kind ttyZ0 mouse")
        self.assert_port_free_and_answering(sim, "ttyZ0")
        self.assert_answers(c, [serial_connect("ttyZ0", 0)],
                            [event_line("serial_connected", port="ttyZ0", baud=115200)],
                            self.DETECT_TIMEOUT)
        log = self.stop_and_read_log(self.driver)
        self.assertNotIn(LOSS_LOG, log)


if __name__ == "__main__":
    unittest.main()
