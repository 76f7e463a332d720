"""zarnctl net, monitor and guard against the driver, with a simulated mouse on the main
serial connection (zarn-devsim) whose input reports move the monitor and feed the human
guard."""
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import zarn_net as net
from devsim_client import DevSim
from e2e_service import check_clean_exit, end_sim
from test_zarnctl_flash import FakeDriver
from zarn_e2e import Client, Driver, DriverTestCase, event_line, tools_path, zarnctl_path

DEV = "ttyZ0"
BAUD = 115200
RUN_TIMEOUT = 30.0

MONITOR_LINE = re.compile(
    r"mouse: (?:no report|buttons -  x -?2  y -?1  wheel 0)"
    r"   kbd: (?:no report|mod -  keys (?:A\(4\)|-))")
GUARD_PROGRESS = re.compile(
    r"running \d+\.\d s of (\d+\.\d) s  frames \d+  "
    r"x: \d+ reversals?(?:, last \d+ ms)?  y: \d+ reversals?(?:, last \d+ ms)?")
GUARD_TABLE_HEAD = "axis  count  min  p5  median  last  suggest  reliable"


def run_ctl(pipe, *args, timeout=RUN_TIMEOUT):
    """Runs zarnctl to its end: (exit code, stdout, stderr) as texts."""
    p = subprocess.run([zarnctl_path(), "--pipe", pipe, *args], capture_output=True,
                       timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


class Running:
    """A zarnctl process read line by line while it runs."""

    def __init__(self, test, pipe, *args):
        self.proc = subprocess.Popen([zarnctl_path(), "--pipe", pipe, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.kill)
        self.lines = []

    def wait_line(self, predicate, timeout=10.0):
        """Reads stdout lines until one satisfies predicate (select-free: the process
        prints often, so a blocking readline returns soon)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            raw = self.proc.stdout.readline()
            if not raw:
                break
            line = raw.decode("utf-8").rstrip("\n")
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"no such line; got {self.lines}")

    def finish(self, timeout=RUN_TIMEOUT):
        out, err = self.proc.communicate(timeout=timeout)
        return (self.proc.returncode, "\n".join(self.lines + [""]) + out.decode("utf-8"),
                err.decode("utf-8"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def result_part(text):
    """The final statistics of a guard output: from the "session ..." head line on."""
    at = text.find("\nsession ")
    return text[at + 1:] if at >= 0 else text


def axis_rows(result):
    """{axis: [count, min, p5, median, last, suggest]} and reliable per axis of a result."""
    lines = result.splitlines()
    at = lines.index(GUARD_TABLE_HEAD)
    rows = {}
    for line in lines[at + 1:at + 3]:
        cells = line.split()
        rows[cells[0]] = ([int(v) for v in cells[1:7]], cells[7])
    return rows


class LiveTestCase(DriverTestCase):
    """One simulator and one driver for the class; the mouse is on the main serial
    connection. The driver serves one client at a time, so the tests talk to it only
    through zarnctl (and a short-lived client while nothing else runs)."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarn-e2e-live-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        port_dir = os.path.join(cls.work, "ports")
        os.makedirs(port_dir)
        cls.sim = DevSim(port_dir, [f"{DEV}:{BAUD}:mouse"], extra_args=["--no-ack"])
        cls.addClassCleanup(end_sim, cls.sim)
        cls.driver = Driver(cls.work, extra_args=["--port-dir", port_dir])
        cls.addClassCleanup(cls.driver.kill)
        cls.driver.start()
        cls.addClassCleanup(check_clean_exit, cls.driver)
        c = Client(cls.driver.pipe)
        try:
            c.request(json.dumps({"type": "serial_connect", "port": DEV, "baud": BAUD},
                                 separators=(",", ":")).encode())
            raw, _ = c.read_lines(count=1, timeout=10.0)
            assert raw == [event_line("serial_connected", port=DEV, baud=BAUD)], raw
        finally:
            c.close()

    def ctl(self, *args, **kw):
        return run_ctl(self.driver.pipe, *args, **kw)

    def stream(self, *kinds):
        for kind in kinds:
            self.sim.ok(f"stream {DEV} {kind} {500 if kind == 'mouse' else 100}")
        self.addCleanup(self.sim.ok, f"stream {DEV} off")

    def device_frames(self):
        return [i.get("frame") for i in self.sim.received(DEV)]


class NetTest(LiveTestCase):
    def test_start_stats_stop(self):
        port = net.free_udp_port()
        code, out, err = self.ctl("net", "start", "--port", str(port))
        self.assertEqual((code, err), (0, ""))
        m = re.fullmatch(r"Net service running on (\S+):(\d+) \(id [0-9A-F]{8}\)\n", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.groups(), (net.local_ipv4(), str(port)))

        self.assertEqual(self.ctl("net", "start", "--port", str(port)),
                         (1, "", "zarnctl: Net 服务启动失败 (already running, or the UDP "
                          "port is taken)\n"))

        with net.UdpClient(port) as u:
            self.assertIsNotNone(u.ask(net.header(net.CMD_CONNECT)))
            self.assertIsNotNone(u.ask(net.mouse(net.CMD_MOUSE_MOVE, x=5, y=-3)))
            self.assertIsNotNone(u.ask(net.keyboard(2, [4, 5])))
            client_port = u.port
            code, out, err = self.ctl("net", "stats")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], f"service   running on {net.local_ipv4()}:{port}")
        self.assertRegex(lines[1], rf"^client    127\.0\.0\.1:{client_port}, 1 session, "
                                   r"last seen \d+ ms ago \(active\)$")
        self.assertEqual(lines[2:4], ["commands  3 handled: mouse 1, kbd 1, ctrl 1, other 0",
                                      "last commands, newest first:"])
        # The ring as a table, newest first; the times depend on the run.
        table = lines[4:]
        self.assertEqual(len(table), 4, out)
        self.assertRegex(table[0], r"^  seq +ms  kind   ok  name +detail$")
        for line, (seq, kind) in zip(table[1:], [(3, "kbd"), (2, "mouse"), (1, "ctrl")]):
            self.assertRegex(line, rf"^ +{seq} +\d+  {kind} +ok  \S+", out)
        # The columns line up: every row starts its kind column where the head does.
        kind_at = table[0].index("kind")
        self.assertEqual({line[kind_at - 2:kind_at] for line in table}, {"  "}, out)

        code, out, err = self.ctl("net", "stats", "--json")
        self.assertEqual((code, err), (0, ""))
        state, stat = [json.loads(x) for x in out.splitlines()]
        self.assertEqual((state["type"], state["netRunning"], state["netPort"]),
                         ("state", True, port))
        self.assertEqual((stat["type"], stat["total"], stat["c"]),
                         ("net_stat", 3, {"mouse": 1, "kbd": 1, "ctrl": 1, "other": 0}))

        self.assertEqual(self.ctl("net", "stop"), (0, "Net service stopped\n", ""))
        code, out, err = self.ctl("net", "stats")
        self.assertEqual((code, out, err), (0, f"service   stopped (port {port})\n"
                                               "client    none\n"
                                               "commands  0 handled: mouse 0, kbd 0, ctrl 0, "
                                               "other 0\n"
                                               "no commands recorded\n", ""))
        code, out, err = self.ctl("net", "stop", "--json")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.splitlines()[-1], '{"type":"net_stopped"}')


class MonitorTest(LiveTestCase):
    def test_plain_lines_follow_the_reports_and_switch_the_upload(self):
        self.device_frames()  # forget what came before
        self.stream("mouse", "kbd")
        code, out, err = self.ctl("monitor", "--count", "20")
        self.assertEqual((code, err), (0, ""))
        lines = out.splitlines()
        self.assertTrue(lines, "no line shown")
        for line in lines:
            self.assertRegex(line, MONITOR_LINE)
        # One line per change: never the same line twice in a row.
        self.assertTrue(all(a != b for a, b in zip(lines, lines[1:])), out)
        self.assertTrue(any("buttons -  x" in line for line in lines), out)
        # The reports were switched on at the start and off at the end (the Net service
        # is not running). zarnctl exits once the last request is written; the driver
        # passes it on to the device a moment later.
        want = ['{"cmd":34,"status":1}', '{"cmd":34,"status":0}']
        switches = []
        deadline = time.monotonic() + 5
        while switches != want and time.monotonic() < deadline:
            switches += [f for f in self.device_frames() if f and '"cmd":34' in f]
            if switches != want:
                time.sleep(0.05)
        self.assertEqual(switches, want)

    def test_json_prints_the_monitor_lines_until_the_time_is_up(self):
        self.stream("mouse")
        start = time.monotonic()
        code, out, err = self.ctl("monitor", "--seconds", "0.5", "--json")
        self.assertEqual((code, err), (0, ""))
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertGreater(len(events), 1, out)
        self.assertEqual({e["type"] for e in events}, {"monitor_data"})
        self.assertEqual(list(events[-1]), ["type", "buttons", "x", "y", "wheel", "kbd",
                                            "mouseValid"])
        self.assertEqual(events[-1]["mouseValid"], 1)

    def test_ctrl_c_ends_with_0(self):
        self.stream("mouse")
        p = Running(self, self.driver.pipe, "monitor")
        p.wait_line(lambda line: "buttons" in line)
        p.proc.send_signal(signal.SIGINT)
        code, out, err = p.finish()
        self.assertEqual((code, err), (0, ""))
        for line in out.splitlines():
            self.assertRegex(line, MONITOR_LINE)


class GuardTest(LiveTestCase):
    def test_session_to_its_time_with_progress_and_table(self):
        self.stream("mouse")
        code, out, err = self.ctl("guard", "run", "--duration", "1000")
        self.assertEqual((code, err), (0, ""))
        result = result_part(out)
        progress = out[:len(out) - len(result)].splitlines()
        self.assertTrue(progress, out)
        for line in progress:
            self.assertEqual(GUARD_PROGRESS.fullmatch(line).group(1), "1.0", line)
        head = result.splitlines()[0]
        self.assertRegex(head, r"^session \d+, axis x, 1\.0 s: done \(timeout\) after 1\.\d s, "
                               r"\d+ frames, timebase device$")
        self.assertEqual(result.splitlines()[1], "intervals between direction reversals, in ms:")
        rows = axis_rows(result)
        # The simulated mouse reverses x every 40 ms and y every 60 ms.
        self.assertTrue(30 <= rows["x"][0][3] <= 50, result)
        self.assertTrue(50 <= rows["y"][0][3] <= 70, result)
        self.assertEqual(rows["x"][1], "yes", result)

        # status repeats the stored result.
        self.assertEqual(self.ctl("guard", "status"), (0, result, ""))

    def test_ctrl_c_stops_the_session_and_shows_its_result(self):
        self.stream("mouse")
        p = Running(self, self.driver.pipe, "guard", "run", "--axis", "y", "--duration", "15000")
        p.wait_line(lambda line: line.startswith("running "))
        p.proc.send_signal(signal.SIGINT)
        code, out, err = p.finish()
        self.assertEqual((code, err), (0, "zarnctl: stopping the session (Ctrl+C again quits "
                                          "at once)\n"))
        self.assertRegex(result_part(out).splitlines()[0],
                         r"^session \d+, axis y, 15\.0 s: done \(stopped\) after \d+\.\d s, ")

    def test_json_lines_of_one_session(self):
        code, out, err = self.ctl("guard", "run", "--duration", "1000", "--json")
        self.assertEqual((code, err), (0, ""))
        events = [json.loads(line) for line in out.splitlines()]
        begin = [e for e in events if e["type"] == "send_result"]
        self.assertEqual(begin, [{"type": "send_result", "ok": True, "cmd": "human_guard_begin"}])
        guard = [e for e in events if e["type"] == "human_guard"]
        self.assertEqual(len(guard) + 1, len(events))
        self.assertEqual({e["session"] for e in guard}, {guard[0]["session"]})
        self.assertEqual([e["phase"] for e in guard[:-1]], ["running"] * (len(guard) - 1))
        self.assertEqual((guard[-1]["phase"], guard[-1]["reason"]), ("done", "timeout"))

        code, out, err = self.ctl("guard", "status", "--json")
        self.assertEqual((code, out, err), (0, json.dumps(guard[-1], separators=(",", ":"))
                                            + "\n", ""))


class EndsTest(DriverTestCase):
    """The driver going away under a running command, a refusal, bad command lines."""

    def test_driver_shutdown_under_monitor_and_guard(self):
        for args, code, stdout_mark, error in [
            (("monitor",), 2, None, "zarnctl: the driver closed the pipe\n"),
            (("guard", "run", "--duration", "15000"), 1, "error (shutdown)",
             "zarnctl: the session ended early: the driver shut down\n"),
        ]:
            with self.subTest(args=args):
                driver = Driver(self.subdir(args[0]))
                self.addCleanup(driver.kill)
                driver.start()
                p = Running(self, driver.pipe, *args)
                p.wait_line(lambda line: line.startswith(("mouse:", "running ")))
                self.assertEqual(driver.stop(), 0)
                got, out, err = p.finish()
                self.assertEqual((got, err), (code, error), out)
                if stdout_mark:
                    self.assertIn(stdout_mark, result_part(out).splitlines()[0])

    def test_refused_begin(self):
        pipe = os.path.join(self.dir, "fake")
        fake = FakeDriver(tools_path(pipe), {"human_guard_begin": [
            event_line("send_result", ok=False, cmd="human_guard_begin")]})
        self.addCleanup(fake.close)
        self.assertEqual(run_ctl(pipe, "guard", "run"),
                         (1, "", "zarnctl: the driver refused to start a human-guard session\n"))

    def test_usage_and_unreachable(self):
        missing = os.path.join(self.dir, "none")
        for args, code in [
            (("net",), 64), (("net", "start", "--port", "0"), 64), (("monitor", "--count", "0"), 64),
            (("guard", "run", "--axis", "z"), 64), (("guard", "status", "x"), 64),
            (("net", "stats"), 2), (("monitor",), 2), (("guard", "run"), 2),
        ]:
            with self.subTest(args=args):
                got, out, err = run_ctl(missing, *args)
                self.assertEqual((got, out), (code, ""))
                self.assertRegex(err, r"^zarnctl: [^\n]+\n$")
                if code == 2:
                    self.assertTrue(err.startswith("zarnctl: cannot reach the driver"), err)


if __name__ == "__main__":
    unittest.main()
