#!/usr/bin/env python3
"""Firmware paths that are no ordinary file, or far too large, with the Windows build under
Wine: both update jobs end with one failure that says what is wrong, and the driver goes on
answering. No device is needed: nothing reaches one.

    python3 update_files_wine_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe

Uses the Wine prefix in $WINEPREFIX (see wine-prefix.sh) or a fresh one.
"""

import os
import unittest

import wine_harness as wh

FIRMWARE_MAX = 16 * 1024 * 1024
JOBS = [("iap_start", {}, "iap_log", "iap_done"),
        ("towmcu_start", {"port": "COM9"}, "iap2_log", "iap2_done")]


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
                    session = wh.CtlSession(driver.pipe, [wh.compact(
                        {"type": start, **members, "path": path})])
                    try:
                        events = session.wait_for(
                            lambda ev: any(e["type"] == done_type for e in ev), 30.0, done_type)
                    finally:
                        session.close()
                    self.assertEqual(events, [
                        {"type": log_type, "message": text, "cls": "err"},
                        {"type": done_type, "success": False, "error": text}])
                    # Still serving requests.
                    self.assertEqual(driver.request(), [])


if __name__ == "__main__":
    wh.main()
