"""The example network client (examples/net_client.py) against the running driver: what the
simulated devices receive from its move, click and key, the monitor lines it prints while
the simulator streams reports, the statistics its commands leave, and its error exit when
no ACK comes."""
import os
import re
import subprocess
import sys
import time

import zarn_net as net
from test_net import KBD, MOUSE, NET_ID, NetTestCase

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                       "examples", "net_client.py")

MONITOR_LINE = re.compile(
    r"monitor: buttons=0x([0-9A-F]{2}) x=(-?\d+) y=(-?\d+) wheel=(-?\d+) mod=0x([0-9A-F]{2}) "
    r"keys=\[([0-9, ]*)\]")


class ExampleClientTest(NetTestCase):
    IGNORE = ("net_stat", "debug_response", "monitor_data")

    def run_example(self, *args):
        """Runs the example to its end, reading the pipe meanwhile (the streams' events must
        not pile up). Returns (exit code, stdout lines, stderr)."""
        proc = subprocess.Popen([sys.executable, EXAMPLE, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 60.0
        while proc.poll() is None and time.monotonic() < deadline:
            self.c.read_lines(timeout=0.05)
        out, err = proc.communicate(timeout=10.0)
        return proc.returncode, out.splitlines(), err

    def stream(self, mouse_rate, kbd_rate):
        """Reports per second of the simulated devices; 0 stops them."""
        self.sim.ok(f"stream {MOUSE} mouse {mouse_rate}")
        self.sim.ok(f"stream {KBD} kbd {kbd_rate}")
        if mouse_rate or kbd_rate:
            self.addCleanup(self.sim.ok, f"stream {KBD} off")
            self.addCleanup(self.sim.ok, f"stream {MOUSE} off")

    def test_move_click_key_and_monitor(self):
        port = self.start_net()
        # The simulator's reports: x ±2 and y ±1 flipping every 40/60 ms, key 4 held and
        # released every 100 ms.
        self.stream(200, 50)
        code, out, err = self.run_example("--port", str(port), "--id", hex(NET_ID),
                                          "--monitor-seconds", "1.5", "--timeout", "5")
        self.stream(0, 0)  # no more events to read on the pipe
        self.assertEqual((code, err), (0, ""), out)

        self.assert_received(MOUSE, ['{"cmd":30,"x":100,"y":-50,"c":1}',
                                     '{"cmd":61,"b":1}', '{"cmd":61,"b":0}',
                                     '{"cmd":34,"status":1}', '{"cmd":34,"status":0}'])
        self.assert_received(KBD, ['{"cmd":45,"kc":4,"down":1}', '{"cmd":45,"kc":4,"down":0}'])

        steps = [line for line in out if not line.startswith("monitor: ")]
        self.assertEqual(steps, [f"connected to 127.0.0.1:{port} (id 0x{NET_ID:08X})",
                                 "moved the mouse by (100, -50)", "clicked the left button",
                                 "typed the key a", "monitor on, for 1.5 s", "monitor off"])
        first = out.index("monitor on, for 1.5 s")
        monitor = [line for line in out[first + 1:] if line.startswith("monitor: ")]
        states = set()
        for line in monitor:
            m = MONITOR_LINE.fullmatch(line)
            self.assertIsNotNone(m, line)
            buttons, x, y, wheel, mod, keys = m.groups()
            self.assertEqual((buttons, wheel, mod), ("00", "0", "00"), line)
            self.assertIn((int(x), int(y)), [(2, 1), (2, -1), (-2, 1), (-2, -1)], line)
            self.assertIn(keys, ("", "4"), line)
            states.add((int(x), keys))
        # Both directions and both key states went by: the lines follow the reports.
        self.assertEqual({x for x, _ in states}, {2, -2}, monitor)
        self.assertEqual({k for _, k in states}, {"", "4"}, monitor)

        # The service recorded the example's eight commands, newest first.
        self.client(("debug_response", "monitor_data"))
        self.c.request(net.GET_NET_STAT)
        raw, (stat,) = self.c.read_lines(count=1, timeout=10.0)
        self.assertEqual(stat["type"], "net_stat", raw)
        # The monitor command named the client's own port.
        client_port = stat["client"]["port"]
        self.assertEqual([(e["n"], e["d"], e["ok"]) for e in stat["ring"]], [
            ("monitor_off", "port=0", 1), ("monitor_on", f"port={client_port}", 1),
            ("keyboard", "ctrl=0x00 n=0", 1), ("keyboard", "ctrl=0x00 n=1", 1),
            ("button", "LEFT b=0x00", 1), ("button", "LEFT b=0x01", 1),
            ("move", "x=100 y=-50", 1), ("connect", "ACK", 1)])
        self.assertEqual(stat["client"]["sessions"], 1)

    def test_no_ack_is_an_error(self):
        port = self.start_net()
        code, out, err = self.run_example("--port", str(port), "--id", hex(NET_ID ^ 1),
                                          "--timeout", "0.3")
        self.assertEqual((code, out), (1, []), err)
        self.assertTrue(err.startswith("error: no ACK for command 0xAF3C2828 (idx 1) within "
                                       "0.3 s."), err)
        self.assert_received(MOUSE, [])
        self.assert_received(KBD, [])


if __name__ == "__main__":
    import unittest
    unittest.main()
