#!/usr/bin/env python3
"""Screenshots of the Windows build's desktop UI under Wine on a virtual X server, and the
checks of what each shot shows. Standard library only.

    ZARN_DEVSIM=PATH/zarn-devsim python3 screenshots.py --driver PATH/zarn8k-driver.exe \\
        --poke PATH/zarn-winpoke.exe [--out DIR] [--keep]

It starts Xvfb on a free display, makes a Wine prefix of its own with the real X11 graphics
driver and a CJK font linked behind the UI and fixed fonts, maps two COM ports to simulated
devices (one that answers, one that stays silent) and runs the driver on a Wine virtual
desktop with a taskbar. Then it drives the tray through zarn-winpoke.exe and xdotool and
saves:

    01-tray-icon.png          the desktop with our icon in the taskbar
    01-tray-icon-zoom.png     the right end of the taskbar, enlarged
    02-menu-disconnected.png  the tray menu with the "连接串口" submenu open
    03-menu-connected.png     the tray menu once connected, the rate submenu open
    04-debug-window.png       the debug window with some lines
    05-message-box.png        the box of a failed device detection

While each is on screen it checks through the poke tool what a user would see there (menu
items with their check and grey state, the box's caption and text, the debug window's
text). A missing Xvfb, import, xdotool or zarn-devsim skips the whole run (exit 0 with a
"SKIPPED:" line). Everything it starts is ended, also on failure.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import wine_harness as wh

SCREEN = (1024, 768)
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"}

# The CJK font of Debian's fonts-wqy-microhei, linked behind the faces the UI and the debug
# window ask for, so Chinese texts draw instead of boxes.
CJK_LINK = "wqy-microhei.ttc,WenQuanYi Micro Hei"
LINKED_FACES = ("Tahoma", "Microsoft Sans Serif", "MS Shell Dlg", "MS Shell Dlg 2",
                "Segoe UI", "Consolas", "Lucida Console")
FONT_LINK_KEY = r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"

DESKTOP = "zarn"
DESKTOPS_KEY = r"HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops"

# COM numbers above the ones Wine gives the host's /dev/ttyS* by itself.
GOOD = ("COM7", "zarn7", "115200")
SILENT = ("COM11", "zarn11", "115200:silent")
SERIALCOMM_VALUES = (("ZarnShot7", "COM7"), ("ZarnShot11", "COM11"))

# Tray command ids.
IDM_SERIAL_DISCONNECT = 2001
IDM_NET_SERVICE = 2002
IDM_EXIT = 2006
IDM_DEBUG_WINDOW = 2007

# Bounds of waits that would otherwise hang; nothing is timed.
WAIT_S = 20.0
DETECT_S = 40.0  # a silent port is tried at every rate of the table
EXIT_S = 15.0


class Skip(Exception):
    pass


def log(msg):
    print("screenshots: " + msg, flush=True)


def wait_until(what, timeout, probe, interval=0.2):
    """Calls probe until it returns something true; returns that."""
    deadline = time.monotonic() + timeout
    while True:
        got = probe()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise AssertionError("no %s within %.0f s" % (what, timeout))
        time.sleep(interval)


# --- X server --------------------------------------------------------------------------------

class Xvfb:
    """An Xvfb of its own; -displayfd makes the server pick a free display number."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % SCREEN,
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        try:
            with os.fdopen(read_fd, "rb") as f:
                number = f.readline().strip()
            if not number:
                raise AssertionError("Xvfb did not start (exit %r)" % self.proc.poll())
            self.display = ":" + number.decode()
        except BaseException:
            self.close()
            raise

    def close(self):
        wh.kill_group(self.proc)


def shoot(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    log("saved " + path)


def zoom(source, path, box, factor=4):
    """A crop of source (w, h, x, y) enlarged without smoothing."""
    w, h, x, y = box
    subprocess.run(["convert", source, "-crop", "%dx%d+%d+%d" % box, "+repage",
                    "-filter", "point", "-resize", "%d%%" % (factor * 100), path],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    log("saved " + path)


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=10,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


# --- Wine prefix -----------------------------------------------------------------------------

def quiet(args, timeout=120):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def reg_file_multi_sz(values):
    """The hex(7) text of a REG_MULTI_SZ in a .reg file."""
    data = "".join(v + "\0" for v in values) + "\0"
    return "hex(7):" + ",".join("%02x" % b for b in data.encode("utf-16-le"))


def make_prefix(path):
    """A fresh prefix on the X display in the environment, fonts linked; leaves a persistent
    wineserver running for it."""
    os.environ["WINEPREFIX"] = path
    os.environ.update(WINE_ENV)
    if quiet(["wineboot", "-i"], timeout=180) != 0:
        raise AssertionError("wineboot -i failed")
    lines = ["Windows Registry Editor Version 5.00", "", "[%s]" % FONT_LINK_KEY]
    lines += ['"%s"=%s' % (face, reg_file_multi_sz([CJK_LINK])) for face in LINKED_FACES]
    # A virtual desktop shows the taskbar, and tray icons in it, only with the shell on.
    lines += ["", "[%s\\%s]" % (DESKTOPS_KEY, DESKTOP), '"EnableShell"=dword:00000001']
    reg_path = os.path.join(path, "zarn-fonts.reg")
    with open(reg_path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("utf-16"))
    rc, out, err = wh.run_wine(["regedit", "/S", wh.to_windows_path(reg_path)])
    if rc != 0:
        raise AssertionError("regedit of the font links failed: %r %r" % (out, err))
    # Font links are read when the server starts.
    quiet(["wineserver", "-k"])
    quiet(["wineserver", "-w"])
    if quiet(["wineserver", "-p"]) != 0:
        raise AssertionError("cannot start wineserver")
    quiet(["wine", "cmd.exe", "/c", "exit", "0"])


def end_prefix(path, keep):
    quiet(["wineserver", "-k"])
    quiet(["wineserver", "-w"])
    if not keep:
        shutil.rmtree(path, ignore_errors=True)


# --- the poke tool ---------------------------------------------------------------------------

class Poke:
    """zarn-winpoke.exe: looks at and pokes the driver's windows from inside the prefix."""

    def __init__(self, exe):
        self.exe = exe

    def run(self, *args, timeout_ms=None):
        """Returns (exit code, stdout text with LF line ends)."""
        cmd = [self.exe]
        if timeout_ms is not None:
            cmd += ["--timeout", str(timeout_ms)]
        rc, out, err = wh.run_wine(cmd + [str(a) for a in args], timeout=60)
        return rc, out.decode("utf-8", "replace").replace("\r\n", "\n")

    def ok(self, *args, **kw):
        rc, out = self.run(*args, **kw)
        if rc != 0:
            raise AssertionError("zarn-winpoke %s: exit %d, %r" % (" ".join(map(str, args)),
                                                                   rc, out))
        return out

    def command(self, ident):
        self.ok("command", ident)

    def find(self, cls, timeout_ms=5000):
        """The fields of `find CLASS` (hwnd, visible, title, w, h), or None when not found."""
        rc, out = self.run("find", cls, timeout_ms=timeout_ms)
        if rc != 0:
            return None
        m = re.match(r"hwnd=(\S+) visible=([01]) title=(.*) w=(-?\d+) h=(-?\d+)$",
                     out.strip())
        if not m:
            raise AssertionError("find %s: unexpected output %r" % (cls, out))
        return {"hwnd": m.group(1), "visible": m.group(2) == "1", "title": m.group(3),
                "w": int(m.group(4)), "h": int(m.group(5))}


def parse_menu(text):
    """`menu` output as a list of (depth, id, flags, text); flags a frozenset of words."""
    items = []
    for line in text.split("\n"):
        if not line.strip():
            continue
        stripped = line.lstrip(" ")
        depth = (len(line) - len(stripped)) // 2
        fields = stripped.split("\t")
        if len(fields) < 2:
            raise AssertionError("menu line %r" % line)
        ident, flags = fields[0], fields[1]
        label = fields[2] if len(fields) > 2 else ""
        items.append((depth, int(ident, 0), frozenset(re.findall(r"[a-z]+", flags)), label))
    return items


# --- the driver on a virtual desktop ---------------------------------------------------------

class DesktopDriver:
    """zarn8k-driver.exe with its UI (no --headless) on a Wine virtual desktop with a taskbar."""

    def __init__(self, exe, log_dir):
        self.log_dir = log_dir
        self.pipe = wh.unique_pipe("zarn_screens")
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["wine", "explorer", "/desktop=%s,%dx%d" % ((DESKTOP,) + SCREEN), wh.to_windows_path(exe),
             "--pipe", self.pipe, "--log-dir", wh.to_windows_path(log_dir)],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
            start_new_session=True)

    def log_text(self):
        try:
            with open(os.path.join(self.log_dir, wh.LOG_NAME), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def close(self):
        wh.kill_group(self.proc)
        self.out.close()


# --- the scenes ------------------------------------------------------------------------------

SEPARATOR = (0, frozenset({"separator"}), "")
BAUD_TABLE = (115200, 230400, 460800, 921600, 1000000, 1500000, 2000000, 3000000, 4000000)


def menu_shape(items):
    """The menu as (depth, flags, text) with the command ids kept apart: separators and
    submenus carry no id that matters."""
    return [(d, f, t) for d, _, f, t in items]


class Scenes:
    def __init__(self, poke, driver, out_dir):
        self.poke = poke
        self.driver = driver
        self.out = out_dir
        self.problems = []

    def path(self, name):
        return os.path.join(self.out, name)

    # The tray icon sits at the right end of the taskbar; menus open above it, as on
    # Windows.
    def point_at_tray(self):
        xdotool("mousemove", *TRAY_POINT)

    def open_menu(self):
        """Opens the tray menu at the tray icon; returns its items."""
        self.point_at_tray()
        self.poke.ok("tray-rclick")
        wait_until("tray menu", WAIT_S, lambda: self.poke.find("#32768", timeout_ms=1000))
        return parse_menu(self.poke.ok("menu"))

    def close_menu(self):
        self.poke.ok("menu-close")
        wait_until("tray menu closed", WAIT_S,
                   lambda: self.poke.run("find", "#32768", timeout_ms=0)[0] != 0)

    def hover_first_item(self):
        """Moves the pointer onto the menu's first entry, which opens its submenu."""
        menu = self.poke.find("#32768")
        x = min(TRAY_POINT[0], SCREEN[0] - menu["w"])
        y = max(TRAY_POINT[1] - menu["h"], 0)
        xdotool("mousemove", x + 30, y + 12)
        # The submenu opens after the hover delay; it is a second popup window.
        time.sleep(1.0)

    def debug_text(self):
        return self.poke.ok("debug-text").replace("\r\n", "\n")
