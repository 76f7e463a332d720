"""The main serial connection from the control pipe, end to end against zarn-devsim: the
port list, disconnecting, and the order of answers. Connecting and rate switching have
their own modules (test_serial_connect, test_serial_switch); the driver's own notices are in
test_serial_notices, descriptor and thread counts in test_serial_cycles."""
import os
import unittest

from zarn_e2e import (GET_VERSION, VERSION_LINE, SerialDriverTestCase, connection_log,
                      event_line, serial_connect, switch_answers)
import update_table

ENUM_PORTS = b'{"type":"enum_ports"}'
DISCONNECT = b'{"type":"serial_disconnect"}'
DISCONNECTED = b'{"type":"serial_disconnected"}'
SETTLE = 1.0


def ports_list(names):
    return event_line("ports_list", ports=list(names))


def switch(baud):
    return b'{"type":"switch_baudrate","baud":%d}' % baud


class EnumPortsTest(SerialDriverTestCase):
    def test_ports_are_listed_in_natural_order(self):
        names = ["ttyZ10", "ttyZ2", "ttyUSB12", "ttyZ1", "ttyACM0", "ttyZ0", "ttyUSB3", "ttyZ11",
                 "ttyZ9"]
        self.start_sim(*(f"{n}:115200" for n in names))
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS)
        parsed = self.assert_events(c, [ports_list([
            "ttyACM0", "ttyUSB3", "ttyUSB12", "ttyZ0", "ttyZ1", "ttyZ2", "ttyZ9", "ttyZ10",
            "ttyZ11"])])
        self.assertEqual(parsed[0]["ports"][3:], ["ttyZ0", "ttyZ1", "ttyZ2", "ttyZ9", "ttyZ10",
                                                  "ttyZ11"])

    def test_empty_port_directory_gives_an_empty_list(self):
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS)
        self.assertEqual(self.assert_events(c, [b'{"type":"ports_list","ports":[]}']),
                         [{"type": "ports_list", "ports": []}])

    def test_entries_that_are_not_character_devices_are_not_ports(self):
        sim = self.start_sim("ttyZ0:115200")
        os.mkdir(os.path.join(self.port_dir, "a_directory"))
        with open(os.path.join(self.port_dir, "a_file"), "w") as f:
            f.write("not a port\n")
        os.symlink(os.path.join(self.dir, "nowhere"), os.path.join(self.port_dir, "dangling"))
        os.symlink(sim.device("ttyZ0")["pts"], os.path.join(self.port_dir, "alias0"))
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS)
        self.assert_events(c, [ports_list(["alias0", "ttyZ0"])])

    # Ports are the entries that resolve to terminal character devices.
    def test_character_devices_that_are_not_terminals_are_not_ports(self):
        self.start_sim("ttyZ0:115200")
        os.symlink("/dev/null", os.path.join(self.port_dir, "nullport"))
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS)
        self.assert_events(c, [ports_list(["ttyZ0"])])

    def test_names_are_json_escaped(self):
        sim = self.start_sim("ttyZ0:115200")
        pts = sim.device("ttyZ0")["pts"]
        odd = ['q"uote', "back\\slash", "tab\tname", "new\nline", "ünï", "bell\x07"]
        for name in odd:
            os.symlink(pts, os.path.join(self.port_dir, name))
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS)
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        self.assertEqual(len(raw), 1)
        self.assertEqual(parsed[0]["type"], "ports_list")
        self.assertEqual(sorted(parsed[0]["ports"]), sorted(odd + ["ttyZ0"]))
        for control in (b"\t", b"\x07", b"\r"):
            self.assertNotIn(control, raw[0])
        more, _ = c.read_lines(quiet=0.3)
        self.assertEqual(more, [])

    def test_enum_ports_sends_no_ports_changed(self):
        self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS, ENUM_PORTS)
        self.assert_events(c, [ports_list(["ttyZ0"])] * 2, quiet=SETTLE)


class DisconnectTest(SerialDriverTestCase):
    def test_disconnect_when_nothing_is_connected(self):
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(DISCONNECT)
        self.assertEqual(self.assert_events(c, [DISCONNECTED]),
                         [{"type": "serial_disconnected"}])
        self.assert_answers(c, [DISCONNECT, DISCONNECT], [DISCONNECTED, DISCONNECTED])
        log = self.stop_and_read_log(driver)
        self.assertEqual(connection_log(log),
                         ["SERIAL DISCONNECTED"] * 3)

    def test_disconnect_closes_the_port(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 115200)
        self.assert_port_held(sim, "ttyZ0")
        c.request(DISCONNECT)
        self.assert_events(c, [DISCONNECTED], quiet=SETTLE)
        self.assert_port_free_and_answering(sim, "ttyZ0")
        # Not connected any more: a rate switch does nothing.
        self.assert_answers(c, [switch(921600)], [])
        # Once more: the closed connection is left alone.
        self.assert_answers(c, [DISCONNECT], [DISCONNECTED])
        self.assertEqual(sim.received("ttyZ0"), [])
        log = self.stop_and_read_log(driver)
        self.assertEqual(connection_log(log),
                         ["SERIAL CONNECTED ttyZ0 @ 115200", "SERIAL DISCONNECTED",
                          "SERIAL DISCONNECTED"])

    def test_connect_to_another_port_closes_the_first_silently(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 115200)
        c.request(serial_connect("ttyZ1", 115200))
        self.assert_events(c, [event_line("serial_connected", port="ttyZ1", baud=115200)],
                           quiet=SETTLE)
        self.assert_port_free_and_answering(sim, "ttyZ0")
        self.assert_port_held(sim, "ttyZ1")
        # The old port is no longer the main connection: its loss goes unreported.
        sim.ok("unplug ttyZ0")
        self.assert_events(c, [event_line("ports_changed", ports=["ttyZ1"]),
                               ports_list(["ttyZ1"])], quiet=SETTLE)
        log = self.stop_and_read_log(driver)
        self.assertEqual(connection_log(log),
                         ["SERIAL CONNECTED ttyZ0 @ 115200", "SERIAL CONNECTED ttyZ1 @ 115200"])


class OrderingTest(SerialDriverTestCase):
    def test_requests_in_one_write_are_answered_in_order(self):
        self.start_sim("ttyZ1:115200", "ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(ENUM_PORTS, GET_VERSION, DISCONNECT)
        self.assert_events(c, [ports_list(["ttyZ0", "ttyZ1"]), VERSION_LINE, DISCONNECTED])

    def test_connection_requests_in_one_write(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        c.request(serial_connect("ttyZ0", 115200), switch(921600), GET_VERSION,
                  switch(921600), ENUM_PORTS, DISCONNECT, switch(115200),
                  serial_connect("ttyZ0", 9600), serial_connect("", 0),
                  serial_connect("ttyZ0", 0), GET_VERSION)
        self.assert_events(c, [
            event_line("serial_connected", port="ttyZ0", baud=115200),
            *switch_answers(921600),
            VERSION_LINE,
            ports_list(["ttyZ0"]),
            DISCONNECTED,
            event_line("serial_error", message="Invalid baudrate"),
            event_line("serial_error", message="No port specified"),
            event_line("serial_connected", port="ttyZ0", baud=921600),
            VERSION_LINE,
        ], timeout=self.DETECT_TIMEOUT, quiet=SETTLE)
        self.assert_port_held(sim, "ttyZ0")


class BinaryFramesTest(SerialDriverTestCase):
    def test_frames_holding_xon_xoff_and_nul_are_relayed_intact(self):
        # Their length fields hold 0x00, 0x11 and 0x13 (update_table.RELAYED_REPLIES; the
        # Windows build runs the same under Wine). A port that took them for flow control
        # would lose or merge frames, and an XOFF would hold the switch command after them.
        sim = self.start_sim("ttyZ0:115200")
        sim.ok("xonxoff ttyZ0")  # as an earlier program may have left the port
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 115200)
        for text, _ in update_table.RELAYED_REPLIES:
            sim.ok(f"send ttyZ0 {text}")
        c.request(switch(921600))
        self.assert_events(c, [
            b'{"type":"debug_response",' + text[1:].encode("utf-8")
            for text, forwarded in update_table.RELAYED_REPLIES if forwarded
        ] + switch_answers(921600), quiet=SETTLE)
        self.assertEqual(sim.device("ttyZ0")["baud"], 921600)


if __name__ == "__main__":
    unittest.main()
