"""Notices the driver sends on its own, end to end against zarn-devsim: the loss of the
main serial connection and the debounced port-change notice."""
import json
import unittest

from zarn_e2e import SerialDriverTestCase, connection_log, event_line, switch_answers

# The port-change notice follows the last change after a short delay; this is far more.
NOTICE_TIMEOUT = 10.0
# How long to watch for a second, unwanted notice.
SETTLE = 2.5

DISCONNECT = b'{"type":"serial_disconnect"}'
DISCONNECTED = b'{"type":"serial_disconnected"}'
LOSS_LOG = "SERIAL unexpected disconnect (physical/IO), cleaning up"


def port_pair(names):
    return [event_line("ports_changed", ports=list(names)),
            event_line("ports_list", ports=list(names))]


class NoticeCase(SerialDriverTestCase):
    def connect_ready(self, driver):
        """A client that the driver has taken on (notices go only to a connected client)."""
        c = self.connect(driver)
        self.assert_answers(c, [], [])
        return c

    def read_until_quiet(self, client, count):
        """Reads `count` lines, then watches for SETTLE seconds: returns every line seen."""
        raw, _ = client.read_lines(count=count, timeout=NOTICE_TIMEOUT)
        more, _ = client.read_lines(quiet=SETTLE, timeout=SETTLE + 1.0)
        return raw + more

    def assert_port_pair(self, raw, names):
        """Exactly one ports_changed and one ports_list in raw, that order, same body."""
        pair = [line for line in raw if json.loads(line)["type"] in ("ports_changed",
                                                                      "ports_list")]
        self.assertEqual(pair, port_pair(names))

    def add_many(self, sim, commands):
        """Sends the simulator commands in one write, then collects their statuses."""
        sim.send_line("\n".join(commands))
        for cmd in commands:
            status = sim.lines.get(timeout=10.0)
            self.assertEqual(status, "ok", cmd)


class SerialLossTest(NoticeCase):
    def test_unplug_while_connected_is_reported_once(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)

        def connect_and_unplug():
            self.connect_ok(c, "ttyZ0", 115200)
            sim.ok("unplug ttyZ0")
            raw = self.read_until_quiet(c, 3)
            self.assertEqual(raw.count(DISCONNECTED), 1, raw)
            self.assert_port_pair(raw, ["ttyZ1"])
            self.assertEqual(len(raw), 3, raw)

        connect_and_unplug()
        # Not connected any more: a rate switch does nothing.
        self.assert_answers(c, [b'{"type":"switch_baudrate","baud":921600}'], [])
        # Plugged in again, it can be connected again; a second loss is reported again.
        sim.ok("plug ttyZ0")
        self.assert_port_pair(self.read_until_quiet(c, 2), ["ttyZ0", "ttyZ1"])
        connect_and_unplug()
        log = self.stop_and_read_log(driver)
        self.assertEqual(log.count(LOSS_LOG), 2)
        self.assertNotIn("SERIAL DISCONNECTED", log)
        # Each loss follows its connection.
        serial = connection_log(log)
        self.assertEqual(serial, ["SERIAL CONNECTED ttyZ0 @ 115200", LOSS_LOG] * 2)

    def test_unplug_after_disconnect_is_not_reported(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)
        self.connect_ok(c, "ttyZ0", 115200)
        c.request(DISCONNECT)
        self.assert_events(c, [DISCONNECTED])
        sim.ok("unplug ttyZ0")
        raw = self.read_until_quiet(c, 2)
        self.assertEqual(raw, port_pair([]))
        log = self.stop_and_read_log(driver)
        self.assertNotIn(LOSS_LOG, log)
        self.assertEqual(log.count("SERIAL DISCONNECTED"), 1)

    def test_unplug_of_a_port_that_is_not_connected_is_not_reported(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)
        self.connect_ok(c, "ttyZ1", 115200)
        sim.ok("unplug ttyZ0")
        self.assertEqual(self.read_until_quiet(c, 2), port_pair(["ttyZ1"]))
        # The connection on ttyZ1 is untouched.
        self.assert_answers(c, [b'{"type":"switch_baudrate","baud":921600}'],
                            switch_answers(921600))


class PortsChangedTest(NoticeCase):
    def test_nothing_without_a_change(self):
        self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)
        more, _ = c.read_lines(quiet=SETTLE, timeout=SETTLE + 1.0)
        self.assertEqual(more, [])

    def test_a_new_port_gives_one_pair(self):
        sim = self.start_sim("ttyZ10:115200", "ttyZ1:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)
        sim.ok("add ttyZ2 115200")
        raw = self.read_until_quiet(c, 2)
        self.assertEqual(raw, port_pair(["ttyZ1", "ttyZ2", "ttyZ10"]))
        sim.ok("remove ttyZ10")
        self.assertEqual(self.read_until_quiet(c, 2), port_pair(["ttyZ1", "ttyZ2"]))
        sim.ok("unplug ttyZ1")
        self.assertEqual(self.read_until_quiet(c, 2), port_pair(["ttyZ2"]))
        sim.ok("plug ttyZ1")
        self.assertEqual(self.read_until_quiet(c, 2), port_pair(["ttyZ1", "ttyZ2"]))

    def test_a_burst_gives_one_pair(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect_ready(driver)
        self.add_many(sim, ["add ttyZ3 115200", "add ttyZ11 921600 keyboard",
                            "add ttyZ2 1000000"])
        self.assertEqual(self.read_until_quiet(c, 2),
                         port_pair(["ttyZ0", "ttyZ2", "ttyZ3", "ttyZ11"]))
        self.add_many(sim, ["unplug ttyZ0", "remove ttyZ3", "plug ttyZ0", "unplug ttyZ11"])
        self.assertEqual(self.read_until_quiet(c, 2), port_pair(["ttyZ0", "ttyZ2"]))


if __name__ == "__main__":
    unittest.main()
