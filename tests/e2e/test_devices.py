"""Device slots end to end against zarn-devsim: device_attach (the attach check, the fall-back
to detection and every refusal), device_detach and the "device_lost" reports, device_set_role,
and serial_connect freeing slot 0."""
import time
import unittest

from e2e_devices import (CANNOT_OPEN, CONFIG_REQUEST, INFO_REQUEST, LIST, NO_DEVICE,
                         PROBE_FRAME_LEN, QUIET, RATE_PROBE, SLOT_OCCUPIED, DeviceTestCase,
                         attach, attached, detach, detached, detached_event, devices, empty,
                         fresh, item, lost, probe_states, request, serial_error, set_baud,
                         set_role, settled)
from zarn_e2e import event_line, serial_connect


class AttachTest(DeviceTestCase):
    def test_attach_at_the_device_rate(self):
        # The devices leave the identity requests unanswered, so the lists stay exact.
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:3000000:keyboard")
        for name in ("ttyZ0", "ttyZ1"):
            sim.ok(f"identity {name} none")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.assert_answers(c, [LIST], [devices(empty(0), empty(1))])
        self.assert_answers(c, [attach("ttyZ0", 115200)], [
            attached(0, "ttyZ0", 115200),
            devices(fresh(0, "ttyZ0", 115200), empty(1))])
        # The attach check, then the identity probe: 715 on a tick, 711 on the next.
        self.assert_frames(sim, "ttyZ0", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        self.assert_answers(c, [attach("ttyZ1", 3000000, dev=1)], [
            attached(1, "ttyZ1", 3000000),
            devices(fresh(0, "ttyZ0", 115200), fresh(1, "ttyZ1", 3000000))])
        self.assert_frames(sim, "ttyZ1", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        for name in ("ttyZ0", "ttyZ1"):
            self.assertEqual(sim.device(name)["garbage_bytes"], 0)
            self.assert_port_held(sim, name)
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE attach")], [
            "DEVICE attach slot=0 port=ttyZ0 baud=115200",
            "DEVICE attach slot=1 port=ttyZ1 baud=3000000"])

    def test_attach_at_a_wrong_rate_falls_back_to_detection(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:3000000")
        for name in ("ttyZ0", "ttyZ1"):
            sim.ok(f"identity {name} none")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        # The event carries the requested rate; the list shows the rate in use.
        self.assert_answers(c, [attach("ttyZ0", 921600)], [
            attached(0, "ttyZ0", 921600),
            devices(fresh(0, "ttyZ0", 115200), empty(1))], self.DETECT_TIMEOUT)
        # The check at 921600 and detection's first try at 4000000 reach the device as
        # garbage; the detection probe at 115200 is a frame; then the identity probe.
        self.assert_frames(sim, "ttyZ0", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        self.assertEqual(sim.device("ttyZ0")["garbage_bytes"], 2 * PROBE_FRAME_LEN)
        # Detection tries 4000000 and 115200 before 3000000.
        self.assert_answers(c, [attach("ttyZ1", 4000000, dev=1)], [
            attached(1, "ttyZ1", 4000000),
            devices(fresh(0, "ttyZ0", 115200), fresh(1, "ttyZ1", 3000000))],
            self.DETECT_TIMEOUT)
        self.assert_frames(sim, "ttyZ1", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        self.assertEqual(sim.device("ttyZ1")["garbage_bytes"], 3 * PROBE_FRAME_LEN)
        for name in ("ttyZ0", "ttyZ1"):
            dev = sim.device(name)
            self.assertEqual((dev["line_out"], dev["line_in"]), (dev["baud"], dev["baud"]))
            self.assert_port_held(sim, name)
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE attach")], [
            "DEVICE attach slot=0 ttyZ0 baud=921600 无应答，改自动探测",
            "DEVICE attach slot=0 ttyZ0 实际速率=115200（请求 921600）",
            "DEVICE attach slot=0 port=ttyZ0 baud=921600",
            "DEVICE attach slot=1 ttyZ1 baud=4000000 无应答，改自动探测",
            "DEVICE attach slot=1 ttyZ1 实际速率=3000000（请求 4000000）",
            "DEVICE attach slot=1 port=ttyZ1 baud=4000000"])

    def test_attach_without_a_rate_detects_it(self):
        sim = self.start_sim("ttyZ0:2000000")
        sim.ok("identity ttyZ0 none")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        gone = detached(fresh(0, "ttyZ0", 2000000))
        cases = [("absent", attach("ttyZ0")), ("zero", attach("ttyZ0", 0)),
                 ("negative", attach("ttyZ0", -115200))]
        for label, line in cases:
            with self.subTest(label):
                # Detection (4000000, 115200, 3000000 and 230400 reach the device as
                # garbage), then the attach check at the rate found, then the probe.
                self.assert_answers(c, [line], [
                    attached(0, "ttyZ0", 2000000),
                    devices(fresh(0, "ttyZ0", 2000000), empty(1))], self.DETECT_TIMEOUT)
                self.assert_frames(sim, "ttyZ0",
                                   [RATE_PROBE, RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
                if label == "negative":
                    break
                self.assert_answers(c, [detach(0)], [
                    lost(0, "none"), detached_event(0), devices(gone, empty(1))])
        with self.subTest("the port the slot itself holds"):
            # Detection comes before the slot is emptied and cannot open the port the slot
            # holds: refused, and the slot keeps its device.
            self.assert_answers(c, [attach("ttyZ0", 0), LIST], [
                serial_error(NO_DEVICE), devices(fresh(0, "ttyZ0", 2000000), empty(1))],
                self.DETECT_TIMEOUT)
            self.assertEqual(self.frames(sim, "ttyZ0"), [])
            self.assert_port_held(sim, "ttyZ0")
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE attach")],
                         ["DEVICE attach slot=0 port=ttyZ0 baud=2000000"] * 3)

    def test_refusals(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:115200:keyboard", "ttyZ2:115200:silent")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        # Roles by hand end the probe at once, so the lists stay exact however long this
        # takes (the probe would give up after 5 s and change them).
        mouse = item(0, role="mouse", connected=True, port="ttyZ0", baud=115200, vid=-1,
                     pid=-1, probeDone=1)
        kbd = item(1, role="kbd", connected=True, port="ttyZ1", baud=115200, vid=-1, pid=-1,
                   probeDone=1)
        for name in ("ttyZ0", "ttyZ1"):
            sim.ok(f"identity {name} none")
        self.assert_answers(c, [attach("ttyZ0", 115200, role="mouse")], [
            attached(0, "ttyZ0", 115200), devices(mouse, empty(1))])
        self.assert_answers(c, [attach("ttyZ1", 115200, dev=1, role="kbd")], [
            attached(1, "ttyZ1", 115200), devices(mouse, kbd)])
        sim.received("ttyZ0")
        sim.received("ttyZ1")
        both = devices(mouse, kbd)
        # Refusals before anything is touched: both slots keep their devices.
        cases = [
            ("no port", request("device_attach", baud=115200), "No port specified"),
            ("empty port", attach("", 115200), "No port specified"),
            ("port held by slot 0, to slot 1", attach("ttyZ0", 115200, dev=1), SLOT_OCCUPIED),
            ("port held by slot 1, to slot 0", attach("ttyZ1", 115200, dev=0), SLOT_OCCUPIED),
            ("port held by slot 1, dev 7", attach("ttyZ1", 921600, dev=7), SLOT_OCCUPIED),
            ("port held by slot 1, no rate", attach("ttyZ1", dev=0), SLOT_OCCUPIED),
            ("port held by slot 1, bad rate", attach("ttyZ1", 9600, dev=0), SLOT_OCCUPIED),
            ("rate outside the table", attach("ttyZ2", 9600, dev=1), "Invalid baudrate"),
            ("rate next to one of the table", attach("ttyZ2", 115201), "Invalid baudrate"),
        ]
        for label, line, message in cases:
            with self.subTest(label):
                self.assert_answers(c, [line, LIST], [serial_error(message), both])
        with self.subTest("no device answers detection"):
            self.assert_answers(c, [attach("ttyZ2", 0, dev=1), LIST],
                                [serial_error(NO_DEVICE), both], self.DETECT_TIMEOUT)
        with self.subTest("a port that does not exist"):
            # Past the checks the slot is emptied first, so its device is reported lost.
            self.assert_answers(c, [attach("ttyZ9", 115200, dev=1)],
                                [lost(1, "kbd"), serial_error(CANNOT_OPEN)])
        with self.subTest("the name differs in case only"):
            # Compared exactly: "TTYZ0" is another port (which does not exist).
            self.assert_answers(c, [attach("TTYZ0", 115200, dev=1)],
                                [serial_error(CANNOT_OPEN)])
        with self.subTest("neither the check nor detection finds the device"):
            self.assert_answers(c, [attach("ttyZ2", 115200, dev=0)],
                                [lost(0, "mouse"), serial_error(CANNOT_OPEN)],
                                self.DETECT_TIMEOUT)
        self.assert_answers(c, [LIST], [devices(detached(mouse), detached(kbd))])
        # Nothing of the refused requests reached the two devices.
        self.assertEqual(self.frames(sim, "ttyZ0"), [])
        self.assertEqual(self.frames(sim, "ttyZ1"), [])
        for name in ("ttyZ0", "ttyZ1", "ttyZ2"):
            self.wait_host_open(sim, name, 0)
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("DEVICE attach")], [
            "DEVICE attach slot=0 port=ttyZ0 baud=115200",
            "DEVICE attach slot=1 port=ttyZ1 baud=115200",
            "DEVICE attach slot=0 ttyZ2 baud=115200 无应答，改自动探测",
            "DEVICE attach slot=0 ttyZ2 自动探测也失败"])

    def test_long_port_names(self):
        # A slot keeps 15 characters of its port name; the occupancy check compares the
        # request with that.
        long_name = "ttyZ_abcdefghijklmnopq"
        kept = long_name[:15]
        sim = self.start_sim(f"{long_name}:115200", "ttyZ1:115200:keyboard")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        mouse = item(0, role="mouse", connected=True, port=kept, baud=115200, vid=-1, pid=-1,
                     probeDone=1)
        kbd = item(1, role="kbd", connected=True, port="ttyZ1", baud=115200, vid=-1, pid=-1,
                   probeDone=1)
        for name in (long_name, "ttyZ1"):
            sim.ok(f"identity {name} none")
        # The event names the port as requested; the list shows what the slot kept.
        self.assert_answers(c, [attach(long_name, 115200, role="mouse")], [
            attached(0, long_name, 115200), devices(mouse, empty(1))])
        self.assert_answers(c, [attach("ttyZ1", 115200, dev=1, role="kbd")], [
            attached(1, "ttyZ1", 115200), devices(mouse, kbd)])
        # The kept name is taken as the other slot's port, though no such port exists.
        self.assert_answers(c, [attach(kept, 115200, dev=1)], [serial_error(SLOT_OCCUPIED)])
        # The whole name is not: slot 1 is emptied, and the port, held by slot 0, cannot
        # be opened.
        self.assert_answers(c, [attach(long_name, 115200, dev=1), LIST], [
            lost(1, "kbd"), serial_error(CANNOT_OPEN), devices(mouse, detached(kbd))])
        self.assert_port_held(sim, long_name)

    def test_dev_outside_0_and_1_means_slot_0(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:460800")
        for name in ("ttyZ0", "ttyZ1"):
            sim.ok(f"identity {name} none")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        self.assert_answers(c, [attach("ttyZ0", 115200, dev=7)], [
            attached(0, "ttyZ0", 115200), devices(fresh(0, "ttyZ0", 115200), empty(1))])
        # The same slot again, through dev -1: the previous device is lost first.
        self.assert_answers(c, [attach("ttyZ1", 460800, dev=-1)], [
            lost(0, "none"), attached(0, "ttyZ1", 460800),
            devices(fresh(0, "ttyZ1", 460800), empty(1))])
        self.wait_host_open(sim, "ttyZ0", 0)
        self.assert_answers(c, [attach("ttyZ0", 115200, dev=2)], [
            lost(0, "none"), attached(0, "ttyZ0", 115200),
            devices(fresh(0, "ttyZ0", 115200), empty(1))])
        self.assert_answers(c, [detach(-1)], [
            lost(0, "none"), detached_event(0),
            devices(detached(fresh(0, "ttyZ0", 115200)), empty(1))])
        self.assert_answers(c, [set_role(9, "mouse")], [
            devices(item(0, role="mouse", vid=-1, pid=-1, probeDone=1), empty(1))])
        self.assert_answers(c, [set_baud(5, 921600)], [
            event_line("baudrate_failed", dev=0, message="device not connected")])
        self.wait_host_open(sim, "ttyZ0", 0)
        self.wait_host_open(sim, "ttyZ1", 0)


class DetachTest(DeviceTestCase):
    def test_device_lost_once_for_each_released_connection(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:keyboard")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        mouse = self.attach_settled(c, 0, "ttyZ0", 115200, "mouse", empty(1))
        self.assert_frames(sim, "ttyZ0", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        gone = detached(mouse)
        # Detach: lost with the role the device had; the list keeps role and identity.
        self.assert_answers(c, [detach(0)], [
            lost(0, "mouse"), detached_event(0), devices(gone, empty(1))])
        self.assert_port_free_and_answering(sim, "ttyZ0")
        # An empty slot: both events, no loss; slot 1 was never used.
        self.assert_answers(c, [detach(0)], [detached_event(0), devices(gone, empty(1))])
        self.assert_answers(c, [detach(1)], [detached_event(1), devices(gone, empty(1))])
        self.assert_answers(c, [detach()], [detached_event(0), devices(gone, empty(1))])
        # Attach to the emptied slot: no loss. Attaching again over it: one loss.
        self.attach_settled(c, 0, "ttyZ1", 921600, "keyboard", empty(1))
        c.request(attach("ttyZ1", 921600, dev=0))
        self.assert_events_one_of(c, [lost(0, "kbd"), attached(0, "ttyZ1", 921600)],
                                  [devices(s, empty(1))
                                   for s in probe_states(0, "ttyZ1", 921600, "keyboard")])
        self.wait_probe_done(c, 0)
        # And over it with another port: the keyboard is lost once, the mouse comes in.
        c.request(attach("ttyZ0", 115200, dev=0))
        self.assert_events_one_of(c, [lost(0, "kbd"), attached(0, "ttyZ0", 115200)],
                                  [devices(s, empty(1))
                                   for s in probe_states(0, "ttyZ0", 115200, "mouse")])
        self.wait_probe_done(c, 0)
        self.assert_port_free_and_answering(sim, "ttyZ1")
        self.assertEqual(self.list_now(c)[0], devices(mouse, empty(1)))
        # Slot 1 as well; detaching it leaves slot 0 alone.
        kbd1 = self.attach_settled(c, 1, "ttyZ1", 921600, "keyboard", mouse)
        self.assert_answers(c, [detach(1)], [
            lost(1, "kbd"), detached_event(1), devices(mouse, detached(kbd1))])
        self.assert_answers(c, [detach(0)], [
            lost(0, "mouse"), detached_event(0), devices(gone, detached(kbd1))])
        for name in ("ttyZ0", "ttyZ1"):
            self.wait_host_open(sim, name, 0)
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.endswith(" lost")], [
            "DEVICE slot=0 role=mouse lost", "DEVICE slot=0 role=kbd lost",
            "DEVICE slot=0 role=kbd lost", "DEVICE slot=1 role=kbd lost",
            "DEVICE slot=0 role=mouse lost"])

    def test_serial_connect_frees_slot_0(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:keyboard", "ttyZ2:460800")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        mouse = self.attach_settled(c, 0, "ttyZ0", 115200, "mouse", empty(1))
        kbd = self.attach_settled(c, 1, "ttyZ1", 921600, "keyboard", mouse)
        sim.received("ttyZ0")
        sim.received("ttyZ1")
        with self.subTest("the port slot 0 holds"):
            # The main connection cannot open it; slot 0 is left as it is.
            self.assert_answers(c, [serial_connect("ttyZ0", 115200), LIST],
                                [serial_error(CANNOT_OPEN), devices(mouse, kbd)])
            self.assert_port_held(sim, "ttyZ0")
        with self.subTest("refusals before the port is opened"):
            for line, message in ((serial_connect("", 115200), "No port specified"),
                                  (serial_connect("ttyZ2", 9600), "Invalid baudrate")):
                self.assert_answers(c, [line, LIST],
                                    [serial_error(message), devices(mouse, kbd)])
        with self.subTest("another port"):
            self.assert_answers(c, [serial_connect("ttyZ2", 460800)], [
                lost(0, "mouse"),
                event_line("serial_connected", port="ttyZ2", baud=460800),
                devices(detached(mouse), kbd)])
            # Slot 0 is not attached again: its port is free; slot 1 keeps its device.
            self.assert_port_free_and_answering(sim, "ttyZ0")
            self.assert_port_held(sim, "ttyZ1")
            self.assert_port_held(sim, "ttyZ2")
        with self.subTest("slot 0 already empty"):
            self.assert_answers(c, [serial_connect("ttyZ2", 460800)], [
                event_line("serial_connected", port="ttyZ2", baud=460800),
                devices(detached(mouse), kbd)])
        # serial_connect sends nothing to any device; slot 1's device got nothing either.
        time.sleep(QUIET)
        for name in ("ttyZ0", "ttyZ1", "ttyZ2"):
            self.assertEqual(self.frames(sim, name), [], name)
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.endswith(" lost")],
                         ["DEVICE slot=0 role=mouse lost"])


class RoleTest(DeviceTestCase):
    def test_capitalised_roles_are_left_to_the_probe(self):
        sim = self.start_sim("ttyZ0:115200:keyboard", "ttyZ1:921600")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        # A keyboard named "Mouse" and a mouse named "KBD": the probe decides.
        c.request(attach("ttyZ0", 115200, role="Mouse"))
        self.assert_events_one_of(c, [attached(0, "ttyZ0", 115200)],
                                  [devices(s, empty(1))
                                   for s in probe_states(0, "ttyZ0", 115200, "keyboard")])
        self.wait_probe_done(c, 0)
        kbd = settled(0, "ttyZ0", 115200, "keyboard")
        c.request(attach("ttyZ1", 921600, dev=1, role="KBD"))
        self.assert_events_one_of(c, [attached(1, "ttyZ1", 921600)],
                                  [devices(kbd, s)
                                   for s in probe_states(1, "ttyZ1", 921600, "mouse")])
        self.wait_probe_done(c, 1)
        self.assertEqual(self.list_now(c)[0],
                         devices(kbd, settled(1, "ttyZ1", 921600, "mouse")))
        for name in ("ttyZ0", "ttyZ1"):
            self.assert_frames(sim, name, [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("PROBE done")], [
            "PROBE done slot=0 mask=1 vid=5A52 pid=4B01 role=2 ambig=0",
            "PROBE done slot=1 mask=2 vid=5A52 pid=4D01 role=1 ambig=0"])

    def test_roles_set_by_hand(self):
        sim = self.start_sim("ttyZ0:115200:keyboard", "ttyZ1:115200")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        # "mouse" on a keyboard and "kbd" on a mouse: set by hand, the probe ends at once.
        # (A probe tick may fall between the attach and the role, so a 715 request may have
        # left; the devices leave it unanswered, which keeps the events exact.)
        manual0 = item(0, role="mouse", connected=True, port="ttyZ0", baud=115200, vid=-1,
                       pid=-1, probeDone=1)
        manual1 = item(1, role="kbd", connected=True, port="ttyZ1", baud=115200, vid=-1,
                       pid=-1, probeDone=1)
        sim.ok("identity ttyZ0 none")
        sim.ok("identity ttyZ1 none")
        self.assert_answers(c, [attach("ttyZ0", 115200, role="mouse")], [
            attached(0, "ttyZ0", 115200), devices(manual0, empty(1))])
        self.assert_answers(c, [attach("ttyZ1", 115200, dev=1, role="kbd")], [
            attached(1, "ttyZ1", 115200), devices(manual0, manual1)])
        time.sleep(QUIET)
        for name in ("ttyZ0", "ttyZ1"):
            self.assertIn(self.frames(sim, name),
                          ([RATE_PROBE], [RATE_PROBE, INFO_REQUEST]), name)
        # By hand again, the other way round (and dev 3 is slot 0).
        swapped0 = {**manual0, "role": "kbd"}
        self.assert_answers(c, [set_role(3, "kbd")], [devices(swapped0, manual1)])
        # Any other text returns the slot to probing: the probe asks again and decides.
        sim.ok("identity ttyZ0 all")
        c.request(set_role(0, "Mouse"))
        self.assert_events_one_of(c, [], [
            devices(s, manual1) for s in probe_states(0, "ttyZ0", 115200, "keyboard")])
        self.wait_probe_done(c, 0)
        self.assertEqual(self.list_now(c)[0],
                         devices(settled(0, "ttyZ0", 115200, "keyboard"), manual1))
        self.assert_frames(sim, "ttyZ0", [INFO_REQUEST, CONFIG_REQUEST])
        sim.ok("identity ttyZ1 all")
        c.request(set_role(1, ""))
        self.assert_events_one_of(c, [], [
            devices(settled(0, "ttyZ0", 115200, "keyboard"), s)
            for s in probe_states(1, "ttyZ1", 115200, "mouse")])
        self.wait_probe_done(c, 1)
        self.assertEqual(self.list_now(c)[0],
                         devices(settled(0, "ttyZ0", 115200, "keyboard"),
                                 settled(1, "ttyZ1", 115200, "mouse")))
        self.assert_frames(sim, "ttyZ1", [INFO_REQUEST, CONFIG_REQUEST])
        # A role by hand on an empty slot is kept for the list as well.
        self.assert_answers(c, [detach(1), set_role(1, "mouse")], [
            lost(1, "mouse"), detached_event(1),
            devices(settled(0, "ttyZ0", 115200, "keyboard"),
                    detached(settled(1, "ttyZ1", 115200, "mouse"))),
            devices(settled(0, "ttyZ0", 115200, "keyboard"),
                    {**detached(settled(1, "ttyZ1", 115200, "mouse")), "auto": False})])


if __name__ == "__main__":
    unittest.main()
