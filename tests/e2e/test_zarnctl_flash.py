"""zarnctl flash, flash-board and cancel against a scripted stand-in for the driver: a Unix
socket server that answers each request type with a fixed sequence of event lines."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from zarn_e2e import DriverTestCase, event_line, tools_path, zarnctl_path


def log(message, cls="", kind="iap"):
    return event_line(kind + "_log", message=message, cls=cls)


def progress(current, total, status, kind="iap"):
    return event_line(kind + "_progress", current=current, total=total, status=status)


def done(success, error="", code=None, kind="iap"):
    body = {"success": success, "error": error}
    if code is not None:
        body["code"] = code
    return event_line(kind + "_done", **body)


CLOSE = object()  # script step: the stand-in closes the client's connection


class FakeDriver:
    """Serves one client at a time on `path`. `script` maps a request type to the event lines
    (bytes), pauses (float seconds) and CLOSE steps it answers with. Every request line
    received is kept, parsed, in `requests`."""

    def __init__(self, path, script):
        self.path = path
        self.script = script
        self.requests = []
        self.cond = threading.Condition()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def close(self):
        self.sock.close()

    def wait_for(self, type_, timeout=10.0):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(r.get("type") == type_ for r in self.requests),
                                    timeout)
        if not ok:
            raise AssertionError(f"no {type_} request arrived; got {self.requests}")

    def types(self):
        with self.cond:
            return [r.get("type") for r in self.requests]

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                self._client(conn)

    def _client(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                req = json.loads(line)
                with self.cond:
                    self.requests.append(req)
                    self.cond.notify_all()
                for step in self.script.get(req.get("type"), []):
                    if step is CLOSE:
                        conn.shutdown(socket.SHUT_RDWR)
                        return
                    if isinstance(step, float):
                        time.sleep(step)
                    else:
                        conn.sendall(step + b"\n")


# A whole device update of a 3-block image, as the job reports it.
DEVICE_UPDATE = [
    log("固件大小: 150 字节 (0.1 KB)"),
    log("已连接 @ 115200", "info"),
    progress(0, 3, "擦除"),
    event_line("device_list", devices=[]),  # an event of another kind is not shown
    0.05,
    progress(1, 3, "编程 1/3"),
    log("编程块 2/3 触发重试: 第 2/3 次成功, 最坏 3001ms, 块耗时 3010ms", "warn"),
    0.05,
    progress(3, 3, "编程 3/3"),
    progress(0, 3, "校验"),
    0.05,
    progress(1, 3, "校验 1/3"),
    progress(3, 3, "校验 3/3"),
    progress(3, 3, "完成"),
    log("固件升级完成! 设备将重启进入 APP"),
    done(True),
]

DEVICE_UPDATE_PLAIN = [
    "log: 固件大小: 150 字节 (0.1 KB)",
    "info: 已连接 @ 115200",
    "progress: 擦除 (0/3)",
    "progress: 编程 1/3 (1/3)",
    "warn: 编程块 2/3 触发重试: 第 2/3 次成功, 最坏 3001ms, 块耗时 3010ms",
    "progress: 编程 3/3 (3/3)",
    "progress: 校验 (0/3)",
    "progress: 校验 1/3 (1/3)",
    "progress: 校验 3/3 (3/3)",
    "progress: 完成 (3/3)",
    "log: 固件升级完成! 设备将重启进入 APP",
    "done: ok",
]

# The rate part of a progress line depends on the timing; checked for form, then removed.
RATE = re.compile(r", \d+(?:\.\d)? [KM]?B/s, \d+:\d\d left$")


class ZarnctlFlashTest(DriverTestCase):
    def setUp(self):
        super().setUp()
        self.pipe = os.path.join(self.dir, "pipe")
        self.firmware = os.path.join(self.dir, "fw 1.bin")
        with open(self.firmware, "wb") as f:
            f.write(bytes(range(150)))

    def fake(self, script):
        f = FakeDriver(tools_path(self.pipe), script)
        self.addCleanup(f.close)
        return f

    def ctl(self, *args, timeout=20):
        return subprocess.run([zarnctl_path(), "--pipe", self.pipe, *args], capture_output=True,
                              timeout=timeout, cwd=self.dir)

    def start_ctl(self, *args):
        p = subprocess.Popen([zarnctl_path(), "--pipe", self.pipe, *args], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def plain_lines(self, out):
        text = out.decode("utf-8")
        self.assertIsNone(re.search(r"[\x00-\x09\x0b-\x1f\x7f]", text), "control characters")
        lines = text.splitlines()
        for line in lines:
            if RATE.search(line):
                self.assertTrue(line.startswith("progress: "), line)
        return [RATE.sub("", line) for line in lines]

    def test_device_update_succeeds_with_one_plain_line_per_event(self):
        f = self.fake({"iap_start": DEVICE_UPDATE})
        r = self.ctl("flash", "--baud", "921600", "fw 1.bin")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(self.plain_lines(r.stdout), DEVICE_UPDATE_PLAIN)
        self.assertEqual(f.requests, [{"type": "iap_start", "path": self.firmware, "baud": 921600}])

    def test_flash_with_port_connects_first_then_starts(self):
        f = self.fake({
            "serial_connect": [event_line("serial_connected", port="ttyUSB0", baud=115200),
                               event_line("device_list", devices=[])],
            "iap_start": DEVICE_UPDATE,
        })
        r = self.ctl("flash", "--port", "ttyUSB0", self.firmware)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(f.requests, [
            {"type": "serial_connect", "port": "ttyUSB0", "baud": 0},
            {"type": "iap_start", "path": self.firmware, "baud": 0},
        ])

    def test_flash_with_port_that_cannot_connect_starts_nothing(self):
        f = self.fake({"serial_connect": [event_line("serial_error", message="无法检测到设备")]})
        r = self.ctl("flash", "--port", "ttyUSB9", self.firmware)
        self.assertEqual(r.returncode, 1)
        self.assertIn("无法检测到设备", r.stderr.decode())
        self.assertEqual(f.types(), ["serial_connect"])

    def test_board_update_follows_the_board_events(self):
        f = self.fake({"towmcu_start": [
            log("当前: [IAP] V2.1-IAP", "info", kind="iap2"),
            progress(0, 1, "擦除", kind="iap2"),
            progress(1, 1, "编程 1/1", kind="iap2"),
            done(True, kind="iap"),  # the device job's end is not the board's
            done(True, kind="iap2"),
        ]})
        r = self.ctl("flash-board", "--port", "ttyACM1", "fw 1.bin")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(self.plain_lines(r.stdout), [
            "info: 当前: [IAP] V2.1-IAP", "progress: 擦除 (0/1)", "progress: 编程 1/1 (1/1)",
            "done: ok"])
        self.assertEqual(f.requests,
                         [{"type": "towmcu_start", "port": "ttyACM1", "path": self.firmware}])

    def test_failures_and_refusals_exit_1_with_the_text(self):
        cases = [
            ("verify mismatch", "flash", "iap_start",
             [progress(0, 1, "校验"), log("校验块 1/1 失败 — 固件不匹配", "err"),
              done(False, "校验块 1/1 失败 — 固件不匹配", "FIRMWARE_MISMATCH")],
             "校验块 1/1 失败 — 固件不匹配 (code FIRMWARE_MISMATCH)"),
            ("update running", "flash", "iap_start", [log("升级正在进行中", "warn")],
             "升级正在进行中"),
            ("board refused", "flash-board", "towmcu_start",
             [log("未指定端口或固件", "err", kind="iap2")], "未指定端口或固件"),
            ("board cannot talk", "flash-board", "towmcu_start",
             [progress(0, 2, "擦除", kind="iap2"),
              done(False, "擦除: 响应超时", kind="iap2")], "擦除: 响应超时"),
        ]
        for name, command, request, events, text in cases:
            with self.subTest(name):
                f = self.fake({request: events})
                args = [command, "--port", "ttyACM1", self.firmware] if command == "flash-board" \
                    else [command, self.firmware]
                r = self.ctl(*args)
                f.close()
                os.unlink(tools_path(self.pipe))
                self.assertEqual(r.returncode, 1)
                self.assertIn(text, r.stderr.decode())
                self.assertEqual(f.types(), [request])

    def test_ctrl_c_cancels_and_waits_for_the_end(self):
        f = self.fake({
            "iap_start": [progress(0, 5, "擦除"), progress(1, 5, "编程 1/5")],
            "iap_cancel": [0.3, log("用户取消", "err"), done(False, "用户取消")],
        })
        p = self.start_ctl("flash", self.firmware)
        self.assertTrue(p.stdout.readline().startswith(b"progress: "))
        p.send_signal(signal.SIGINT)
        f.wait_for("iap_cancel")
        self.assertIsNone(p.poll(), "quit before the update ended")
        out, err = p.communicate(timeout=10)
        self.assertEqual(p.returncode, 1)
        self.assertIn("用户取消", err.decode())
        self.assertIn("err: 用户取消", out.decode())
        self.assertEqual(f.types(), ["iap_start", "iap_cancel"])

    def test_second_ctrl_c_quits_at_once(self):
        f = self.fake({"towmcu_start": [progress(0, 5, "擦除", kind="iap2")]})
        p = self.start_ctl("flash-board", "--port", "ttyACM1", self.firmware)
        self.assertTrue(p.stdout.readline().startswith(b"progress: "))
        p.send_signal(signal.SIGINT)
        f.wait_for("towmcu_cancel")
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=5)
        self.assertEqual(p.returncode, 130)
        self.assertEqual(f.types(), ["towmcu_start", "towmcu_cancel"])

    def test_driver_closing_the_pipe_before_the_end_exits_2(self):
        version = event_line("version", version="1.17.0")
        rows = [
            # (arguments, script, the lines on stdout, the closing words on stderr)
            (["flash", self.firmware], {"iap_start": [progress(0, 5, "擦除"), CLOSE]},
             ["progress: 擦除 (0/5)"], "closed the pipe before the update finished"),
            (["flash", "--port", "ttyUSB0", self.firmware], {"serial_connect": [CLOSE]}, [],
             "closed the pipe before the update finished"),
            (["flash-board", "--port", "p", self.firmware], {"towmcu_start": [CLOSE]}, [],
             "closed the pipe before the update finished"),
            (["--quiet", "5000", "send", '{"type":"get_version"}'],
             {"get_version": [version, CLOSE]}, [version.decode()], "the driver closed the pipe"),
            (["cancel"], {"iap_cancel": [CLOSE]}, [], "the driver closed the pipe"),
            (["status"], {"get_state": [CLOSE]}, [], "the driver closed the pipe"),
        ]
        for args, script, stdout, words in rows:
            with self.subTest(args=args):
                f = self.fake(script)
                r = self.ctl(*args)
                f.close()
                os.unlink(tools_path(self.pipe))
                self.assertEqual(r.returncode, 2, r.stderr.decode())
                self.assertEqual(self.plain_lines(r.stdout), stdout)
                self.assertIn(words, r.stderr.decode())

    def test_cancel_sends_the_one_request(self):
        # The version answer behind the cancel shows zarnctl that the driver read it.
        f = self.fake({"get_version": [event_line("version", version="1.17.0")]})
        for args, request in ((["cancel"], "iap_cancel"), (["cancel", "--board"], "towmcu_cancel")):
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                f.wait_for(request)
        self.assertEqual(f.types(), ["iap_cancel", "get_version", "towmcu_cancel", "get_version"])

    def test_unreachable_driver_exits_2(self):
        for args in (["flash", self.firmware], ["flash-board", "--port", "p", self.firmware],
                     ["cancel"]):
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(tools_path(self.pipe), r.stderr.decode())

    def test_missing_firmware_is_refused_before_anything_is_sent(self):
        f = self.fake({})
        for name in ("no-such.bin", self.dir):
            with self.subTest(file=name):
                r = self.ctl("flash", name)
                self.assertEqual(r.returncode, 1)
                self.assertIn(name, r.stderr.decode())
        self.assertEqual(f.requests, [])

    def test_bad_command_lines_exit_64(self):
        for args in (["flash"], ["flash", "--baud", "fast", "x.bin"], ["flash", "a.bin", "b.bin"],
                     ["flash", "--bogus", "a.bin"], ["flash-board", "fw.bin"],
                     ["flash-board", "--port", "p", "--baud", "9600", "fw.bin"],
                     ["cancel", "now"]):
            with self.subTest(args=args):
                r = self.ctl(*args)
                self.assertEqual(r.returncode, 64)
                self.assertNotEqual(r.stderr, b"")

    def test_help_names_the_update_commands(self):
        r = subprocess.run([zarnctl_path(), "--help"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        for word in (b"flash [--port P] [--baud B] FILE", b"flash-board --port P FILE",
                     b"cancel [--board]"):
            self.assertIn(word, r.stdout)


if __name__ == "__main__":
    unittest.main()
