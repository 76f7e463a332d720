"""The bash completion of zarnctl: sourced in bash, its function called with COMP_WORDS and
COMP_CWORD set as bash sets them, COMPREPLY read back."""
import os
import shlex
import subprocess
import unittest

from zarn_e2e import SerialDriverTestCase, zarnctl_path

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zarnctl",
                      "zarnctl.bash")
RATES = ["115200", "230400", "460800", "921600", "1000000", "1500000", "2000000", "3000000",
         "4000000"]


def complete(words, cwd=None):
    """COMPREPLY for the command line `words`, the cursor in its last word."""
    line = " ".join(shlex.quote(w) for w in words)
    script = (f"source {shlex.quote(SCRIPT)}\n"
              f"COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}\n"
              "_zarnctl\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True,
                       timeout=20, cwd=cwd)
    if r.returncode != 0:
        raise AssertionError(r.stderr.decode())
    return [w for w in r.stdout.decode().split("\n") if w]


class ZarnctlCompletion(SerialDriverTestCase):
    def test_words(self):
        ctl = zarnctl_path()
        cases = [
            (["", "dev"], ["dev-mode", "device-baud", "devices"]),
            (["", "--j"], ["--json"]),
            (["", "--pipe", "/x", "--json", "n"], ["net"]),
            (["", "net", ""], ["start", "stop", "stats"]),
            (["", "guard", ""], ["run", "status"]),
            (["", "baud", ""], RATES),
            (["", "connect", "ttyZ0", "--baud", ""], ["0"] + RATES),
            (["", "device-baud", "1", "4"], ["460800", "4000000"]),
            (["", "attach", ""], ["0", "1"]),
            (["", "attach", "0", "ttyZ0", "--role", ""], ["mouse", "kbd"]),
            (["", "attach", "0", "ttyZ0", "--"], ["--help", "--json", "--baud", "--role"]),
            (["", "role", "1", ""], ["mouse", "kbd", "auto"]),
            (["", "g"], ["gamepad", "guard"]),
            (["", "dev-mode", ""], ["on", "off"]),
            (["", "gamepad", ""], ["get", "set", "reset", "enable"]),
            (["", "interp", "set", "--window", "3", "--"],
             ["--help", "--json", "--enable", "--profile", "--window", "--maxw"]),
            (["", "interp", "get", "--"], ["--help", "--json"]),
            (["", "interp", "set", "--enable", "o"], ["on", "off"]),
            (["", "interp", "set", "--w"], ["--window"]),
            (["", "gamepad", "enable", ""], ["on", "off"]),
            (["", "key", "4", ""], ["up", "down"]),
            (["", "cancel", "--b"], ["--board"]),
            (["", "status", ""], []),
            (["", "rec"], ["reconnect"]),
            (["", "reconnect", ""], ["on", "off"]),
            (["", "reconnect", "on", ""], []),
            (["", "reconnect", "--"], ["--help", "--json"]),
            (["", "monitor", "--"], ["--help", "--json", "--count", "--seconds"]),
            (["", "guard", "run", "--"], ["--help", "--json", "--axis", "--duration"]),
            (["", "guard", "run", "--axis", ""], ["x", "y"]),
            (["", "net", "start", "--p"], ["--port"]),
            (["", "net", "start", "--port", ""], []),
        ]
        for words, want in cases:
            words = [ctl] + words[1:]
            with self.subTest(words=words[1:]):
                self.assertEqual(sorted(complete(words)), sorted(want))

    def test_files_for_flash_and_pipe(self):
        open(os.path.join(self.dir, "fw.bin"), "w").close()
        open(os.path.join(self.dir, "other.txt"), "w").close()
        self.assertEqual(complete([zarnctl_path(), "flash", "--port", "ttyZ0", "fw"], cwd=self.dir),
                         ["fw.bin"])
        self.assertEqual(complete([zarnctl_path(), "--pipe", "oth"], cwd=self.dir), ["other.txt"])

    def test_port_names_come_from_the_driver(self):
        self.start_sim("ttyZ0:115200", "ttyZ1:115200")
        driver = self.start_serial_driver()
        self.assertEqual(complete([zarnctl_path(), "--pipe", driver.pipe, "connect", "tty"]),
                         ["ttyZ0", "ttyZ1"])
        self.assertEqual(complete([zarnctl_path(), "--pipe", driver.pipe, "attach", "1", "ttyZ1"]),
                         ["ttyZ1"])
        self.assertEqual(
            complete([zarnctl_path(), "--pipe", driver.pipe, "flash", "--port", "ttyZ"]),
            ["ttyZ0", "ttyZ1"])
        # No driver: quietly nothing.
        self.assertEqual(complete([zarnctl_path(), "--pipe", os.path.join(self.dir, "none"),
                                   "connect", ""]), [])


if __name__ == "__main__":
    unittest.main()
