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
import contextlib
import os
import re
import shutil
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
FONT_LINK_KEY = (r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion"
                 r"\FontLink\SystemLink")

DESKTOP = "zarn"
REPLACEMENTS_KEY = r"HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements"
MONO_FACE = "DejaVu Sans Mono"
EXPLORER_KEY = r"HKEY_CURRENT_USER\Software\Wine\Explorer"
DESKTOPS_KEY = EXPLORER_KEY + r"\Desktops"

# COM numbers above the ones Wine gives the host's /dev/ttyS* by itself.
GOOD = ("COM7", "zarn7", "115200")
SILENT = ("COM11", "zarn11", "115200:silent")
SERIALCOMM_VALUES = (("ZarnShot7", "COM7"), ("ZarnShot11", "COM11"))

# Where the pointer rests on our tray icon (the taskbar is the bottom 20 pixels), the
# part of the taskbar the enlarged crop shows (w, h, x, y), and the layout of a popup menu:
# its entries' height and the frame above the first one.
TASKBAR_H = 20
TRAY_POINT = (1012, 758)
TRAY_ICON_BOX = (16, 16, 1005, 750)
TRAY_ZOOM_BOX = (240, 48, 784, 720)
MENU_TOP = 3
MENU_ITEM_H = 18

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


def count_colours(source, box):
    """The number of distinct colours in a crop (w, h, x, y) of an image."""
    out = subprocess.run(["convert", source, "-crop", "%dx%d+%d+%d" % box, "+repage",
                          "-format", "%k", "info:"], check=True, timeout=30,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    return int(out.stdout.decode().strip())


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
    # Every program of the prefix on the one virtual desktop, so the poke tool sees the
    # driver's windows; it shows the taskbar, and tray icons in it, only with the shell on.
    # The prefix has no Consolas or Lucida Console: without a stand-in Wine draws the debug
    # window in a proportional face.
    lines += ["", "[%s]" % REPLACEMENTS_KEY]
    lines += ['"%s"="%s"' % (face, MONO_FACE) for face in ("Consolas", "Lucida Console")]
    lines += ["", "[%s]" % EXPLORER_KEY, '"Desktop"="%s"' % DESKTOP,
              "", "[%s]" % DESKTOPS_KEY, '"%s"="%dx%d"' % ((DESKTOP,) + SCREEN),
              "", "[%s\\%s]" % (DESKTOPS_KEY, DESKTOP), '"EnableShell"=dword:00000001']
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

    def find(self, cls, timeout_ms=5000, visible=None):
        """The fields of `find CLASS` (hwnd, visible, title, w, h) of a window of that class
        (only a shown one if visible), or None when there is none."""
        args = ["find", cls] + ([] if visible is None else ["--visible", "1" if visible else "0"])
        rc, out = self.run(*args, timeout_ms=timeout_ms)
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
            ["wine", "explorer", "/desktop=%s,%dx%d" % ((DESKTOP,) + SCREEN),
             wh.to_windows_path(exe), "--pipe", self.pipe,
             "--log-dir", wh.to_windows_path(log_dir)],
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
    """The shots in order, each with its checks; each scene starts from what the one before
    left (no menu open, the pointer anywhere)."""

    def __init__(self, poke, driver, out_dir):
        self.poke = poke
        self.driver = driver
        self.out = out_dir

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
        wait_until("tray menu", WAIT_S,
                   lambda: self.poke.find("#32768", timeout_ms=1000, visible=True))
        return parse_menu(self.poke.ok("menu"))

    def close_menu(self):
        self.poke.ok("menu-close")
        wait_until("tray menu closed", WAIT_S,
                   lambda: self.poke.find("#32768", timeout_ms=0, visible=True) is None)

    def hover_item(self, index):
        """Rests the pointer on entry INDEX (no separator before it) of the open menu, which
        opens that entry's submenu; returns the submenu's items (the topmost popup then)."""
        menu = self.poke.find("#32768", visible=True)
        # Bottom-aligned at the pointer but kept above the taskbar, moved left where it would
        # leave the screen.
        x = min(TRAY_POINT[0], SCREEN[0] - menu["w"])
        y = max(min(TRAY_POINT[1], SCREEN[1] - TASKBAR_H) - menu["h"], 0)
        xdotool("mousemove", x + 40, y + MENU_TOP + index * MENU_ITEM_H + MENU_ITEM_H // 2)
        # The submenu opens after the hover delay, on top of its parent.
        return wait_until("submenu of entry %d" % index, WAIT_S,
                          lambda: [i for i in parse_menu(self.poke.ok("menu"))
                                   if i[0] == 0 and i[1] >= 3000] or None)

    def debug_text(self):
        return self.poke.ok("debug-text").replace("\r\n", "\n")

    def check(self, what, got, expected):
        if got != expected:
            raise AssertionError("%s:\n  got      %r\n  expected %r" % (what, got, expected))

    # --- 01: the icon ----------------------------------------------------------------------

    def tray_icon(self):
        # Resting on the icon shows its tooltip.
        self.point_at_tray()
        time.sleep(1.5)
        shot = self.path("01-tray-icon.png")
        shoot(shot)
        zoom(shot, self.path("01-tray-icon-zoom.png"), TRAY_ZOOM_BOX)
        # An empty tray slot is one flat colour; our icon has a gradient and a letter.
        colours = count_colours(shot, TRAY_ICON_BOX)
        if colours < 8:
            raise AssertionError("no icon in the tray: %d colours where it should be" % colours)

    # --- 02: the menu while nothing is connected ----------------------------------------------

    def menu_disconnected(self):
        """Returns the connect command ids of the COM names in the submenu."""
        items = self.open_menu()
        ports = [(i, t) for d, i, _, t in items if d == 1]
        self.check("the port submenu lists COM7 and COM11, in number order",
                   [t for _, t in ports if t in (GOOD[0], SILENT[0])], [GOOD[0], SILENT[0]])
        self.check("the port commands count from 3000 in list order",
                   [i for i, _ in ports], list(range(3000, 3000 + len(ports))))
        self.check("tray menu, not connected", menu_shape(items),
                   [(0, frozenset({"popup"}), "连接串口")] +
                   [(1, frozenset(), t) for _, t in ports] +
                   [SEPARATOR, (0, frozenset(), "Net 服务"), SEPARATOR,
                    (0, frozenset(), "调试窗口"), SEPARATOR, (0, frozenset(), "退出")])
        self.check("command ids", [i for d, i, f, _ in items if d == 0 and not f],
                   [IDM_NET_SERVICE, IDM_DEBUG_WINDOW, IDM_EXIT])
        sub = self.hover_item(0)
        self.check("the open submenu", [t for _, _, _, t in sub], [t for _, t in ports])
        shoot(self.path("02-menu-disconnected.png"))
        self.close_menu()
        return dict((t, i) for i, t in ports)

    # --- 03: connected ---------------------------------------------------------------------------

    def connect(self, command_id, port, baud):
        self.poke.command(command_id)
        line = "SERIAL CONNECTED %s @ %d" % (port, baud)
        wait_until(line, DETECT_S, lambda: line in self.driver.log_text())

    def menu_connected(self, connect_id):
        self.connect(connect_id, GOOD[0], int(GOOD[2]))
        items = self.open_menu()
        self.check("tray menu, connected", menu_shape(items),
                   [(0, frozenset(), "断开串口 (%s @ %s)" % (GOOD[0], GOOD[2])),
                    (0, frozenset({"popup"}), "切换波特率")] +
                   [(1, frozenset({"checked"}) if r == int(GOOD[2]) else frozenset(), str(r))
                    for r in BAUD_TABLE] +
                   [SEPARATOR, (0, frozenset(), "Net 服务"), SEPARATOR,
                    (0, frozenset(), "调试窗口"), SEPARATOR, (0, frozenset(), "退出")])
        self.check("connected menu ids", [i for d, i, f, _ in items if not f or "checked" in f],
                   [IDM_SERIAL_DISCONNECT] + list(range(4000, 4009)) +
                   [IDM_NET_SERVICE, IDM_DEBUG_WINDOW, IDM_EXIT])
        # The rate submenu is the second entry: hover it.
        sub = self.hover_item(1)
        self.check("the open submenu", [t for _, _, _, t in sub], [str(r) for r in BAUD_TABLE])
        shoot(self.path("03-menu-connected.png"))
        self.close_menu()

    # --- 04: the debug window --------------------------------------------------------------

    def debug_window(self):
        self.poke.command(IDM_DEBUG_WINDOW)
        found = wait_until("visible debug window", WAIT_S,
                           lambda: self.poke.find("ZarnDebugClass", timeout_ms=1000,
                                                  visible=True))
        self.check("debug window title", found["title"], "ZARN 8K Driver - 调试窗口")
        # Some activity: the Net service started from the tray.
        self.poke.command(IDM_NET_SERVICE)
        started = "Net service START on port 5251"
        text = wait_until("Net start in the debug window", WAIT_S,
                          lambda: (lambda t: started in t and t)(self.debug_text()))
        lines = [l for l in text.split("\n") if l]
        stamp = r"\[\d\d:\d\d:\d\d\.\d\d\d\] "
        self.check("debug window lines",
                   [re.sub("^" + stamp, "", l) for l in lines],
                   ["=== Debug window opened ===", started])
        for l in lines:
            if not re.match(stamp, l):
                raise AssertionError("debug line without its time: %r" % l)
        # The menu now shows the service with its address, checked, and the window checked.
        items = self.open_menu()
        net = [(f, t) for d, i, f, t in items if i == IDM_NET_SERVICE]
        dbg = [(f, t) for d, i, f, t in items if i == IDM_DEBUG_WINDOW]
        self.close_menu()
        if not (len(net) == 1 and net[0][0] == {"checked"} and
                re.fullmatch(r"Net 服务 \(\d+\.\d+\.\d+\.\d+:5251\)", net[0][1])):
            raise AssertionError("Net item while running: %r" % net)
        self.check("debug window item", dbg, [(frozenset({"checked"}), "调试窗口")])
        xdotool("mousemove", SCREEN[0] // 2, SCREEN[1] // 2)
        shoot(self.path("04-debug-window.png"))

    # --- 05: the box of a failed detection ---------------------------------------------

    def message_box(self, connect_silent_id):
        self.poke.command(IDM_SERIAL_DISCONNECT)
        wait_until("disconnect", WAIT_S, lambda: "SERIAL DISCONNECTED" in self.driver.log_text())
        self.poke.command(connect_silent_id)
        wait_until("message box", DETECT_S,
                   lambda: self.poke.find("#32770", timeout_ms=1000, visible=True))
        box = self.poke.ok("box").strip("\n").split("\n")
        self.check("message box", box[:3],
                   ["caption=错误", "text=无法检测到设备", "text=请确认设备已连接且上电"])
        # Wine keeps the system icons per process, so another process may not be able to
        # name the one shown ("unknown"); it must still be there and not another kind.
        if box[3:] not in (["icon=error"], ["icon=unknown"]):
            raise AssertionError("message box icon: %r" % box[3:])
        shoot(self.path("05-message-box.png"))
        self.poke.ok("box-close")
        failed = "DetectBaudrate FAILED on %s" % SILENT[0]
        if failed not in self.debug_text():
            raise AssertionError("no %r in the debug window: %r" % (failed, self.debug_text()))

    def exit(self):
        self.poke.command(IDM_EXIT)
        wait_until("the log's footer after Exit", EXIT_S,
                   lambda: self.driver.log_text().endswith(wh.LOG_FOOTER))
        wait_until("the main window gone", EXIT_S,
                   lambda: self.poke.find("Zarn8kDriverClass", timeout_ms=0) is None)


# --- the run ---------------------------------------------------------------------------------

def prepare(tools, packages, programs, out):
    """Skips without the tools (naming their Debian packages), fails on a missing program,
    and leaves `out` holding no screenshot of an earlier run."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise Skip("missing %s (Debian: %s)" % (", ".join(missing), packages))
    for exe in programs:
        if not os.path.isfile(exe):
            raise AssertionError("no such program: %s" % exe)
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith(".png"):
            os.unlink(os.path.join(out, name))


def run(args):
    prepare(("Xvfb", "import", "convert", "xdotool", "wine", "wineserver"),
            "xvfb imagemagick xdotool wine", (), args.out)
    if not wh.HAVE_DEVSIM:
        raise Skip(wh.NO_DEVSIM)
    prepare((), "", (args.driver, args.poke), args.out)

    with contextlib.ExitStack() as stack:
        tmp = tempfile.mkdtemp(prefix="zarn-screens.")
        if args.keep:
            log("prefix and logs kept in " + tmp)
        else:
            stack.callback(shutil.rmtree, tmp, True)
        xvfb = Xvfb()
        stack.callback(xvfb.close)
        os.environ["DISPLAY"] = xvfb.display
        log("Xvfb on display " + xvfb.display)
        prefix = os.path.join(tmp, "prefix")
        stack.callback(end_prefix, prefix, args.keep)
        make_prefix(prefix)
        log("prefix ready")

        sim = wh.Simulator(os.path.join(tmp, "ports"),
                           ["%s:%s" % (name, dev) for _, name, dev in (GOOD, SILENT)])
        stack.callback(sim.close)
        ports = wh.ComPorts()
        for com, name, _ in (GOOD, SILENT):
            ports.map(com, sim.pts(name))
        for value, com in SERIALCOMM_VALUES:
            wh.reg("add", wh.SERIALCOMM, "/v", value, "/t", "REG_SZ", "/d", com, "/f")

        log_dir = os.path.join(tmp, "log")
        os.makedirs(log_dir)
        driver = DesktopDriver(os.path.abspath(args.driver), log_dir)
        stack.callback(driver.close)
        poke = Poke(os.path.abspath(args.poke))
        main = poke.find("Zarn8kDriverClass", timeout_ms=int(WAIT_S * 1000))
        if main is None:
            raise AssertionError("the driver's main window did not appear; output %r, log %r" %
                                 (driver.output(), driver.log_text()))
        scenes = Scenes(poke, driver, args.out)
        try:
            scenes.tray_icon()
            connect_ids = scenes.menu_disconnected()
            scenes.menu_connected(connect_ids[GOOD[0]])
            scenes.debug_window()
            scenes.message_box(connect_ids[SILENT[0]])
            scenes.exit()
        except BaseException:
            # What the screen showed when it went wrong.
            try:
                shoot(os.path.join(args.out, "failed.png"))
            except Exception:
                pass
            log("driver log:\n" + driver.log_text())
            raise


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, os.pardir, os.pardir, "build", "windows", "screenshots")
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--driver", required=True, help="zarn8k-driver.exe")
    parser.add_argument("--poke", required=True, help="zarn-winpoke.exe")
    parser.add_argument("--out", default=os.path.normpath(default_out),
                        help="where the PNGs go (default build/windows/screenshots)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the prefix and the driver's log (the path is printed)")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        run(args)
    except Skip as e:
        print("SKIPPED: screenshots need the X tools and zarn-devsim: %s" % e, flush=True)
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    log("done in %.0f s; PNGs in %s" % (time.monotonic() - started, args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
