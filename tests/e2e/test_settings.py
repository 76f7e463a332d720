"""Device settings and pass-through requests end to end against zarn-devsim: request line ->
exact events (each parsed as JSON) -> exact command texts the device received, over the main
serial connection, with nothing connected, and with only a mouse in a device slot."""
import json
import time
import unittest

from zarn_e2e import SerialDriverTestCase, event_line, received_frames

NOT_CONNECTED = "未连接设备"
NO_MOUSE = "未连接鼠标设备"
REQUEST = b'{"type":"%s"}'

# Long enough for the simulator to receive what the driver would still send, and for the
# driver to send an event it should not.
QUIET = 0.5


def request(type_, **members):
    """A request line with the members in the order given (texts escaped as JSON needs)."""
    return json.dumps({"type": type_, **members}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def send_result(**body):
    return event_line("send_result", **body)


def kbd_result(**body):
    return event_line("kbd_result", **body)


def refused():
    return send_result(ok=False, error=NOT_CONNECTED)


def no_mouse(op):
    return send_result(ok=False, error=NO_MOUSE, cmd=op)


def frame(text):
    return {"frame": text}


def raw(data):
    return {"raw": data.hex()}


class SettingsTestCase(SerialDriverTestCase):
    def received(self, sim, name, expected, timeout=5.0):
        """What the device received: exactly `expected` ({"frame": text} or {"raw": hex}
        items), and nothing more within QUIET."""
        got = sim.wait_received(name, len(expected), timeout)
        time.sleep(QUIET)
        got += sim.received(name)
        return [{k: v for k, v in i.items() if k != "port"} for i in received_frames(got)]

    def run_table(self, c, sim, name, cases):
        """Each case: (label, request line, expected events, expected items received)."""
        for label, line, events, items in cases:
            with self.subTest(label):
                self.assert_answers(c, [line], events)
                self.assertEqual(self.received(sim, name, items), items)


class MainConnectionTest(SettingsTestCase):
    def test_requests_over_the_main_connection(self):
        # Without acknowledgements the device's answers cannot mix into the events.
        sim = self.start_sim("ttyZ0:921600", extra_args=["--no-ack"])
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 921600)
        sim.received("ttyZ0")
        reply = '{"code":200,"message":"ok"}'
        key300 = '{"cmd":45,"kc":44,"down":1}'
        typed = '{"cmd":47,"s":"a\\t\\"\\\\\\u0001"}'
        cases = [
            ("send_zarn: the escaped command is sent plain and comes back escaped",
             request("send_zarn", cmd='{"cmd":57}'),
             [send_result(ok=True, dir="tx", proto="zarn", cmd='{"cmd":57}')],
             [frame('{"cmd":57}')]),
            ("send_zarn: quotes and backslashes",
             request("send_zarn", cmd='{"s":"a\\\\b"}'),
             [send_result(ok=True, dir="tx", proto="zarn", cmd='{"s":"a\\\\b"}')],
             [frame('{"s":"a\\\\b"}')]),
            ("send_zarn: empty cmd", request("send_zarn", cmd=""),
             [send_result(ok=False, error="empty cmd")], []),
            ("send_raw: unframed bytes", request("send_raw", cmd='AT "raw"'),
             [send_result(ok=True, dir="tx", proto="raw", cmd='AT "raw"')],
             [raw(b'AT "raw"')]),
            ("release_button: defaults", request("release_button"),
             [send_result(ok=True, cmd="release_button", b=0, s=1)],
             [frame('{"cmd":58,"b":0,"s":1}')]),
            ("release_button: s 0", request("release_button", b=2, s=0),
             [send_result(ok=True, cmd="release_button", b=2, s=0)],
             [frame('{"cmd":58,"b":2,"s":0}')]),
            ("release_button: b 40", request("release_button", b=40),
             [send_result(ok=True, cmd="release_button", b=31, s=1)],
             [frame('{"cmd":58,"b":31,"s":1}')]),
            ("force_release: t -5", request("force_release", b=3, t=-5),
             [send_result(ok=True, cmd="force_release", b=3, t=0)],
             [frame('{"cmd":67,"b":3}')]),
            ("force_release: b and t", request("force_release", b=3, t=250),
             [send_result(ok=True, cmd="force_release", b=3, t=250)],
             [frame('{"cmd":67,"b":3,"t":250}')]),
            ("force_release_query", REQUEST % b"force_release_query",
             [send_result(ok=True, cmd="force_release_query")], [frame('{"cmd":67}')]),
            ("force_restore", REQUEST % b"force_restore",
             [send_result(ok=True, cmd="force_restore")], [frame('{"cmd":67,"b":0}')]),
            ("set_gamepad_config: data as JSON",
             request("set_gamepad_config", data='{"map":[1,2]}'),
             [send_result(ok=True, cmd="gmap_set")],
             [frame('{"cmd":100,"data":{"map":[1,2]}}')]),
            ("set_gamepad_config: empty data", request("set_gamepad_config", data=""),
             [send_result(ok=False, error="empty data")], []),
            ("set_dev_mode", request("set_dev_mode", mode=1),
             [send_result(ok=True, cmd="devmode_set")], [frame('{"cmd":63,"m":1}')]),
            ("set_interp_config",
             request("set_interp_config", enable=1, profile=2, window=3, maxw=4),
             [send_result(ok=True, cmd="interp_set")],
             [frame('{"cmd":51,"e":1,"p":2,"w":3,"mx":4}')]),
            ("set_guard_config over the main connection",
             request("set_guard_config", enable=1, wx=5, wy=6),
             [send_result(ok=True, cmd="guard_set")],
             [frame('{"cmd":68,"e":1,"wx":5,"wy":6}')]),
            ("kbd_key: kc 300", request("kbd_key", kc=300, down=1),
             [kbd_result(ok=True, kc=300, down=1)], [frame(key300)]),
            # A raw tab and 0x01 in the line; the quote escaped.
            ("kbd_type_string: escaping",
             b'{"type":"kbd_type_string","s":"a\t\\"\\\\\x01"}',
             [kbd_result(ok=True)], [frame(typed)]),
            ("kbd_type_string: empty", request("kbd_type_string", s=""),
             [kbd_result(ok=False)], []),
            ("kbd_release_all", REQUEST % b"kbd_release_all", [kbd_result(ok=True)],
             [frame('{"cmd":46}')]),
            ("debug_inject_slot: bytes through the slot data path",
             request("debug_inject_slot", test=1, dev=0, rawHex=reply.encode().hex() + "f"),
             [b'{"type":"debug_response","code":200,"message":"ok"}',
              event_line("inject_result", ok=True)], []),
            ("debug_inject_slot: an invalid digit",
             request("debug_inject_slot", test=1, dev=0, rawHex="7b7x"),
             [event_line("inject_result", ok=False)], []),
            ("debug_inject_slot: dev 2",
             request("debug_inject_slot", test=1, dev=2, rawHex=reply.encode().hex()),
             [event_line("inject_result", ok=False)], []),
            ("debug_inject_slot: test 0", request("debug_inject_slot", dev=0, rawHex="00"), [],
             []),
            ("jump_iap: queued, never answered", REQUEST % b"jump_iap", [],
             [frame('{"cmd":50}')]),
        ]
        self.run_table(c, sim, "ttyZ0", cases)
        log = self.stop_and_read_log(driver)
        # Key events and typed text reach the file log as their length only.
        self.assertEqual([t for t in log if t.startswith("TX")], [
            'TX ZARN: {"cmd":57}',
            'TX ZARN: {"s":"a\\\\b"}',
            'TX RAW: AT "raw"',
            'TX[ttyZ0] {"cmd":58,"b":0,"s":1}',
            'TX[ttyZ0] {"cmd":58,"b":2,"s":0}',
            'TX[ttyZ0] {"cmd":58,"b":31,"s":1}',
            'TX[ttyZ0] {"cmd":67,"b":3}',
            'TX[ttyZ0] {"cmd":67,"b":3,"t":250}',
            'TX[ttyZ0] {"cmd":67}',
            'TX[ttyZ0] {"cmd":67,"b":0}',
            'TX GMAP set: {"cmd":100,"data":{"map":[1,2]}}',
            'TX devmode set: {"cmd":63,"m":1}',
            'TX interp set: {"cmd":51,"e":1,"p":2,"w":3,"mx":4}',
            'TX guard set: {"cmd":68,"e":1,"wx":5,"wy":6}',
            f'TX[ttyZ0] {{"cmd":45,...}} (redacted, {len(key300)} bytes)',
            f'TX serial: {{"cmd":47,...}} (redacted, {len(typed.encode())} bytes)',
            'TX serial: {"cmd":46}',
        ])

    def test_device_answers_arrive_as_debug_response(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 115200)
        c.request(request("send_zarn", cmd='{"cmd":57}'))
        # The acknowledgement comes from the device's own time line: order not fixed.
        raw_lines, _ = c.read_lines(count=2, timeout=10.0)
        self.assertEqual(sorted(raw_lines), sorted([
            send_result(ok=True, dir="tx", proto="zarn", cmd='{"cmd":57}'),
            b'{"type":"debug_response","code":200,"message":"ok","cmd":57}']))
        more, _ = c.read_lines(quiet=QUIET, timeout=QUIET + 1.0)
        self.assertEqual(more, [])


class NotConnectedTest(SettingsTestCase):
    def test_refusals_without_any_connection(self):
        sim = self.start_sim("ttyZ0:115200", extra_args=["--no-ack"])
        driver = self.start_serial_driver()
        c = self.connect(driver)
        cases = [
            ("send_zarn: empty cmd comes before the gate", request("send_zarn", cmd=""),
             [send_result(ok=False, error="empty cmd")], []),
            ("send_zarn", request("send_zarn", cmd='{"cmd":57}'), [refused()], []),
            ("send_raw", request("send_raw", cmd="x"), [refused()], []),
            ("release_button", request("release_button", b=1), [refused()], []),
            ("set_gamepad_config: the gate comes before empty data",
             request("set_gamepad_config", data=""), [refused()], []),
            ("get_interp_config", REQUEST % b"get_interp_config", [refused()], []),
            ("set_guard_config", request("set_guard_config", enable=1),
             [no_mouse("guard_set")], []),
            ("get_guard_config", REQUEST % b"get_guard_config", [no_mouse("guard_get")], []),
            ("reset_guard_config", REQUEST % b"reset_guard_config", [no_mouse("guard_reset")],
             []),
            ("kbd_key: no gate, nothing to send to", request("kbd_key", kc=300, down=1),
             [kbd_result(ok=False, kc=300, down=1)], []),
            ("kbd_type_string", request("kbd_type_string", s="abc"), [kbd_result(ok=False)], []),
            ("kbd_release_all", REQUEST % b"kbd_release_all", [kbd_result(ok=False)], []),
            ("jump_iap: silence", REQUEST % b"jump_iap", [], []),
        ]
        self.run_table(c, sim, "ttyZ0", cases)


class MouseSlotTest(SettingsTestCase):
    def test_guard_requests_need_only_a_mouse(self):
        sim = self.start_sim("ttyZ0:115200", extra_args=["--no-ack"])
        sim.ok("identity ttyZ0 none")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        # The role given by hand ends the identity probe; the main connection stays closed.
        c.request(request("device_attach", port="ttyZ0", baud=115200, role="mouse"))
        self.assert_events(c, [event_line("device_attached", dev=0, port="ttyZ0",
                                          baud=115200)])
        time.sleep(QUIET)
        sim.received("ttyZ0")  # the attach check (and perhaps a first identity request)
        cases = [
            ("set_guard_config", request("set_guard_config", enable=1, wx=-7, wy=9),
             [send_result(ok=True, cmd="guard_set")],
             [frame('{"cmd":68,"e":1,"wx":-7,"wy":9}')]),
            ("get_guard_config", REQUEST % b"get_guard_config",
             [send_result(ok=True, cmd="guard_get")], [frame('{"cmd":69}')]),
            ("reset_guard_config", REQUEST % b"reset_guard_config",
             [send_result(ok=True, cmd="guard_reset")], [frame('{"cmd":70}')]),
            ("get_gamepad_config refused", REQUEST % b"get_gamepad_config", [refused()], []),
            ("set_dev_mode refused", request("set_dev_mode", mode=1), [refused()], []),
            ("force_restore refused", REQUEST % b"force_restore", [refused()], []),
            ("kbd_key: the one slot serves the keyboard role too",
             request("kbd_key", kc=4, down=1), [kbd_result(ok=True, kc=4, down=1)],
             [frame('{"cmd":45,"kc":4,"down":1}')]),
            ("jump_iap: any role", REQUEST % b"jump_iap", [], [frame('{"cmd":50}')]),
        ]
        self.run_table(c, sim, "ttyZ0", cases)


if __name__ == "__main__":
    unittest.main()
