#!/usr/bin/env python3
"""The Windows installer's Chinese pages under Wine on a virtual X server: a user whose
language is Simplified Chinese clicks through welcome, folder, components and finish, and
each page is checked and kept as a screenshot. Standard library only.

    python3 installer_zh_wine_test.py --installer PATH/zarn8k-driver-setup-X.Y.Z.exe \\
        --poke PATH/zarn-winpoke.exe [--out DIR] [--keep]

Saves in --out (default build/windows/screenshots/installer-zh):

    01-welcome.png      02-directory.png      03-components.png      04-finish.png

A prefix of its own (X11 graphics driver, CJK font linked, one virtual desktop), made like
the one of screenshots.py; the zh_CN.UTF-8 locale is compiled into a temporary directory.
A missing Xvfb, import, wine or locale sources skips the run (exit 0 with a "SKIPPED:"
line). Everything it starts is ended, also on failure.
"""

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

import screenshots as shots
import wine_harness as wh

PRODUCT = "ZARN 8K Driver"
DIALOG = "#32770"
NEXT = 1  # the id of the Next / Install / Finish button of every page
# The pages' texts in Simplified Chinese (the installer's and NSIS's own).
CAPTION = PRODUCT + " 安装"
PAGES = (
    ("01-welcome.png", "欢迎使用 %s 安装程序" % PRODUCT),
    ("02-directory.png", "选择安装位置"),
    ("03-components.png", "选择组件"),
    ("04-finish.png", "%s 安装程序结束" % PRODUCT),
)
ZH_LOCALE = "zh_CN.UTF-8"
WAIT_S = 30.0


def log(msg):
    print("installer-zh: " + msg, flush=True)


class Setup:
    """The installer on the virtual desktop, in the user's Chinese locale."""

    def __init__(self, exe, locale_dir):
        # Wine takes the user's language and the file-name encoding from the locale, so it
        # must really exist (a missing one leaves plain ASCII file names).
        env = dict(os.environ, LOCPATH=locale_dir, LANG=ZH_LOCALE, LC_ALL=ZH_LOCALE)
        self.proc = subprocess.Popen(
            ["wine", "explorer", "/desktop=%s,%dx%d" % ((shots.DESKTOP,) + shots.SCREEN),
             wh.to_windows_path(exe)],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)

    def close(self):
        wh.kill_group(self.proc)


def page(poke):
    """(caption, [(id, text)]) of the setup window shown now, or None."""
    rc, out = poke.run("texts", DIALOG, timeout_ms=0)
    if rc != 0:
        return None
    lines = out.split("\n")
    if not lines or not lines[0].startswith("caption="):
        raise AssertionError("unexpected texts output %r" % out)
    controls = []
    for l in lines[1:]:
        if "\t" in l:
            ident, text = l.split("\t", 1)
            controls.append((int(ident), text))
    return lines[0][len("caption="):], controls


def wait_page(poke, title):
    def probe():
        p = page(poke)
        return p if p and any(t == title for _, t in p[1]) else None
    try:
        return shots.wait_until("page %r" % title, WAIT_S, probe)
    except AssertionError:
        raise AssertionError("no page %r within %.0f s; the window shows %r" %
                             (title, WAIT_S, page(poke)))


def host_path(windows_path):
    rest = windows_path[2:].strip("\\").split("\\")
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *rest)


def make_locale(path):
    """The Chinese UTF-8 locale compiled into a directory of our own (for LOCPATH), so the
    machine's locale settings stay as they are."""
    if shutil.which("localedef") is None or not os.path.isdir("/usr/share/i18n/locales"):
        raise shots.Skip("no locale sources to make %s from (Debian: locales)" % ZH_LOCALE)
    os.makedirs(path, exist_ok=True)
    out = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8",
                          os.path.join(path, ZH_LOCALE)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=120)
    if out.returncode != 0:
        raise AssertionError("localedef %s failed: %r" % (ZH_LOCALE, out.stdout[-500:]))


def run(args):
    shots.prepare(("Xvfb", "import", "wine", "wineserver"), "xvfb imagemagick wine",
                  (args.installer, args.poke), args.out)

    with contextlib.ExitStack() as stack:
        tmp = tempfile.mkdtemp(prefix="zarn-setup-zh.")
        if not args.keep:
            stack.callback(shutil.rmtree, tmp, True)
        locale_dir = os.path.join(tmp, "locale")
        make_locale(locale_dir)
        xvfb = shots.Xvfb()
        stack.callback(xvfb.close)
        os.environ["DISPLAY"] = xvfb.display
        prefix = os.path.join(tmp, "prefix")
        stack.callback(shots.end_prefix, prefix, args.keep)
        shots.make_prefix(prefix)
        log("prefix ready on display " + xvfb.display)
        default_dir = wh.wine_env("LOCALAPPDATA") + "\\Programs\\" + PRODUCT
        start_menu = host_path(wh.wine_env("APPDATA") +
                               "\\Microsoft\\Windows\\Start Menu\\Programs\\" + PRODUCT)

        poke = shots.Poke(os.path.abspath(args.poke))
        setup = Setup(os.path.abspath(args.installer), locale_dir)
        stack.callback(setup.close)
        try:
            for shot, title in PAGES:
                caption, controls = wait_page(poke, title)
                # (NSIS's Chinese caption ends in a space)
                if caption.strip() != CAPTION:
                    raise AssertionError("the setup window's caption is %r, not %r" %
                                         (caption, CAPTION))
                texts = [t for _, t in controls]
                if title == "选择安装位置" and default_dir not in texts:
                    # The per-user default, no administrator folder.
                    raise AssertionError("the folder page does not offer %r: %r" %
                                         (default_dir, texts))
                # The buttons speak Chinese too (下一步 / 安装 / 完成).
                button = dict(controls).get(NEXT, "")
                if not any(w in button for w in ("下一步", "安装", "完成")):
                    raise AssertionError("the page's main button reads %r" % button)
                time.sleep(0.3)  # the page's last paint
                shots.shoot(os.path.join(args.out, shot))
                poke.ok("click", DIALOG, NEXT)
            shots.wait_until("the setup window closed", WAIT_S, lambda: page(poke) is None)
        except BaseException:
            try:
                shots.shoot(os.path.join(args.out, "failed.png"))
            except Exception:
                pass
            raise

        # What the Chinese run installed: the programs in the per-user folder and the
        # Start-menu entries under their Chinese names.
        for name in ("zarn8k-driver.exe", "zarnctl.exe", "uninstall.exe"):
            if not os.path.isfile(os.path.join(host_path(default_dir), name)):
                raise AssertionError("no %s in %s after the Chinese setup" % (name, default_dir))
        links = sorted(os.listdir(start_menu)) if os.path.isdir(start_menu) else []
        if links != sorted([PRODUCT + ".lnk", "卸载 %s.lnk" % PRODUCT]):
            raise AssertionError("Start-menu entries %r" % links)

        # The uninstaller, in the same language, removes the entries under those names.
        env = dict(os.environ, LOCPATH=locale_dir, LANG=ZH_LOCALE, LC_ALL=ZH_LOCALE)
        # _?= (run in place, so it is waited for) is read from the raw command line: as
        # bare words, since Wine quotes an argument that holds a space.
        done = subprocess.run(["wine", host_path(default_dir + "\\uninstall.exe"), "/S"] +
                              ("_?=" + default_dir).split(" "),
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=120)
        if done.returncode != 0:
            raise AssertionError("the uninstaller exited %d" % done.returncode)
        if os.path.exists(start_menu):
            raise AssertionError("the uninstaller left %r" % sorted(os.listdir(start_menu)))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_out = os.path.join(here, os.pardir, os.pardir, "build", "windows", "screenshots",
                               "installer-zh")
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--installer", required=True)
    parser.add_argument("--poke", required=True, help="zarn-winpoke.exe")
    parser.add_argument("--out", default=os.path.normpath(default_out))
    parser.add_argument("--keep", action="store_true", help="keep the prefix")
    args = parser.parse_args()
    try:
        run(args)
    except shots.Skip as e:
        print("SKIPPED: installer screenshots need the X tools: %s" % e, flush=True)
        return 0
    except AssertionError as e:
        print("FAILED: %s" % e, flush=True)
        return 1
    log("passed; PNGs in %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
