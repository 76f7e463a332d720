"""Shared pieces of the Net service, monitor and guard tests (test_net.py,
test_service_requests.py): one driver and one simulator per test class, a fresh control
client per test, and the exact bodies of the service's pipe events. Standard library only.
"""
import os
import shutil
import tempfile
import time

from devsim_client import DevSim
from zarn_e2e import (GET_VERSION, SANITIZER_MARKS, VERSION_LINE, Client, Driver,
                      DriverTestCase, event_line, log_texts, received_frames)

# Long enough for the simulator to receive what the driver would still send, and for the
# driver to send an event it should not.
QUIET = 0.5


def frame_texts(items):
    """The simulator's received items as frame texts (("raw", hex) for unframed bytes)."""
    return [i["frame"] if "frame" in i else ("raw", i.get("raw") or i.get("frame_hex"))
            for i in received_frames(items)]


def mouse_fragment(valid=0, buttons=0, x=0, y=0):
    return {"valid": valid, "buttons": buttons, "x": x, "y": y}


def kbd_fragment(valid=0, mod=0, count=0, overflow=0, keys=()):
    return {"valid": valid, "mod": mod, "count": count, "overflow": overflow,
            "keys": list(keys)}


def state(connected=False, port="", baud=0, running=False, net_port=5251, ip="",
          mouse=None, kbd=None, reconnect=False):
    """The state event line."""
    return event_line("state", serialConnected=connected, serialPort=port, serialBaud=baud,
                      netRunning=running, netPort=net_port, netIp=ip, reconnect=reconnect,
                      mouse=mouse or mouse_fragment(), kbd=kbd or kbd_fragment())


class PrefixedDriver(Driver):
    """A driver started through a wrapper command (for example a private network
    namespace); the wrapper must exec the driver so that the pid stays the driver's."""

    def __init__(self, workdir, prefix=(), **kw):
        super().__init__(workdir, **kw)
        self.prefix = list(prefix)

    def args(self):
        return self.prefix + super().args()


def end_sim(sim):
    try:
        sim.stop()
    except Exception:  # already gone or hung: make sure it is
        sim.kill()


def check_clean_exit(driver):
    """The driver must end with 0 on SIGTERM and leave no sanitizer report."""
    if driver.proc.poll() is None:
        code = driver.stop()
        if code != 0:
            raise AssertionError(f"driver exit code {code}: {driver.stderr!r}")
    err = driver.stderr.decode("utf-8", "replace")
    for mark in SANITIZER_MARKS:
        if mark in err:
            raise AssertionError(err)


class ServiceTestCase(DriverTestCase):
    """One driver for the whole class, on a private port directory served by one
    zarn-devsim (when DEVICES is not empty); each test gets its own control client, which
    leaves out the event types of IGNORE (after checking them as JSON)."""

    DEVICES = ()
    SIM_ARGS = ("--no-ack",)
    DRIVER_ARGS = ()
    DRIVER_PREFIX = ()
    IGNORE = ()

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarn-e2e-svc-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.port_dir = os.path.join(cls.work, "ports")
        os.makedirs(cls.port_dir)
        cls.sim = None
        if cls.DEVICES:
            cls.sim = DevSim(cls.port_dir, cls.DEVICES, extra_args=list(cls.SIM_ARGS))
            cls.addClassCleanup(end_sim, cls.sim)
        cls.driver = PrefixedDriver(cls.work, cls.DRIVER_PREFIX,
                                    extra_args=["--port-dir", cls.port_dir, *cls.DRIVER_ARGS])
        cls.addClassCleanup(cls.driver.kill)
        cls.driver.start()
        cls.addClassCleanup(check_clean_exit, cls.driver)

    def setUp(self):
        super().setUp()
        self.c = self.client(self.IGNORE)

    def client(self, ignore=()):
        """A new control client; it replaces the test's client. Returns once the driver
        serves it (its get_version is answered), so no event meant for it is lost."""
        if getattr(self, "c", None) is not None:
            self.c.close()
        c = Client(self.driver.pipe, ignore_types=tuple(ignore))
        self.addCleanup(c.close)
        c.request(GET_VERSION)
        deadline = time.monotonic() + 10.0
        while True:
            raw, _ = c.read_lines(count=1, timeout=max(0.0, deadline - time.monotonic()))
            self.assertTrue(raw, "the driver does not serve a new client")
            if raw[0] == VERSION_LINE:
                break
        self.c = c
        return c

    def received(self, name, count, timeout=5.0):
        """Frame texts the device received: at least `count` items, collected within
        timeout (what more came meanwhile is included)."""
        return frame_texts(self.sim.wait_received(name, count, timeout))

    def assert_received(self, name, expected, quiet=QUIET):
        """The device receives exactly `expected` (frame texts), and nothing more within
        quiet."""
        got = self.received(name, len(expected))
        if quiet:
            time.sleep(quiet)
            got += frame_texts(self.sim.received(name))
        self.assertEqual(got, list(expected), f"frames received by {name}")

    def quiet_events(self, quiet=QUIET):
        """The lines (parsed) that arrive until `quiet` passes without one."""
        raw, parsed = self.c.read_lines(quiet=quiet, timeout=quiet + 5.0)
        return raw, parsed

    def stop_and_read_log(self):
        check_clean_exit(self.driver)
        return log_texts(self.driver.log_path)
