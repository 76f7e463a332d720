"""The two-MCU board end to end: port list and driver check from the simulator's sysfs tree,
version query, enter-IAP, and firmware updates (board in its application or already in its
loader, loader port that never appears, erase answered late, cancel, the main serial
connection handed back), with the exact sequence of events."""
import unittest

from e2e_update import (MS, SECONDS, UpdateTestCase, done, image_of, log, log_re,
                        no_retry_tail, phase_progress, progress, request)
from zarn_e2e import event_line

K = "iap2_log"
P = "iap2_progress"
D = "iap2_done"
APP = "ZARN-2MCU-APP v2.3.0"
IAP = "ZARN-2MCU-IAP v1.0.0"


def flashing(n, port_rx=None, erase=None):
    erase_line = erase or log_re(
        K, rf"擦除成功 \({MS}ms, 尝试 1 次, 最坏单次 {MS}ms, RX累计 16B\)")
    return [log(K, "发送擦除命令 ..."), progress(P, 0, n, "擦除"), erase_line,
            log(K, f"开始编程 ({n} 块, 单块 3000 ms 超时) ..."), *phase_progress(P, n, "编程"),
            log_re(K, rf"编程完成: 总耗时 {SECONDS}s \({SECONDS} KB/s\), 单块最坏 {MS}ms / "
                      rf"平均 {MS}ms, " + no_retry_tail(n)),
            log(K, "开始校验 ..."), progress(P, 0, n, "校验"), *phase_progress(P, n, "校验"),
            log_re(K, rf"校验通过: 总耗时 {SECONDS}s, 单块最坏 {MS}ms / 平均 {MS}ms, "
                      + no_retry_tail(n)),
            log(K, "发送结束命令 ..."), progress(P, n, n, "完成"),
            log(K, "固件升级完成! 设备将跳转到 APP ..."), done(D, True)]


def app_to_iap(iap_port):
    return [log(K, "确认设备模式 ..."), log(K, f"当前: [APP] {APP}", "info"),
            log(K, "设备在 APP 模式 — 发送进入下载模式 (cmd 50) ..."),
            log(K, "寻找 IAP 端口 (TOWMCUIAP) ..."), log(K, f"IAP 端口: {iap_port} (ZARN-IAP)", "info")]


def size_line(size):
    return log(K, f"固件大小: {size} 字节 ({size / 1024:.1f} KB)")


RECONNECTED = [log(K, "等待设备重启 ..."), log(K, "已重新连接串口", "info")]


class BoardTest(UpdateTestCase):
    def setup_board(self, mode="app", tag="run"):
        work = self.subdir(tag)
        self.port_dir = self.subdir(tag + "/ports")
        sysfs = self.subdir(tag + "/sys")
        board = "B:ttyB0:ttyB1" + (":iap" if mode == "iap" else "")
        sim = self.start_sim(extra_args=["--board", board, "--sysfs-root", sysfs, "--no-ack"])
        driver = self.start_serial_driver(workdir=work, extra_args=["--sysfs-root", sysfs])
        return sim, driver, self.connect(driver)

    def test_updates(self):
        size = 61
        n = 2
        # (label, board mode, board settings, connect main to, port, expected after size line)
        cases = [
            ("application, loader on another port, main connection handed back", "app",
             [], "ttyB0", "ttyB0",
             [*app_to_iap("B-iap"), *flashing(n), *RECONNECTED]),
            ("already in the loader, main connection elsewhere", "iap", [], "ttyB1", "ttyB0",
             [log(K, "确认设备模式 ..."), log(K, f"当前: [IAP] {IAP}", "info"), *flashing(n)]),
            ("erase answered on the second attempt", "iap", ["iapfault B drop 1"], None, "ttyB0",
             [log(K, "确认设备模式 ..."), log(K, f"当前: [IAP] {IAP}", "info"),
              *flashing(n, erase=log_re(
                  K, rf"擦除成功 \({MS}ms, 尝试 2 次, 最坏单次 (29\d\d|3\d\d\d)ms, RX累计 16B\)"))]),
            ("loader port never appears", "app", ["boardcfg B appear never"], None, "ttyB0",
             [log(K, "确认设备模式 ..."), log(K, f"当前: [APP] {APP}", "info"),
              log(K, "设备在 APP 模式 — 发送进入下载模式 (cmd 50) ..."),
              log(K, "寻找 IAP 端口 (TOWMCUIAP) ..."),
              log(K, "未找到 IAP 端口 — 设备未进入下载模式", "err"),
              done(D, False, "未找到 IAP 端口 — 设备未进入下载模式")]),
        ]
        for label, mode, settings, main_port, port, expected in cases:
            with self.subTest(label):
                sim, driver, c = self.setup_board(mode, tag=label.split(",")[0])
                for s in settings:
                    sim.ok(s)
                if main_port:
                    self.connect_ok(c, main_port, 115200)
                data = image_of(size)
                c.request(request("towmcu_start", port=port, path=self.firmware(data)))
                self.read_until(c, [size_line(size), *expected])
                if expected[-1] != done(D, False, "未找到 IAP 端口 — 设备未进入下载模式"):
                    self.assert_image(sim, "B", data)
                if main_port:
                    self.assert_port_held(sim, main_port)
                self.check_clean_exit(driver)

    def test_cancel_between_blocks(self):
        sim, driver, c = self.setup_board("iap")
        sim.ok("iapfault B delay 300")
        self.connect_ok(c, "ttyB0", 115200)
        size = 5 * 60
        c.request(request("towmcu_start", port="ttyB0", path=self.firmware(image_of(size))))
        self.read_until(c, [size_line(size), log(K, "确认设备模式 ..."),
                            log(K, f"当前: [IAP] {IAP}", "info"), log(K, "发送擦除命令 ..."),
                            progress(P, 0, 5, "擦除")], quiet=None)
        c.request(request("towmcu_start", port="ttyB0", path=self.firmware(b"x")),
                  request("towmcu_start_mem", port="ttyB0", data="QQ=="),
                  request("towmcu_list_ports"), request("towmcu_cancel"))
        self.read_until(c, [log(K, "升级正在进行中", "warn"), log(K, "升级正在进行中", "warn"),
                            event_line("towmcu_ports", ports=[]),
                            log_re(K, rf"擦除成功 \({MS}ms, 尝试 1 次, 最坏单次 {MS}ms, RX累计 16B\)"),
                            log(K, "开始编程 (5 块, 单块 3000 ms 超时) ..."),
                            log(K, "用户取消", "err"), done(D, False, "用户取消"), *RECONNECTED])

    def test_ports_version_and_enter_iap(self):
        sim, driver, c = self.setup_board("app")
        self.connect_ok(c, "ttyB0", 115200)
        ports = c.request(request("towmcu_list_ports"))
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        self.assertEqual(parsed[0]["type"], "towmcu_ports")
        self.assertEqual([(p["port"], p["serial"], p["side"]) for p in parsed[0]["ports"]],
                         [("ttyB0", "TOWMCULEFT", "Left"), ("ttyB1", "TOWMCURIGHT", "Right")])
        self.assertTrue(all(p["desc"] for p in parsed[0]["ports"]))
        self.assert_answers(c, [request("check_ch343_driver")],
                            [event_line("ch343_driver_status", present=True, problem=False,
                                        problems=[])])
        # The port the main connection holds cannot be opened for the query.
        c.request(request("towmcu_query_version", port="ttyB0"))
        self.read_until(c, [event_line("towmcu_version", port="ttyB0", version="", mode="APP"),
                            log(K, "查询版本失败 — 设备无响应", "err")], timeout=10.0)
        c.request(request("towmcu_query_version", port="ttyB1"))
        self.read_until(c, [event_line("towmcu_version", port="ttyB1", version=APP, mode="APP"),
                            log(K, f"[APP] {APP}", "info")], timeout=10.0)
        c.request(request("towmcu_query_version"))
        self.read_until(c, [log(K, "No port specified", "err")], timeout=10.0)
        c.request(request("towmcu_enter_iap", port="ttyB1"))
        self.read_until(c, [log(K, "发送进入下载模式 (cmd 50) ..."),
                            log(K, "寻找 IAP 端口 (TOWMCUIAP) ..."),
                            log(K, "已进入 IAP: B-iap (ZARN-IAP)", "info"),
                            event_line("iap_entered", port="B-iap")], timeout=20.0)
        c.request(request("towmcu_list_ports"))
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        self.assertIn(("B-iap", "TOWMCUIAP", "IAP"),
                      [(p["port"], p["serial"], p["side"]) for p in parsed[0]["ports"]])

    def test_refusals(self):
        sim, driver, c = self.setup_board("app")
        cases = [
            (request("towmcu_start", port="ttyB0"), "未指定端口或固件"),
            (request("towmcu_start", path="/x.bin"), "未指定端口或固件"),
            (request("towmcu_start_mem", port="ttyB0"), "未指定端口或固件数据"),
            (request("towmcu_start_mem", data="QQ=="), "未指定端口或固件数据"),
            (request("towmcu_start_mem", port="ttyB0", data="Q==="), "固件 Base64 解码失败"),
            (request("towmcu_enter_iap"), "No port specified"),
        ]
        for line, text in cases:
            with self.subTest(line):
                self.assert_answers(c, [line], [log(K, text, "err")])
        # Cancels answer nothing, whether or not an update runs.
        self.assert_answers(c, [request("towmcu_cancel"), request("iap_cancel")], [])
        empty = self.firmware(b"", "empty.bin")
        c.request(request("towmcu_start", port="ttyB0", path=empty))
        self.read_until(c, [log(K, "固件数据为空", "err"), done(D, False, "固件数据为空")])

    def test_driver_problem_reported(self):
        sim, driver, c = self.setup_board("app")
        sim.ok("boardcfg B unbound on")
        c.request(request("check_ch343_driver"))
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        st = parsed[0]
        self.assertEqual((st["present"], st["problem"]), (True, True))
        self.assertEqual({(p["pid"], p["code"]) for p in st["problems"]}, {("FE0C", 28)})

    def test_zarnctl_flash_board(self):
        sim, driver, c = self.setup_board("app")
        data = image_of(100)
        c.close()  # the pipe serves one client: zarnctl is the UI now
        out = self.flash_ok(driver, "flash-board", "--port", "ttyB0", self.firmware(data))
        self.assertIn("progress: 完成 (2/2)", out)
        self.assert_image(sim, "B", data)


if __name__ == "__main__":
    unittest.main()
