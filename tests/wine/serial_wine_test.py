#!/usr/bin/env python3
"""The main serial connection of the Windows build under Wine, end to end: zarn8k-driver.exe
and zarnctl.exe against devices simulated by the Linux zarn-devsim.

    ZARN_DEVSIM=PATH/zarn-devsim python3 serial_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Each simulated device is a COM port of the prefix through a dosdevices link (see
wine_harness.py) and a REG_SZ value under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM naming it
(so the port list shows it). Links and values are removed again afterwards.

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh); without
one, a fresh prefix is made for this run and removed afterwards. zarn-devsim exists only in
a Linux build: without it every case is skipped.
"""

import json
import re
import time
import unittest

import wine_harness as wh

update_table = wh.load_e2e_module("update_table")

LOSS_TIMEOUT_S = 10.0
# After the one loss notice, how long a second one has to show up.
DUPLICATE_WINDOW_S = 1.0
# Longer than the connection's 4 s check of a quiet port; Wine ends every overlapped read of
# a silent port with error 1460, which must not count as a lost port.
QUIET_HOLD_S = 6.0

DISCONNECTED = {"type": "serial_disconnected"}
NO_DEVICE = "无法检测到设备"
SWITCH_FAILED = "切换失败，设备可能已断开"
CANNOT_OPEN = "无法打开串口"

# COM numbers unlikely to clash with what Wine maps by itself (COM1 and up from /dev/ttyS*).
MOUSE_115200 = ("COM7", "zarn7", "115200")
MOUSE_1000000 = ("COM10", "zarn10", "1000000")
SILENT = ("COM11", "zarn11", "115200:silent")
REGISTRY_VALUES = [("ZarnTest7", "COM7"), ("ZarnTest10", "COM10"), ("ZarnTest11", "COM11")]


def connect_req(port, baud=None):
    req = {"type": "serial_connect", "port": port}
    if baud is not None:
        req["baud"] = baud
    return wh.compact(req)


def switch_req(baud):
    return wh.compact({"type": "switch_baudrate", "baud": baud})


DISCONNECT = '{"type":"serial_disconnect"}'
ENUM_PORTS = '{"type":"enum_ports"}'


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class SerialUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_serial_"
    PORTS = (MOUSE_115200, MOUSE_1000000, SILENT)

    @classmethod
    def setUpClass(cls):
        # The registry names the ports for the port list; which terminal a name reaches is
        # set per case by its dosdevices link.
        for value, port in REGISTRY_VALUES:
            cls.addClassCleanup(wh.reg, "delete", wh.SERIALCOMM, "/v", value, "/f")
            wh.reg("add", wh.SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", port, "/f")

    def assert_connected(self, events, port, baud):
        """serial_connected first, exactly; a device list may follow it."""
        self.assertGreaterEqual(len(events), 1, events)
        self.assertEqual(events[0], {"type": "serial_connected", "port": port, "baud": baud})
        self.assertEqual([e for e in events[1:] if e.get("type") != "device_list"], [], events)
        self.assertLessEqual(len(events[1:]), 1, events)

    def connect(self, port, baud, requested=None):
        self.assert_connected(self.driver.request(connect_req(port, requested)), port, baud)

    def host_open(self, name, count):
        return self.sim.wait_device(name, lambda d: d["host_open"] == count,
                                    "held open %d times by the host" % count)

    # --- port list ---------------------------------------------------------------------

    def test_enum_ports_lists_the_mapped_ports_in_numeric_order(self):
        events = self.driver.request(ENUM_PORTS)
        self.assertEqual(len(events), 1, events)
        self.assertEqual(sorted(events[0]), ["ports", "type"])
        self.assertEqual(events[0]["type"], "ports_list")
        ports = events[0]["ports"]
        self.assertTrue(all(isinstance(p, str) for p in ports), ports)
        # Wine adds COM1.. for the host's ttyS*; ours must come by number (text order would
        # put COM10 and COM11 before COM7), each once.
        self.assertEqual([p for p in ports if p in ("COM7", "COM10", "COM11")],
                         ["COM7", "COM10", "COM11"])
        numbers = [int(p[3:]) for p in ports if re.fullmatch(r"COM\d+", p)]
        self.assertEqual(numbers, sorted(numbers), ports)

    # --- connect -------------------------------------------------------------------------

    def test_connect_detects_a_device_at_115200(self):
        self.connect("COM7", 115200, requested=0)
        d = self.host_open("zarn7", 1)
        self.assertEqual((d["line_out"], d["line_in"]), (115200, 115200))
        # Detection asked the device its rate.
        self.assertIn('{"cmd":132}', [r.get("frame") for r in self.sim.received("zarn7")])

    def test_connect_detects_a_device_at_1000000(self):
        self.connect("COM10", 1000000)
        d = self.host_open("zarn10", 1)
        self.assertEqual((d["line_out"], d["line_in"]), (1000000, 1000000))

    def test_connect_to_a_silent_device_fails_and_leaves_the_port_closed(self):
        events = self.driver.request(connect_req("COM11"))
        self.assertEqual(events, [{"type": "serial_error", "message": NO_DEVICE}])
        # The probe reached the device at its rate; it just never answers.
        self.assertIn('{"cmd":132}', [r.get("frame") for r in self.sim.received("zarn11")])
        self.host_open("zarn11", 0)
        # Not connected: a rate switch is ignored without an answer.
        self.assertEqual(self.driver.request(switch_req(921600)), [])

    def test_connect_with_a_rate_outside_the_table(self):
        # An open connection is closed first, without serial_disconnected.
        self.connect("COM7", 115200, requested=115200)
        self.host_open("zarn7", 1)
        events = self.driver.request(connect_req("COM7", 9600))
        self.assertEqual(events, [{"type": "serial_error", "message": "Invalid baudrate"}])
        self.host_open("zarn7", 0)
        self.assertEqual(self.driver.request(switch_req(921600)), [])

    # --- rate switch and disconnect --------------------------------------------------------

    @staticmethod
    def switched(baud):
        # The device's own answer to the switch comes back first, forwarded as a device reply.
        return [{"type": "debug_response", "code": 200, "message": "ok", "baud": baud},
                {"type": "baudrate_switched", "baud": baud}]

    def test_switch_baudrate_moves_the_device_and_the_port(self):
        self.connect("COM7", 115200)
        events = self.driver.request(switch_req(921600))
        self.assertEqual(events, self.switched(921600))
        d = self.sim.device("zarn7")
        self.assertEqual((d["baud"], d["line_out"], d["line_in"], d["host_open"]),
                         (921600, 921600, 921600, 1))
        # The connection works at the new rate: the device follows the next switch too.
        events = self.driver.request(switch_req(115200))
        self.assertEqual(events, self.switched(115200))
        self.assertEqual(self.sim.device("zarn7")["baud"], 115200)
        # The current rate again: nothing to do, nothing answered.
        self.assertEqual(self.driver.request(switch_req(115200)), [])

    def test_failed_switches_close_the_connection(self):
        failed = {"type": "baudrate_failed", "message": SWITCH_FAILED}
        # A rate outside the table: nothing is sent, and the connection is closed.
        self.connect("COM7", 115200)
        self.sim.received("zarn7")
        self.assertEqual(self.driver.request(switch_req(250000)), [failed])
        self.host_open("zarn7", 0)
        self.assertEqual(self.sim.received("zarn7"), [])
        self.assertEqual(self.driver.request(switch_req(921600)), [])  # not connected
        # A device that does not move: the command reaches it, the probe at the new rate
        # comes as garbage, nothing answers there.
        self.connect("COM7", 115200)
        self.sim.received("zarn7")
        self.sim.ok("kind zarn7 silent")
        self.assertEqual(self.driver.request(switch_req(921600)), [failed])
        self.host_open("zarn7", 0)
        self.assertEqual([r["frame"] for r in self.sim.received("zarn7") if "frame" in r],
                         ['{"cmd":133,"baud":921600}'])
        self.assertEqual(self.sim.device("zarn7")["baud"], 115200)
        self.assertEqual(self.driver.request(switch_req(115200)), [])  # not connected
        self.sim.ok("kind zarn7 mouse")
        self.connect("COM7", 115200)
        self.assertNotIn("SERIAL unexpected disconnect", self.driver.final_log())

    def test_disconnect_closes_the_port(self):
        self.connect("COM10", 1000000, requested=1000000)
        self.host_open("zarn10", 1)
        self.assertEqual(self.driver.request(DISCONNECT), [DISCONNECTED])
        self.host_open("zarn10", 0)
        self.assertEqual(self.driver.request(switch_req(921600)), [])
        # Also answered when nothing is connected.
        self.assertEqual(self.driver.request(DISCONNECT), [DISCONNECTED])
        self.assertEqual(self.driver.final_log().count("SERIAL DISCONNECTED"), 2)

    # --- loss and silence ------------------------------------------------------------------

    def test_unplug_while_connected_is_reported_once(self):
        self.connect("COM7", 115200)
        self.host_open("zarn7", 1)
        session = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        try:
            session.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
            self.sim.ok("unplug zarn7")
            session.wait_for(lambda ev: DISCONNECTED in ev, LOSS_TIMEOUT_S,
                             "serial_disconnected after the unplug")
            time.sleep(DUPLICATE_WINDOW_S)
            self.assertEqual(session.events(), [wh.VERSION_EVENT, DISCONNECTED])
        finally:
            session.close()
        # The state says disconnected: a rate switch is ignored.
        self.assertEqual(self.driver.request(switch_req(921600)), [])
        # Plugged in again (a new terminal behind the same COM name), it connects again.
        self.sim.ok("plug zarn7")
        self.map_port("COM7", self.sim.pts("zarn7"))
        self.connect("COM7", 115200)
        self.assertEqual(self.driver.final_log().count(
            "SERIAL unexpected disconnect (physical/IO), cleaning up"), 1)

    def test_quiet_connection_stays_up(self):
        self.connect("COM7", 115200)
        session = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        try:
            session.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
            time.sleep(QUIET_HOLD_S)
            self.assertEqual(session.events(), [wh.VERSION_EVENT])
        finally:
            session.close()
        self.assertEqual(self.sim.device("zarn7")["host_open"], 1)
        # Still a working connection: the device answers a rate switch.
        self.assertEqual(self.driver.request(switch_req(921600)), self.switched(921600))
        self.assertNotIn("unexpected disconnect", self.driver.final_log())

    # --- binary data on the line ----------------------------------------------------------

    def test_frames_holding_xon_xoff_and_nul_are_relayed_intact(self):
        # Their length fields hold 0x00, 0x11 and 0x13 (the Linux build runs the same table).
        # A port left with software flow control would lose or merge frames, and the XOFF
        # would hold every later write: the rate switch after them must still go through.
        self.sim.ok("xonxoff zarn7")  # as an earlier program may have left the port
        self.connect("COM7", 115200)
        session = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        expected = [dict({"type": "debug_response"}, **json.loads(text))
                    for text, forwarded in update_table.RELAYED_REPLIES if forwarded]
        try:
            session.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
            for text, _ in update_table.RELAYED_REPLIES:
                self.sim.ok("send zarn7 " + text)
            session.wait_for(lambda ev: len(ev) >= 1 + len(expected), LOSS_TIMEOUT_S,
                             "the forwarded replies")
            time.sleep(DUPLICATE_WINDOW_S)
            self.assertEqual(session.events(), [wh.VERSION_EVENT] + expected)
        finally:
            session.close()
        self.assertEqual(self.driver.request(switch_req(921600)), self.switched(921600))

    # --- zarnctl's command line ----------------------------------------------------------

    def test_non_ascii_request_text_reaches_the_driver_unchanged(self):
        # No such port: the open fails, and the log line names the port with the bytes the
        # driver received.
        events = self.driver.request(connect_req("端口ü7", 115200))
        self.assertEqual(events, [{"type": "serial_error", "message": CANNOT_OPEN}])
        self.assertRegex(self.driver.final_log(),
                         r"SERIAL open FAILED 端口ü7 baud=115200 gle=\d+\r\n")


if __name__ == "__main__":
    wh.main(needs_devsim=True)
