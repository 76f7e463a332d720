#!/usr/bin/env python3
"""Device slots of the Windows build under Wine, end to end: zarn8k-driver.exe and zarnctl.exe
against a simulated mouse and keyboard of the Linux zarn-devsim. A small set: attach with the
identity probe, attach at a wrong rate, a keyboard command routed by role, the connection gate
of a button request, and detach with its loss notice.

    ZARN_DEVSIM=PATH/zarn-devsim python3 devices_wine_test.py \\
        --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

Each simulated device is a pseudo-terminal reached as a COM port through a dosdevices link
(see wine_harness.py), and every request goes through zarnctl.exe followed by a get_version
whose answer marks the end of the replies. device_attach opens \\\\.\\COMN directly, so
no SERIALCOMM value is needed here.

Uses the Wine prefix in $WINEPREFIX (prepare one with tests/wine/wine-prefix.sh); without one,
a fresh prefix is made for this run and removed afterwards. zarn-devsim exists only in a Linux
build: without it every case is skipped.
"""

import json
import time
import unittest

import wine_harness as wh

update_table = wh.load_e2e_module("update_table")

# Bounds that only end a wait that would otherwise hang; nothing is timed against them.
PROBE_TIMEOUT_S = 8.0  # the probe decides by itself 5 s after the attach at the latest
POLL_S = 0.1

MOUSE = ("COM7", "zarn7", "115200:mouse")
KEYBOARD = ("COM10", "zarn10", "115200:keyboard")

LIST = '{"type":"device_list"}'
NOT_CONNECTED = "未连接设备"
LOST_MESSAGE = "设备已断开"

MOUSE_ID = {"vid": 23122, "pid": 19713, "product": "ZARN Sim Mouse"}
KEYBOARD_ID = {"vid": 23122, "pid": 19201, "product": "ZARN Sim Keyboard"}

# A slot before anything was ever attached to it.
NEVER_USED = {"role": "none", "auto": False, "connected": False, "port": "", "baud": 0,
              "vid": 0, "pid": 0, "product": "", "ifaceMask": 0, "probeDone": 0}


def attach_req(port, dev, baud):
    return wh.compact({"type": "device_attach", "port": port, "dev": dev, "baud": baud})


def detach_req(dev):
    return wh.compact({"type": "device_detach", "dev": dev})


def slot(dev, **fields):
    item = {"dev": dev}
    item.update(fields)
    return item


def probed(dev, role, port, baud, identity, mask):
    """A connected slot whose identity probe ended with both replies."""
    return slot(dev, role=role, auto=True, connected=True, port=port, baud=baud,
                ifaceMask=mask, probeDone=1, **identity)


def frames(received):
    """The frame texts of a `received` answer, parsed; raw bytes show up as themselves."""
    out = []
    for r in received:
        if "frame" in r:
            out.append(json.loads(r["frame"]))
        else:
            out.append(r)
    return out


@unittest.skipUnless(wh.HAVE_DEVSIM, wh.NO_DEVSIM)
class DevicesUnderWine(wh.SimulatedPortsTestCase):
    TMP_PREFIX = "zarn_wine_devices_"
    PORTS = (MOUSE, KEYBOARD)

    # --- helpers ---------------------------------------------------------------------------

    def request(self, *requests):
        """The events before the version answer; a device's answer forwarded after it may
        come too."""
        return self.driver.request(*requests, later_events_ok=True)

    def device_list(self):
        events = self.request(LIST)
        self.assertEqual(len(events), 1, events)
        self.assertEqual(sorted(events[0]), ["devices", "type"], events)
        self.assertEqual(events[0]["type"], "device_list")
        devices = events[0]["devices"]
        self.assertEqual([d.get("dev") for d in devices], [0, 1], devices)
        return devices

    def wait_probe_done(self, dev):
        """Polls device_list until the slot's probe has ended; returns the whole list."""
        deadline = time.monotonic() + PROBE_TIMEOUT_S
        while True:
            devices = self.device_list()
            if devices[dev]["probeDone"] == 1:
                return devices
            if time.monotonic() >= deadline:
                self.fail("slot %d: probe not done within %.0f s: %r" %
                          (dev, PROBE_TIMEOUT_S, devices))
            time.sleep(POLL_S)

    def received_until(self, name, count):
        """What the device received, collected until at least count items are there."""
        deadline = time.monotonic() + wh.SIM_TIMEOUT_S
        got = []
        while True:
            got += frames(self.sim.received(name))
            if len(got) >= count:
                return got
            if time.monotonic() >= deadline:
                self.fail("%s received only %r within %.0f s" % (name, got, wh.SIM_TIMEOUT_S))
            time.sleep(0.02)

    def attach(self, port, dev, baud, reported_baud, found_baud):
        """device_attach: device_attached with the request's rate, then a device list with the
        slot connected at the rate in use. Returns that list."""
        events = self.request(attach_req(port, dev, baud))
        self.assertEqual(len(events), 2, events)
        self.assertEqual(events[0], {"type": "device_attached", "dev": dev, "port": port,
                                     "baud": reported_baud})
        self.assertEqual(events[1]["type"], "device_list", events)
        item = events[1]["devices"][dev]
        self.assertEqual((item["dev"], item["connected"], item["port"], item["baud"]),
                         (dev, True, port, found_baud), events)
        return events[1]["devices"]

    def attach_both(self):
        self.attach("COM7", 0, 115200, 115200, 115200)
        self.attach("COM10", 1, 115200, 115200, 115200)
        self.wait_probe_done(0)
        devices = self.wait_probe_done(1)
        self.assertEqual(devices, [
            probed(0, "mouse", "COM7", 115200, MOUSE_ID, 2),
            probed(1, "kbd", "COM10", 115200, KEYBOARD_ID, 1)])
        self.sim.received("zarn7")  # start the next checks from here
        self.sim.received("zarn10")

    # --- cases -----------------------------------------------------------------------------

    def test_attach_mouse_at_its_rate_then_the_probe_names_it(self):
        devices = self.attach("COM7", 0, 115200, 115200, 115200)
        self.assertEqual(devices[1], slot(1, **NEVER_USED))
        d = self.sim.device("zarn7")
        self.assertEqual((d["host_open"], d["line_out"], d["line_in"]), (1, 115200, 115200))

        devices = self.wait_probe_done(0)
        self.assertEqual(devices, [probed(0, "mouse", "COM7", 115200, MOUSE_ID, 2),
                                   slot(1, **NEVER_USED)])
        # The attach check at the requested rate, then the two identity requests, in order.
        self.assertEqual(frames(self.sim.received("zarn7")),
                         [{"cmd": 132}, {"cmd": 715}, {"cmd": 711}])
        self.assertEqual(self.sim.received("zarn10"), [])
        self.assertIn("DEVICE attach slot=0 port=COM7 baud=115200\r\n", self.driver.final_log())

    def test_attach_keyboard_at_a_wrong_rate_uses_the_rate_found(self):
        # The keyboard runs at 115200; the request names 921600. The attach check gets no
        # answer there, detection finds 115200: device_attached repeats the requested rate,
        # the slot shows the rate in use.
        devices = self.attach("COM10", 1, 921600, 921600, 115200)
        self.assertEqual(devices[0], slot(0, **NEVER_USED))
        d = self.sim.device("zarn10")
        self.assertEqual((d["host_open"], d["line_out"], d["line_in"], d["baud"]),
                         (1, 115200, 115200, 115200))
        self.assertGreater(d["garbage_bytes"], 0, d)  # the check frame sent at 921600

        devices = self.wait_probe_done(1)
        self.assertEqual(devices, [slot(0, **NEVER_USED),
                                   probed(1, "kbd", "COM10", 115200, KEYBOARD_ID, 1)])
        # Only what was sent at 115200 arrives as frames: the rate probe of the detection,
        # then the identity requests.
        self.assertEqual(frames(self.sim.received("zarn10")),
                         [{"cmd": 132}, {"cmd": 715}, {"cmd": 711}])
        log = self.driver.final_log()
        self.assertIn("DEVICE attach slot=1 COM10 baud=921600 无应答，改自动探测\r\n", log)
        self.assertIn("DEVICE attach slot=1 port=COM10 baud=921600\r\n", log)
        self.assertIn("DEVICE attach slot=1 COM10 实际速率=115200（请求 921600）\r\n", log)

    def test_key_goes_to_the_keyboard_slot_and_a_button_needs_the_main_connection(self):
        self.attach_both()
        events = self.request('{"type":"kbd_key","kc":4,"down":1}')
        self.assertGreaterEqual(len(events), 1, events)
        self.assertEqual(events[0], {"type": "kbd_result", "ok": True, "kc": 4, "down": 1})
        # The keyboard's acknowledgement may already be forwarded; nothing else may come.
        ack = {"type": "debug_response", "code": 200, "message": "ok", "cmd": 45}
        self.assertEqual([e for e in events[1:] if e != ack], [], events)
        self.assertEqual(self.received_until("zarn10", 1), [{"cmd": 45, "kc": 4, "down": 1}])
        self.assertEqual(self.sim.received("zarn7"), [])

        # The main connection is closed: refused before anything is sent, slots or not.
        events = self.request('{"type":"release_button","b":1}')
        self.assertEqual(events, [{"type": "send_result", "ok": False, "error": NOT_CONNECTED}])
        time.sleep(0.2)
        self.assertEqual(self.sim.received("zarn7"), [])
        self.assertEqual(self.sim.received("zarn10"), [])

    def test_detach_reports_the_device_lost_with_its_role(self):
        self.attach_both()
        events = self.request(detach_req(0))
        self.assertEqual(len(events), 3, events)
        self.assertEqual(events[0], {"type": "device_lost", "dev": 0, "role": "mouse",
                                     "message": LOST_MESSAGE})
        self.assertEqual(events[1], {"type": "device_detached", "dev": 0})
        self.assertEqual(events[2]["type"], "device_list", events)
        # Slot 0 keeps its last role and identity, without port, rate or interfaces.
        self.assertEqual(events[2]["devices"], [
            slot(0, role="mouse", auto=True, connected=False, port="", baud=0, ifaceMask=0,
                 probeDone=1, **MOUSE_ID),
            probed(1, "kbd", "COM10", 115200, KEYBOARD_ID, 1)])
        self.sim.wait_device("zarn7", lambda d: d["host_open"] == 0, "closed by the host")
        self.assertEqual(self.sim.device("zarn10")["host_open"], 1)
        self.assertIn("DEVICE slot=0 role=mouse lost\r\n", self.driver.final_log())

    def test_rate_change_that_nothing_answers_leaves_the_slot_not_connected(self):
        self.attach("COM7", 0, 115200, 115200, 115200)
        self.wait_probe_done(0)
        self.sim.received("zarn7")
        self.sim.ok("kind zarn7 silent")
        events = self.request(wh.compact({"type": "device_set_baud", "dev": 0, "baud": 921600}))
        self.assertEqual(len(events), 2, events)
        self.assertEqual(events[0], {"type": "baudrate_failed", "dev": 0})
        self.assertEqual(events[1]["type"], "device_list", events)
        self.assertEqual((events[1]["devices"][0]["connected"], events[1]["devices"][0]["port"]),
                         (False, "COM7"), events)
        # The switch command at 115200 (ignored), the probe and the command to switch back at
        # 921600 as garbage, the probe at 115200 (ignored).
        self.assertEqual([r["frame"] for r in self.sim.received("zarn7") if "frame" in r],
                         ['{"cmd":133,"baud":921600}', '{"cmd":132}'])
        self.assertEqual(self.request(wh.compact({"type": "device_set_baud", "dev": 0,
                                                  "baud": 115200})),
                         [{"type": "baudrate_failed", "dev": 0,
                           "message": "device not connected"}])
        self.assertEqual(self.sim.device("zarn7")["host_open"], 1)  # held until detached

    def test_slot_frames_holding_xon_xoff_and_nul_are_relayed_and_writes_go_on(self):
        # Length fields with 0x00, 0x11 and 0x13 (tests/e2e/update_table.py): a slot port left
        # with software flow control would lose or merge them, and the XOFF would hold the
        # key command after them.
        self.sim.ok("xonxoff zarn10")  # as an earlier program may have left the port
        self.attach("COM10", 1, 115200, 115200, 115200)
        self.wait_probe_done(1)
        self.sim.received("zarn10")
        expected = [dict({"type": "debug_response"}, **json.loads(text))
                    for text, forwarded in update_table.RELAYED_REPLIES if forwarded]
        session = wh.CtlSession(self.driver.pipe, [wh.GET_VERSION])
        try:
            session.wait_for(wh.ends_with_version, wh.REPLY_TIMEOUT_S, "version answer")
            for text, _ in update_table.RELAYED_REPLIES:
                self.sim.ok("send zarn10 " + text)
            session.wait_for(lambda ev: len(ev) >= 1 + len(expected), wh.SIM_TIMEOUT_S,
                             "the forwarded replies")
            time.sleep(0.5)
            self.assertEqual(session.events(), [wh.VERSION_EVENT] + expected)
        finally:
            session.close()
        events = self.request('{"type":"kbd_key","kc":4,"down":1}')
        self.assertEqual(events[0], {"type": "kbd_result", "ok": True, "kc": 4, "down": 1})
        self.assertEqual(self.received_until("zarn10", 1), [{"cmd": 45, "kc": 4, "down": 1}])


if __name__ == "__main__":
    wh.main(needs_devsim=True)
