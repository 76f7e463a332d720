"""Device replies on a slot connection end to end against zarn-devsim: which replies become
"debug_response" events and with what body, and the role the device's own reports give."""
import json
import unittest

from devsim_client import frame
from e2e_devices import QUIET, DeviceTestCase, debug_response, devices, empty, set_role

MARKER = '{"code":700,"message":"end of table"}'

# (text the device sends, forwarded?)
REPLIES = [
    ('{"code":700,"message":"debug"}', True),
    ('{"code":705,"data":{"a":[1,2,3]},"message":"nested"}', True),
    ('{"code":711,"hex":"00"}', True),  # the probe is done: an ordinary reply now
    ('{"code":715,"data":"{\\"vid\\":1,\\"pid\\":2}"}', True),
    ('{"code":718}', True),
    ('{"code":100,"message":"pad"}', True),
    ('{"code":104,"ok":true}', True),
    ('{"code":200,"message":"ok","cmd":5}', True),
    ('{"code":200,"message":"设备"}', True),
    ('{"code": 702,"message":"space after the colon"}', True),
    ('{"message":"code last","code":703}', True),
    ('{"code":105,"message":"x"}', False),
    ('{"code":719,"message":"x"}', False),
    ('{"code":99,"message":"x"}', False),
    ('{"code":699,"message":"x"}', False),
    ('{"code":1000,"message":"x"}', False),
    ('{"code":-700,"message":"x"}', False),
    ('{"code":400,"message":"bad request"}', False),
    ('{"code":200}', False),
    ('{"code":200,"message":""}', False),
    ('{"code":200,"msg":"ok"}', False),
    ('{"code" :700,"message":"space before the colon counts as code 0"}', False),
    ('{"message":"no code"}', False),
    ('[{"code":700,"message":"not an object"}]', False),
    ('{"code":700,"message":"text after the brace"}x', False),
]


# Replies that a line feed, carriage return or NUL keeps from being forwarded (sent as raw
# bytes: the simulator's "send" takes one line of text).
BROKEN_REPLIES = [
    b'{"code":700,"message":"line feed after the brace"}\n',
    b'{"code":700,\n"message":"line feed inside"}',
    b'{"code":700,"message":"carriage return\r"}',
    b'{"code":700,"message":"NUL\x00"}',
]


class ReplyTest(DeviceTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:115200", "ttyZ1:2000000:composite")
        self.driver = self.start_serial_driver()
        self.c = self.connect(self.driver)

    def test_forwarding_table(self):
        c, sim = self.c, self.sim
        mouse = self.attach_settled(c, 0, "ttyZ0", 115200, "mouse", empty(1))
        for text, _ in REPLIES:
            sim.ok(f"send ttyZ0 {text}")
        for payload in BROKEN_REPLIES:
            sim.ok("sendhex ttyZ0 " + frame(payload).hex())
        # The marker comes last from the same reader: everything before it was handled.
        sim.ok(f"send ttyZ0 {MARKER}")
        expected = [debug_response(t) for t, fwd in REPLIES if fwd] + [debug_response(MARKER)]
        parsed = self.assert_events(c, expected, quiet=QUIET)
        # The bodies are the replies' own members after "type".
        self.assertEqual(parsed, [{"type": "debug_response", **json.loads(t)}
                                  for t, fwd in REPLIES + [(MARKER, True)] if fwd])
        # None of it changed the slot (identity texts after the probe are not parsed).
        self.assertEqual(self.list_now(c)[0], devices(mouse, empty(1)))

    def test_reports_set_the_role_until_it_is_set_by_hand(self):
        c, sim = self.c, self.sim
        combo = self.attach_settled(c, 1, "ttyZ1", 2000000, "composite", empty(0))
        self.assertEqual(combo["role"], "none")
        kbd_report = ('{"code":200,"message":"kbd","data":"{\\"mod\\":0,\\"n\\":1,'
                      '\\"k\\":[4,0,0,0,0,0],\\"ov\\":0}"}')
        mouse_report = ('{"code":200,"message":"mouse","data":"{\\"b\\":0,\\"x\\":2,'
                        '\\"y\\":1,\\"wh\\":0,\\"t\\":1234}"}')
        # A report names the role (and is forwarded like any code 200 with a message).
        sim.ok(f"send ttyZ1 {kbd_report}")
        self.assert_events(c, [debug_response(kbd_report)], quiet=None)
        self.assertEqual(self.list_now(c)[0], devices(empty(0), {**combo, "role": "kbd"}))
        sim.ok(f"send ttyZ1 {mouse_report}")
        self.assert_events(c, [debug_response(mouse_report)], quiet=None)
        self.assertEqual(self.list_now(c)[0], devices(empty(0), {**combo, "role": "mouse"}))
        # Set by hand: reports no longer change it.
        by_hand = {**combo, "role": "kbd", "auto": False}
        self.assert_answers(c, [set_role(1, "kbd")], [devices(empty(0), by_hand)])
        sim.ok(f"send ttyZ1 {mouse_report}")
        self.assert_events(c, [debug_response(mouse_report)], quiet=None)
        self.assertEqual(self.list_now(c)[0], devices(empty(0), by_hand))
        self.assert_answers(c, [], [])
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if t.startswith("PROBE role by data")], [
            "PROBE role by data slot=1 kind=1 role=2",
            "PROBE role by data slot=1 kind=0 role=1"])


if __name__ == "__main__":
    unittest.main()
