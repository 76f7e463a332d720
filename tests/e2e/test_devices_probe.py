"""The identity probe of device slots end to end against zarn-devsim: 715 then 711 on the
100 ms tick, the role from a complete probe, and the decision at the 5 s time-out."""
import unittest

from e2e_devices import (CONFIG_REQUEST, IDENTITY, INFO_REQUEST, RATE_PROBE, QUIET,
                         DeviceTestCase, attach, attached, debug_response, devices, empty,
                         fresh, item, set_role)

# The simulator's replies, as they reach the driver.
INFO_REPLY = {
    "mouse": '{"code":715,"data":"{\\"vid\\":23122,\\"pid\\":19713,'
             '\\"product\\":\\"ZARN Sim Mouse\\"}"}',
    "keyboard": '{"code":715,"data":"{\\"vid\\":23122,\\"pid\\":19201,'
                '\\"product\\":\\"ZARN Sim Keyboard\\"}"}',
}
CONFIG_REPLY = {
    "mouse": '{"code":711,"hex":"09022200010100A03209040000010301020009211101000122340007058103'
             '080001"}',
    "keyboard": '{"code":711,"hex":"09022200010100A032090400000103010100092111010001223F000705'
                '8103080001"}',
    "composite": '{"code":711,"hex":"09023B00020100A032090400000103010100092111010001223F0007'
                 '0581030800010904010001030102000921110100012234000705820308000'
                 '1"}',
}


class ProbeTest(DeviceTestCase):
    def test_mouse_and_keyboard_settle_to_their_roles(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:keyboard")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        mouse = self.attach_settled(c, 0, "ttyZ0", 115200, "mouse", empty(1))
        self.assertEqual(mouse, {"dev": 0, "role": "mouse", "auto": True, "connected": True,
                                 "port": "ttyZ0", "baud": 115200, "vid": 23122, "pid": 19713,
                                 "product": "ZARN Sim Mouse", "ifaceMask": 2, "probeDone": 1})
        kbd = self.attach_settled(c, 1, "ttyZ1", 921600, "keyboard", mouse)
        self.assertEqual(kbd, {"dev": 1, "role": "kbd", "auto": True, "connected": True,
                               "port": "ttyZ1", "baud": 921600, "vid": 23122, "pid": 19201,
                               "product": "ZARN Sim Keyboard", "ifaceMask": 1,
                               "probeDone": 1})
        # The attach check, 715, 711, and nothing more once the role is settled.
        for name in ("ttyZ0", "ttyZ1"):
            self.assert_frames(sim, name, [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        self.assert_answers(c, [], [])  # the replies were taken by the probe, not forwarded
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("PROBE")], [
            "PROBE got715 raw=" + INFO_REPLY["mouse"],
            "PROBE got711 raw=" + CONFIG_REPLY["mouse"],
            "PROBE done slot=0 mask=2 vid=5A52 pid=4D01 role=1 ambig=0",
            "PROBE got715 raw=" + INFO_REPLY["keyboard"],
            "PROBE got711 raw=" + CONFIG_REPLY["keyboard"],
            "PROBE done slot=1 mask=1 vid=5A52 pid=4B01 role=2 ambig=0"])

    def test_composite_device_is_left_to_the_user(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:1500000:composite")
        driver = self.start_serial_driver()
        c = self.connect(driver)
        mouse = self.attach_settled(c, 0, "ttyZ0", 115200, "mouse", empty(1))
        # Both boot interfaces: role none after a complete probe (ambiguous, not listed).
        combo = self.attach_settled(c, 1, "ttyZ1", 1500000, "composite", mouse)
        self.assertEqual(combo, {"dev": 1, "role": "none", "auto": True, "connected": True,
                                 "port": "ttyZ1", "baud": 1500000, "vid": 23122,
                                 "pid": 17153, "product": "ZARN Sim Combo", "ifaceMask": 3,
                                 "probeDone": 1})
        self.assert_frames(sim, "ttyZ1", [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        # The user picks; then back to automatic, which probes again to the same result.
        by_hand = {**combo, "role": "kbd", "auto": False}
        self.assert_answers(c, [set_role(1, "kbd")], [devices(mouse, by_hand)])
        c.request(set_role(1, "auto"))
        restarted = {**combo, "role": "none", "auto": False, "probeDone": 0}
        self.assert_events_one_of(c, [], [
            devices(mouse, restarted), devices(mouse, combo)])
        self.wait_probe_done(c, 1)
        self.assertEqual(self.list_now(c)[0], devices(mouse, combo))
        self.assert_frames(sim, "ttyZ1", [INFO_REQUEST, CONFIG_REQUEST])
        log = self.stop_and_read_log(driver)
        self.assertEqual([t for t in log if t.startswith("PROBE done slot=1")], [
            "PROBE done slot=1 mask=3 vid=5A52 pid=4301 role=0 ambig=1"] * 2)

    def test_time_out_decides_with_what_arrived(self):
        # Four slots on two drivers share the one 5 s wait.
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:composite", "ttyZ2:115200:keyboard",
                             "ttyZ3:460800")
        for name, answers in (("ttyZ0", "none"), ("ttyZ1", "config"), ("ttyZ2", "info"),
                              ("ttyZ3", "config")):
            sim.ok(f"identity {name} {answers}")
        a = self.start_serial_driver(workdir=self.subdir("a"))
        b = self.start_serial_driver(workdir=self.subdir("b"))
        ca, cb = self.connect(a), self.connect(b)
        for c, (p0, r0), (p1, r1) in ((ca, ("ttyZ0", 115200), ("ttyZ1", 921600)),
                                      (cb, ("ttyZ2", 115200), ("ttyZ3", 460800))):
            self.assert_answers(c, [attach(p0, r0)], [
                attached(0, p0, r0), devices(fresh(0, p0, r0), empty(1))])
            c.request(attach(p1, r1, dev=1))
            raw, _ = c.read_lines(count=2, timeout=10.0)
            self.assertEqual(raw[0], attached(1, p1, r1))
        # Within the window: the replies that came are stored, the role stays open.
        ident_kbd = {k: IDENTITY["keyboard"][k] for k in ("vid", "pid", "product")}
        in_window_a = devices(fresh(0, "ttyZ0", 115200), {**fresh(1, "ttyZ1", 921600),
                                                          "ifaceMask": 3})
        in_window_b = devices({**fresh(0, "ttyZ2", 115200), **ident_kbd},
                              {**fresh(1, "ttyZ3", 460800), "ifaceMask": 2})
        self.assertEqual(self.list_until(
            ca, lambda items: items[1]["ifaceMask"] == 3), in_window_a)
        self.assertEqual(self.list_until(
            cb, lambda items: items[0]["vid"] != -1 and items[1]["ifaceMask"] != 0),
            in_window_b)
        # Identity replies sent by the devices themselves while the probe runs are taken by
        # it (these parse to nothing) and not forwarded.
        late_info = '{"code":715,"data":"no keys here"}'
        late_config = '{"code":711,"hex":"0902"}'
        sim.ok(f"send ttyZ0 {late_info}")
        sim.ok(f"send ttyZ1 {late_config}")
        self.assertEqual(self.list_now(ca)[0], in_window_a)
        # Other replies pass the running probe and are forwarded at once.
        other = '{"code":706,"message":"while probing"}'
        sim.ok(f"send ttyZ0 {other}")
        self.assert_events(ca, [debug_response(other)], quiet=None)
        self.assertEqual(self.list_now(ca)[0], in_window_a)
        # At the deadline: no descriptor, the role stays; a descriptor decides, a composite
        # one as a keyboard.
        self.assertEqual(self.wait_probe_done(ca, 0, 1), devices(
            item(0, connected=True, port="ttyZ0", baud=115200, vid=-1, pid=-1, probeDone=1),
            item(1, role="kbd", auto=True, connected=True, port="ttyZ1", baud=921600, vid=-1,
                 pid=-1, ifaceMask=3, probeDone=1)))
        self.assertEqual(self.wait_probe_done(cb, 0, 1), devices(
            item(0, connected=True, port="ttyZ2", baud=115200, probeDone=1, **ident_kbd),
            item(1, role="mouse", auto=True, connected=True, port="ttyZ3", baud=460800,
                 vid=-1, pid=-1, ifaceMask=2, probeDone=1)))
        # Each request went once.
        for name in ("ttyZ0", "ttyZ1", "ttyZ2", "ttyZ3"):
            self.assert_frames(sim, name, [RATE_PROBE, INFO_REQUEST, CONFIG_REQUEST])
        # After the probe, the same texts are device replies like any other.
        # (one at a time: the two slots have readers of their own).
        sim.ok(f"send ttyZ0 {late_info}")
        self.assert_events(ca, [debug_response(late_info)], quiet=None)
        sim.ok(f"send ttyZ1 {late_config}")
        self.assert_events(ca, [debug_response(late_config)], quiet=QUIET)
        log_a = self.stop_and_read_log(a)
        log_b = self.stop_and_read_log(b)
        # The two slots' readers log independently: the received lines as a set, the
        # time-outs in slot order (one tick handles slot 0 before slot 1).
        self.assertEqual(sorted(t for t in log_a if t.startswith("PROBE got")), sorted([
            "PROBE got711 raw=" + CONFIG_REPLY["composite"][:120],
            "PROBE got715 raw=" + late_info,
            "PROBE got711 raw=" + late_config]))
        self.assertEqual([t for t in log_a if t.startswith("PROBE timeout")], [
            "PROBE timeout slot=0 gotInfo=0 gotCfg=0 mask=0 role=0",
            "PROBE timeout slot=1 gotInfo=0 gotCfg=1 mask=3 role=2"])
        self.assertEqual(sorted(t for t in log_b if t.startswith("PROBE got")), sorted([
            "PROBE got715 raw=" + INFO_REPLY["keyboard"],
            "PROBE got711 raw=" + CONFIG_REPLY["mouse"]]))
        self.assertEqual([t for t in log_b if t.startswith("PROBE timeout")], [
            "PROBE timeout slot=0 gotInfo=1 gotCfg=0 mask=0 role=0",
            "PROBE timeout slot=1 gotInfo=0 gotCfg=1 mask=2 role=1"])
        self.assertEqual([t for t in log_a + log_b if t.startswith("PROBE done")], [])


if __name__ == "__main__":
    unittest.main()
