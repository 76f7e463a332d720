"""The Linux desktop tray end to end: the driver on a private session bus (dbus-run-session),
its StatusNotifierItem read and its dbusmenu menu driven through busctl, the way a tray host
does it. Standard library only; skips with the reason when the bus tools are missing."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

from zarn_e2e import (STOP_TIMEOUT, SANITIZER_MARKS, Client, Driver, SerialDriverTestCase, event_line,
                      log_texts, switch_answers)

ITEM_PATH = "/StatusNotifierItem"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_PATH = "/MenuBar"
MENU_IFACE = "com.canonical.dbusmenu"
BAUD_TABLE = [115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000]
# The driver takes a display in its environment as the sign of a desktop session; it never
# opens it (everything it shows goes over the session bus).
DISPLAY = ":73"
BUS_TIMEOUT = 15.0

NEEDED = ("dbus-run-session", "busctl")
MISSING = [t for t in NEEDED if shutil.which(t) is None]
SKIP_REASON = (f"needs {' and '.join(MISSING)} (Debian: dbus-daemon, systemd; "
               "scripts/setup-debian.sh installs them)")


class SessionBus:
    """A private session bus: dbus-run-session around a sleeping shell that prints the bus
    address and its own pid; ending the sleeper ends the bus."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'printf "%s %s\\n" "$$" "$DBUS_SESSION_BUS_ADDRESS"; exec sleep 3600'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        pid, self.address = self.proc.stdout.readline().decode().split(" ", 1)
        self.sleeper = int(pid)
        self.address = self.address.strip()

    def close(self):
        if self.proc.returncode is not None:
            return
        try:
            os.kill(self.sleeper, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=STOP_TIMEOUT)
        self.proc.stdout.close()

    def busctl(self, *args, check=True):
        """busctl on this bus with JSON output: the parsed "data" (None without output)."""
        r = subprocess.run(["busctl", f"--address={self.address}", "--json=short", *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BUS_TIMEOUT)
        if check and r.returncode != 0:
            raise AssertionError(f"busctl {args}: {r.stderr.decode(errors='replace')}")
        if r.returncode != 0:
            return r
        out = r.stdout.decode("utf-8").strip()
        return json.loads(out)["data"] if out else None

    def names(self):
        return self.busctl("call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ListNames")[0]


def menu_shape(node):
    """A layout node as (id, label, marks, children): label "-" for a separator, marks a
    string of "x" (checked) and "g" (greyed)."""
    id_, props, children = node
    p = {k: v["data"] for k, v in props.items()}
    if p.get("type") == "separator":
        label = "-"
    else:
        label = p.get("label", "")
    marks = ""
    if p.get("toggle-type") == "checkmark" and p.get("toggle-state") == 1:
        marks += "x"
    if p.get("enabled") is False:
        marks += "g"
    kids = [menu_shape(c["data"]) for c in children]
    return (id_, label, marks, kids)


def cpu_ticks(pid):
    """User and system CPU time of a process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def tail(*items):
    """The entries every menu ends with, after the connection part."""
    return [(2, "-", "", []), *items]


class TrayDriver(Driver):
    """A driver that may use the desktop: no --headless unless asked, a chosen environment."""

    def __init__(self, workdir, env, headless=False, **kw):
        super().__init__(workdir, **kw)
        self.env = env
        self.headless = headless

    def args(self):
        args = super().args()
        if not self.headless:
            args.remove("--headless")
        return args

    def start(self):
        self.proc = subprocess.Popen(self.args(), stdin=subprocess.DEVNULL, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_ready()
        return self


class TrayTestCase(SerialDriverTestCase):
    """A private session bus per test, drivers that may use it, and the calls of a host."""

    def setUp(self):
        super().setUp()
        self.bus = SessionBus()
        self.addCleanup(self.bus.close)

    def session_env(self, **changes):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = DISPLAY
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        for k, v in changes.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def connect(self, driver):
        """A client that also leaves out the Net statistics a start or stop pushes."""
        c = Client(driver.pipe, ignore_types=("device_list", "monitor_data", "net_stat"))
        self.addCleanup(c.close)
        return c

    def start_tray_driver(self, env=None, headless=False):
        os.makedirs(self.port_dir, exist_ok=True)
        d = TrayDriver(self.dir, env or self.session_env(), headless,
                       extra_args=["--port-dir", self.port_dir])
        self.addCleanup(d.kill)
        return d.start()

    def item(self, driver):
        return f"org.kde.StatusNotifierItem-{driver.proc.pid}-1"

    def prop(self, driver, name):
        return self.bus.busctl("get-property", self.item(driver), ITEM_PATH, ITEM_IFACE, name)

    def tooltip(self, driver):
        return self.prop(driver, "ToolTip")[2]

    def menu(self, driver):
        """Opens the menu as a host does (AboutToShow of the root, then GetLayout)."""
        self.bus.busctl("call", self.item(driver), MENU_PATH, MENU_IFACE, "AboutToShow", "i", "0")
        layout = self.bus.busctl("call", self.item(driver), MENU_PATH, MENU_IFACE, "GetLayout",
                                 "iias", "0", "--", "-1", "0")
        root = menu_shape(layout[1])
        self.assertEqual(root[:3], (0, "", ""))
        return root[3]

    def click(self, driver, id_, check=True):
        return self.bus.busctl("call", self.item(driver), MENU_PATH, MENU_IFACE, "Event", "isvu",
                               str(id_), "clicked", "s", "", "0", check=check)

    def wait_tooltip(self, driver, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.tooltip(driver) != text and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.tooltip(driver), text)

    def wait_exit(self, driver):
        driver.proc.wait(timeout=STOP_TIMEOUT)
        driver.collect()
        err = driver.stderr.decode("utf-8", "replace")
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err, err)
        return driver.proc.returncode, err

    @staticmethod
    def free_udp_port():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", 0))
            return s.getsockname()[1]

    def use_net_port(self, client, port):
        """The Net service's stored port becomes `port` (a start and stop through the pipe),
        so the tray's start does not depend on 5251 being free on this machine."""
        client.request(json.dumps({"type": "net_start", "port": port}).encode())
        raw, parsed = client.read_lines(count=1, timeout=10.0)
        self.assertEqual((parsed[0]["type"], parsed[0]["port"]), ("net_started", port), raw)
        self.assert_answers(client, [b'{"type":"net_stop"}'], [event_line("net_stopped")])


@unittest.skipUnless(sys.platform.startswith("linux") and not MISSING, SKIP_REASON)
class TrayTest(TrayTestCase):
    def test_the_menu_connects_switches_the_rate_starts_the_net_service_and_exits(self):
        self.start_sim("ttyZ0:921600")
        driver = self.start_tray_driver()
        c = self.connect(driver)
        net_port = self.free_udp_port()
        self.use_net_port(c, net_port)

        # The item as hosts read it: our icon drawn in, the menu on /MenuBar, left button idle.
        self.assertEqual(self.prop(driver, "Menu"), MENU_PATH)
        self.assertIs(self.prop(driver, "ItemIsMenu"), False)
        self.assertEqual(self.prop(driver, "Id"), "zarn8k-driver")
        pixmaps = self.prop(driver, "IconPixmap")
        self.assertEqual([(w, h, len(px)) for w, h, px in pixmaps],
                         [(s, s, s * s * 4) for s in (16, 22, 24, 32, 48)])
        self.assertEqual(self.tooltip(driver), "ZARN 8K Driver - 未连接")

        disconnected = [(1, "连接串口", "", [(3000, "ttyZ0", "", [])]),
                        *tail((2002, "Net 服务", "", []), (3, "-", "", []),
                              (2007, "调试窗口", "", []), (4, "-", "", []), (2006, "退出", "", []))]
        self.assertEqual(self.menu(driver), disconnected)

        self.click(driver, 3000)
        self.assert_events(c, [event_line("serial_connected", port="ttyZ0", baud=921600)],
                           self.DETECT_TIMEOUT)
        self.wait_tooltip(driver, "ZARN 8K Driver - ttyZ0 @ 921600")

        def connected(baud, net=None):
            rates = [(4000 + i, str(r), "x" if r == baud else "", []) for i, r in enumerate(BAUD_TABLE)]
            net_item = ((2002, f"Net 服务 ({net})", "x", []) if net else (2002, "Net 服务", "", []))
            return [(2001, f"断开串口 (ttyZ0 @ {baud})", "", []), (1, "切换波特率", "", rates),
                    *tail(net_item, (3, "-", "", []), (2007, "调试窗口", "", []), (4, "-", "", []),
                          (2006, "退出", "", []))]

        self.assertEqual(self.menu(driver), connected(921600))

        self.click(driver, 4000 + BAUD_TABLE.index(1500000))
        self.assert_events(c, switch_answers(1500000), 10.0)
        self.wait_tooltip(driver, "ZARN 8K Driver - ttyZ0 @ 1500000")
        self.assertEqual(self.menu(driver), connected(1500000))
        # The rate already in use: nothing happens, nothing is sent.
        self.click(driver, 4000 + BAUD_TABLE.index(1500000))
        more, _ = c.read_lines(quiet=0.5, timeout=1.5)
        self.assertEqual(more, [])

        self.click(driver, 2002)
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        self.assertEqual((parsed[0]["type"], parsed[0]["port"]), ("net_started", net_port), raw)
        self.wait_tooltip(driver, f"ZARN 8K Driver - ttyZ0 @ 1500000 | Net:{net_port}")
        self.assertEqual(self.menu(driver), connected(1500000, f"{parsed[0]['ip']}:{net_port}"))

        # Ids the menu does not hold are refused, and run nothing.
        refused = self.click(driver, 9999, check=False)
        self.assertNotEqual(refused.returncode, 0)

        self.click(driver, 2006)
        code, err = self.wait_exit(driver)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "", "the console stays quiet")
        self.assertNotIn(self.item(driver), self.bus.names())
        texts = log_texts(driver.log_path)
        self.assertIn("SERIAL CONNECTED ttyZ0 @ 921600", texts)
        self.assertIn(f"NET SERVICE START on port {net_port}", texts)

    def test_an_error_box_without_a_notification_service_reaches_stderr_and_the_log(self):
        driver = self.start_tray_driver()
        c = self.connect(driver)
        net_port = self.free_udp_port()
        self.use_net_port(c, net_port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", net_port))
            self.click(driver, 2002)
            # Nothing goes to the UI; the tooltip stays as it was.
            more, _ = c.read_lines(quiet=1.0, timeout=3.0)
            self.assertEqual(more, [])
            self.assertEqual(self.tooltip(driver), "ZARN 8K Driver - 未连接")
        self.click(driver, 2006)
        code, err = self.wait_exit(driver)
        self.assertEqual(code, 0, err)
        self.assertEqual(err, "错误: Net 服务启动失败\n")
        self.assertIn("MESSAGE BOX 错误: Net 服务启动失败", log_texts(driver.log_path))

    def test_the_debug_window_item_opens_the_log_file_in_the_viewer(self):
        # A stand-in for xdg-open that records its arguments.
        bindir = self.subdir("bin")
        record = os.path.join(self.dir, "xdg-open.args")
        fake = os.path.join(bindir, "xdg-open")
        with open(fake, "w") as f:
            f.write(f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > "{record}"\n')
        os.chmod(fake, 0o755)
        env = self.session_env(PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        driver = self.start_tray_driver(env)
        self.click(driver, 2007)
        deadline = time.monotonic() + 10.0
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(record) as f:
            self.assertEqual(f.read(), driver.log_path + "\n")
        # No window of our own opened: the item is not checked, no window state was logged.
        self.assertIn((2007, "调试窗口", "", []), self.menu(driver))
        self.click(driver, 2006)
        code, err = self.wait_exit(driver)
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(any("Debug window state" in t for t in log_texts(driver.log_path)))

    def test_without_a_desktop_session_the_driver_stays_headless(self):
        cases = [
            ("--headless", {}, True),
            ("no display", {"DISPLAY": None}, False),
            ("no session bus", {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus",
                                "XDG_RUNTIME_DIR": None}, False),
        ]
        for label, changes, headless in cases:
            with self.subTest(label):
                driver = self.start_tray_driver(self.session_env(**changes), headless)
                self.assertEqual([n for n in self.bus.names() if "StatusNotifierItem" in n], [])
                self.assertEqual(driver.stop(), 0)
                self.assertEqual(driver.stderr, b"")

    def test_the_driver_outlives_its_session_bus(self):
        driver = self.start_tray_driver()
        c = self.connect(driver)
        self.assertIn(self.item(driver), self.bus.names())
        self.bus.close()
        time.sleep(0.5)
        # Still serving, and not spinning on the dead connection: a busy loop would take
        # the whole second of CPU time.
        self.assert_answers(c, [], [])
        before = cpu_ticks(driver.proc.pid)
        time.sleep(1.0)
        self.assertLess(cpu_ticks(driver.proc.pid) - before, os.sysconf("SC_CLK_TCK") // 2)
        self.assertEqual(driver.stop(), 0)
        self.assertEqual(driver.stderr, b"")

    @unittest.skipIf(shutil.which("status-notifier-watcher") is None,
                     "needs status-notifier-watcher (haskell-status-notifier-item-utils)")
    def test_the_item_registers_with_the_watcher_and_again_after_it_restarts(self):
        def watcher():
            w = subprocess.Popen(["status-notifier-watcher"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=self.session_env())
            self.addCleanup(lambda: (w.poll() is None and w.kill(), w.wait()))
            return w

        def registered(timeout=10.0):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                r = self.bus.busctl("get-property", "org.kde.StatusNotifierWatcher",
                                    "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "RegisteredStatusNotifierItems", check=False)
                if isinstance(r, list) and r:
                    return r
                time.sleep(0.1)
            return []

        first = watcher()
        deadline = time.monotonic() + 10.0
        while "org.kde.StatusNotifierWatcher" not in self.bus.names():
            self.assertLess(time.monotonic(), deadline, "the watcher did not start")
            time.sleep(0.05)
        driver = self.start_tray_driver()
        self.assertTrue(any(self.item(driver) in r for r in registered()), registered(0))
        first.terminate()
        first.wait(timeout=STOP_TIMEOUT)
        watcher()
        self.assertTrue(any(self.item(driver) in r for r in registered()), registered(0))
        self.assertEqual(driver.stop(), 0)


if __name__ == "__main__":
    unittest.main()
