"""The Linux tray in a real tray host: Xvfb, a private session bus, status-notifier-watcher,
gtk-sni-tray-standalone and dunst (notifications). The pointer opens the menu as a user
would; screenshots of the icon, the menu disconnected, the menu connected with its rate
submenu, and an error notification go to ZARN_SCREENSHOT_DIR (set by CTest:
build/PRESET/screenshots). Skips with the reason when a program is missing."""
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

from test_desktop_tray import BAUD_TABLE, TrayTestCase
from zarn_e2e import STOP_TIMEOUT, log_texts

PROGRAMS = ("dbus-run-session", "busctl", "Xvfb", "status-notifier-watcher",
            "gtk-sni-tray-standalone", "dunst", "xdotool", "import", "convert")
MISSING = [p for p in PROGRAMS if shutil.which(p) is None]
SKIP_REASON = (f"needs {', '.join(MISSING)} (scripts/setup-debian.sh installs them: xvfb, "
               "haskell-status-notifier-item-utils, haskell-gtk-sni-tray-utils, dunst, xdotool, "
               "imagemagick)")

WIDTH, HEIGHT = 640, 400
BAR = 32
# The host draws one icon at the right end of a bar along the top edge; its menu opens
# below it, one row per entry.
ICON = (WIDTH - BAR // 2, BAR // 2)
ROW = 26
FIRST_ROW_Y = BAR + 16
MENU_X = WIDTH - 60


def pixel(png, x, y):
    """(r, g, b) of one pixel of a screenshot."""
    out = subprocess.run(["convert", png, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"],
                         stdout=subprocess.PIPE, check=True, timeout=30).stdout.decode()
    # "0,0: (r,g,b)  #RRGGBB  srgb(...)" on the second line
    hexa = out.splitlines()[1].split("#", 1)[1][:6]
    return tuple(int(hexa[i:i + 2], 16) for i in (0, 2, 4))


def is_light(rgb):
    return min(rgb) >= 0xC0


def is_blue(rgb):
    r, g, b = rgb
    return b >= 0xC0 and r <= 0x60


@unittest.skipUnless(sys.platform.startswith("linux") and not MISSING, SKIP_REASON)
class TrayHostTest(TrayTestCase):
    def setUp(self):
        super().setUp()
        self.shots = os.environ.get("ZARN_SCREENSHOT_DIR") or self.subdir("screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.display = self.start_xvfb()

    def start_xvfb(self):
        r, w = os.pipe()
        x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                              f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
                             pass_fds=(w,), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        self.addCleanup(self.end, x)
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        return f":{number}"

    def end(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def session_env(self, **changes):
        env = super().session_env(**changes)
        env["DISPLAY"] = self.display
        return env

    def run_quiet(self, *args):
        """A helper program of the desktop; its chatter is not the driver's console."""
        p = subprocess.Popen(list(args), env=self.session_env(), stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.end, p)
        return p

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.session_env(), check=True, timeout=30)

    def shot(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-window", "root", path], env=self.session_env(), check=True,
                       timeout=30)
        return path

    def wait_for(self, predicate, what, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)

    def open_menu(self):
        self.xdotool("mousemove", str(ICON[0]), str(ICON[1]), "click", "3")
        self.wait_for(lambda: is_light(pixel(self.shot("probe.png"), MENU_X, FIRST_ROW_Y)),
                      "the menu did not open")

    def hover_row(self, row):
        self.xdotool("mousemove", str(MENU_X), str(FIRST_ROW_Y + row * ROW))
        time.sleep(1.0)  # the host opens a submenu after its hover delay

    def close_menu(self):
        self.xdotool("key", "Escape")
        self.wait_for(lambda: not is_light(pixel(self.shot("probe.png"), MENU_X, FIRST_ROW_Y)),
                      "the menu did not close")

    def test_icon_menu_and_notification_in_a_tray_host(self):
        self.start_sim("ttyZ0:921600")
        self.run_quiet("status-notifier-watcher")
        self.wait_for(lambda: "org.kde.StatusNotifierWatcher" in self.bus.names(),
                      "no watcher on the bus")
        self.run_quiet("gtk-sni-tray-standalone", "--top", "--end", "-s", str(BAR),
                       "-c", "#d8d8d8")
        self.run_quiet("dunst")
        self.wait_for(lambda: "org.freedesktop.Notifications" in self.bus.names(),
                      "no notification server on the bus")
        driver = self.start_tray_driver()
        c = self.connect(driver)

        # The icon: drawn by the host from our pixmaps at the end of the bar.
        self.wait_for(lambda: is_blue(pixel(self.shot("icon.png"), ICON[0] - 10, ICON[1] + 8)),
                      "the icon did not appear")

        # The menu as the right button opens it, with the port submenu open.
        self.open_menu()
        self.hover_row(0)
        self.shot("menu-disconnected.png")
        self.close_menu()

        self.click(driver, 3000)
        raw, parsed = c.read_lines(count=1, timeout=self.DETECT_TIMEOUT)
        self.assertEqual(parsed[0], {"type": "serial_connected", "port": "ttyZ0", "baud": 921600})
        self.wait_tooltip(driver, "ZARN 8K Driver - ttyZ0 @ 921600")
        self.open_menu()
        self.hover_row(1)  # "切换波特率", below the disconnect entry
        self.shot("menu-connected-rates.png")
        self.close_menu()
        self.assertEqual(self.menu(driver)[1][3][BAUD_TABLE.index(921600)][2], "x")

        # An error box becomes a notification: the Net service's port is taken.
        net_port = self.free_udp_port()
        self.use_net_port(c, net_port)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", net_port))
            self.click(driver, 2002)
            time.sleep(1.5)
            self.shot("notification.png")
        self.click(driver, 2006)
        code, err = self.wait_exit(driver)
        self.assertEqual(code, 0, err)
        # The notification service took the box: nothing fell back to stderr.
        self.assertEqual(err, "")
        self.assertIn("MESSAGE BOX 错误: Net 服务启动失败", log_texts(driver.log_path))
        os.remove(os.path.join(self.shots, "probe.png"))

if __name__ == "__main__":
    unittest.main()
