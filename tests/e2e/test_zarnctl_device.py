"""zarnctl's connection, slot and settings commands against the driver and zarn-devsim:
exit codes, the text for people, --json lines, and the errors on stderr."""
import json
import os
import subprocess
import time
import unittest

from zarn_e2e import DriverTestCase, SerialDriverTestCase, zarnctl_path

DEVICE_COMMANDS = ("status", "ports", "connect", "disconnect", "reconnect", "baud", "devices",
                   "attach", "detach", "role", "device-baud", "dev-mode", "interp", "gamepad",
                   "key", "type", "release-all")


def run(pipe, *args, timeout=40):
    return subprocess.run([zarnctl_path(), "--pipe", pipe, *args], capture_output=True,
                          timeout=timeout)


class ZarnctlWithoutDriver(DriverTestCase):
    def test_unreachable_driver_exits_2(self):
        pipe = os.path.join(self.dir, "no-driver")
        for args in (["status"], ["ports"], ["connect", "ttyZ0"], ["dev-mode", "on"]):
            with self.subTest(args=args):
                r = run(pipe, *args)
                self.assertEqual(r.returncode, 2)
                self.assertTrue(r.stderr.startswith(b"zarnctl: cannot reach the driver: "), r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_bad_lines_exit_64_before_connecting(self):
        pipe = os.path.join(self.dir, "no-driver")
        for args, text in ((["attach", "2", "ttyZ1"], b"zarnctl: attach: the slot is 0 or 1, not '2'"),
                           (["baud", "9600"], b"zarnctl: baud: unsupported rate '9600'"),
                           (["key", "4"], b"zarnctl: key: usage: zarnctl key KEYCODE up|down"),
                           (["status", "now"], b"zarnctl: status: usage: zarnctl status")):
            with self.subTest(args=args):
                r = run(pipe, *args)
                self.assertEqual(r.returncode, 64)
                self.assertTrue(r.stderr.startswith(text), r.stderr)

    def test_help(self):
        r = subprocess.run([zarnctl_path(), "--help"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        listed = {line.split()[0] for line in r.stdout.decode().split("commands:\n")[1].splitlines()
                  if line.startswith("  ")}
        self.assertLessEqual(set(DEVICE_COMMANDS), listed)
        self.assertIn(b"64 bad command", r.stdout)
        for name in DEVICE_COMMANDS:
            with self.subTest(command=name):
                r = subprocess.run([zarnctl_path(), name, "--help"], capture_output=True, timeout=10)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(f"usage: zarnctl {name}".encode()), r.stdout)
        # The built-in commands' help is the overview; never sent to a driver as a request.
        for name in ("send", "watch", "cancel"):
            with self.subTest(command=name):
                r = run(os.path.join(self.dir, "no-driver"), name, "--help")
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.startswith(b"usage: zarnctl [--pipe PATH]"), r.stdout)


class ZarnctlDeviceCommands(SerialDriverTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start_sim("ttyZ0:921600", "ttyZ1:921600:keyboard")
        self.driver = self.start_serial_driver()

    def ctl(self, *args, rc=0, timeout=40):
        r = run(self.driver.pipe, *args, timeout=timeout)
        self.assertEqual(r.returncode, rc, (args, r.stdout, r.stderr))
        if rc == 0:
            self.assertEqual(r.stderr, b"", args)
        return r.stdout.decode("utf-8"), r.stderr.decode("utf-8")

    def test_main_connection(self):
        self.assertEqual(self.ctl("ports")[0], "ttyZ0\nttyZ1\n")
        self.assertEqual(self.ctl("--json", "ports")[0],
                         '{"type":"ports_list","ports":["ttyZ0","ttyZ1"]}\n')
        out, _ = self.ctl("status")
        self.assertTrue(out.startswith("connection:  not connected\nreconnect:   off\n"
                                       "net:         stopped\n"), out)

        # Refusals before a connection: nothing to switch, and the driver's own text.
        self.assertEqual(self.ctl("baud", "115200", rc=1)[1],
                         "zarnctl: not connected (zarnctl connect PORT first)\n")
        self.assertEqual(self.ctl("dev-mode", rc=1)[1], "zarnctl: refused: 未连接设备\n")
        self.assertEqual(self.ctl("connect", "ttyZ9", "--baud", "921600", rc=1)[1],
                         "zarnctl: cannot connect to ttyZ9: 无法打开串口\n")

        self.assertEqual(self.ctl("connect", "ttyZ0")[0], "connected ttyZ0 @ 921600\n")
        self.assertEqual(self.ctl("baud", "921600")[0], "ttyZ0 is already at 921600\n")
        self.assertEqual(self.ctl("baud", "115200")[0], "switched to 115200\n")
        self.assertEqual(self.ctl("reconnect", "on")[0], "reconnect on\n")
        out, _ = self.ctl("status")
        self.assertTrue(out.startswith("connection:  ttyZ0 @ 115200\nreconnect:   on\n"), out)
        lines = self.ctl("--json", "status")[0].splitlines()
        self.assertEqual([json.loads(l)["type"] for l in lines], ["state", "device_list", "human_guard"])

        out, _ = self.ctl("dev-mode")
        self.assertEqual(out, 'driver: ok\ndevice: {"code":200,"message":"ok","cmd":62}\n')
        out, _ = self.ctl("interp", "set", "--enable", "on", "--window", "4")
        self.assertTrue(out.startswith("driver: ok\n"), out)
        out, _ = self.ctl("gamepad", "set", '{"map":[1,2]}')
        self.assertTrue(out.startswith("driver: ok\n"), out)

        self.assertEqual(self.ctl("disconnect")[0], "disconnected\n")
        self.assertEqual(self.ctl("--json", "disconnect")[0], '{"type":"serial_disconnected"}\n')

    def test_slots_and_keyboard(self):
        self.assertEqual(self.ctl("key", "4", "down", rc=1)[1],
                         "zarnctl: the driver has no keyboard connection to send it to\n")
        out, _ = self.ctl("attach", "1", "ttyZ1", "--baud", "921600")
        self.assertTrue(out.startswith("attached ttyZ1 to slot 1 @ 921600\nslot 1: connected, ttyZ1 @ 921600"), out)
        self.assertEqual(self.ctl("attach", "0", "ttyZ1", "--baud", "921600", rc=1)[1],
                         "zarnctl: cannot attach: 该串口已挂在另一个设备槽位\n")

        deadline = time.monotonic() + 20
        while True:  # the identity probe runs in the background after the attach
            out, _ = self.ctl("devices")
            if "kbd (auto)" in out or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(out.splitlines()[0], "slot  role        port   baud    state      usb id     product")
        self.assertRegex(out.splitlines()[2], r"^1     kbd \(auto\)  ttyZ1  921600  connected  [0-9a-f]{4}:[0-9a-f]{4}  \S")
        self.assertEqual(out.splitlines()[1], "0     -           -      -       empty")

        self.assertEqual(self.ctl("key", "4", "down")[0].splitlines()[0], "driver: ok")
        self.assertEqual(self.ctl("key", "4", "up")[0].splitlines()[0], "driver: ok")
        self.assertEqual(self.ctl("type", "hi")[0].splitlines()[0], "driver: ok")
        self.assertEqual(self.ctl("release-all")[0].splitlines()[0], "driver: ok")

        self.assertIn("role mouse,", self.ctl("role", "1", "mouse")[0])
        self.assertEqual(self.ctl("device-baud", "1", "460800")[0], "slot 1 @ 460800\n")
        self.assertEqual(self.ctl("device-baud", "0", "460800", rc=1)[1],
                         "zarnctl: slot 0: device not connected\n")
        self.assertEqual(self.ctl("detach", "1")[0], "released slot 1 (mouse)\ndetached slot 1\n")
        out = self.ctl("--json", "detach", "1")[0]
        self.assertEqual(out, '{"type":"device_detached","dev":1}\n')


if __name__ == "__main__":
    unittest.main()
