"""Following lost devices end to end against zarn-devsim: a main connection or a slot device
that is unplugged and plugged again is connected again (when following is on), at its rate
and with its role; an explicit disconnect is not undone; off by default and switchable at
run time."""
import json
import os
import time
import unittest

from e2e_devices import attach, detach
from zarn_e2e import Client, SerialDriverTestCase, event_line

DISCONNECTED = event_line("serial_disconnected")
# A replugged device is found by the port-change notice (or the retry, once a second).
BACK_TIMEOUT = 15.0
# How long to watch for an unwanted reconnection: several retries.
WATCH = 3.0


def set_reconnect(on):
    return json.dumps({"type": "set_reconnect", "enabled": on}, separators=(",", ":")).encode()


GET_STATE = b'{"type":"get_state"}'
RELEASE_ALL = b'{"type":"kbd_release_all"}'


class FollowCase(SerialDriverTestCase):
    def client(self, driver):
        c = Client(driver.pipe, ignore_types=("monitor_data", "ports_changed", "ports_list",
                                              "kbd_result"))
        self.addCleanup(c.close)
        return c

    def state(self, c):
        c.request(GET_STATE)
        ev, _ = self.wait_for(c, "state", timeout=5.0)
        return ev

    def wait_for(self, c, type_, timeout=BACK_TIMEOUT):
        """Reads lines until one of `type_` arrives; returns it and the lines before it."""
        seen = []
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            _, parsed = c.read_lines(count=1, timeout=max(0.1, end - time.monotonic()))
            for ev in parsed:
                if ev.get("type") == type_:
                    return ev, seen
                seen.append(ev)
        self.fail(f"no {type_} within {timeout} s; saw {seen}")

    def connect_ok(self, client, port, baud, timeout=10.0):
        """serial_connect at `baud`: serial_connected, then the device list."""
        client.request(json.dumps({"type": "serial_connect", "port": port, "baud": baud},
                                  separators=(",", ":")).encode())
        ev, _ = self.wait_for(client, "serial_connected", timeout)
        self.assertEqual(ev, {"type": "serial_connected", "port": port, "baud": baud})
        self.wait_for(client, "device_list", timeout)

    def assert_no(self, c, type_, seconds=WATCH):
        raw, parsed = c.read_lines(quiet=seconds, timeout=seconds + 1.0)
        self.assertNotIn(type_, [ev.get("type") for ev in parsed], raw)

    def assert_command_flows(self, c, sim, name):
        """A device command reaches the device on the connection."""
        sim.received(name)
        c.request(RELEASE_ALL)
        ok = sim.wait_for(lambda: any('"cmd":46' in r.get("frame", "") for r in sim.received(name)),
                          timeout=5.0)
        self.assertTrue(ok, f"{name} did not receive the command")


class MainFollowTest(FollowCase):
    def test_off_by_default_and_a_loss_stays_lost(self):
        sim = self.start_sim("ttyZ0:921600")
        driver = self.start_serial_driver()
        c = self.client(driver)
        self.assertIs(self.state(c)["reconnect"], False)
        self.connect_ok(c, "ttyZ0", 921600)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        sim.ok("plug ttyZ0")
        self.assert_no(c, "serial_connected")
        self.assertIs(self.state(c)["serialConnected"], False)

    def test_replugged_three_times_comes_back_at_its_rate(self):
        sim = self.start_sim("ttyZ0:921600")
        driver = self.start_serial_driver(extra_args=["--reconnect"])
        c = self.client(driver)
        self.assertIs(self.state(c)["reconnect"], True)
        self.connect_ok(c, "ttyZ0", 921600)
        for cycle in range(3):
            sim.ok("unplug ttyZ0")
            self.wait_for(c, "serial_disconnected")
            sim.ok("plug ttyZ0")
            ev, _ = self.wait_for(c, "serial_connected")
            self.assertEqual(ev, {"type": "serial_connected", "port": "ttyZ0", "baud": 921600}, cycle)
            # Announced as a connect is: the device list follows.
            self.wait_for(c, "device_list", timeout=5.0)
            self.assert_command_flows(c, sim, "ttyZ0")
        st = self.state(c)
        self.assertEqual((st["serialConnected"], st["serialPort"], st["serialBaud"]), (True, "ttyZ0", 921600))
        log = self.stop_and_read_log(driver)
        self.assertEqual(sum("FOLLOW the device is back on ttyZ0" in t for t in log), 3, log)

    def test_a_device_back_at_another_rate_is_detected_there(self):
        sim = self.start_sim("ttyZ0:921600")
        driver = self.start_serial_driver(extra_args=["--reconnect"])
        c = self.client(driver)
        self.connect_ok(c, "ttyZ0", 921600)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        sim.ok("baud ttyZ0 460800")
        sim.ok("plug ttyZ0")
        ev, _ = self.wait_for(c, "serial_connected", timeout=self.DETECT_TIMEOUT)
        self.assertEqual(ev["baud"], 460800)

    def test_an_explicit_disconnect_is_not_undone(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver(extra_args=["--reconnect"])
        c = self.client(driver)
        # Lost first, then disconnected by the user while awaited: stays disconnected.
        self.connect_ok(c, "ttyZ0", 115200)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        c.request(b'{"type":"serial_disconnect"}')
        self.wait_for(c, "serial_disconnected")
        sim.ok("plug ttyZ0")
        self.assert_no(c, "serial_connected")
        # Disconnected while connected, then replugged: the same.
        self.connect_ok(c, "ttyZ0", 115200)
        c.request(b'{"type":"serial_disconnect"}')
        self.wait_for(c, "serial_disconnected")
        sim.ok("unplug ttyZ0")
        sim.ok("plug ttyZ0")
        self.assert_no(c, "serial_connected")
        self.assertEqual(sim.device("ttyZ0")["host_open"], 0)

    def test_switched_on_and_off_at_run_time(self):
        sim = self.start_sim("ttyZ0:115200")
        driver = self.start_serial_driver()
        c = self.client(driver)
        c.request(set_reconnect(True))
        ev, _ = self.wait_for(c, "state", timeout=5.0)
        self.assertIs(ev["reconnect"], True)
        self.connect_ok(c, "ttyZ0", 115200)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        sim.ok("plug ttyZ0")
        self.wait_for(c, "serial_connected")
        c.request(set_reconnect(False))
        ev, _ = self.wait_for(c, "state", timeout=5.0)
        self.assertIs(ev["reconnect"], False)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        sim.ok("plug ttyZ0")
        self.assert_no(c, "serial_connected")
        # Switched off while a device is awaited: it is no longer awaited.
        c.request(set_reconnect(True))
        self.wait_for(c, "state", timeout=5.0)
        self.connect_ok(c, "ttyZ0", 115200)
        sim.ok("unplug ttyZ0")
        self.wait_for(c, "serial_disconnected")
        c.request(set_reconnect(False))
        self.wait_for(c, "state", timeout=5.0)
        sim.ok("plug ttyZ0")
        self.assert_no(c, "serial_connected")


class IdentityFollowTest(FollowCase):
    """Linux: a device is followed by its USB identity (vendor, product, serial number)."""

    def test_the_same_serial_number_under_a_new_name_is_followed_another_never_opened(self):
        sysfs = os.path.join(self.dir, "sys")
        sim = self.start_sim("ttyZ0:921600:mouse:usb=SN-OURS", "ttyZ5:921600:mouse:usb=SN-OTHER",
                             extra_args=["--sysfs-root", sysfs])
        driver = self.start_serial_driver(extra_args=["--reconnect", "--sysfs-root", sysfs])
        c = self.client(driver)
        self.connect_ok(c, "ttyZ0", 921600)
        # It leaves as ttyZ0 and comes back as ttyZ1.
        sim.ok("plug ttyZ0 as ttyZ1")
        self.wait_for(c, "serial_disconnected")
        ev, _ = self.wait_for(c, "serial_connected")
        self.assertEqual(ev, {"type": "serial_connected", "port": "ttyZ1", "baud": 921600})
        self.assert_command_flows(c, sim, "ttyZ1")
        # Gone for good; another device (another serial number) appears under its name.
        sim.ok("remove ttyZ1")
        self.wait_for(c, "serial_disconnected")
        sim.ok("plug ttyZ5 as ttyZ1")
        self.assert_no(c, "serial_connected")
        self.assertEqual(sim.device("ttyZ1")["host_open"], 0)
        self.assertEqual([r for r in sim.received("ttyZ1") if "frame" in r], [])


class SleepFollowTest(FollowCase):
    """Linux: sleep and resume come from logind on the system bus (a private bus here)."""

    def test_a_device_that_went_during_sleep_comes_back_after_the_resume(self):
        from private_bus import FakeLogind, private_bus
        with private_bus() as address:
            old = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
            try:
                with FakeLogind(address) as logind:
                    sim = self.start_sim("ttyZ0:921600")
                    driver = self.start_serial_driver(extra_args=["--reconnect"])
                    c = self.client(driver)
                    self.connect_ok(c, "ttyZ0", 921600)
                    logind.sleep()
                    sim.ok("unplug ttyZ0")
                    self.wait_for(c, "serial_disconnected")
                    sim.ok("plug ttyZ0")
                    # Asleep: nothing is connected until the resume.
                    self.assert_no(c, "serial_connected", seconds=2.0)
                    logind.wake()
                    ev, _ = self.wait_for(c, "serial_connected")
                    self.assertEqual(ev["port"], "ttyZ0")
                    log = self.stop_and_read_log(driver)
                    self.assertIn("DRIVER the machine goes to sleep", log)
                    self.assertIn("DRIVER the machine woke up: checking the connections", log)
                    self.assertNotIn("DRIVER sleep and resume notices unavailable", log)
            finally:
                if old is None:
                    os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
                else:
                    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = old


class SlotFollowTest(FollowCase):
    def test_a_slot_device_returns_to_its_slot_with_its_role(self):
        sim = self.start_sim("ttyZ0:115200", "ttyZ1:921600:keyboard")
        driver = self.start_serial_driver(extra_args=["--reconnect"])
        c = self.client(driver)
        # A role set by hand comes back set by hand.
        c.request(attach("ttyZ1", baud=921600, dev=1, role="mouse"))
        ev, _ = self.wait_for(c, "device_attached", timeout=10.0)
        sim.ok("unplug ttyZ1")
        ev, _ = self.wait_for(c, "device_lost")
        self.assertEqual(ev, {"type": "device_lost", "dev": 1, "role": "mouse", "message": "设备已断开"})
        sim.ok("plug ttyZ1")
        ev, _ = self.wait_for(c, "device_attached")
        self.assertEqual(ev, {"type": "device_attached", "dev": 1, "port": "ttyZ1", "baud": 921600})
        ev, _ = self.wait_for(c, "device_list", timeout=5.0)
        item = ev["devices"][1]
        self.assertEqual((item["port"], item["role"], item["baud"]), ("ttyZ1", "mouse", 921600))
        # A detach ends following: unplugged and replugged, the slot stays empty.
        c.request(detach(1))
        self.wait_for(c, "device_detached", timeout=5.0)
        sim.ok("unplug ttyZ1")
        sim.ok("plug ttyZ1")
        self.assert_no(c, "device_attached")

    def test_off_a_lost_slot_device_is_reported_and_not_reattached(self):
        sim = self.start_sim("ttyZ1:115200:keyboard")
        driver = self.start_serial_driver()
        c = self.client(driver)
        c.request(attach("ttyZ1", baud=115200, dev=0))
        self.wait_for(c, "device_attached", timeout=10.0)
        sim.ok("unplug ttyZ1")
        ev, _ = self.wait_for(c, "device_lost")
        self.assertEqual(ev["dev"], 0)
        sim.ok("plug ttyZ1")
        self.assert_no(c, "device_attached")


if __name__ == "__main__":
    unittest.main()
