"""serial_connect end to end against zarn-devsim: rate detection, explicit rates, and every
way a connection is refused."""
import os
import unittest

from zarn_e2e import (SerialDriverTestCase, connection_log, event_line, received_frames,
                      serial_connect, switch_answers)

BAUD_TABLE = [115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000]
DETECTION_ORDER = [4000000, 115200, 3000000, 230400, 2000000, 460800, 1500000, 921600, 1000000]
PROBE = '{"cmd":132}'
PROBE_FRAME_LEN = 25  # "<START>", two length bytes, {"cmd":132}, "<END>"

NO_DEVICE = "无法检测到设备"
CANNOT_OPEN = "无法打开串口"
DISCONNECT = b'{"type":"serial_disconnect"}'
DISCONNECTED = b'{"type":"serial_disconnected"}'
SWITCH = b'{"type":"switch_baudrate","baud":921600}'
SETTLE = 1.0


def connected(port, baud):
    return event_line("serial_connected", port=port, baud=baud)


def serial_error(message):
    return event_line("serial_error", message=message)


class DetectTest(SerialDriverTestCase):
    def test_every_rate_of_the_table_is_found_in_detection_order(self):
        # One device per rate. Each is probed at every rate up to its own, in detection
        # order; the probes at other rates reach it as garbage, so it sees one probe frame.
        sim = self.start_sim(*(f"ttyZ{i}:{rate}" for i, rate in enumerate(BAUD_TABLE)))
        driver = self.start_serial_driver()
        c = self.connect(driver)
        for i, rate in enumerate(BAUD_TABLE):
            name = f"ttyZ{i}"
            with self.subTest(rate=rate):
                self.assert_answers(c, [serial_connect(name, 0)], [connected(name, rate)],
                                    self.DETECT_TIMEOUT)
                self.assertEqual(received_frames(sim.received(name)),
                                 [{"port": name, "frame": PROBE}])
                dev = sim.device(name)
                self.assertEqual(dev["garbage_bytes"],
                                 PROBE_FRAME_LEN * DETECTION_ORDER.index(rate))
                self.assertEqual((dev["line_out"], dev["line_in"]), (rate, rate))
                self.assert_port_held(sim, name)
        log = self.stop_and_read_log(driver)
        self.assertEqual(connection_log(log),
                         [f"SERIAL CONNECTED ttyZ{i} @ {r}" for i, r in enumerate(BAUD_TABLE)])

    def test_baud_members_that_mean_detect(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        cases = [
            ("zero", b'{"type":"serial_connect","port":"ttyZ0","baud":0}'),
            ("absent", b'{"type":"serial_connect","port":"ttyZ0"}'),
            ("negative", b'{"type":"serial_connect","port":"ttyZ0","baud":-115200}'),
            ("quoted number", b'{"type":"serial_connect","port":"ttyZ0","baud":"921600"}'),
            ("not a number", b'{"type":"serial_connect","port":"ttyZ0","baud":true}'),
        ]
        for label, req in cases:
            with self.subTest(label):
                self.assert_answers(c, [req], [connected("ttyZ0", 115200)],
                                    self.DETECT_TIMEOUT)
                self.assertEqual(received_frames(sim.received("ttyZ0")),
                                 [{"port": "ttyZ0", "frame": PROBE}])

    def test_reconnect_to_the_held_port_closes_it_first(self):
        # Detection needs the port, so the old connection must be gone before it starts.
        sim = self.start_sim("ttyZ0:1000000")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 1000000)
        c.request(serial_connect("ttyZ0", 0))
        self.assert_events(c, [connected("ttyZ0", 1000000)], self.DETECT_TIMEOUT, SETTLE)
        self.assertEqual(received_frames(sim.received("ttyZ0")),
                         [{"port": "ttyZ0", "frame": PROBE}])
        self.assert_port_held(sim, "ttyZ0")

    def test_no_answering_device(self):
        # A silent device at a table rate, and a device at a rate outside the table.
        sim = self.start_sim("ttyZ0:115200:silent", "ttyZ1:250000")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        for name in ("ttyZ0", "ttyZ1"):
            with self.subTest(port=name):
                self.assert_answers(c, [serial_connect(name, 0)], [serial_error(NO_DEVICE)],
                                    self.DETECT_TIMEOUT)
                dev = sim.device(name)
                # Probed once at each of the nine rates, and left closed.
                self.assertEqual(dev["garbage_bytes"] + PROBE_FRAME_LEN * dev["rx_frames"],
                                 PROBE_FRAME_LEN * len(BAUD_TABLE))
                self.wait_host_open(sim, name, 0)
        # The silent device's probe arrived whole at its rate, and went unanswered.
        self.assertEqual(received_frames(sim.received("ttyZ0")),
                         [{"port": "ttyZ0", "frame": PROBE}])
        self.assertEqual(sim.received("ttyZ1"), [])
        # Not connected afterwards: a switch does nothing.
        self.assert_answers(c, [SWITCH], [])
        log = self.stop_and_read_log(driver)
        self.assertEqual(connection_log(log), [])


ODD_NAMES = ['q"uote', "back\\slash", "ünï", "sp ace"]


class RefusedTest(SerialDriverTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:115200", "ttyZ1:115200")
        # Entries that are not ports, and odd names for ttyZ0, made before the driver starts
        # (a change of the port directory later would bring a port-change notice).
        os.mkdir(os.path.join(self.port_dir, "a_directory"))
        with open(os.path.join(self.port_dir, "a_file"), "w") as f:
            f.write("not a port\n")
        os.symlink("/dev/null", os.path.join(self.port_dir, "nullport"))
        outside = os.path.join(self.dir, "outside")
        os.mkdir(outside)
        os.symlink(self.sim.device("ttyZ1")["pts"], os.path.join(outside, "ttyX"))
        for name in ODD_NAMES:
            os.symlink(self.sim.device("ttyZ0")["pts"], os.path.join(self.port_dir, name))
        self.driver = self.start_serial_driver()
        self.client = self.connect(self.driver)

    def test_no_port_specified(self):
        cases = [
            ("absent", b'{"type":"serial_connect","baud":115200}'),
            ("empty", b'{"type":"serial_connect","port":"","baud":115200}'),
            ("number", b'{"type":"serial_connect","port":5,"baud":115200}'),
            ("null", b'{"type":"serial_connect","port":null,"baud":0}'),
            ("space before colon", b'{"type":"serial_connect","port" :"ttyZ0","baud":115200}'),
            ("invalid baud too", b'{"type":"serial_connect","baud":9600}'),
        ]
        for label, req in cases:
            with self.subTest(label):
                self.assert_answers(self.client, [req], [serial_error("No port specified")])
        self.assertEqual(self.sim.received("ttyZ0"), [])
        self.assertEqual(self.sim.device("ttyZ0")["garbage_bytes"], 0)

    def test_no_port_specified_keeps_an_existing_connection(self):
        c = self.client
        self.connect_ok(c, "ttyZ0", 115200)
        self.assert_answers(c, [b'{"type":"serial_connect","baud":115200}'],
                            [serial_error("No port specified")])
        self.assert_port_held(self.sim, "ttyZ0")
        # Still connected: a rate switch works.
        self.assert_answers(c, [SWITCH], switch_answers(921600))

    def test_invalid_baudrate(self):
        bauds = [(b"5", "5"), (b"9600", "9600"), (b"38400", "38400"), (b"250000", "250000"),
                 (b"4000001", "4000001"), (b"1.9", "1.9 reads as 1"),
                 (b"99999999999", "eleven digits read as 2147483647")]
        for text, label in bauds:
            with self.subTest(label):
                req = b'{"type":"serial_connect","port":"ttyZ0","baud":' + text + b"}"
                self.assert_answers(self.client, [req], [serial_error("Invalid baudrate")])
        self.assertEqual(self.sim.received("ttyZ0"), [])
        self.assertEqual(self.sim.device("ttyZ0")["garbage_bytes"], 0)
        self.wait_host_open(self.sim, "ttyZ0", 0)

    def test_refusal_closes_an_existing_connection_silently(self):
        # Whatever refuses the new connection, the old one is closed first and no
        # serial_disconnected is sent for it.
        cases = [
            ("invalid baudrate", serial_connect("ttyZ0", 9600), "Invalid baudrate"),
            ("invalid baudrate, other port", serial_connect("ttyZ1", 5), "Invalid baudrate"),
            ("no device", serial_connect("nullport", 0), NO_DEVICE),
            ("cannot open", serial_connect("ttyNope", 115200), CANNOT_OPEN),
        ]
        c = self.client
        for label, req, message in cases:
            with self.subTest(label):
                self.connect_ok(c, "ttyZ0", 115200)
                self.assert_port_held(self.sim, "ttyZ0")
                c.request(req)
                self.assert_events(c, [serial_error(message)], self.DETECT_TIMEOUT, SETTLE)
                self.assert_port_free_and_answering(self.sim, "ttyZ0")
                # Not connected any more: a switch does nothing.
                self.assert_answers(c, [SWITCH], [])
                # And the port can be connected again.
                self.connect_ok(c, "ttyZ0", 115200)
                self.assert_answers(c, [DISCONNECT], [DISCONNECTED])
        self.assertEqual(self.sim.received("ttyZ0"), [])
        log = self.stop_and_read_log(self.driver)
        self.assertEqual(log.count("SERIAL DISCONNECTED"), len(cases))
        self.assertEqual(log.count("SERIAL CONNECTED ttyZ0 @ 115200"), 2 * len(cases))

    def test_ports_that_cannot_be_opened(self):
        names = [
            "ttyNope",
            "../ports/ttyZ0",      # would reach a real device
            "../outside/ttyX",     # a terminal outside the port directory
            "./ttyZ0",
            "ttyZ0/",
            "ttyZ0/..",
            ".",
            "..",
            "a_directory",
            "a_file",
            "nullport",            # a character device that is no terminal
            "/dev/null",
            self.port_dir,         # an absolute path that is a directory
        ]
        c = self.client
        for name in names:
            with self.subTest(port=name):
                self.assert_answers(c, [serial_connect(name, 115200)],
                                    [serial_error(CANNOT_OPEN)])
        for name in names:
            with self.subTest(port=name, baud=0):
                self.assert_answers(c, [serial_connect(name, 0)], [serial_error(NO_DEVICE)],
                                    self.DETECT_TIMEOUT)
        for dev in ("ttyZ0", "ttyZ1"):
            self.assertEqual(self.sim.received(dev), [], dev)
            self.assertEqual(self.sim.device(dev)["garbage_bytes"], 0, dev)
        log = self.stop_and_read_log(self.driver)
        self.assertFalse([t for t in log if t.startswith("SERIAL CONNECTED")])
        failed = [t.rsplit(" gle=", 1)[0] for t in log if t.startswith("SERIAL open FAILED")]
        self.assertEqual(failed, [f"SERIAL open FAILED {n} baud=115200" for n in names])

    def test_absolute_path_of_a_terminal_is_a_port(self):
        pts = self.sim.device("ttyZ0")["pts"]
        self.connect_ok(self.client, pts, 115200)
        self.assert_port_held(self.sim, "ttyZ0")
        self.assert_answers(self.client, [DISCONNECT], [DISCONNECTED])
        self.assert_port_free_and_answering(self.sim, "ttyZ0")

    def test_port_names_with_quotes_backslashes_and_utf8(self):
        c = self.client
        for name in ODD_NAMES:
            with self.subTest(port=name):
                c.request(serial_connect(name, 115200))
                raw, parsed = c.read_lines(count=1, timeout=10.0)
                self.assertEqual(parsed, [{"type": "serial_connected", "port": name,
                                           "baud": 115200}])
                self.assertEqual(raw, [connected(name, 115200)])
                self.assert_port_held(self.sim, "ttyZ0")
                self.assert_answers(c, [DISCONNECT], [DISCONNECTED])
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if t.startswith("SERIAL CONNECTED")],
                         [f"SERIAL CONNECTED {n} @ 115200" for n in ODD_NAMES])


if __name__ == "__main__":
    unittest.main()
