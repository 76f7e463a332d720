"""Device firmware updates end to end: iap_start / iap_start_mem / iap_cancel against a
zarn-devsim device that speaks the update protocol. Each scenario checks the exact sequence
of events (patterns only where a text carries a measured time), and the image the device
ends up with."""
import json
import re
import time
import unittest

from e2e_update import (MS, SECONDS, UpdateTestCase, b64, done, image_of, log, log_re,
                        no_retry_tail, phase_progress, progress, request)
from zarn_e2e import event_line, serial_connect
import update_table

K = "iap_log"
P = "iap_progress"
D = "iap_done"


def opening(size, port, b, rate_lines):
    return [log(K, f"固件大小: {size} 字节 ({size / 1024:.1f} KB)"),
            log(K, f"打开 {port} @ {b} ..."),
            log(K, f"已连接 @ {b}"),
            *rate_lines]


def erase_ok(n):
    return [log(K, "发送擦除命令..."), progress(P, 0, n, "擦除"),
            log_re(K, rf"擦除成功 \({MS}ms, 尝试 1 次, 最坏单次 {MS}ms\)")]


def programming(n, tail=None):
    return [log(K, f"开始编程 ({n} 块, 单块 3000 ms 超时) ..."),
            *phase_progress(P, n, "编程"),
            log_re(K, rf"编程完成: 总耗时 {SECONDS}s \({SECONDS} KB/s\), 单块最坏 {MS}ms / "
                      rf"平均 {MS}ms, " + (tail or no_retry_tail(n)))]


def verifying(n):
    return [log(K, "开始校验..."), progress(P, 0, n, "校验"), *phase_progress(P, n, "校验"),
            log_re(K, rf"校验通过: 总耗时 {SECONDS}s, 单块最坏 {MS}ms / 平均 {MS}ms, "
                      + no_retry_tail(n))]


def ending(n, port, b):
    return [log(K, "发送结束命令..."), progress(P, n, n, "完成"),
            log(K, "固件升级完成! 设备将重启进入 APP"), done(D, True),
            log(K, "等待设备重启..."), log(K, "重新连接设备..."),
            event_line("serial_connected", port=port, baud=b), log(K, f"已重连 @ {b}", "info")]


def wire(ev):
    """A table event (update_table) as the exact line the driver writes, or as a pattern
    over it when a member is given by a regular expression."""
    holes = {}
    body = {}
    for key, value in ev.items():
        if isinstance(value, update_table.Pattern):
            body[key] = f"@@{key}@@"
            holes[body[key]] = value.regex
        else:
            body[key] = value
    line = json.dumps(body, ensure_ascii=False, separators=(",", ":"))
    if not holes:
        return line.encode("utf-8")
    pattern = re.escape(line)
    for hole, regex in holes.items():
        pattern = pattern.replace(re.escape(hole), regex)
    return re.compile(pattern.encode("utf-8"))


def n_blocks(size):
    return (size + 59) // 60


class DeviceUpdateTest(UpdateTestCase):
    def setup_device(self, baud, connect=True, tag="run"):
        """A device on ttyZ0 and a driver, in a directory of their own (scenarios in one test
        each get a fresh pair)."""
        work = self.subdir(tag)
        self.port_dir = self.subdir(tag + "/ports")
        sim = self.start_sim(f"ttyZ0:{baud}", extra_args=["--no-ack"])
        driver = self.start_serial_driver(workdir=work)
        c = self.connect(driver)
        if connect:
            self.connect_ok(c, "ttyZ0", baud)
        return sim, driver, c

    def test_successful_updates(self):
        # (label, device rate, requested rate, image size, from memory, rate lines)
        cases = [
            ("61 bytes, rate kept", 921600, 0, 61, False,
             [log(K, "保持当前波特率 921600 (不切换)")]),
            ("120 bytes from Base64, same rate: no rate line", 921600, 921600, 120, True, []),
            ("25 blocks, rate switched", 115200, 921600, 25 * 60, False,
             [log(K, "切换波特率 115200 -> 921600 ..."), log(K, "波特率切换成功")]),
        ]
        for label, baud, requested, size, mem, rate_lines in cases:
            with self.subTest(label):
                sim, driver, c = self.setup_device(baud, tag=label.split(",")[0])
                data = image_of(size, seed=size)
                if mem:
                    c.request(request("iap_start_mem", data=b64(data), baud=requested))
                else:
                    c.request(request("iap_start", path=self.firmware(data), baud=requested))
                n = n_blocks(size)
                final = requested or baud
                self.read_until(c, [*opening(size, "ttyZ0", baud, rate_lines), *erase_ok(n),
                                    *programming(n), *verifying(n), *ending(n, "ttyZ0", final)])
                self.assert_image(sim, "ttyZ0", data)
                self.assert_port_held(sim, "ttyZ0")
                self.check_clean_exit(driver)

    def test_refusals_and_early_failures(self):
        sim, driver, c = self.setup_device(921600, connect=False)
        empty = self.firmware(b"", "empty.bin")
        cases = [
            ("no path", request("iap_start"), [log(K, "未选择固件文件", "err")]),
            ("no data", request("iap_start_mem"), [log(K, "未收到固件数据", "err")]),
            ("not Base64", request("iap_start_mem", data="QQ=A"),
             [log(K, "固件 Base64 解码失败", "err")]),
            ("empty file", request("iap_start", path=empty),
             [log(K, "固件数据为空", "err"), done(D, False, "固件数据为空")]),
            ("missing file", request("iap_start", path=empty + ".none"),
             [log(K, f"无法打开固件文件: {empty}.none", "err"),
              done(D, False, f"无法打开固件文件: {empty}.none")]),
            ("never connected: no port name", request("iap_start_mem", data=b64(b"A")),
             [log(K, "固件大小: 1 字节 (0.0 KB)"), log(K, "未指定串口端口", "err"),
              done(D, False, "未指定串口端口")]),
            ("enter download without a connection", request("iap_enter"),
             [log(K, "设备未连接", "err")]),
        ]
        for label, line, expected in cases:
            with self.subTest(label):
                c.request(line)
                self.read_until(c, expected, timeout=10.0)

    def test_scenario_table(self):
        """The table the Windows build runs under Wine too (update_table.py): error statuses,
        lost, late and data-laden replies, unplugs, a mismatch, a rate switch."""
        for sc in update_table.SCENARIOS:
            with self.subTest(sc.label):
                sim, driver, c = self.setup_device(921600, tag=sc.label.replace(" ", "-"))
                for fault in sc.faults:
                    sim.ok(f"iapfault ttyZ0 {fault}")
                sim.ok("xonxoff ttyZ0")
                c.request(request("iap_start", path=self.firmware(update_table.IMAGE),
                                  baud=sc.requested))
                self.read_until(c, [wire(e) for e in sc.events("ttyZ0", 921600)])
                if sc.image is not None:
                    self.assert_image(sim, "ttyZ0", sc.image)
                self.check_clean_exit(driver)

    def test_cancel_during_verify_and_second_start(self):
        sim, driver, c = self.setup_device(921600)
        size = 5 * 60
        n = 5
        data = image_of(size)
        sim.ok("iapfault ttyZ0 delay 300")
        c.request(request("iap_start", path=self.firmware(data), baud=0))
        self.read_until(c, [*opening(size, "ttyZ0", 921600,
                                     [log(K, "保持当前波特率 921600 (不切换)")]),
                            *erase_ok(n), *programming(n), log(K, "开始校验..."),
                            progress(P, 0, n, "校验")], quiet=None)
        # Both arrive while block 1 waits for its delayed answer.
        c.request(request("iap_start", path=self.firmware(data), baud=0), request("iap_cancel"))
        self.read_until(c, [log(K, "升级正在进行中", "warn"), progress(P, 1, n, "校验 1/5"),
                            log(K, "用户取消", "err"), done(D, False, "用户取消")])
        # The main serial connection stays closed after a failed update.
        self.assert_port_free_and_answering(sim, "ttyZ0")
        c.request(request("get_state"))
        raw, parsed = c.read_lines(count=1, timeout=5.0)
        self.assertFalse(parsed[0]["serialConnected"])

    def test_connection_requests_during_an_update_are_refused(self):
        # The job holds ttyZ0; connecting ttyZ1, disconnecting or re-rating is refused with
        # the busy warning, and afterwards the state names the port that is really open.
        work = self.subdir("busy")
        self.port_dir = self.subdir("busy/ports")
        sim = self.start_sim("ttyZ0:921600", "ttyZ1:921600", extra_args=["--no-ack"])
        driver = self.start_serial_driver(workdir=work)
        c = self.connect(driver)
        self.connect_ok(c, "ttyZ0", 921600)
        size = 5 * 60
        n = 5
        data = image_of(size)
        sim.ok("iapfault ttyZ0 delay 300")
        c.request(request("iap_start", path=self.firmware(data), baud=0))
        self.read_until(c, [*opening(size, "ttyZ0", 921600,
                                     [log(K, "保持当前波特率 921600 (不切换)")]),
                            *erase_ok(n), log(K, f"开始编程 ({n} 块, 单块 3000 ms 超时) ...")],
                        quiet=None)
        c.request(serial_connect("ttyZ1", 921600), serial_connect("ttyZ1"),
                  request("serial_disconnect"), request("switch_baudrate", baud=115200))
        reconnected = log(K, "已重连 @ 921600", "info")
        raw = []
        end = time.monotonic() + 60.0
        while reconnected not in raw and time.monotonic() < end:
            more, _ = c.read_lines(count=1, timeout=max(0.1, end - time.monotonic()))
            raw += more
        self.assertIn(reconnected, raw)
        busy = log(K, "升级正在进行中", "warn")
        self.assertEqual(raw.count(busy), 4, b"\n".join(raw).decode("utf-8", "replace"))
        self.assertEqual([line for line in raw if b'"serial_' in line or b'"baudrate_' in line],
                         [event_line("serial_connected", port="ttyZ0", baud=921600)])
        self.assertIn(done(D, True), raw)
        self.assert_image(sim, "ttyZ0", data)
        c.request(request("get_state"))
        _, parsed = c.read_lines(count=1, timeout=5.0)
        self.assertEqual((parsed[0]["type"], parsed[0]["serialConnected"],
                          parsed[0]["serialPort"], parsed[0]["serialBaud"]),
                         ("state", True, "ttyZ0", 921600))
        self.assert_port_held(sim, "ttyZ0")
        self.assertEqual(sim.device("ttyZ1")["host_open"], 0)

    def test_long_by_id_port_name(self):
        # A --port-dir /dev/serial/by-id style name, longer than 15 characters: the job opens,
        # flashes and reopens that very port, and the state keeps the whole name.
        name = "usb-ZARN_8K_Mouse_0001-if00"
        work = self.subdir("by-id")
        self.port_dir = self.subdir("by-id/ports")
        sim = self.start_sim(f"{name}:921600", extra_args=["--no-ack"])
        driver = self.start_serial_driver(workdir=work)
        c = self.connect(driver)
        self.connect_ok(c, name, 921600)
        size = 61
        n = n_blocks(size)
        data = image_of(size)
        c.request(request("iap_start", path=self.firmware(data), baud=0))
        self.read_until(c, [*opening(size, name, 921600, [log(K, "保持当前波特率 921600 (不切换)")]),
                            *erase_ok(n), *programming(n), *verifying(n),
                            *ending(n, name, 921600)])
        self.assert_image(sim, name, data)
        self.assert_port_held(sim, name)
        c.request(request("get_state"))
        _, parsed = c.read_lines(count=1, timeout=5.0)
        self.assertEqual((parsed[0]["serialConnected"], parsed[0]["serialPort"]), (True, name))

    def test_enter_download_mode(self):
        sim, driver, c = self.setup_device(921600)
        sim.received("ttyZ0")
        self.assert_answers(c, [request("iap_enter")], [log(K, "已进入下载模式", "info")])
        got = sim.wait_received("ttyZ0", 1)
        self.assertEqual([g.get("frame") for g in got], ['{"cmd":50}'])

    def test_zarnctl_flash(self):
        # zarnctl connects the port itself (rate detected), then follows the update to its end.
        sim, driver, c = self.setup_device(921600, connect=False)
        data = image_of(130)
        c.close()  # the pipe serves one client: zarnctl is the UI now
        out = self.flash_ok(driver, "flash", "--port", "ttyZ0", self.firmware(data))
        self.assertIn("progress: 编程 3/3 (3/3)", out)
        self.assertIn("progress: 校验 3/3 (3/3)", out)
        self.assert_image(sim, "ttyZ0", data)
        # A failed update: exit 1 with the driver's text and code. The first job ends with
        # the reconnection, after its done event.
        self.wait_host_open(sim, "ttyZ0", 1)
        time.sleep(0.5)
        sim.ok("iapfault ttyZ0 mismatch 1")
        code, _, err = self.zarnctl(driver, "flash", self.firmware(data))
        self.assertEqual(code, 1)
        self.assertIn("校验块 1/3 失败 — 固件不匹配", err)
        self.assertIn("FIRMWARE_MISMATCH", err)


if __name__ == "__main__":
    unittest.main()
