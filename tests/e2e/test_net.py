"""The Net service end to end: a real UDP client drives a simulated mouse and keyboard
through the running driver. Datagram -> ACK -> exact command texts the devices received;
the monitor stream while the simulator streams reports; the "net_stat" pushes; start and
stop through the pipe; senders outside --net-allow; a port already in use."""
import json
import socket
import time
import unittest

import zarn_net as net
from e2e_service import QUIET, ServiceTestCase, state
from zarn_e2e import event_line

NET_ID = 0x5A0C11D7
MOUSE, KBD = "ttyZ0", "ttyZ1"

# How long the simulator streams reports for the monitor checks.
STREAM_WAIT = 5.0
# How long the stream runs while no monitor datagram may come.
NOTHING_WAIT = 1.5
# How long one local sender floods the service with connects.
FLOOD_TIME = 5.0


def attach(port, dev, role):
    return net.line("device_attach", port=port, dev=dev, baud=115200, role=role)


def stats_shape(raw):
    """A net_stat line with its clock readings ("seenMs", "ms") replaced by 0, so the rest
    can be compared byte for byte; also returns the readings."""
    event = json.loads(raw)
    seen = event["client"]["seenMs"]
    times = [e["ms"] for e in event["ring"]]
    event["client"]["seenMs"] = 0
    for e in event["ring"]:
        e["ms"] = 0
    return net.compact(event).encode("utf-8"), seen, times


def stats(total=0, mouse=0, kbd=0, ctrl=0, other=0, ip="", port=0, sessions=0, active=0,
          ring=()):
    """A net_stat line with zero clock readings (see stats_shape)."""
    return net.net_stat({
        "total": total, "c": {"mouse": mouse, "kbd": kbd, "ctrl": ctrl, "other": other},
        "client": {"ip": ip, "port": port, "sessions": sessions, "seenMs": 0,
                   "active": active},
        "ring": [{"i": i, "ms": 0, "k": k, "ok": ok, "n": n, "d": d}
                 for i, k, ok, n, d in ring]})


class NetTestCase(ServiceTestCase):
    """A driver with a simulated mouse in slot 0 and keyboard in slot 1, both with their role
    given by hand (their identity requests go unanswered) and without acknowledgements, so
    no device answer mixes into the events."""

    DEVICES = (f"{MOUSE}:115200:mouse", f"{KBD}:115200:keyboard")
    DRIVER_ARGS = ("--net-id", hex(NET_ID))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name in (MOUSE, KBD):
            cls.sim.ok(f"identity {name} none")

    def setUp(self):
        super().setUp()
        if not getattr(type(self), "attached", False):
            # Once per class, with the first test's client.
            for port, dev, role in ((MOUSE, 0, "mouse"), (KBD, 1, "kbd")):
                self.c.request(attach(port, dev, role))
                raw, parsed = self.c.read_lines(count=2, timeout=10.0)
                self.assertEqual(raw[0], event_line("device_attached", dev=dev, port=port,
                                                    baud=115200))
                self.assertEqual(parsed[1]["devices"][dev]["role"], role, raw)
            type(self).attached = True
            time.sleep(QUIET)
        for name in (MOUSE, KBD):
            self.sim.received(name)  # attach checks and perhaps a first identity request

    def start_net(self):
        """net_start on a free port; returns the port. The service is stopped at the end of
        the test."""
        port = net.free_udp_port()
        self.assert_answers(self.c, [net.net_start(port)],
                            [net.net_started(port, net.local_ipv4(), NET_ID)])
        return port

    def tearDown(self):
        # Stopped for the next test (harmless when stopped); waits for the answer.
        self.c.request(net.NET_STOP)
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline:
            raw, _ = self.c.read_lines(count=1, timeout=max(0.0, deadline - time.monotonic()))
            if not raw or raw[0] == net.NET_STOPPED:
                break
        super().tearDown()

    def udp(self, port, bind="127.0.0.1"):
        u = net.UdpClient(port, bind)
        self.addCleanup(u.close)
        return u

    def assert_ack(self, u, datagram):
        self.assertEqual(u.ask(datagram), net.ack_of(datagram))

    def assert_no_answer(self, u, datagram):
        self.assertEqual(u.silent(datagram), [], "a datagram that should get no answer")


class StatisticsTest(NetTestCase):
    def next_stats(self):
        """The next net_stat line, normalised (see stats_shape)."""
        raw, _ = self.c.read_lines(count=1, timeout=10.0)
        self.assertEqual(len(raw), 1, "no net_stat push")
        return stats_shape(raw[0])

    def test_connect_ack_and_pushes_of_ctrl_commands(self):
        port = self.start_net()
        u = self.udp(port)
        me = {"ip": "127.0.0.1", "port": u.port, "active": 1}

        connect = net.header(net.CMD_CONNECT, param=0xDEADBEEF, idx=7, mac=NET_ID)
        self.assert_ack(u, connect)
        # A new client is pushed at once, then the record of the forced command.
        self.assertEqual(self.next_stats()[0], stats(sessions=1, **me))
        shape, seen, times = self.next_stats()
        self.assertEqual(shape, stats(total=1, ctrl=1, sessions=1, **me,
                                      ring=[(1, 2, 1, "connect", "ACK")]))

        # Another service's id: no answer, no record, no push.
        self.assert_no_answer(u, net.header(net.CMD_CONNECT, idx=8, mac=NET_ID + 1))
        self.assertEqual(self.quiet_events(), ([], []))

        # A second socket of the same address is a new client: pushed at once.
        u2 = self.udp(port)
        me2 = {**me, "port": u2.port}
        ring = [(1, 2, 1, "connect", "ACK")]
        self.assert_ack(u2, net.header(net.CMD_MASK_MOUSE, param=0x1FF, idx=9, mac=NET_ID))
        self.assertEqual(self.next_stats()[0], stats(total=1, ctrl=1, sessions=2, **me2,
                                                     ring=ring))
        # Then each ctrl or unknown command pushes its record; the ring is newest first.
        counts = {"ctrl": 1, "other": 0}
        rows = [(None, (2, 1, "mask_mouse", "m=0xFF")),
                (net.header(net.CMD_MONITOR, param=0, idx=10, mac=NET_ID),
                 (2, 1, "monitor_off", "port=0")),
                (net.header(0x12345678, param=5, idx=11, mac=NET_ID),
                 (3, 0, "unsupported", "cmd=0x12345678")),
                (net.header(net.CMD_REBOOT, idx=12, mac=NET_ID),
                 (2, 1, "reboot", "mouse+kbd"))]
        for datagram, entry in rows:
            with self.subTest(entry[2]):
                if datagram is not None:
                    self.assert_ack(u2, datagram)
                ring.insert(0, (len(ring) + 1,) + entry)
                counts["ctrl" if entry[0] == 2 else "other"] += 1
                shape, seen, times = self.next_stats()
                self.assertEqual(shape, stats(total=len(ring), **counts, sessions=2, **me2,
                                              ring=ring))
                self.assertEqual(times, sorted(times, reverse=True), "ring times newest first")
        self.assertEqual(self.quiet_events(), ([], []))
        # The devices received the mask, the monitor switch and the reboot.
        self.assert_received(MOUSE, ['{"cmd":60,"m":255}', '{"cmd":34,"status":0}',
                                     '{"cmd":57}'])
        self.assert_received(KBD, ['{"cmd":57}'])

    def test_stop_publishes_zero_statistics_and_ends_the_answers(self):
        port = self.start_net()
        u = self.udp(port)
        self.assert_ack(u, net.header(net.CMD_CONNECT, idx=1, mac=NET_ID))
        self.next_stats()
        self.next_stats()
        self.assert_answers(self.c, [net.NET_STOP],
                            [net.net_stat(net.ZERO_STATS), net.NET_STOPPED])
        self.assert_no_answer(u, net.header(net.CMD_CONNECT, idx=2, mac=NET_ID))
        self.assert_answers(self.c, [net.GET_NET_STAT], [net.net_stat(net.ZERO_STATS)])
        # Stopping again still publishes the statistics.
        self.assert_answers(self.c, [net.NET_STOP],
                            [net.net_stat(net.ZERO_STATS), net.NET_STOPPED])


    def test_a_flood_of_connects_gives_a_bounded_stream_ending_with_the_final_count(self):
        port = self.start_net()
        u = self.udp(port)
        lines = []
        with net.Flood(u, lambda n: net.header(net.CMD_CONNECT, idx=n, mac=NET_ID)) as flood:
            deadline = time.monotonic() + FLOOD_TIME
            while time.monotonic() < deadline:
                raw, _ = self.c.read_lines(timeout=min(0.2, max(0.0, deadline - time.monotonic())))
                lines += raw
        # What the flood held back follows without any further datagram.
        raw, _ = self.c.read_lines(quiet=1.0, timeout=10.0)
        lines += raw
        self.assertTrue(lines)
        self.assertEqual({json.loads(l)["type"] for l in lines}, {"net_stat"})
        # Not one push per datagram: the burst, then one per 50 ms at most (the tail included).
        self.assertLessEqual(len(lines), net.flood_push_bound(FLOOD_TIME + 1.0),
                             f"{flood.sent} datagrams sent")
        # The truth, asked for after the flood.
        self.c.request(net.GET_NET_STAT)
        asked, parsed = self.c.read_lines(count=1, timeout=10.0)
        self.assertEqual(len(asked), 1)
        self.assertGreater(parsed[0]["total"], 1000, "the sender flooded the service")
        self.assertEqual(stats_shape(lines[-1])[0], stats_shape(asked[0])[0],
                         "the last push holds the final count")


# (label, datagram (None: from the wrong id), ACK expected, mouse frames, keyboard frames,
#  ring entry (kind, ok, name, detail) or None when nothing is recorded)
def command_table():
    m = net.mouse
    return [
        ("move", m(net.CMD_MOUSE_MOVE, x=10, y=-5, idx=1, mac=NET_ID), True,
         ['{"cmd":30,"x":10,"y":-5,"c":1}'], [], (0, 1, "move", "x=10 y=-5")),
        ("15 bytes: ignored", net.header(net.CMD_CONNECT, idx=20, mac=NET_ID)[:15], False, [],
         [], None),
        ("move of 71 bytes: no ACK, no record",
         m(net.CMD_MOUSE_MOVE, x=1, y=1, idx=2, mac=NET_ID, length=71), False, [], [], None),
        ("automove: param 160 -> 10 steps",
         m(net.CMD_MOUSE_AUTOMOVE, x=-300, y=7, param=160, idx=3, mac=NET_ID), True,
         ['{"cmd":30,"x":-300,"y":7,"c":10}'], [], (0, 1, "automove", "x=-300 y=7 c=10")),
        ("automove: param 15 -> 1 step",
         m(net.CMD_MOUSE_AUTOMOVE, x=1, y=1, param=15, idx=4, mac=NET_ID), True,
         ['{"cmd":30,"x":1,"y":1,"c":1}'], [], (0, 1, "automove", "x=1 y=1 c=1")),
        ("curved move: param 16000 -> 1000 steps",
         m(net.CMD_BAZER_MOVE, x=50, y=60, param=16000, idx=5, mac=NET_ID), True,
         ['{"cmd":31,"x":50,"y":60,"c":1000}'], [], (0, 1, "beizer", "x=50 y=60 c=1000")),
        ("left: lowest byte, five buttons",
         m(net.CMD_MOUSE_LEFT, buttons=0xABCD0021, idx=6, mac=NET_ID), True,
         ['{"cmd":61,"b":1}'], [], (0, 1, "button", "LEFT b=0x01")),
        ("right with the same state: nothing sent, still a success",
         m(net.CMD_MOUSE_RIGHT, buttons=1, idx=7, mac=NET_ID), True, [], [],
         (0, 1, "button", "RIGHT b=0x01")),
        ("middle", m(net.CMD_MOUSE_MIDDLE, buttons=4, idx=8, mac=NET_ID), True,
         ['{"cmd":61,"b":4}'], [], (0, 1, "button", "MIDDLE b=0x04")),
        ("wheel 300 alone: clamped, same buttons not sent",
         m(net.CMD_MOUSE_WHEEL, buttons=4, wheel=300, idx=9, mac=NET_ID), True,
         ['{"cmd":42,"w":127}'], [], (0, 1, "wheel", "wh=300 b=0x04")),
        ("wheel with a move: buttons, move, wheel",
         m(net.CMD_MOUSE_WHEEL, buttons=0, x=3, y=-4, wheel=-300, idx=10, mac=NET_ID), True,
         ['{"cmd":61,"b":0}', '{"cmd":30,"x":3,"y":-4,"c":1}', '{"cmd":42,"w":-127}'], [],
         (0, 1, "all", "wh=-300 b=0x00")),
        ("keyboard: left shift, keys 4 and 5",
         net.keyboard(0x02, [4, 5], idx=11, mac=NET_ID), True, [],
         ['{"cmd":45,"kc":225,"down":1}', '{"cmd":45,"kc":4,"down":1}',
          '{"cmd":45,"kc":5,"down":1}'], (1, 1, "keyboard", "ctrl=0x02 n=2")),
        ("keyboard of 27 bytes: no ACK, no record",
         net.keyboard(0, [], idx=12, mac=NET_ID, length=27), False, [], [], None),
        ("keyboard: keys 5 and 6",
         net.keyboard(0, [5, 6], idx=13, mac=NET_ID), True, [],
         ['{"cmd":45,"kc":225,"down":0}', '{"cmd":45,"kc":4,"down":0}',
          '{"cmd":45,"kc":6,"down":1}'], (1, 1, "keyboard", "ctrl=0x00 n=2")),
        ("keyboard: nothing held", net.keyboard(0, [], idx=14, mac=NET_ID), True, [],
         ['{"cmd":45,"kc":5,"down":0}', '{"cmd":45,"kc":6,"down":0}'],
         (1, 1, "keyboard", "ctrl=0x00 n=0")),
        ("mask: lowest byte of param",
         net.header(net.CMD_MASK_MOUSE, param=0x1FF, idx=15, mac=NET_ID), True,
         ['{"cmd":60,"m":255}'], [], (2, 1, "mask_mouse", "m=0xFF")),
        ("unmask", net.header(net.CMD_UNMASK_ALL, param=0, idx=16, mac=NET_ID), True,
         ['{"cmd":60,"m":0}'], [], (2, 1, "unmask_all", "m=0x00")),
        ("reboot: mouse, then keyboard", net.header(net.CMD_REBOOT, idx=17, mac=NET_ID), True,
         ['{"cmd":57}'], ['{"cmd":57}'], (2, 1, "reboot", "mouse+kbd")),
        ("unknown code: ACK only", net.header(0x12345678, idx=18, mac=NET_ID), True, [], [],
         (3, 0, "unsupported", "cmd=0x12345678")),
        ("move to another service's id", m(net.CMD_MOUSE_MOVE, x=9, y=9, idx=19,
                                          mac=NET_ID ^ 0xFF), False, [], [], None),
    ]


class CommandTest(NetTestCase):
    IGNORE = ("net_stat",)  # pushes of mouse commands depend on timing; checked at the end

    def test_commands_reach_the_devices_in_order(self):
        port = self.start_net()
        u = self.udp(port)
        ring = []
        for label, datagram, acked, to_mouse, to_kbd, record in command_table():
            with self.subTest(label):
                if acked:
                    self.assert_ack(u, datagram)
                else:
                    self.assert_no_answer(u, datagram)
                # What arrived beyond the row's frames shows up in the next row.
                self.assertEqual(self.received(MOUSE, len(to_mouse)), to_mouse)
                self.assertEqual(self.received(KBD, len(to_kbd)), to_kbd)
            if record:
                ring.insert(0, record)
        self.assert_received(MOUSE, [])
        self.assert_received(KBD, [])

        # The statistics: totals per kind, and the newest ten in the ring.
        self.c.close()
        c = self.client()
        c.request(net.GET_NET_STAT)
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        body = parsed[0]
        self.assertEqual(body["type"], "net_stat", raw)
        kinds = [r[0] for r in ring]
        self.assertEqual((body["total"], body["c"]), (len(ring), {
            "mouse": kinds.count(0), "kbd": kinds.count(1), "ctrl": kinds.count(2),
            "other": kinds.count(3)}))
        self.assertEqual(body["client"]["sessions"], 1)
        self.assertEqual([(e["i"], e["k"], e["ok"], e["n"], e["d"]) for e in body["ring"]],
                         [(len(ring) - j,) + r for j, r in enumerate(ring[:10])])


class MonitorTest(NetTestCase):
    IGNORE = ("net_stat", "debug_response")  # reports are forwarded like any code 200

    def stream(self, mouse_rate, kbd_rate):
        self.sim.ok(f"stream {MOUSE} mouse {mouse_rate}")
        self.sim.ok(f"stream {KBD} kbd {kbd_rate}")
        if mouse_rate or kbd_rate:
            self.addCleanup(self.sim.ok, f"stream {MOUSE} off")
            self.addCleanup(self.sim.ok, f"stream {KBD} off")

    def collect(self, mon, want, wait=STREAM_WAIT, read_pipe=True):
        """Monitor datagrams until `want(packets)` holds or `wait` passes, checking
        each; the pipe events are read meanwhile (a client that does not read is dropped).
        Returns (packets, pipe events)."""
        packets, events = [], []
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and not want(packets):
            got = mon.receive(0.05)
            if got is not None:
                net.check_monitor_packet(self, got)
                packets.append(got)
            if read_pipe:
                events += self.c.read_lines(timeout=0.001)[1]
        return packets, events

    def test_monitor_datagrams_follow_the_reports_until_port_0(self):
        port = self.start_net()
        u = self.udp(port)
        mon = self.udp(port)
        # Only the low 16 bits of param are the port.
        on = net.header(net.CMD_MONITOR, param=0xABCD0000 | mon.port, idx=1, mac=NET_ID)
        self.assert_ack(u, on)
        self.assert_received(MOUSE, ['{"cmd":34,"status":1}'])

        # The mouse alone first: one reader, so every datagram is one change, and changes
        # are the simulator's sign flips of x and y, not each of its reports.
        self.stream(250, 0)
        sent = self.sim.device(MOUSE)["stream_sent"]
        packets, events = self.collect(mon, lambda p: len(p) >= 20)
        sent = self.sim.device(MOUSE)["stream_sent"] - sent
        self.assertGreaterEqual(len(packets), 20)
        self.assertTrue({net.monitor_fields(x)["x"] for x in packets} >= {2, -2},
                        [x.hex() for x in packets])
        self.assertEqual([a.hex() for a, b in zip(packets, packets[1:]) if a == b], [])
        self.assertLess(len(packets), sent / 2, f"{len(packets)} datagrams of {sent} reports")
        # Then the keyboard too, its keys in the same datagrams; the UI need not be there.
        self.c.close()
        self.stream(250, 50)
        more, _ = self.collect(mon, lambda p: (
            {net.monitor_fields(x)["keys"][0] for x in p} >= {0, 4}), read_pipe=False)
        self.assertTrue({net.monitor_fields(x)["keys"][0] for x in more} >= {0, 4},
                        [x.hex() for x in more])
        self.client(self.IGNORE)
        # The UI sees the same state as "monitor_data".
        monitor = [e for e in events if e["type"] == "monitor_data"]
        self.assertTrue(monitor, "no monitor_data event while streaming")
        self.assertEqual([list(e) for e in monitor[-1:]],
                         [["type", "buttons", "x", "y", "wheel", "kbd", "mouseValid"]])
        self.assertEqual((monitor[-1]["buttons"], monitor[-1]["mouseValid"]), (0, 1))
        self.assertIn(monitor[-1]["x"], (2, -2))
        self.assertEqual([e["type"] for e in events if e["type"] != "monitor_data"], [])

        # Port 0 ends the stream to the client; the reports keep coming to the UI.
        off = net.header(net.CMD_MONITOR, param=0xABCD0000, idx=2, mac=NET_ID)
        self.assert_ack(u, off)
        self.assert_received(MOUSE, ['{"cmd":34,"status":0}'])
        time.sleep(0.1)
        mon.drain()  # sent before the switch took effect
        packets, events = self.collect(mon, lambda p: False, NOTHING_WAIT)
        self.assertEqual(packets, [])
        self.assertTrue([e for e in events if e["type"] == "monitor_data"],
                        "reports stopped too")

    def test_stop_ends_the_monitor(self):
        port = self.start_net()
        u = self.udp(port)
        mon = self.udp(port)
        self.assert_ack(u, net.header(net.CMD_MONITOR, param=mon.port, idx=1, mac=NET_ID))
        self.assert_received(MOUSE, ['{"cmd":34,"status":1}'])
        self.client(("debug_response",))  # this one sees the statistics
        self.assert_answers(self.c, [net.NET_STOP],
                            [net.net_stat(net.ZERO_STATS), net.NET_STOPPED])
        # Started again: monitor datagrams wait for a new CMD_MONITOR.
        self.assert_answers(self.c, [net.net_start(port)],
                            [net.net_started(port, net.local_ipv4(), NET_ID)])
        self.stream(250, 50)
        packets, events = self.collect(mon, lambda p: False, NOTHING_WAIT)
        self.assertEqual(packets, [])
        self.assertTrue([e for e in events if e["type"] == "monitor_data"], "no reports")
        # The state requests show the last reports.
        self.sim.ok(f"stream {MOUSE} off")
        self.sim.ok(f"stream {KBD} off")
        time.sleep(QUIET)
        self.c.read_lines(quiet=QUIET, timeout=5.0)
        self.c.request(net.line("get_monitor"), net.line("get_kbd_state"))
        raw, (monitor, kbd) = self.c.read_lines(count=2, timeout=10.0)
        self.assertEqual((monitor["type"], monitor["buttons"], monitor["wheel"],
                          monitor["mouseValid"], monitor["kbd"]["valid"]),
                         ("monitor_data", 0, 0, 1, 1), raw)
        self.assertIn((monitor["x"], monitor["y"]), [(2, 1), (2, -1), (-2, 1), (-2, -1)])
        self.assertEqual(kbd, {"type": "kbd_state", "kbd": monitor["kbd"]})
        self.assertIn(kbd["kbd"], [
            {"valid": 1, "mod": 0, "count": 1, "overflow": 0, "keys": [4]},
            {"valid": 1, "mod": 0, "count": 6, "overflow": 0, "keys": [0, 0, 0, 0, 0, 0]}])


class RefusalTest(ServiceTestCase):
    """Senders outside --net-allow, and a port another program holds."""

    DEVICES = (f"{MOUSE}:115200:mouse",)
    DRIVER_ARGS = ("--net-allow", "10.1.2.3")
    IGNORE = ("device_list",)  # after serial_connect: the slot tests' business

    def test_refused_senders_and_a_port_in_use(self):
        port = net.free_udp_port()
        self.assert_answers(self.c, [net.net_start(port)],
                            [net.net_started(port, net.local_ipv4(), 1)])
        self.assert_answers(self.c, [net.line("serial_connect", port=MOUSE, baud=115200)],
                            [event_line("serial_connected", port=MOUSE, baud=115200)])
        self.sim.received(MOUSE)
        senders = []
        for bind in ("127.0.0.1", "127.0.0.1", "127.0.0.2"):
            u = net.UdpClient(port, bind)
            self.addCleanup(u.close)
            senders.append(u)
        for u in senders:
            self.assertEqual(u.silent(net.header(net.CMD_CONNECT, idx=1)), [])
            self.assertEqual(u.silent(net.mouse(net.CMD_MOUSE_MOVE, x=5, y=5, idx=2)), [])
        self.assert_received(MOUSE, [])
        # Nothing was taken: no client, no record, no push.
        self.assert_answers(self.c, [net.GET_NET_STAT], [net.net_stat(net.ZERO_STATS)])

        # Stopped, then started on a port another socket holds.
        self.assert_answers(self.c, [net.NET_STOP],
                            [net.net_stat(net.ZERO_STATS), net.NET_STOPPED])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 0))
            held = holder.getsockname()[1]
            self.assert_answers(self.c, [net.net_start(held)], [net.NET_ERROR])
        # The service state keeps the port of the last start.
        self.assert_answers(self.c, [net.line("get_state")], [state(
            connected=True, port=MOUSE, baud=115200, running=False, net_port=port)])

        log = self.stop_and_read_log()
        self.assertEqual([t for t in log if t.startswith("UDP REFUSED")], [
            "UDP REFUSED from 127.0.0.1 (not in --net-allow)",
            "UDP REFUSED from 127.0.0.2 (not in --net-allow)"])


if __name__ == "__main__":
    unittest.main()
