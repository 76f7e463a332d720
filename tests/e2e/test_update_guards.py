"""Both update jobs when things go wrong around them: firmware paths that are no ordinary
file or far too large (folder, FIFO, 6 GiB sparse file, an oversized Base64 image) end with
one failure and leave the driver serving requests and the main connection alone; a
shutdown during an update that gets no answers ends quickly with the job cancelled; a rate
the device does not have is never sent to it; one board query at a time; no second update
job starts on the connection another one holds."""
import base64
import os
import re
import time
import unittest

from e2e_update import (JOB_TIMEOUT, MS, UpdateTestCase, b64, done, image_of, log, log_re,
                        progress, request)
from zarn_e2e import event_line
import test_update_board as board_events
import test_update_device as device_events

FIRMWARE_MAX = 16 * 1024 * 1024
VERSION = event_line("version", version="1.17.0")
APP = "ZARN-2MCU-APP v2.3.0"


OVERSIZED_TIMEOUT = 120.0


class FirmwareGuardsTest(UpdateTestCase):
    def setup_device(self, baud=921600):
        work = self.subdir("device")
        self.port_dir = self.subdir("device/ports")
        sim = self.start_sim(f"ttyZ0:{baud}", extra_args=["--no-ack"])
        driver = self.start_serial_driver(workdir=work)
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", baud)
        return sim, driver, c

    def setup_board(self, settings=(), mode="app"):
        work = self.subdir("board")
        self.port_dir = self.subdir("board/ports")
        sysfs = self.subdir("board/sys")
        board = "B:ttyB0:ttyB1" + (":iap" if mode == "iap" else "")
        sim = self.start_sim(extra_args=["--board", board, "--sysfs-root", sysfs,
                                         "--no-ack"])
        for s in settings:
            sim.ok(s)
        driver = self.start_serial_driver(workdir=work, extra_args=["--sysfs-root", sysfs])
        return sim, driver, self.connect(driver)

    def bad_files(self):
        """(label, path, the job's failure text)."""
        folder = self.subdir("a folder")
        fifo = os.path.join(self.dir, "fw.fifo")
        os.mkfifo(fifo)
        huge = os.path.join(self.dir, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(6 << 30)  # sparse: no disk used
        return [
            ("folder", folder, f"固件文件不是普通文件: {folder}"),
            ("FIFO without a writer", fifo, f"固件文件不是普通文件: {fifo}"),
            ("6 GiB sparse file", huge,
             f"固件文件过大: {6 << 30} 字节 (上限 {FIRMWARE_MAX} 字节)"),
        ]

    def oversized_base64(self):
        return base64.b64encode(bytes(FIRMWARE_MAX + 1)).decode("ascii")

    def assert_bad_files_refused(self, c, kind, done_kind, start):
        for label, path, text in self.bad_files():
            with self.subTest(label):
                c.request(start(path))
                self.read_until(c, [log(kind, text, "err"), done(done_kind, False, text)],
                                timeout=10.0)
                # The pipe is still served.
                self.assert_answers(c, [request("get_version")], [VERSION])

    def test_device_job_refuses_bad_files_without_touching_the_device(self):
        sim, driver, c = self.setup_device()
        sim.received("ttyZ0")
        self.assert_bad_files_refused(
            c, "iap_log", "iap_done", lambda p: request("iap_start", path=p, baud=0))
        text = f"固件数据过大: {FIRMWARE_MAX + 1} 字节 (上限 {FIRMWARE_MAX} 字节)"
        c.request(request("iap_start_mem", data=self.oversized_base64(), baud=0))
        # 22 MB of Base64 on the pipe thread: sanitizer builds take tens of seconds.
        self.read_until(c, [log("iap_log", text, "err"), done("iap_done", False, text)],
                        timeout=OVERSIZED_TIMEOUT)
        # The main connection was never taken over, and nothing went to the device.
        self.assert_port_held(sim, "ttyZ0")
        self.assertEqual(sim.received("ttyZ0"), [])
        c.request(request("get_state"))
        _, parsed = c.read_lines(count=1, timeout=5.0)
        self.assertTrue(parsed[0]["serialConnected"])

    def test_board_job_refuses_bad_files_without_touching_the_board(self):
        sim, driver, c = self.setup_board()
        self.connect_ok(c, "ttyB0", 115200)
        self.assert_bad_files_refused(
            c, "iap2_log", "iap2_done", lambda p: request("towmcu_start", port="ttyB0", path=p))
        text = f"固件数据过大: {FIRMWARE_MAX + 1} 字节 (上限 {FIRMWARE_MAX} 字节)"
        c.request(request("towmcu_start_mem", port="ttyB0", data=self.oversized_base64()))
        self.read_until(c, [log("iap2_log", text, "err"), done("iap2_done", False, text)],
                        timeout=OVERSIZED_TIMEOUT)
        self.assert_port_held(sim, "ttyB0")
        c.request(request("get_state"))
        _, parsed = c.read_lines(count=1, timeout=5.0)
        self.assertTrue(parsed[0]["serialConnected"])

    def test_rate_the_device_does_not_have_is_never_sent(self):
        sim, driver, c = self.setup_device()
        data = image_of(61)
        path = self.firmware(data)
        for label, requested, shown in [("unknown rate", 12345, 12345),
                                        ("negative rate", -1, 4294967295)]:
            with self.subTest(label):
                sim.received("ttyZ0")
                c.request(request("iap_start", path=path, baud=requested))
                self.read_until(c, [
                    log("iap_log", "固件大小: 61 字节 (0.1 KB)"),
                    log("iap_log", "打开 ttyZ0 @ 921600 ..."),
                    log("iap_log", "已连接 @ 921600"),
                    log("iap_log", f"切换波特率 921600 -> {shown} ..."),
                    log("iap_log", "波特率切换失败", "err"), done("iap_done", False, "波特率切换失败")],
                    timeout=20.0)
                frames = [item.get("frame", "") for item in sim.received("ttyZ0")]
                self.assertFalse([f for f in frames if '"cmd":133' in f], frames)

    def test_shutdown_during_an_unanswered_update_is_quick_and_cancels_the_job(self):
        sim, driver, c = self.setup_device()
        sim.ok("iapfault ttyZ0 dropall program")
        c.request(request("iap_start", path=self.firmware(image_of(120)), baud=0))
        self.read_until(c, [
            log("iap_log", "固件大小: 120 字节 (0.1 KB)"), log("iap_log", "打开 ttyZ0 @ 921600 ..."),
            log("iap_log", "已连接 @ 921600"), log("iap_log", "保持当前波特率 921600 (不切换)"),
            log("iap_log", "发送擦除命令..."), progress("iap_progress", 0, 2, "擦除"),
            log_re("iap_log", rf"擦除成功 \({MS}ms, 尝试 1 次, 最坏单次 {MS}ms\)"),
            log("iap_log", "开始编程 (2 块, 单块 3000 ms 超时) ...")], timeout=20.0, quiet=None)
        time.sleep(0.5)  # block 1 now waits for an answer that never comes
        t0 = time.monotonic()
        self.assertEqual(driver.stop(), 0, driver.stderr.decode("utf-8", "replace"))
        took = time.monotonic() - t0
        # Three unanswered attempts alone would take 9 s; the installer waits 10 s.
        self.assertLess(took, 3.0)
        raw, _ = c.read_lines(timeout=5.0, quiet=0.5)
        self.assertEqual(raw, [log("iap_log", "用户取消", "err"), done("iap_done", False, "用户取消")])

    def test_one_board_query_at_a_time(self):
        sim, driver, c = self.setup_board(["boardcfg B appear never"])
        c.request(request("towmcu_enter_iap", port="ttyB1"))
        self.read_until(c, [log("iap2_log", "发送进入下载模式 (cmd 50) ...")], quiet=None)
        # The enter-IAP query now searches for the loader port for 10 s.
        self.assert_answers(c, [request("towmcu_query_version", port="ttyB0"),
                                request("towmcu_enter_iap", port="ttyB0")],
                            [log("iap2_log", "升级正在进行中", "warn")] * 2)
        self.read_until(c, [log("iap2_log", "寻找 IAP 端口 (TOWMCUIAP) ..."),
                            log("iap2_log", "未找到 IAP 端口 — 请检查设备", "err"),
                            event_line("iap_entered", port="")], timeout=20.0)
        # Once it has ended, the next query runs.
        c.request(request("towmcu_query_version", port="ttyB0"))
        self.read_until(c, [event_line("towmcu_version", port="ttyB0", version=APP, mode="APP"),
                            log("iap2_log", f"[APP] {APP}", "info")], timeout=10.0)

    def test_no_second_job_on_a_held_connection(self):
        """Each start comes in one write right behind a job that holds the main connection: a
        start of the other job on that connection is refused (the warning of its own kind),
        the running job ends as it would alone, and the connection is given back once."""
        n = 2
        data = image_of(61)
        busy_device = log("iap_log", "升级正在进行中", "warn")
        busy_board = log("iap2_log", "升级正在进行中", "warn")
        # (label, the running job's kind, its start, the refused starts with their answers,
        #  the running job's events, the connection afterwards)
        cases = [
            ("device job holds ttyZ0", "iap_", "device",
             lambda path: request("iap_start", path=path, baud=0),
             [request("towmcu_start", port="ttyZ0", path="/tmp/fw.bin"),
              request("towmcu_start_mem", port="ttyZ0", data=b64(data))],
             [busy_board, busy_board],
             [*device_events.opening(61, "ttyZ0", 921600,
                                     [log("iap_log", "保持当前波特率 921600 (不切换)")]),
              *device_events.erase_ok(n), *device_events.programming(n),
              *device_events.verifying(n), *device_events.ending(n, "ttyZ0", 921600)],
             ("ttyZ0", 921600)),
            ("board job holds ttyB0", "iap2_", "board",
             lambda path: request("towmcu_start", port="ttyB0", path=path),
             [request("iap_start", path="/tmp/fw.bin", baud=0),
              request("iap_start_mem", data=b64(data), baud=0)],
             [busy_device, busy_device],
             [board_events.size_line(61), log("iap2_log", "确认设备模式 ..."),
              log("iap2_log", f"当前: [IAP] {board_events.IAP}", "info"),
              *board_events.flashing(n), *board_events.RECONNECTED],
             ("ttyB0", 115200)),
        ]
        for label, kind, setup, start, refused, answers, job, (port, baud) in cases:
            with self.subTest(label):
                if setup == "device":
                    sim, driver, c = self.setup_device()
                else:
                    sim, driver, c = self.setup_board(mode="iap")
                    self.connect_ok(c, "ttyB0", 115200)
                c.request(start(self.firmware(data)), *refused)
                raw, _ = c.read_lines(count=len(answers) + len(job), timeout=JOB_TIMEOUT)
                # The refusals come from the pipe thread, the job's events from its own: each
                # stream in its order.
                own = [l for l in raw if l.startswith(b'{"type":"' + kind.encode())
                       or l.startswith(b'{"type":"serial_')]
                other = [l for l in raw if l not in own]
                self.assertEqual(other, answers, self.show(raw, answers + job))
                self.assertEqual(len(own), len(job), self.show(own, job))
                for i, (got, want) in enumerate(zip(own, job)):
                    ok = want.fullmatch(got) if isinstance(want, re.Pattern) else got == want
                    self.assertTrue(ok, f"line {i}:\n{self.show(own, job)}")
                more, _ = c.read_lines(quiet=0.5, timeout=1.5)
                self.assertEqual(more, [], "unexpected further events")
                self.assert_port_held(sim, port)
                c.request(request("get_state"))
                _, parsed = c.read_lines(count=1, timeout=5.0)
                self.assertEqual((parsed[0]["serialConnected"], parsed[0]["serialPort"],
                                  parsed[0]["serialBaud"]), (True, port, baud))
                self.check_clean_exit(driver)


if __name__ == "__main__":
    unittest.main()
