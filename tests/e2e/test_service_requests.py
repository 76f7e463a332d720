"""Service and diagnostics requests end to end: request line -> exact events (each parsed as
JSON) -> exact command texts the device received, as one table run against one driver with
nothing connected, then with a simulated device on the main serial connection. Also the
default port of net_start (in a network namespace of its own) and a human-guard session that
ends because its mouse is detached."""
import json
import os
import subprocess
import sys
import time
import unittest

import zarn_net as net
from e2e_service import (QUIET, ServiceTestCase, kbd_fragment, mouse_fragment, state)
from zarn_e2e import GET_VERSION, VERSION_LINE, event_line

DEV = "ttyZ0"
NOT_CONNECTED = "未连接设备"
LOST_MESSAGE = "设备已断开"
GUARD_KEYS = ["type", "phase", "session", "axis", "duration", "elapsed", "frames",
              "timebase", "reason", "dirX", "dirY", "x", "y"]
AXIS_KEYS = ["count", "min", "p5", "median", "last", "suggest", "reliable", "recent"]
EMPTY_AXIS = {"count": 0, "min": 0, "p5": 0, "median": 0, "last": 0, "suggest": 0,
              "reliable": False, "recent": []}


def request(type_, **members):
    return net.line(type_, **members)


def debug_result(cmd, ok, error=None):
    if ok:
        return event_line("debug_cmd_result", cmd=cmd, ok=True)
    return event_line("debug_cmd_result", cmd=cmd, ok=False, error=error)


def send_result(ok, cmd):
    return event_line("send_result", ok=ok, cmd=cmd)


def debug_response(text):
    """A forwarded device reply: the reply's own members after "type"."""
    return b'{"type":"debug_response",' + text[1:].encode("utf-8")


# The USB diagnostics requests with their defaults: (request type, "cmd" of the result,
# device command sent, answered with ok true when queued).
DEBUG_REQUESTS = [
    ("debug_enter", "enter", '{"cmd":700}', True),
    ("debug_exit", "exit", '{"cmd":701}', True),
    ("debug_status", "status", '{"cmd":702}', False),
    ("debug_get_dev_descr", "dev_descr", '{"cmd":710}', False),
    ("debug_get_cfg_descr", "cfg_descr", '{"cmd":711}', False),
    ("debug_get_rep_descr", "rep_descr", '{"cmd":712,"offset":0,"max":200}', False),
    ("debug_get_report", "report", '{"cmd":713,"idx":0}', False),
    ("debug_clear_reports", "clear", '{"cmd":714}', True),
    ("debug_get_device_info", "device_info", '{"cmd":715}', False),
    ("debug_set_mode", "set_mode", '{"cmd":716,"mode":0}', False),
    ("debug_get_diag", "diag", '{"cmd":717}', False),
    ("debug_get_events", "events", '{"cmd":718,"from":0,"n":16}', False),
]


class GuardEvent:
    """Matches a "human_guard" session event (running or final): members in their order,
    the fixed values given, session and elapsed numbers. `keep` stores the line and the
    session under its name in `seen`; `session_of` requires the session stored there."""

    def __init__(self, phase, reason, axis, duration, seen, keep=None, session_of=None,
                 frames=0, timebase="none", axes=EMPTY_AXIS):
        self.fixed = {"type": "human_guard", "phase": phase, "axis": axis,
                      "duration": duration, "frames": frames, "timebase": timebase,
                      "reason": reason, "dirX": 0, "dirY": 0, "x": axes, "y": axes}
        self.seen, self.keep, self.session_of = seen, keep, session_of

    def check(self, test, raw, event):
        test.assertEqual(list(event), GUARD_KEYS, raw)
        test.assertEqual({k: event[k] for k in self.fixed}, self.fixed, raw)
        test.assertEqual([list(event["x"]), list(event["y"])], [AXIS_KEYS, AXIS_KEYS], raw)
        test.assertIsInstance(event["session"], int)
        test.assertIsInstance(event["elapsed"], int)
        test.assertTrue(0 <= event["elapsed"] <= 0xFFFFFFFF, raw)
        if event["phase"] == "running":
            test.assertLess(event["elapsed"], self.fixed["duration"], raw)
        if self.session_of:
            test.assertEqual(event["session"], self.seen[self.session_of][1], raw)
        if self.keep:
            self.seen[self.keep] = (raw, event["session"])


def identifies(want, raw, event):
    """Whether an event is the one `want` stands for (before checking it in full)."""
    if isinstance(want, GuardEvent):
        return event.get("type") == "human_guard" and event.get("phase") == want.fixed["phase"]
    return raw == (want() if callable(want) else want)


def is_running(event):
    return event.get("type") == "human_guard" and event.get("phase") == "running"


class Row:
    """One request of the table. events: exact lines (bytes), GuardEvent matchers, or
    callables giving the exact line when the row runs. frames: what the device receives
    (None: not checked, only taken).
    asynchronous: an answer may follow the handler's own ones, so the row waits for its
    events instead of ending at a get_version answer. running_ok: "running" guard events
    (sent every 100 ms by the guard thread) may come in between. any_order: the events come
    from different threads, in either order. sim: simulator commands
    before the request and after the row. then: a check run after the row."""

    def __init__(self, label, line, events=(), frames=(), asynchronous=False,
                 running_ok=False, any_order=False, sim=(), sim_after=(), then=None):
        self.label, self.line = label, line
        self.events = list(events)
        self.frames = None if frames is None else list(frames)
        self.asynchronous, self.running_ok = asynchronous, running_ok
        self.any_order = any_order
        self.sim, self.sim_after, self.then = sim, sim_after, then


class ServiceRequestTest(ServiceTestCase):
    DEVICES = (f"{DEV}:115200:mouse",)
    IGNORE = ("device_list",)  # after serial_connect: the slot tests' business

    def next_event(self, deadline):
        raw, parsed = self.c.read_lines(count=1, timeout=max(0.0, deadline - time.monotonic()))
        return (raw[0], parsed[0]) if raw else (None, None)

    def run_row(self, row):
        for cmd in row.sim:
            self.sim.ok(cmd)
        if row.asynchronous:
            self.c.request(row.line)
            expected = list(row.events)
        else:
            self.c.request(row.line, GET_VERSION)
            expected = list(row.events) + [VERSION_LINE]
        deadline = time.monotonic() + 10.0
        while expected:
            raw, event = self.next_event(deadline)
            self.assertIsNotNone(raw, f"missing {expected[0]!r}")
            at = 0
            if row.any_order:
                at = next((i for i, w in enumerate(expected) if identifies(w, raw, event)), 0)
            want = expected[at]
            if row.running_ok and is_running(event) and not isinstance(want, GuardEvent):
                continue
            if isinstance(want, GuardEvent):
                if row.running_ok and is_running(event) and want.fixed["phase"] != "running":
                    continue
                want.check(self, raw, event)
            else:
                self.assertEqual(raw, want() if callable(want) else want)
            expected.pop(at)
        # Nothing else (a running guard session may still report progress, every 100 ms).
        if row.running_ok:
            more = [raw for raw in self.c.read_lines(timeout=0.3)[0]
                    if not is_running(json.loads(raw))]
        else:
            more = self.quiet_events(QUIET if row.asynchronous else 0.2)[0]
        self.assertEqual(more, [], "unexpected further events")
        if row.frames is None:
            time.sleep(0.2)
            self.sim.received(DEV)
        else:
            self.assert_received(DEV, row.frames, quiet=0.2)
        if row.then:
            row.then()
        for cmd in row.sim_after:
            self.sim.ok(cmd)

    def test_request_table(self):
        ip = net.local_ipv4()
        zero = net.net_stat(net.ZERO_STATS)
        port, other_port = net.free_udp_port(), net.free_udp_port()
        seen = {}
        kbd0 = kbd_fragment()

        def acked_on_first_port():
            with net.UdpClient(port) as u:
                datagram = net.header(net.CMD_CONNECT, param=3, idx=4)
                self.assertEqual(u.ask(datagram), net.ack_of(datagram))
                # Its statistics pushes: new client, then the record.
                raw, parsed = self.c.read_lines(count=2, timeout=10.0)
                self.assertEqual([p["type"] for p in parsed], ["net_stat", "net_stat"], raw)
                # No device yet: a move is still acknowledged, and recorded as failed.
                move = net.mouse(net.CMD_MOUSE_MOVE, x=1, y=2, idx=5)
                self.assertEqual(u.ask(move), net.ack_of(move))
            # Its record may have been pushed already (when 200 ms passed since the last).
            self.c.request(request("get_net_stat"), GET_VERSION)
            raw, parsed = self.c.read_lines(timeout=10.0, quiet=QUIET)
            self.assertEqual(raw[-1], VERSION_LINE, raw)
            self.assertEqual({p["type"] for p in parsed[:-1]}, {"net_stat"}, raw)
            self.assertEqual(
                [(e["i"], e["k"], e["ok"], e["n"], e["d"]) for e in parsed[-2]["ring"]],
                [(2, 0, 0, "move", "x=1 y=2"), (1, 2, 1, "connect", "ACK")])

        not_connected = [
            Row("get_state after start-up", request("get_state"), [state()]),
            Row("get_local_ip", request("get_local_ip"), [event_line("local_ip", ip=ip)]),
            Row("get_kbd_state", request("get_kbd_state"),
                [event_line("kbd_state", kbd=kbd0)]),
            Row("get_monitor", request("get_monitor"),
                [event_line("monitor_data", buttons=0, x=0, y=0, wheel=0, kbd=kbd0,
                            mouseValid=0)]),
            Row("get_net_stat while stopped", request("get_net_stat"), [zero]),
            Row("human_guard_status before any session", request("human_guard_status"),
                [event_line("human_guard", phase="idle")]),
            Row("net_stop while stopped", request("net_stop"), [zero, net.NET_STOPPED]),
            Row("upload_enable without a device: answered all the same",
                request("upload_enable", enable=True), [event_line("upload_status",
                                                                   enable=True)]),
        ] + [
            Row(f"{type_} not connected", request(type_),
                [debug_result(cmd, False, NOT_CONNECTED)])
            for type_, cmd, _, _ in DEBUG_REQUESTS
        ] + [
            Row("net_start", request("net_start", port=port), [net.net_started(port, ip, 1)]),
            Row("net_start while running: refused", request("net_start", port=other_port),
                [net.NET_ERROR], then=acked_on_first_port),
            Row("get_state while running: the old port", request("get_state"),
                [state(running=True, net_port=port, ip=ip)]),
            Row("net_stop", request("net_stop"), [zero, net.NET_STOPPED]),
            Row("get_state after the stop: the port stays", request("get_state"),
                [state(net_port=port)]),
        ]
        connected = [
            Row("serial_connect", request("serial_connect", port=DEV, baud=115200),
                [event_line("serial_connected", port=DEV, baud=115200)], None,
                # Identity answers would be forwarded like any 7xx reply: only the
                # debug_status row lets the device answer.
                sim=[f"identity {DEV} none"]),
            Row("get_state connected", request("get_state"),
                [state(connected=True, port=DEV, baud=115200, net_port=port)]),
            Row("upload_enable with the text \"true\" reads false",
                request("upload_enable", enable="true"),
                [event_line("upload_status", enable=False)], ['{"cmd":34,"status":0}']),
            Row("upload_enable true", request("upload_enable", enable=True),
                [event_line("upload_status", enable=True)], ['{"cmd":34,"status":1}']),
        ] + [
            Row(f"{type_} connected", request(type_),
                [debug_result(cmd, True)] if answered else [], [text])
            for type_, cmd, text, answered in DEBUG_REQUESTS if type_ != "debug_status"
        ] + [
            Row("debug_status: the device's answer, nothing of its own",
                request("debug_status"),
                [debug_response('{"code":200,"message":"ok","cmd":702}')], ['{"cmd":702}'],
                asynchronous=True, sim=[f"ack {DEV} on"], sim_after=[f"ack {DEV} off"]),
            Row("debug_set_mode 3 -> 1", request("debug_set_mode", mode=3), [],
                ['{"cmd":716,"mode":1}']),
            Row("debug_set_mode 2", request("debug_set_mode", mode=2), [],
                ['{"cmd":716,"mode":2}']),
            Row("debug_set_mode -1 -> 1", request("debug_set_mode", mode=-1), [],
                ['{"cmd":716,"mode":1}']),
            Row("debug_get_events from -1", request("debug_get_events", **{"from": -1}), [],
                ['{"cmd":718,"from":0,"n":16}']),
            Row("debug_get_events: low 16 bits",
                request("debug_get_events", n=65541, **{"from": 70000}), [],
                ['{"cmd":718,"from":4464,"n":5}']),
            Row("debug_get_rep_descr: low 16 bits, max -5 -> 200",
                request("debug_get_rep_descr", offset=65537, max=-5), [],
                ['{"cmd":712,"offset":1,"max":200}']),
            Row("debug_get_rep_descr offset and max",
                request("debug_get_rep_descr", offset=3, max=64), [],
                ['{"cmd":712,"offset":3,"max":64}']),
            Row("debug_get_report idx 258 -> 2", request("debug_get_report", idx=258), [],
                ['{"cmd":713,"idx":2}']),
        ]
        guard = [
            Row("human_guard_begin without duration: 5000 ms",
                request("human_guard_begin", axis="y"),
                [GuardEvent("running", "running", "y", 5000, seen, keep="begin"),
                 send_result(True, "human_guard_begin")], running_ok=True),
            Row("human_guard_status while running", request("human_guard_status"),
                [GuardEvent("running", "running", "y", 5000, seen, session_of="begin")],
                running_ok=True),
            Row("human_guard_stop", request("human_guard_stop"),
                [send_result(True, "human_guard_stop"),
                 GuardEvent("done", "stopped", "y", 5000, seen, keep="final",
                            session_of="begin")],
                # The guard thread may publish the result before the handler answers.
                asynchronous=True, running_ok=True, any_order=True),
            Row("human_guard_status repeats the final result", request("human_guard_status"),
                [lambda: seen.get("final", (b"(no final result seen)",))[0]]),
            Row("human_guard_stop without a session", request("human_guard_stop"),
                [send_result(True, "human_guard_stop")]),
            Row("human_guard_begin: axis other than y, duration clamped",
                request("human_guard_begin", axis="q", duration=20000),
                [GuardEvent("running", "running", "x", 15000, seen, keep="second"),
                 send_result(True, "human_guard_begin")], running_ok=True),
            Row("human_guard_stop", request("human_guard_stop"),
                [send_result(True, "human_guard_stop"),
                 GuardEvent("done", "stopped", "x", 15000, seen, session_of="second")],
                asynchronous=True, running_ok=True, any_order=True),
        ]
        for row in not_connected + connected + guard:
            with self.subTest(row.label):
                try:
                    self.run_row(row)
                except BaseException:
                    # The next row starts from a clean slate.
                    time.sleep(QUIET)
                    self.c.read_lines(quiet=QUIET, timeout=5.0)
                    self.sim.received(DEV)
                    raise


def namespace_local_ipv4():
    """local_ipv4 as seen from a private network namespace (the driver's view there)."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run(
        [*NAMESPACE, sys.executable, "-c", "import zarn_net; print(zarn_net.local_ipv4())"],
        cwd=here, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=30, check=True)
    return out.stdout.decode().strip()


def namespace_prefix():
    """A private network namespace (unshare -rn), when this machine allows one."""
    try:
        ok = subprocess.run(["unshare", "-rn", "true"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    return ("unshare", "-rn", "--") if ok else None


NAMESPACE = namespace_prefix()


@unittest.skipUnless(NAMESPACE, "no private network namespace (unshare -rn): the default "
                                "port 5251 may be held by another run on this host")
class DefaultPortTest(ServiceTestCase):
    """The driver in a network namespace of its own, so its default port cannot clash with
    another driver on this host. The pipe is a path, so the client reaches it all the same."""

    DRIVER_PREFIX = NAMESPACE or ()

    def bound_udp_ports(self):
        """The UDP ports bound in the driver's namespace."""
        with open(f"/proc/{self.driver.proc.pid}/net/udp") as f:
            rows = f.read().splitlines()[1:]
        return {int(r.split()[1].split(":")[1], 16) for r in rows}

    def test_missing_zero_and_wide_ports_start_on_5251(self):
        ip = namespace_local_ipv4()
        for label, line in [("no port", net.net_start()), ("port 0", net.net_start(0)),
                            ("port 65536", net.net_start(65536))]:
            with self.subTest(label):
                self.assert_answers(self.c, [line], [net.net_started(5251, ip, 1)])
                self.assertEqual(self.bound_udp_ports(), {5251})
                self.assert_answers(self.c, [net.NET_STOP],
                                    [net.net_stat(net.ZERO_STATS), net.NET_STOPPED])
                self.assertEqual(self.bound_udp_ports(), set())
        self.assert_answers(self.c, [request("get_state")], [state(net_port=5251)])


class GuardDeviceLostTest(ServiceTestCase):
    """A guard session fed by the reports of a mouse in slot 0, ended by detaching it."""

    DEVICES = (f"{DEV}:115200:mouse",)
    # Reports are forwarded like any code 200 with a message; the monitor follows them.
    IGNORE = ("debug_response", "monitor_data")

    def test_detached_mouse_ends_the_session_with_device_lost(self):
        self.sim.ok(f"identity {DEV} none")
        self.c.request(request("device_attach", port=DEV, dev=0, baud=115200, role="mouse"))
        raw, parsed = self.c.read_lines(count=2, timeout=10.0)
        self.assertEqual(raw[0], event_line("device_attached", dev=0, port=DEV, baud=115200))
        self.assertEqual(parsed[1]["devices"][0]["role"], "mouse", raw)

        self.sim.ok(f"stream {DEV} mouse 500")
        self.addCleanup(self.sim.ok, f"stream {DEV} off")
        self.c.request(request("human_guard_begin", duration=15000))
        # Progress until both axes have counted a few reversals.
        deadline = time.monotonic() + 20.0
        running = None
        while time.monotonic() < deadline:
            raw, parsed = self.c.read_lines(count=1, timeout=1.0)
            if parsed and is_running(parsed[0]):
                running = parsed[0]
                if running["x"]["count"] >= 5 and running["y"]["count"] >= 5:
                    break
        self.assertIsNotNone(running, "no running event")
        self.assertEqual((running["axis"], running["duration"], running["timebase"]),
                         ("x", 15000, "device"))
        self.assertGreaterEqual(running["x"]["count"], 5, running)

        self.c.request(request("device_detach", dev=0))
        lines = []
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline and not (lines and lines[-1][1]["type"] ==
                                                    "device_list"):
            raw, parsed = self.c.read_lines(count=1, timeout=1.0)
            if raw and not is_running(parsed[0]):
                lines.append((raw[0], parsed[0]))
        self.assertEqual([p["type"] for _, p in lines],
                         ["human_guard", "device_lost", "device_detached", "device_list"],
                         lines)
        final_raw, final = lines[0]
        self.assertEqual(list(final), GUARD_KEYS, final_raw)
        self.assertEqual((final["phase"], final["reason"], final["session"], final["axis"],
                          final["duration"], final["timebase"]),
                         ("error", "device_lost", running["session"], "x", 15000, "device"))
        self.assertGreaterEqual(final["frames"], running["frames"])
        # The device's reversals: x every 40 ms, y every 60 ms of its own clock.
        self.assertTrue(30 <= final["x"]["median"] <= 50, final["x"])
        self.assertTrue(50 <= final["y"]["median"] <= 70, final["y"])
        self.assertEqual(final["x"]["reliable"], True)
        self.assertEqual(lines[1][0], event_line("device_lost", dev=0, role="mouse",
                                                 message=LOST_MESSAGE))
        self.assertEqual(lines[2][0], event_line("device_detached", dev=0))
        self.assertEqual(self.quiet_events(), ([], []))
        # The result stays; the monitor forgot the mouse.
        self.assert_answers(self.c, [request("human_guard_status"), request("get_state")],
                            [final_raw, state(mouse=mouse_fragment())])


class GuardRestartTest(ServiceTestCase):
    """A UI that stops a session and begins the next in one write, while the guard thread
    ends the first."""

    def exchange(self, *lines):
        """Sends the lines and a get_version; returns the events before its answer."""
        self.c.request(*lines, GET_VERSION)
        got = []
        deadline = time.monotonic() + 10.0
        while time.monotonic() < deadline:
            raw, parsed = self.c.read_lines(count=1, timeout=max(0.0, deadline - time.monotonic()))
            if raw and raw[0] == VERSION_LINE:
                return got
            got += parsed
        self.fail(f"no answer to {lines}; so far {got}")

    def test_begin_right_behind_stop_twenty_times(self):
        begin = request("human_guard_begin", axis="x", duration=15000)
        events = self.exchange(begin)
        for round_ in range(20):
            with self.subTest(round=round_):
                got = self.exchange(request("human_guard_stop"), begin)
                started = [e["session"] for e in got if is_running(e)]
                self.assertTrue(started, got)
                # Time for the guard thread to act on the stop, however late.
                time.sleep(0.1)
                got += self.exchange(request("human_guard_status"))
                events += got
                guard = [e for e in got if e["type"] == "human_guard"]
                self.assertEqual((guard[-1]["phase"], guard[-1]["session"]),
                                 ("running", started[-1]), "the new session runs on")
        events += self.exchange(request("human_guard_stop"))
        time.sleep(0.3)
        events += self.quiet_events()[1]
        # Per session: nothing after its final event, and only one final event.
        finals = {}
        for e in events:
            if e["type"] != "human_guard":
                continue
            self.assertNotIn(e["session"], finals, f"after the final event: {e}")
            if e["phase"] != "running":
                finals[e["session"]] = e
        self.assertTrue(all(f["reason"] == "stopped" for f in finals.values()), finals)


if __name__ == "__main__":
    unittest.main()
