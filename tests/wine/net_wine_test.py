#!/usr/bin/env python3
"""The Net service of the Windows build under Wine, end to end: zarn8k-driver.exe started and
stopped through zarnctl.exe, a real UDP client on the host, and a simulated mouse of the
Linux zarn-devsim on a COM port. A small set: net_start, the CMD_CONNECT ACK, a move reaching
the device, monitor datagrams while the device streams reports, net_stop.

    ZARN_DEVSIM=PATH/zarn-devsim python3 net_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh); without one,
a fresh prefix is made for this run and removed afterwards. zarn-devsim exists only in a Linux
build: without it every case is skipped.
"""

import json
import os
import sys
import time
import unittest

import wine_harness as wh


net = wh.load_e2e_module("zarn_net")

NET_ID = 0x0BADCAFE
MOUSE = ("COM7", "zarn7", "115200:mouse")
STREAM_WAIT_S = 10.0
# How long one local sender floods the service with connects.
FLOOD_TIME_S = 5.0


def parsed(line):
    return json.loads(line.decode("utf-8"))


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class NetUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_net_"
    PORTS = (MOUSE,)

    def start_driver(self, pipe=None, log_dir=None):
        """The driver with a service id of its own, so the "mac" formatting shows."""
        log_dir = log_dir or os.path.join(self.tmp, "log%d" % len(self.drivers))
        os.makedirs(log_dir, exist_ok=True)
        d = wh.Driver(log_dir, pipe, extra=["--net-id", hex(NET_ID)])
        self.drivers.append(d)
        self.addCleanup(d.close)
        return d

    def setUp(self):
        super().setUp()
        # No acknowledgements and no identity answers: only the driver's own events come.
        self.sim.ok("ack zarn7 off")
        self.sim.ok("identity zarn7 none")
        events = self.driver.request(wh.compact({"type": "device_attach", "port": "COM7",
                                                 "dev": 0, "baud": 115200, "role": "mouse"}))
        self.assertEqual(events[0], {"type": "device_attached", "dev": 0, "port": "COM7",
                                     "baud": 115200}, events)
        self.assertEqual([e["type"] for e in events], ["device_attached", "device_list"])
        self.assertEqual(events[1]["devices"][0]["role"], "mouse", events)
        time.sleep(0.3)
        self.sim.received("zarn7")  # the attach check

    def udp(self, port):
        u = net.UdpClient(port)
        self.addCleanup(u.close)
        return u

    def received_until(self, count):
        deadline = time.monotonic() + wh.SIM_TIMEOUT_S
        got = []
        while True:
            got += [r.get("frame", r) for r in self.sim.received("zarn7")]
            if len(got) >= count or time.monotonic() >= deadline:
                return got
            time.sleep(0.02)

    def test_udp_commands_and_monitor(self):
        port = net.free_udp_port()
        events = self.driver.request(net.net_start(port).decode())
        self.assertEqual(events, [parsed(net.net_started(port, net.local_ipv4(), NET_ID))])

        u = self.udp(port)
        connect = net.header(net.CMD_CONNECT, param=0x01020304, idx=77, mac=NET_ID)
        self.assertEqual(u.ask(connect, timeout=10.0), net.ack_of(connect))
        self.assertEqual(u.silent(net.header(net.CMD_CONNECT, idx=78, mac=1)), [])

        move = net.mouse(net.CMD_MOUSE_MOVE, x=-12, y=34, idx=79, mac=NET_ID)
        self.assertEqual(u.ask(move, timeout=10.0), net.ack_of(move))
        self.assertEqual(self.received_until(1), ['{"cmd":30,"x":-12,"y":34,"c":1}'])

        mon = self.udp(port)
        on = net.header(net.CMD_MONITOR, param=mon.port, idx=80, mac=NET_ID)
        self.assertEqual(u.ask(on, timeout=10.0), net.ack_of(on))
        self.assertEqual(self.received_until(1), ['{"cmd":34,"status":1}'])
        self.sim.ok("stream zarn7 mouse 200")
        self.addCleanup(self.sim.ok, "stream zarn7 off")
        packets = []
        deadline = time.monotonic() + STREAM_WAIT_S
        while time.monotonic() < deadline and {net.monitor_fields(p)["x"]
                                               for p in packets} < {2, -2}:
            got = mon.receive(0.1)
            if got is not None:
                net.check_monitor_packet(self, got)
                packets.append(got)
        self.assertTrue({net.monitor_fields(p)["x"] for p in packets} >= {2, -2},
                        [p.hex() for p in packets])
        off = net.header(net.CMD_MONITOR, param=0, idx=81, mac=NET_ID)
        self.assertEqual(u.ask(off, timeout=10.0), net.ack_of(off))
        self.assertEqual(self.received_until(1), ['{"cmd":34,"status":0}'])
        time.sleep(0.2)
        mon.drain()
        self.assertIsNone(mon.receive(1.0), "monitor datagram after port 0")
        self.sim.ok("stream zarn7 off")

        events = self.driver.request(net.NET_STOP.decode())
        self.assertEqual(events, [parsed(net.net_stat(net.ZERO_STATS)),
                                  parsed(net.NET_STOPPED)])
        self.assertEqual(u.silent(connect), [])
        self.assertIn("NET SERVICE START on port %d\r\n" % port, self.driver.final_log())

    def test_a_flood_of_connects_gives_a_bounded_stream(self):
        port = net.free_udp_port()
        session = wh.CtlSession(self.driver.pipe, [net.net_start(port).decode()])
        try:
            session.wait_for(lambda ev: any(e["type"] == "net_started" for e in ev),
                             wh.REPLY_TIMEOUT_S, "net_started")
            u = self.udp(port)
            with net.Flood(u, lambda n: net.header(net.CMD_CONNECT, idx=n, mac=NET_ID)) as flood:
                time.sleep(FLOOD_TIME_S)
            # Until no push came for a second: what the flood held back follows by itself.
            count, deadline = -1, time.monotonic() + 30.0
            while time.monotonic() < deadline:
                events = session.events()
                if len(events) == count:
                    break
                count = len(events)
                time.sleep(1.0)
        finally:
            session.close()
        stats = [e for e in events if e["type"] == "net_stat"]
        self.assertEqual(len(stats), len(events) - 1, events[:3])
        self.assertTrue(stats)
        self.assertLessEqual(len(stats), net.flood_push_bound(FLOOD_TIME_S + 1.0),
                             "%d datagrams sent" % flood.sent)
        truth = self.driver.request(net.GET_NET_STAT.decode())
        self.assertEqual(len(truth), 1, truth)
        self.assertGreater(truth[0]["total"], 1000, "the sender flooded the service")
        self.assertEqual(stats[-1]["total"], truth[0]["total"], "the last push holds the final count")
        self.assertEqual(stats[-1]["ring"][0]["i"], truth[0]["ring"][0]["i"])
        self.driver.request(net.NET_STOP.decode())


if __name__ == "__main__":
    wh.main(needs_devsim=True)
