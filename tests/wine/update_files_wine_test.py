#!/usr/bin/env python3
"""Firmware paths that are no ordinary file, or far too large, with the Windows build under
Wine: both update jobs end with one failure that says what is wrong, and the driver goes on
answering. A serial port given as the path is refused by its name, never opened. No device is
needed: nothing reaches one.

    python3 update_files_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe

Uses the Wine prefix in $WINEPREFIX (see wine-prefix.sh) or a fresh one.
"""

import ctypes
import os
import unittest

import wine_harness as wh

FIRMWARE_MAX = 16 * 1024 * 1024
JOBS = [("iap_start", {}, "iap_log", "iap_done"),
        ("towmcu_start", {"port": "COM9"}, "iap2_log", "iap2_done")]


class OpenWatch:
    """Sees every open of one file (inotify IN_OPEN), whoever opens it."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + path)

    def opened(self):
        """Whether the file was opened since the last call."""
        try:
            return len(os.read(self.fd, 4096)) > 0
        except BlockingIOError:
            return False

    def close(self):
        os.close(self.fd)


def run_job(driver, start, members, path, done_type):
    session = wh.CtlSession(driver.pipe, [wh.compact({"type": start, **members, "path": path})])
    try:
        return session.wait_for(lambda ev: any(e["type"] == done_type for e in ev), 30.0,
                                done_type)
    finally:
        session.close()


class FirmwareFilesUnderWine(wh.WineTestCase):
    TMP_PREFIX = "zarn_wine_files_"

    def test_bad_firmware_paths_end_both_jobs_with_one_failure(self):
        driver = self.start_driver()
        driver.wait_ready()
        folder = os.path.join(self.tmp, "a folder")
        os.makedirs(folder)
        huge = os.path.join(self.tmp, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(6 << 30)  # sparse: no disk used
        cases = [
            ("folder", wh.to_windows_path(folder), "固件文件不是普通文件: %s"),
            ("6 GiB sparse file", wh.to_windows_path(huge),
             "固件文件过大: %d 字节 (上限 %d 字节)" % (6 << 30, FIRMWARE_MAX)),
            ("device", "NUL", "固件文件不是普通文件: %s"),
        ]
        for label, path, text in cases:
            if "%s" in text:
                text = text % path
            for start, members, log_type, done_type in JOBS:
                with self.subTest(label, job=start):
                    events = run_job(driver, start, members, path, done_type)
                    self.assertEqual(events, [
                        {"type": log_type, "message": text, "cls": "err"},
                        {"type": done_type, "success": False, "error": text}])
                    # Still serving requests.
                    self.assertEqual(driver.request(), [])

    def test_serial_port_given_as_firmware_is_never_opened(self):
        # COM7 is a pseudo-terminal here. Opening a real port raises its modem lines and
        # closing drops them, which resets some boards: both jobs refuse the path by its name.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        tty = os.ttyname(slave)
        os.close(slave)
        ports = wh.ComPorts()
        self.addCleanup(ports.restore)
        ports.map("com7", tty)
        driver = self.start_driver()
        driver.wait_ready()
        watch = OpenWatch(tty)
        self.addCleanup(watch.close)
        for path in ("\\\\.\\COM7", "COM7", "C:\\firmware\\com7.bin"):
            text = "固件文件不是普通文件: %s" % path
            for start, members, log_type, done_type in JOBS:
                with self.subTest(path, job=start):
                    events = run_job(driver, start, members, path, done_type)
                    self.assertEqual(events, [
                        {"type": log_type, "message": text, "cls": "err"},
                        {"type": done_type, "success": False, "error": text}])
                    self.assertFalse(watch.opened(), "the port was opened")
        # The port is there, and the watch sees an open of it.
        os.close(os.open(os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com7"),
                         os.O_RDWR | os.O_NOCTTY))
        self.assertTrue(watch.opened())


if __name__ == "__main__":
    wh.main()
