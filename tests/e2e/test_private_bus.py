"""The sleep-notice fixtures on their own: a private bus and zarn-fake-logind on it, watched
by dbus-monitor, so a test of the driver that uses them can trust what they send."""
import re
import shutil
import subprocess
import time
import unittest

from private_bus import FakeLogind, LineReader, private_bus

SIGNAL = re.compile(r"^signal .* sender=(\S+) .* member=PrepareForSleep$")


def name_owner(address, name):
    """The unique name owning `name`, or None."""
    out = subprocess.run(
        ["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", f"string:{name}"],
        capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        return None
    return re.search(r'string "([^"]+)"', out.stdout).group(1)


class Monitor:
    """dbus-monitor on PrepareForSleep; (sender, value) per signal seen."""

    def __init__(self, address):
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--address", address,
             "type='signal',interface='org.freedesktop.login1.Manager'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = LineReader(self.proc.stdout, "dbus-monitor")
        # Monitoring starts when it has given up its own name.
        self._until(lambda line: "member=NameLost" in line)

    def _until(self, done, timeout=10.0):
        lines = []
        end = time.monotonic() + timeout
        while True:
            try:
                lines.append(self.out.line(max(end - time.monotonic(), 0)))
            except RuntimeError as e:
                raise AssertionError(f"{e}; seen: {lines}") from None
            if done(lines[-1]):
                return lines

    def signals(self, count):
        seen = []

        def take(line):
            m = SIGNAL.match(line)
            if m:
                seen.append([m.group(1), None])
            elif seen and seen[-1][1] is None and line.strip().startswith("boolean "):
                seen[-1][1] = line.strip() == "boolean true"
            return len(seen) == count and seen[-1][1] is not None

        self._until(take)
        return [tuple(s) for s in seen]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


@unittest.skipIf(shutil.which("dbus-monitor") is None or shutil.which("dbus-send") is None,
                 "dbus-monitor and dbus-send are needed to watch the bus")
class FakeLogindTest(unittest.TestCase):
    def test_sleep_and_wake_come_from_the_owner_of_the_logind_name(self):
        with private_bus() as address:
            self.assertTrue(address.startswith("unix:path="), address)
            with FakeLogind(address) as logind:
                owner = name_owner(address, "org.freedesktop.login1")
                self.assertIsNotNone(owner)
                monitor = Monitor(address)
                try:
                    logind.sleep()
                    logind.wake()
                    self.assertEqual(monitor.signals(2), [(owner, True), (owner, False)])
                    # Without the name its signals are an impostor's.
                    logind.release()
                    self.assertIsNone(name_owner(address, "org.freedesktop.login1"))
                    logind.sleep()
                    self.assertEqual(monitor.signals(1), [(owner, True)])
                    logind.own()
                    self.assertEqual(name_owner(address, "org.freedesktop.login1"), owner)
                finally:
                    monitor.close()


if __name__ == "__main__":
    unittest.main()
