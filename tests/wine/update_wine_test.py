#!/usr/bin/env python3
"""A device firmware update with the Windows build under Wine: zarn8k-driver.exe takes the
COM port over from the main serial connection, flashes a simulated device of the Linux
zarn-devsim over its own overlapped-I/O link, and reconnects; refuses a board job on the
port it holds; and the scenario table of
tests/e2e/update_table.py, which the Linux build runs with the same expected events.

    ZARN_DEVSIM=PATH/zarn-devsim python3 update_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Uses the Wine prefix in $WINEPREFIX (see wine-prefix.sh) or a fresh one; skips without
zarn-devsim.
"""

import os
import time
import unittest

import wine_harness as wh

table = wh.load_e2e_module("update_table")

DEVICE = ("COM7", "zarn7", "921600")
JOB_TIMEOUT_S = 60.0
# After the last event a scenario expects, how long nothing more may come; and how long a job
# that ended (iap_done) may stay quiet before its events are taken as all there is.
QUIET_S = 0.5
ENDED_QUIET_S = 5.0


def progress(current, total, status):
    return {"type": "iap_progress", "current": current, "total": total, "status": status}


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class UpdateUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_update_"
    PORTS = (DEVICE,)

    def test_device_update_and_reconnection(self):
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7",
                                                 "baud": 921600}), later_events_ok=True)
        self.assertIn({"type": "serial_connected", "port": "COM7", "baud": 921600}, events)
        image = bytes((i * 13 + 5) & 0xFF for i in range(61))
        path = os.path.join(self.tmp, "fw.bin")
        with open(path, "wb") as f:
            f.write(image)
        session = wh.CtlSession(self.driver.pipe, [wh.compact(
            {"type": "iap_start", "path": wh.to_windows_path(path), "baud": 0})])
        self.addCleanup(session.close)
        reconnected = {"type": "iap_log", "message": "已重连 @ 921600", "cls": "info"}
        events = session.wait_for(lambda ev: reconnected in ev, JOB_TIMEOUT_S, "reconnection")
        self.assertEqual([e for e in events if e["type"] == "iap_progress"], [
            progress(0, 2, "擦除"), progress(1, 2, "编程 1/2"), progress(2, 2, "编程 2/2"),
            progress(0, 2, "校验"), progress(1, 2, "校验 1/2"), progress(2, 2, "校验 2/2"),
            progress(2, 2, "完成")])
        self.assertEqual([e for e in events if e["type"] == "iap_done"],
                         [{"type": "iap_done", "success": True, "error": ""}])
        self.assertIn({"type": "serial_connected", "port": "COM7", "baud": 921600}, events)
        img = self.sim.image("zarn7")
        self.assertEqual(img["hex"].lower(), image.hex())
        self.sim.wait_device("zarn7", lambda d: d["host_open"] == 1, "held again by the driver")

    def run_job(self, image, *more, until=None):
        """iap_start (and any further requests in the same write); the events until iap_done."""
        path = os.path.join(self.tmp, "fw%d.bin" % len(image))
        with open(path, "wb") as f:
            f.write(image)
        session = wh.CtlSession(self.driver.pipe, [wh.compact(
            {"type": "iap_start", "path": wh.to_windows_path(path), "baud": 0})] + list(more))
        self.addCleanup(session.close)
        try:
            return session.wait_for(lambda ev: any(e["type"] == "iap_done" for e in ev),
                                    JOB_TIMEOUT_S, "iap_done")
        finally:
            session.close()

    def table_job(self, sc):
        """One scenario's job: its update events (the ones the table lists), read until as many
        as expected came, or the job ended and went quiet."""
        path = os.path.join(self.tmp, "fw.bin")
        with open(path, "wb") as f:
            f.write(table.IMAGE)
        session = wh.CtlSession(self.driver.pipe, [wh.compact(
            {"type": "iap_start", "path": wh.to_windows_path(path), "baud": sc.requested})])
        want = len(sc.events("COM7", 921600))

        def ours(events):
            return [e for e in events if e.get("type") not in table.IGNORED_TYPES]
        seen = {"count": -1, "since": time.monotonic()}

        def enough(events):
            mine = ours(events)
            if len(mine) != seen["count"]:
                seen["count"], seen["since"] = len(mine), time.monotonic()
            if len(mine) >= want:
                return True
            ended = any(e.get("type") == "iap_done" for e in mine)
            return ended and time.monotonic() - seen["since"] >= ENDED_QUIET_S
        try:
            session.wait_for(enough, JOB_TIMEOUT_S, "the events of %r" % sc.label)
            time.sleep(QUIET_S)
            return ours(session.events())
        finally:
            session.close()

    def test_scenario_table(self):
        """The table the Linux build runs too (tests/e2e/update_table.py), one scenario after
        another on one driver and device: error statuses 0x11 and 0x13, replies carrying
        00 11 13, a lost, a late and an unanswered frame, unplugs, a mismatch, a rate switch."""
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7",
                                                 "baud": 921600}), later_events_ok=True)
        self.assertIn({"type": "serial_connected", "port": "COM7", "baud": 921600}, events)
        rate = 921600
        for sc in table.SCENARIOS:
            with self.subTest(sc.label):
                self.sim.ok("iapfault zarn7 none")
                for fault in sc.faults:
                    self.sim.ok("iapfault zarn7 " + fault)
                self.sim.ok("xonxoff zarn7")
                got = self.table_job(sc)
                report = table.mismatch_report(got, sc.events("COM7", rate))
                self.assertIsNone(report, "\n" + str(report))
                if sc.image is not None:
                    self.assertEqual(self.sim.image("zarn7")["hex"].lower(), sc.image.hex())
            if sc.replug:
                self.sim.wait_device("zarn7", lambda d: not d["plugged"], "unplugged")
                self.sim.ok("plug zarn7")
                self.map_port("COM7", self.sim.pts("zarn7"))
            rate = sc.rate or rate

    def test_no_board_job_on_the_connection_the_device_job_holds(self):
        """Board starts on COM7 right behind the device job's start, in the same write, are
        refused with the board's warning; the device job ends as it would alone and gives the
        connection back once."""
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7",
                                                 "baud": 921600}), later_events_ok=True)
        self.assertIn({"type": "serial_connected", "port": "COM7", "baud": 921600}, events)
        self.sim.ok("iapfault zarn7 none")
        image = bytes((i * 11 + 1) & 0xFF for i in range(61))
        path = os.path.join(self.tmp, "fw_held.bin")
        with open(path, "wb") as f:
            f.write(image)
        session = wh.CtlSession(self.driver.pipe, [
            wh.compact({"type": "iap_start", "path": wh.to_windows_path(path), "baud": 0}),
            wh.compact({"type": "towmcu_start", "port": "COM7",
                        "path": wh.to_windows_path(path)}),
            wh.compact({"type": "towmcu_start_mem", "port": "COM7", "data": "QQ=="})])
        self.addCleanup(session.close)
        reconnected = {"type": "iap_log", "message": "已重连 @ 921600", "cls": "info"}
        session.wait_for(lambda ev: reconnected in ev, JOB_TIMEOUT_S, "reconnection")
        time.sleep(QUIET_S)
        events = session.events()
        busy = {"type": "iap2_log", "message": "升级正在进行中", "cls": "warn"}
        self.assertEqual([e for e in events if e["type"].startswith("iap2_")], [busy, busy])
        self.assertEqual([e for e in events if e["type"] == "iap_done"],
                         [{"type": "iap_done", "success": True, "error": ""}])
        self.assertEqual([e for e in events if e["type"] == "serial_connected"],
                         [{"type": "serial_connected", "port": "COM7", "baud": 921600}])
        self.assertEqual(self.sim.image("zarn7")["hex"].lower(), image.hex())
        self.sim.wait_device("zarn7", lambda d: d["host_open"] == 1, "held again by the driver")

    def test_verify_mismatch_and_cancel(self):
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7",
                                                 "baud": 921600}), later_events_ok=True)
        self.assertIn({"type": "serial_connected", "port": "COM7", "baud": 921600}, events)
        self.sim.ok("iapfault zarn7 mismatch 1")
        events = self.run_job(bytes(range(61)))
        self.assertEqual(events[-1], {"type": "iap_done", "success": False,
                                      "error": "校验块 1/2 失败 — 固件不匹配",
                                      "code": "FIRMWARE_MISMATCH"})
        self.assertNotIn("发送结束命令...", [e.get("message") for e in events])
        # A cancel right behind the start is kept: the job stops before its first block.
        self.sim.ok("iapfault zarn7 none")
        events = self.run_job(bytes(300), '{"type":"iap_cancel"}')
        self.assertEqual(events[-3:], [
            {"type": "iap_log", "message": "开始编程 (5 块, 单块 3000 ms 超时) ...", "cls": ""},
            {"type": "iap_log", "message": "用户取消", "cls": "err"},
            {"type": "iap_done", "success": False, "error": "用户取消"}])
        # After a failed update the port is not taken back.
        self.assertEqual(self.sim.device("zarn7")["host_open"], 0)


class TwoMcuUnderWine(unittest.TestCase):
    @unittest.skip("the two-MCU job finds the board's ports by their USB serial strings "
                   "(SetupAPI device properties); a COM port that Wine maps to a pseudo-"
                   "terminal has no USB device behind it, so no board can be found. Its "
                   "scenarios run on Linux (tests/e2e/test_update_board.py).")
    def test_two_mcu_update_scenarios(self):
        pass


if __name__ == "__main__":
    wh.main(needs_devsim=True)
