"""The tools endpoint beside the UI pipe: several clients at once, every event to every
client of both endpoints, a client beyond the eighth refused, a slow client dropped alone."""
import json
import os
import socket
import subprocess
import time
import unittest

from e2e_service import check_clean_exit
import zarn_net as net
from zarn_e2e import (GET_VERSION, PIPE_BUSY_LINE, VERSION_LINE, Client, DriverTestCase,
                      event_line, log_texts, read_to_eof, zarnctl_path)

TOOLS_BUSY = (b"zarnctl: the driver's tools pipe is full (it serves 8 clients at once); "
              b"close one and try again\n")
TOOLS_CLIENTS = 8
SLOW_LOG = "PIPE client too slow, disconnected"


class ToolsEndpointTest(DriverTestCase):
    def setUp(self):
        super().setUp()
        self.driver = self.start_driver()
        # Runs after the clients' cleanups: exit 0 and no sanitizer report.
        self.addCleanup(check_clean_exit, self.driver)
        self.ui = self.connect(self.driver)
        self.ui.request(GET_VERSION)
        self.assertEqual(self.ui.read_lines(count=1)[0], [VERSION_LINE])

    def tool(self):
        c = Client(self.driver.tools_pipe)
        self.addCleanup(c.close)
        return c

    def served_tools(self, n):
        """n tools clients, each one served before the next connects (a client gets events
        only once the driver has taken it in). Afterwards nothing is pending for any."""
        tools = []
        for _ in range(n):
            t = self.tool()
            t.request(GET_VERSION)
            self.assertEqual(t.read_lines(count=1)[0], [VERSION_LINE])
            tools.append(t)
        for c in tools + [self.ui]:
            raw, _ = c.read_lines(quiet=0.3)
            self.assertEqual(set(raw) - {VERSION_LINE}, set())
        return tools

    def ctl(self, *args, timeout=30):
        return subprocess.run([zarnctl_path(), "--pipe", self.driver.pipe, *args],
                              capture_output=True, timeout=timeout)

    def start_ctl(self, *args):
        p = subprocess.Popen([zarnctl_path(), "--pipe", self.driver.pipe, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def test_two_commands_at_once_beside_the_ui_each_get_their_answers(self):
        # A monitor stays connected the whole time, as a user's would in another terminal.
        monitor = self.start_ctl("monitor")
        asks = [(b'{"type":"get_state"}', "state"), (b'{"type":"enum_ports"}', "ports_list"),
                (GET_VERSION, "version")]
        procs = [self.start_ctl("--quiet", "1500", "send", req.decode()) for req, _ in asks]
        self.ui.request(b'{"type":"get_local_ip"}')
        outs = [p.communicate(timeout=30) for p in procs]
        for (req, answer), p, (out, err) in zip(asks, procs, outs):
            with self.subTest(request=req):
                self.assertEqual((p.returncode, err), (0, b""))
                types = [json.loads(line)["type"] for line in out.splitlines()]
                self.assertIn(answer, types)
        # The UI got its own answer, and sees the commands' answers too: every event goes to
        # every client.
        _, parsed = self.ui.read_lines(quiet=1.0, timeout=10.0)
        types = [e["type"] for e in parsed]
        for t in ("local_ip", "state", "ports_list", "version"):
            self.assertIn(t, types)
        # The monitor is still running, and a status beside it works.
        r = self.ctl("status")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertNotEqual(r.stdout, b"")
        self.assertIsNone(monitor.poll())

    def test_events_reach_every_client_of_both_endpoints(self):
        tools = self.served_tools(3)
        port = net.free_udp_port()
        tools[0].request(b'{"type":"net_start","port":%d}' % port)
        started = self.ui.read_lines(count=1)[0]
        self.assertEqual(len(started), 1)
        self.assertTrue(started[0].startswith(b'{"type":"net_started","port":%d,' % port),
                        started)
        for t in tools:
            self.assertEqual(t.read_lines(count=1)[0], started)
        self.ui.request(b'{"type":"net_stop"}')
        stopped = self.ui.read_lines(count=2)[0]
        self.assertEqual(stopped[1], event_line("net_stopped"))
        for t in tools:
            self.assertEqual(t.read_lines(count=2)[0], stopped)

    def test_ninth_tools_client_is_refused_at_once_and_its_line_never_runs(self):
        tools = self.served_tools(TOOLS_CLIENTS)
        net_start = b'{"type":"net_start","port":%d}\n' % net.free_udp_port()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        t0 = time.monotonic()
        s.connect(self.driver.tools_pipe)
        try:
            s.sendall(net_start)
        except BrokenPipeError:
            pass  # refused before the line went out
        self.assertEqual(read_to_eof(s, timeout=5.0), PIPE_BUSY_LINE)
        self.assertLess(time.monotonic() - t0, 1.0)
        s.close()
        # zarnctl as the ninth says why and exits 2 without waiting for an answer.
        for args in (["status"], ["send", GET_VERSION.decode()], ["monitor"]):
            with self.subTest(args=args):
                t0 = time.monotonic()
                r = self.ctl(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", TOOLS_BUSY))
                self.assertLess(time.monotonic() - t0, 3.0)
        # The UI pipe keeps its one-client rule beside the full tools endpoint.
        second_ui = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(second_ui.close)
        second_ui.connect(self.driver.pipe)
        self.assertEqual(read_to_eof(second_ui, timeout=5.0), PIPE_BUSY_LINE)
        # One leaves: the next command is served; the refused line never ran.
        tools[0].close()
        r = self.ctl("send", '{"type":"get_state"}')
        self.assertEqual(r.returncode, 0, r.stderr)
        state = json.loads(r.stdout.splitlines()[0])
        self.assertEqual(state["type"], "state")
        self.assertFalse(state["netRunning"], state)

    def test_slow_tools_client_is_dropped_alone(self):
        # A client that never reads, beside one that floods the driver with requests.
        slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(slow.close)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(self.driver.tools_pipe)
        # Served and drained first: the UI's answer from setUp may still be on its way to
        # every endpoint when this client connects, and then reaches it too.
        fast, = self.served_tools(1)
        # About 1.5 MB of answers: more than the slow client's socket and queue hold. Sent in
        # batches, each read by the fast client and the UI before the next, so that they keep
        # up while the slow one falls behind.
        n, batch = 40000, 500
        got_fast = got_ui = 0
        for sent in range(batch, n + 1, batch):
            fast.send((GET_VERSION + b"\n") * batch)
            for c, got in ((fast, got_fast), (self.ui, got_ui)):
                raw, _ = c.read_lines(count=sent - got, timeout=10.0)
                self.assertEqual(set(raw) - {VERSION_LINE}, set())
                self.assertEqual(len(raw), sent - got)
            got_fast = got_ui = sent
        # The slow one was dropped: its stream ends after whole lines.
        rest = read_to_eof(slow, timeout=10.0)
        self.assertTrue(rest.endswith(b"\n"), rest[-80:])
        self.assertEqual(set(rest.splitlines()) - {VERSION_LINE}, set())
        self.assertLess(len(rest.splitlines()), n)
        # The others are still served.
        for c in (fast, self.ui):
            c.request(b'{"type":"get_state"}')
            self.assertEqual(c.read_lines(count=1)[1][0]["type"], "state")
        self.assertEqual(self.driver.stop(), 0)
        slow_lines = [t for t in log_texts(self.driver.log_path) if t.startswith(SLOW_LOG)]
        self.assertEqual(len(slow_lines), 1, slow_lines)


if __name__ == "__main__":
    unittest.main()
