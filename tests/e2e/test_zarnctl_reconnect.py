"""zarnctl reconnect against a scripted stand-in for the driver: the request line it sends for
each form, what it prints from the state line that answers, and its exit codes."""
import os
import subprocess
import unittest

from test_zarnctl_flash import FakeDriver
from zarn_e2e import DriverTestCase, event_line, tools_path, zarnctl_path


def state(**follow):
    """A state line as the driver writes it; `reconnect` after "netIp" when given."""
    return event_line("state", serialConnected=False, serialPort="", serialBaud=0,
                      netRunning=False, netPort=5251, netIp="", **follow,
                      mouse={"valid": 0, "buttons": 0, "x": 0, "y": 0},
                      kbd={"valid": 0, "mod": 0, "count": 0, "overflow": 0, "keys": []})


ON, OFF, NONE = state(reconnect=True), state(reconnect=False), state()
SET_ON = {"type": "set_reconnect", "enabled": True}
SET_OFF = {"type": "set_reconnect", "enabled": False}
GET = {"type": "get_state"}


class ZarnctlReconnect(DriverTestCase):
    def test_requests_and_answers(self):
        cases = [
            # args, {request type: answer lines}, request sent, exit code, stdout, stderr
            (["reconnect"], {"get_state": [OFF]}, GET, 0, "reconnect off\n", ""),
            (["reconnect"], {"get_state": [ON]}, GET, 0, "reconnect on\n", ""),
            (["reconnect", "on"], {"set_reconnect": [ON]}, SET_ON, 0, "reconnect on\n", ""),
            (["reconnect", "off"], {"set_reconnect": [OFF]}, SET_OFF, 0, "reconnect off\n", ""),
            (["--json", "reconnect", "on"], {"set_reconnect": [ON]}, SET_ON, 0,
             ON.decode() + "\n", ""),
            # Another client's get_state answered just before ours still shows the old setting.
            (["reconnect", "on"], {"set_reconnect": [OFF, ON]}, SET_ON, 0, "reconnect on\n", ""),
            (["reconnect"], {"get_state": [NONE]}, GET, 1, "",
             'zarnctl: the driver does not follow lost devices (its state has no "reconnect")\n'),
        ]
        for k, (args, script, request, code, out, err) in enumerate(cases):
            with self.subTest(args=args, script=script):
                pipe = os.path.join(self.dir, f"pipe{k}")
                fake = FakeDriver(tools_path(pipe), script)
                self.addCleanup(fake.close)
                r = subprocess.run([zarnctl_path(), "--pipe", pipe, *args], capture_output=True,
                                   timeout=30)
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                                 (code, out, err))
                self.assertEqual(fake.requests, [request])

    def test_bad_lines_exit_64_before_connecting(self):
        pipe = os.path.join(self.dir, "no-driver")
        for args, err in ((["reconnect", "yes"], "zarnctl: reconnect: expected on or off, not 'yes'"),
                          (["reconnect", "on", "now"],
                           "zarnctl: reconnect: usage: zarnctl reconnect [on|off]")):
            with self.subTest(args=args):
                r = subprocess.run([zarnctl_path(), "--pipe", pipe, *args], capture_output=True,
                                   timeout=10)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()),
                                 (64, b"", err + " (zarnctl reconnect --help)\n"))


if __name__ == "__main__":
    unittest.main()
