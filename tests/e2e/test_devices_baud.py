"""device_set_baud end to end against zarn-devsim: every outcome of a slot's rate change
(not connected, invalid rate, unchanged, switched, reverted, failed) with its events, the
frames the device receives and the log lines."""
import time
import unittest

from e2e_devices import (CONFIG_REQUEST, INFO_REQUEST, RATE_PROBE, QUIET, DeviceTestCase,
                         LIST, attach, debug_response, detach, detached, detached_event,
                         devices, empty, fresh, lost, request, set_baud)
from zarn_e2e import event_line

NOT_CONNECTED = event_line("baudrate_failed", dev=0, message="device not connected")
INVALID = event_line("baudrate_failed", message="invalid baudrate")
PROBE_FRAME_LEN = 25  # "<START>", two length bytes, {"cmd":132}, "<END>"


def switched(dev, baud):
    return event_line("baudrate_switched", dev=dev, baud=baud)


def failed(dev):
    return event_line("baudrate_failed", dev=dev)


def switch_frame(baud):
    return '{"cmd":133,"baud":%d}' % baud


def frame_len(text):
    return len(text) + 14  # "<START>", two length bytes, the text, "<END>"


def switch_ack(baud):
    """The device's answer to the switch command, sent at the old rate while the slot's
    reader still runs: a code 200 reply with a message, so it is forwarded."""
    return debug_response('{"code":200,"message":"ok","baud":%d}' % baud)


class SetBaudTest(DeviceTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:keyboard")
        self.driver = self.start_serial_driver()
        self.c = self.connect(self.driver)

    def test_refusals_and_the_unchanged_rate(self):
        c, sim = self.c, self.sim
        # Nothing attached: "device not connected", always with dev 0, and no list.
        for label, line in [
                ("empty slot 1", set_baud(1, 921600)),
                ("empty slot 0", set_baud(0, 921600)),
                ("dev 7", set_baud(7, 921600)),
                ("invalid rate on an empty slot", set_baud(1, 9600)),
                ("no members", request("device_set_baud"))]:
            with self.subTest(label):
                self.assert_answers(c, [line], [NOT_CONNECTED])
        mouse = self.attach_settled(c, 1, "ttyZ0", 115200, "mouse", empty(0))
        sim.received("ttyZ0")
        with self.subTest("slot 0 still empty"):
            self.assert_answers(c, [set_baud(0, 921600)], [NOT_CONNECTED])
        for label, line in [
                ("outside the table", set_baud(1, 9600)),
                ("next to a rate of the table", set_baud(1, 921601)),
                ("zero", set_baud(1, 0)),
                ("negative", set_baud(1, -921600)),
                ("absent", request("device_set_baud", dev=1)),
                ("quoted", b'{"type":"device_set_baud","dev":1,"baud":"921600"}')]:
            with self.subTest(label):
                self.assert_answers(c, [line], [INVALID])
        with self.subTest("the slot's own rate"):
            # Answered as switched, without a device list, and nothing is sent.
            self.assert_answers(c, [set_baud(1, 115200)], [switched(1, 115200)])
        time.sleep(QUIET)
        self.assertEqual(self.frames(sim, "ttyZ0"), [])
        self.assert_answers(c, [LIST], [devices(empty(0), mouse)])
        self.assert_port_held(sim, "ttyZ0")
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if "baud" in t and t.startswith("DEVICE slot=")], [])

    def test_switched(self):
        c, sim = self.c, self.sim
        mouse = self.attach_settled(c, 1, "ttyZ0", 115200, "mouse", empty(0))
        sim.received("ttyZ0")
        # Slot 0: a device whose probe is still running (it leaves identity unanswered).
        sim.ok("identity ttyZ1 none")
        self.assert_answers(c, [attach("ttyZ1", 921600, dev=0)], [
            event_line("device_attached", dev=0, port="ttyZ1", baud=921600),
            devices(fresh(0, "ttyZ1", 921600), mouse)])
        self.assert_frames(sim, "ttyZ1", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        # Slot 1 (role settled by the probe): the probe window restarts, but a role found
        # automatically is not probed again, so probeDone stays 0 and nothing follows.
        moved = {**mouse, "baud": 4000000, "probeDone": 0}
        self.assert_answers(c, [set_baud(1, 4000000)], [
            switch_ack(4000000), switched(1, 4000000),
            devices(fresh(0, "ttyZ1", 921600), moved)])
        self.assert_frames(sim, "ttyZ0", [switch_frame(4000000), RATE_PROBE])
        dev = sim.device("ttyZ0")
        self.assertEqual((dev["baud"], dev["line_out"], dev["line_in"]),
                         (4000000, 4000000, 4000000))
        # Slot 0 (probe running): the probe starts over at the new rate.
        self.assert_answers(c, [set_baud(0, 460800)], [
            switch_ack(460800), switched(0, 460800),
            devices(fresh(0, "ttyZ1", 460800), moved)])
        self.assert_frames(sim, "ttyZ1",
                           [switch_frame(460800), RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        self.assertEqual(sim.device("ttyZ1")["baud"], 460800)
        # The connection works at the new rate: what the device sends arrives.
        sim.ok('send ttyZ0 {"code":700,"message":"at 4000000"}')
        self.assert_events(c, [debug_response('{"code":700,"message":"at 4000000"}')],
                           quiet=QUIET)
        # And back, through dev -1 for slot 0.
        self.assert_answers(c, [set_baud(-1, 921600), set_baud(1, 115200)], [
            switch_ack(921600), switched(0, 921600),
            devices(fresh(0, "ttyZ1", 921600), moved),
            switch_ack(115200), switched(1, 115200),
            devices(fresh(0, "ttyZ1", 921600), {**moved, "baud": 115200})])
        self.assert_frames(sim, "ttyZ0", [switch_frame(115200), RATE_PROBE])
        self.assert_frames(sim, "ttyZ1",
                           [switch_frame(921600), RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        for name in ("ttyZ0", "ttyZ1"):
            self.assertEqual(sim.device(name)["garbage_bytes"], 0)
            self.assert_port_held(sim, name)
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE slot=")], [
            "DEVICE slot=1 switch baud 115200 -> 4000000",
            "DEVICE slot=0 switch baud 921600 -> 460800",
            "DEVICE slot=0 switch baud 460800 -> 921600",
            "DEVICE slot=1 switch baud 4000000 -> 115200"])

    def test_reverted(self):
        # The simulator moves to every rate of the table, so a device that refuses one is
        # made from a silent one: it ignores the switch command (and stays at its rate), is
        # made to answer again while the driver waits in vain at the new rate, and then
        # answers the probe at the old rate. The window for that is the driver's fixed
        # waits, about a second; the test needs a few tens of milliseconds of it.
        c, sim = self.c, self.sim
        mouse = self.attach_settled(c, 1, "ttyZ0", 115200, "mouse", empty(0))
        sim.received("ttyZ0")
        sim.ok("kind ttyZ0 silent")
        c.request(set_baud(1, 460800))
        got = sim.wait_received("ttyZ0", 1)
        self.assertEqual([i.get("frame") for i in got], [switch_frame(460800)])
        time.sleep(0.1)  # the device has handled (ignored) it
        sim.ok("kind ttyZ0 mouse")
        self.assert_events(c, [failed(1), devices(empty(0), {**mouse, "probeDone": 0})],
                           timeout=10.0, quiet=QUIET)
        # The probe at 460800 is garbage to the device, and so is the command to switch
        # back: with the connection's writer stopped by the failed attempt it goes straight
        # to the port, still at 460800, for a device that might have moved. The probe at
        # 115200 is answered.
        self.assert_frames(sim, "ttyZ0", [RATE_PROBE])
        dev = sim.device("ttyZ0")
        self.assertEqual((dev["baud"], dev["line_out"], dev["line_in"]),
                         (115200, 115200, 115200))
        self.assertEqual(dev["garbage_bytes"],
                         PROBE_FRAME_LEN + frame_len(switch_frame(115200)))
        # Still attached and working at the old rate.
        self.assert_answers(c, [set_baud(1, 115200)], [switched(1, 115200)])
        sim.ok('send ttyZ0 {"code":701,"message":"still here"}')
        self.assert_events(c, [debug_response('{"code":701,"message":"still here"}')],
                           quiet=QUIET)
        self.assert_port_held(sim, "ttyZ0")
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE slot=")], [
            "DEVICE slot=1 switch baud 115200 -> 460800",
            "DEVICE slot=1 baud 460800 unsupported, reverted to 115200"])

    def test_failed(self):
        c, sim = self.c, self.sim
        mouse = self.attach_settled(c, 1, "ttyZ0", 115200, "mouse", empty(0))
        sim.received("ttyZ0")
        # A device that answers nothing: neither rate works.
        sim.ok("kind ttyZ0 silent")
        dead = {**mouse, "connected": False}
        self.assert_answers(c, [set_baud(1, 921600)], [failed(1), devices(empty(0), dead)])
        # The switch command at 115200 (ignored), the probe and the command to switch back
        # at 921600 as garbage (see test_reverted), the probe at 115200 (ignored).
        self.assert_frames(sim, "ttyZ0", [switch_frame(921600), RATE_PROBE])
        self.assertEqual(sim.device("ttyZ0")["garbage_bytes"],
                         PROBE_FRAME_LEN + frame_len(switch_frame(115200)))
        # Not connected: further changes are refused like an empty slot's.
        self.assert_answers(c, [set_baud(1, 115200)], [NOT_CONNECTED])
        self.assert_answers(c, [set_baud(1, 921600)], [NOT_CONNECTED])
        # The slot still holds the connection (and the port): detaching it releases it,
        # which is a loss.
        self.assert_port_held(sim, "ttyZ0")
        self.assert_answers(c, [detach(1)], [
            lost(1, "mouse"), detached_event(1), devices(empty(0), detached(mouse))])
        sim.ok("kind ttyZ0 mouse")
        self.assert_port_free_and_answering(sim, "ttyZ0")
        self.assert_answers(c, [detach(1)], [
            detached_event(1), devices(empty(0), detached(mouse))])
        log = self.stop_and_read_log(self.driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE slot=")], [
            "DEVICE slot=1 switch baud 115200 -> 921600",
            "DEVICE slot=1 role=mouse lost"])


if __name__ == "__main__":
    unittest.main()
