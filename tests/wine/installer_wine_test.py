#!/usr/bin/env python3
"""The Windows installer under Wine: a per-user setup that asks for no elevation, a silent
install, the installed driver started the way the start-at-login entry starts it and asked
for its version through the installed zarnctl, a silent uninstall while it runs, and an
upgrade that finds the folder of the installed version by itself.

    python3 installer_wine_test.py --installer PATH/zarn8k-driver-setup-X.Y.Z.exe \\
        --poke PATH/zarn-winpoke.exe --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe [-v]

--driver and --ctl are the built programs the installer must carry unchanged. Uses the Wine
prefix in $WINEPREFIX (see wine-prefix.sh) or a fresh one. What a case installs is
uninstalled again when it ends, also on failure.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import wine_harness as wh

INSTALLER = None  # set from the command line
POKE = None

PRODUCT = "ZARN 8K Driver"
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + PRODUCT
MACHINE_UNINSTALL_KEY = UNINSTALL_KEY.replace("HKCU", "HKLM", 1)
INSTALLED_FILES = ["LICENSE.txt", "README.md", "docs/net-protocol.md", "docs/pipe-protocol.md",
                   "uninstall.exe", "zarn8k-driver.exe", "zarnctl.exe"]
LOG_HEAD = "=== ZARN 8K Driver Debug Log Started "

# Bounds of waits that would otherwise hang; the whole run is timed by the caller.
SETUP_TIMEOUT_S = 60.0
GONE_TIMEOUT_S = 30.0


def host_path(windows_path):
    """Where a C: path of the prefix lies on the host (drive_c, case as Wine made it)."""
    drive, rest = windows_path[:2], windows_path[2:]
    if drive.upper() != "C:":
        raise AssertionError("not on C: %r" % windows_path)
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *rest.strip("\\").split("\\"))


def reg_values(key):
    """The values of a key as {name: data} (REG_SZ and REG_DWORD as wine reg prints them), or
    None when the key does not exist."""
    rc, out, _ = wh.run_wine(["reg", "query", key])
    if rc != 0:
        return None
    values = {}
    for line in out.decode("utf-8", "replace").splitlines():
        m = re.match(r"^    (.*?)    (REG_\w+)    (.*)$", line.rstrip("\r"))
        if m:
            values[m.group(1)] = m.group(3)
    return values


def split_command(line):
    """A command line of quoted and bare words, as the Run value and the uninstall strings
    hold them."""
    return [q if q else bare for q, bare in re.findall(r'"([^"]*)"|(\S+)', line)]


def bare_words(option):
    """An option whose value may hold spaces, as words Wine passes on unquoted. The setup
    programs read /D= and _?= from their raw command line: a quoted one is not seen, and Wine
    quotes any argument that holds a space."""
    return option.split(" ")


def files_under(root):
    out = []
    for base, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(base, n), root).replace(os.sep, "/")
                for n in names]
    return sorted(out)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(what, probe, timeout=GONE_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() >= deadline:
            raise AssertionError("not %s within %.0f s" % (what, timeout))
        time.sleep(0.2)


class InstalledDriver:
    """The installed driver started from a command line (the Run value's), in its own
    process group."""

    def __init__(self, command_line):
        self.proc = subprocess.Popen(["wine"] + split_command(command_line),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def wait_exit(self, why):
        try:
            return self.proc.wait(timeout=GONE_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("the driver still runs %.0f s after %s" % (GONE_TIMEOUT_S, why))

    def close(self):
        wh.kill_group(self.proc)


class Installer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.local_appdata = wh.wine_env("LOCALAPPDATA")
        cls.appdata = wh.wine_env("APPDATA")
        cls.log_dir = cls.local_appdata + "\\" + PRODUCT
        # Per user: under the user's own programs folder, no administrator needed.
        cls.default_dir = cls.local_appdata + "\\Programs\\" + PRODUCT
        cls.start_menu = host_path(cls.appdata + "\\Microsoft\\Windows\\Start Menu\\Programs\\" +
                                   PRODUCT)

    def setUp(self):
        self.started = time.monotonic()
        # A log of an earlier run must not pass for this one's.
        shutil.rmtree(host_path(self.log_dir), ignore_errors=True)

    def tearDown(self):
        print("%s: %.1f s" % (self.id().rsplit(".", 1)[-1], time.monotonic() - self.started),
              file=sys.stderr)

    def install(self, *args):
        words = [w for a in args for w in bare_words(a)]
        rc, out, err = wh.run_wine([INSTALLER, "/S"] + words, timeout=SETUP_TIMEOUT_S)
        self.assertEqual(rc, 0, "setup exit %d: %r %r" % (rc, out, err))

    def leave_clean(self, install_dir):
        """Cleanup: any driver still running ends with the uninstaller, which is run in place
        (_?=) so that it is waited for; then whatever is left goes."""
        uninstaller = install_dir + "\\uninstall.exe"
        if os.path.exists(host_path(uninstaller)):
            wh.run_wine([uninstaller, "/S"] + bare_words("_?=" + install_dir),
                        timeout=SETUP_TIMEOUT_S)
        shutil.rmtree(host_path(install_dir), ignore_errors=True)

    def start_installed_driver(self):
        """The driver as the start-at-login entry starts it, once it answers the installed
        zarnctl on the default pipe."""
        run = reg_values(RUN_KEY) or {}
        self.assertIn(PRODUCT, run)
        driver = InstalledDriver(run[PRODUCT])
        self.addCleanup(driver.close)
        return driver

    def ask_version(self, install_dir, driver):
        ctl = install_dir + "\\zarnctl.exe"
        deadline = time.monotonic() + wh.READY_TIMEOUT_S
        while True:
            self.assertIsNone(driver.proc.poll(), "the installed driver exited")
            rc, out, _ = wh.run_wine([ctl, "--quiet", "300", "send", wh.GET_VERSION],
                                     timeout=30)
            lines = out.decode("utf-8").splitlines()
            if rc == 0 and lines:
                return [json.loads(l) for l in lines]
            if time.monotonic() >= deadline:
                raise AssertionError("the installed driver did not answer (zarnctl %d)" % rc)
            time.sleep(0.2)

    def log_text(self):
        with open(os.path.join(host_path(self.log_dir), wh.LOG_NAME), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_setup_runs_as_the_invoking_user(self):
        # The setup's manifest asks for the caller's own rights: no elevation prompt, and
        # every per-user part lands in the profile of the user who runs it.
        manifest = read_bytes(INSTALLER)
        levels = re.findall(rb'requestedExecutionLevel\s+level="(\w+)"', manifest)
        self.assertEqual(levels, [b"asInvoker"])

    def test_machine_wide_install_of_an_earlier_setup_is_named(self):
        folder = "C:\\Program Files\\" + PRODUCT
        wh.reg("add", MACHINE_UNINSTALL_KEY, "/v", "InstallLocation", "/t", "REG_SZ", "/d",
               folder, "/f")
        self.addCleanup(wh.reg, "delete", MACHINE_UNINSTALL_KEY, "/f")
        self.addCleanup(self.leave_clean, self.default_dir)
        # Interactive: a box names the other installation; Cancel ends the setup with
        # nothing installed.
        setup = subprocess.Popen(["wine", INSTALLER], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(wh.kill_group, setup)
        rc, out, _ = wh.run_wine([POKE, "--timeout", "30000", "box"])
        self.assertEqual(rc, 0, "no box about the machine-wide installation")
        text = out.decode("utf-8").replace("\r\n", "\n")
        self.assertIn("is also installed for all users in %s by an earlier setup" % folder, text)
        rc, _, _ = wh.run_wine([POKE, "click", "#32770", "2"])
        self.assertEqual(rc, 0)
        setup.wait(timeout=SETUP_TIMEOUT_S)
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertFalse(os.path.exists(host_path(self.default_dir)))
        # Silent: the box takes its default (OK) and the per-user install goes ahead.
        self.install()
        self.assertEqual(files_under(host_path(self.default_dir)), INSTALLED_FILES)
        self.assertEqual(reg_values(UNINSTALL_KEY)["InstallLocation"], self.default_dir)

    def test_install_run_and_uninstall_while_running(self):
        default_dir = self.default_dir
        self.addCleanup(self.leave_clean, default_dir)
        self.install()
        root = host_path(default_dir)
        self.assertEqual(files_under(root), INSTALLED_FILES)
        # The programs as staged for shipping (the build's, without debug information):
        # static, nothing else beside them.
        stage = os.path.join(os.path.dirname(INSTALLER), "installer-stage")
        for exe in ("zarn8k-driver.exe", "zarnctl.exe"):
            self.assertEqual(read_bytes(os.path.join(root, exe)),
                             read_bytes(os.path.join(stage, exe)))

        exe = default_dir + "\\zarn8k-driver.exe"
        self.assertEqual(reg_values(RUN_KEY).get(PRODUCT),
                         '"%s" --log-dir "%s"' % (exe, self.log_dir))
        # The shortcut starts the driver with the same per-user log directory.
        self.assertEqual(sorted(os.listdir(self.start_menu)),
                         ["Uninstall ZARN 8K Driver.lnk", "ZARN 8K Driver.lnk"])
        link = read_bytes(os.path.join(self.start_menu, "ZARN 8K Driver.lnk"))
        self.assertIn(('--log-dir "%s"' % self.log_dir).encode("utf-16-le"), link)
        self.assertIn(b"zarn8k-driver.exe", link.replace(b"\0", b""))

        uninstall = reg_values(UNINSTALL_KEY)
        self.assertIsNone(reg_values(MACHINE_UNINSTALL_KEY))
        uninstaller = '"%s\\uninstall.exe"' % default_dir
        self.assertEqual({k: uninstall.get(k) for k in (
            "DisplayName", "DisplayVersion", "Publisher", "UninstallString",
            "QuietUninstallString", "DisplayIcon", "InstallLocation")}, {
            "DisplayName": PRODUCT, "DisplayVersion": "1.17.0", "Publisher": "ZARN",
            "UninstallString": uninstaller, "QuietUninstallString": uninstaller + " /S",
            "DisplayIcon": exe + ",0", "InstallLocation": default_dir})

        driver = self.start_installed_driver()
        self.assertEqual(self.ask_version(default_dir, driver), [wh.VERSION_EVENT])
        self.assertTrue(self.log_text().startswith(LOG_HEAD), self.log_text()[:200])

        # As Add/Remove Programs would: the uninstaller copies itself away and returns at
        # once, so the test waits for its effects. The driver must end in order first.
        rc, _, _ = wh.run_wine(split_command(uninstall["QuietUninstallString"]),
                               timeout=SETUP_TIMEOUT_S)
        self.assertEqual(rc, 0)
        self.assertEqual(driver.wait_exit("the uninstall"), 0)
        self.assertTrue(self.log_text().endswith(wh.LOG_FOOTER), self.log_text()[-300:])
        wait_until("uninstalled", lambda: reg_values(UNINSTALL_KEY) is None)
        wait_until("install directory removed", lambda: not os.path.exists(root))
        self.assertNotIn(PRODUCT, reg_values(RUN_KEY) or {})
        self.assertFalse(os.path.exists(self.start_menu))

    def test_upgrade_in_chosen_directory_stops_the_running_driver(self):
        install_dir = "C:\\Zarn Test\\Driver Dir"
        self.addCleanup(self.leave_clean, install_dir)
        self.addCleanup(self.leave_clean, self.default_dir)
        self.install("/D=" + install_dir)
        root = host_path(install_dir)
        self.assertEqual(files_under(root), INSTALLED_FILES)
        self.assertFalse(os.path.exists(host_path(self.default_dir)))
        self.assertEqual(reg_values(UNINSTALL_KEY)["InstallLocation"], install_dir)

        driver = self.start_installed_driver()
        self.assertEqual(self.ask_version(install_dir, driver), [wh.VERSION_EVENT])
        # The same version again over the running driver, without naming a folder: it goes
        # where the installed version is; the driver is ended in order, then its files are
        # replaced.
        readme = os.path.join(root, "README.md")
        shipped = read_bytes(readme)
        with open(readme, "wb") as f:
            f.write(b"an older version's README")
        self.install()
        self.assertEqual(driver.wait_exit("the upgrade"), 0)
        self.assertTrue(self.log_text().endswith(wh.LOG_FOOTER), self.log_text()[-300:])
        self.assertEqual(files_under(root), INSTALLED_FILES)
        self.assertEqual(read_bytes(readme), shipped, "the upgrade did not write the installed folder")
        self.assertFalse(os.path.exists(host_path(self.default_dir)))
        self.assertEqual(reg_values(UNINSTALL_KEY)["InstallLocation"], install_dir)
        self.assertEqual(reg_values(RUN_KEY).get(PRODUCT),
                         '"%s\\zarn8k-driver.exe" --log-dir "%s"' % (install_dir, self.log_dir))

        # Run in place (_?=), the uninstaller is waited for but cannot remove itself.
        rc, _, _ = wh.run_wine([install_dir + "\\uninstall.exe", "/S"] +
                               bare_words("_?=" + install_dir), timeout=SETUP_TIMEOUT_S)
        self.assertEqual(rc, 0)
        self.assertEqual(files_under(root), ["uninstall.exe"])
        self.assertIsNone(reg_values(UNINSTALL_KEY))
        self.assertNotIn(PRODUCT, reg_values(RUN_KEY) or {})


def main():
    global INSTALLER, POKE
    args = sys.argv[1:]
    for opt in ("--installer", "--poke"):
        if opt not in args or args.index(opt) + 1 >= len(args):
            sys.exit("usage: installer_wine_test.py --installer SETUP.exe --poke "
                     "zarn-winpoke.exe --driver EXE --ctl EXE")
        i = args.index(opt)
        if opt == "--installer":
            INSTALLER = os.path.abspath(args[i + 1])
        else:
            POKE = os.path.abspath(args[i + 1])
        args = args[:i] + args[i + 2:]
    sys.argv[1:] = args
    wh.main()


if __name__ == "__main__":
    main()
