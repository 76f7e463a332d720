#!/usr/bin/env python3
"""The subsystem in the PE headers of the built Windows programs. Standard library only; no
Wine needed.

    python3 pe_subsystem_test.py --driver PATH/zarn8k-driver.exe --ctl PATH/zarnctl.exe

The driver is a GUI program: Windows gives it no console window at logon. zarnctl is a
console program: a terminal waits for it and shows its output.
"""

import argparse
import struct
import sys
import unittest

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
SUBSYSTEM_WINDOWS_CUI = 3

PROGRAMS = {}  # "driver"/"ctl" -> path, from the command line


def pe_headers(path):
    """(machine, optional header magic, subsystem) of a PE image."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        raise ValueError("%s: no MZ header" % path)
    (pe_at,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe_at:pe_at + 4] != b"PE\0\0":
        raise ValueError("%s: no PE signature at 0x%x" % (path, pe_at))
    (machine,) = struct.unpack_from("<H", data, pe_at + 4)
    optional = pe_at + 4 + 20  # after the signature and the COFF file header
    (magic,) = struct.unpack_from("<H", data, optional)
    # Subsystem sits at offset 68 of the optional header in PE32 and PE32+ alike.
    (subsystem,) = struct.unpack_from("<H", data, optional + 68)
    return machine, magic, subsystem


class Subsystem(unittest.TestCase):
    def test_each_program_has_its_subsystem(self):
        cases = [("driver", SUBSYSTEM_WINDOWS_GUI), ("ctl", SUBSYSTEM_WINDOWS_CUI)]
        for program, subsystem in cases:
            with self.subTest(program=program):
                self.assertEqual(pe_headers(PROGRAMS[program]),
                                 (IMAGE_FILE_MACHINE_AMD64, PE32_PLUS, subsystem))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--ctl", required=True)
    args, rest = parser.parse_known_args()
    PROGRAMS.update(driver=args.driver, ctl=args.ctl)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
