#!/usr/bin/env python3
"""Following lost devices in the Windows build under Wine: the main connection, lost when
its device is unplugged, is connected again when the device is back on its COM port (Wine
sends no device notifications, so the driver's once-a-second retry finds it), and sleep and
resume reach the driver as WM_POWERBROADCAST.

    ZARN_DEVSIM=PATH/zarn-devsim ZARN_WINPOKE=PATH/zarn-winpoke.exe python3 follow_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Ports are mapped as in serial_wine_test.py.
"""

import time
import unittest

import wine_harness as wh

BACK_TIMEOUT_S = 20.0
LOSS_TIMEOUT_S = 10.0
WATCH_S = 3.0

DISCONNECTED = {"type": "serial_disconnected"}
MOUSE = ("COM7", "zarn7", "921600")
REGISTRY_VALUES = [("ZarnTest7", "COM7")]


def connected(port, baud):
    return {"type": "serial_connected", "port": port, "baud": baud}


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class FollowUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_follow_"
    PORTS = (MOUSE,)
    DRIVER_ARGS = ("--reconnect",)

    @classmethod
    def setUpClass(cls):
        for value, port in REGISTRY_VALUES:
            cls.addClassCleanup(wh.reg, "delete", wh.SERIALCOMM, "/v", value, "/f")
            wh.reg("add", wh.SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", port, "/f")

    def session(self):
        s = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        self.addCleanup(s.close)
        s.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
        return s

    def replug(self):
        self.sim.ok("plug zarn7")
        self.map_port("COM7", self.sim.pts("zarn7"))

    def power(self, event):
        rc, out, err = wh.run_wine([wh.POKE, "--timeout", "10000", "power", event,
                                    self.driver.pipe + "_tools", self.driver.pipe], timeout=60)
        self.assertEqual(rc, 0, (out, err))

    def test_replugged_twice_comes_back_at_its_rate(self):
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7", "baud": 921600}))
        self.assertEqual(events[0], connected("COM7", 921600))
        s = self.session()
        for cycle in range(2):
            self.sim.ok("unplug zarn7")
            s.wait_for(lambda ev, n=cycle + 1: ev.count(DISCONNECTED) == n, LOSS_TIMEOUT_S,
                       "serial_disconnected %d" % (cycle + 1))
            self.replug()
            s.wait_for(lambda ev, n=cycle + 1: ev.count(connected("COM7", 921600)) == n,
                       BACK_TIMEOUT_S, "serial_connected %d" % (cycle + 1))
        self.sim.wait_device("zarn7", lambda d: d["host_open"] == 1, "held by the driver")
        self.assertEqual(self.driver.final_log().count("FOLLOW the device is back on COM7"), 2)

    def test_an_explicit_disconnect_is_not_undone(self):
        self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7", "baud": 921600}))
        self.assertEqual(self.driver.request('{"type":"serial_disconnect"}'), [DISCONNECTED])
        s = self.session()
        self.sim.ok("unplug zarn7")
        self.replug()
        time.sleep(WATCH_S)
        self.assertNotIn("serial_connected", [e.get("type") for e in s.events()])

    def test_sleep_and_resume(self):
        events = self.driver.request(wh.compact({"type": "serial_connect", "port": "COM7", "baud": 921600}))
        self.assertEqual(events[0], connected("COM7", 921600))
        s = self.session()
        # Asleep, the device goes and comes back; nothing is looked for until the resume.
        self.power("suspend")
        self.sim.ok("unplug zarn7")
        s.wait_for(lambda ev: DISCONNECTED in ev, LOSS_TIMEOUT_S, "serial_disconnected")
        self.replug()
        self.power("resume-automatic")
        s.wait_for(lambda ev: connected("COM7", 921600) in ev, BACK_TIMEOUT_S, "serial_connected")
        log = self.driver.final_log()
        self.assertIn("DRIVER the machine goes to sleep", log)
        self.assertIn("DRIVER the machine woke up: checking the connections", log)


if __name__ == "__main__":
    wh.main(needs_devsim=True)
