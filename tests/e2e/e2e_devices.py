"""Shared pieces of the device slot tests (test_devices*.py): DeviceTestCase, the request
lines, and the helpers that build the exact expected event lines and device list items.
Standard library only.
"""
import json
import time

from zarn_e2e import Client, SerialDriverTestCase, event_line, received_frames

RATE_PROBE = '{"cmd":132}'
INFO_REQUEST = '{"cmd":715}'
CONFIG_REQUEST = '{"cmd":711}'
PROBE_FRAME_LEN = 25  # "<START>", two length bytes, {"cmd":132}, "<END>"

# What the simulator's devices report about themselves (vid 0x5A52 for every kind).
SIM_VID = 23122
IDENTITY = {
    "mouse": {"vid": SIM_VID, "pid": 19713, "product": "ZARN Sim Mouse", "ifaceMask": 2},
    "keyboard": {"vid": SIM_VID, "pid": 19201, "product": "ZARN Sim Keyboard", "ifaceMask": 1},
    "composite": {"vid": SIM_VID, "pid": 17153, "product": "ZARN Sim Combo", "ifaceMask": 3},
}

SLOT_OCCUPIED = "该串口已挂在另一个设备槽位"
NO_DEVICE = "无法检测到设备"
CANNOT_OPEN = "无法打开串口"
LOST_MESSAGE = "设备已断开"

# Long enough for the simulator to receive what the driver would still send, and for the
# driver to send an event it should not.
QUIET = 0.5


def request(type_, **members):
    """A request line with the members in the order given."""
    return json.dumps({"type": type_, **members}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def attach(port, baud=None, dev=None, role=None):
    members = {"port": port}
    if dev is not None:
        members["dev"] = dev
    if baud is not None:
        members["baud"] = baud
    if role is not None:
        members["role"] = role
    return request("device_attach", **members)


def detach(dev=None):
    return request("device_detach") if dev is None else request("device_detach", dev=dev)


def set_role(dev, role):
    return request("device_set_role", dev=dev, role=role)


def set_baud(dev, baud):
    return request("device_set_baud", dev=dev, baud=baud)


LIST = request("device_list")


def item(dev, role="none", auto=False, connected=False, port="", baud=0, vid=0, pid=0,
         product="", ifaceMask=0, probeDone=0):
    """One device list item, members in the order of the list body."""
    return {"dev": dev, "role": role, "auto": auto, "connected": connected, "port": port,
            "baud": baud, "vid": vid, "pid": pid, "product": product, "ifaceMask": ifaceMask,
            "probeDone": probeDone}


def empty(dev):
    """A slot that never held a device."""
    return item(dev)


def fresh(dev, port, baud):
    """A slot right after an attach: connected, nothing learned yet."""
    return item(dev, connected=True, port=port, baud=baud, vid=-1, pid=-1)


def settled(dev, port, baud, kind, role=None):
    """A slot whose identity probe finished with both replies."""
    ident = IDENTITY[kind]
    if role is None:
        role = {"mouse": "mouse", "keyboard": "kbd", "composite": "none"}[kind]
    return item(dev, role=role, auto=True, connected=True, port=port, baud=baud, probeDone=1,
                **ident)


def detached(slot_item):
    """What the list shows after a detach: role and identity kept, port, rate and interface
    mask cleared, not connected."""
    return {**slot_item, "connected": False, "port": "", "baud": 0, "ifaceMask": 0}


def devices(first, second):
    return event_line("device_list", devices=[first, second])


def attached(dev, port, baud):
    return event_line("device_attached", dev=dev, port=port, baud=baud)


def detached_event(dev):
    return event_line("device_detached", dev=dev)


def lost(dev, role):
    return event_line("device_lost", dev=dev, role=role, message=LOST_MESSAGE)


def serial_error(message):
    return event_line("serial_error", message=message)


def debug_response(text):
    """The event that forwards a device reply: the reply's own members after "type"."""
    assert text.startswith("{") and text.endswith("}")
    return b'{"type":"debug_response",' + text[1:].encode("utf-8")


def frame_texts(items):
    """The simulator's received items as frame texts, ("raw", hex) for unframed bytes and
    ("hex", hex) for payloads that are not UTF-8."""
    out = []
    for i in received_frames(items):
        if "frame" in i:
            out.append(i["frame"])
        elif "frame_hex" in i:
            out.append(("hex", i["frame_hex"]))
        else:
            out.append(("raw", i.get("raw")))
    return out


class DeviceTestCase(SerialDriverTestCase):
    """A driver on a private port directory served by zarn-devsim; the client sees every
    event, device_list included.

    Timing note: an attach accepts the rate only if the device answers the rate probe
    within the port's 10 ms read time-out; otherwise it falls back to detection, whose
    probes at other rates the device counts as garbage. Firmware answers well within that;
    the simulator does too because its device threads run real-time. Where it may not use
    real-time scheduling (no CAP_SYS_NICE; its devsim_test says so in a skip), a loaded
    machine can keep it from answering in time: then an attach at the device's own rate
    shows garbage bytes (25 or 50 for a device at 115200, more for faster ones), a "无应答"
    log line, and in the worst case, with the late answer still in the pseudo-terminal when
    detection reopens the port, a rate of 4000000. That is the simulator's lateness, not a
    fault of the slot logic."""

    # The identity probe gives up 5 s after an attach; generous for sanitizer builds.
    PROBE_TIMEOUT = 20.0

    def connect(self, driver):
        """A client of the driver. Input reports also move the monitor, whose paced
        "monitor_data" events belong to the monitor tests: checked as JSON and left out."""
        c = Client(driver.pipe, ignore_types=("monitor_data",))
        self.addCleanup(c.close)
        return c

    def frames(self, sim, name):
        """What the device received since the last call (see frame_texts)."""
        return frame_texts(sim.received(name))

    def assert_frames(self, sim, name, expected, timeout=5.0):
        """The device receives exactly `expected` (frame texts), and nothing more within
        QUIET."""
        got = frame_texts(sim.wait_received(name, len(expected), timeout))
        time.sleep(QUIET)
        got += self.frames(sim, name)
        self.assertEqual(got, list(expected), f"frames received by {name}")

    def list_now(self, c):
        """One device_list request; returns (raw line, list of the two items)."""
        c.request(LIST)
        raw, parsed = c.read_lines(count=1, timeout=10.0)
        self.assertEqual(len(raw), 1, "no answer to device_list")
        self.assertEqual(parsed[0]["type"], "device_list", raw[0])
        return raw[0], parsed[0]["devices"]

    def list_until(self, c, predicate, timeout=None):
        """Asks for the device list until predicate(items) holds; returns the raw line."""
        deadline = time.monotonic() + (timeout or self.PROBE_TIMEOUT)
        while True:
            raw, items = self.list_now(c)
            if predicate(items):
                return raw
            self.assertLess(time.monotonic(), deadline, f"device list stays {raw!r}")
            time.sleep(0.1)

    def wait_probe_done(self, c, *slots):
        return self.list_until(c, lambda items: all(items[s]["probeDone"] == 1 for s in slots))

    def assert_events_one_of(self, c, fixed, last_choices, timeout=10.0):
        """Reads len(fixed) + 1 lines: the `fixed` ones exactly, then one of `last_choices`;
        then nothing more within QUIET."""
        raw, _ = c.read_lines(count=len(fixed) + 1, timeout=timeout)
        self.assertEqual(raw[:-1], list(fixed))
        self.assertIn(raw[-1], list(last_choices))
        more, _ = c.read_lines(quiet=QUIET, timeout=QUIET + 1.0)
        self.assertEqual(more, [], "unexpected further events")

    def attach_settled(self, c, dev, port, baud, kind, other):
        """Attaches a device that answers the identity probe and waits until the probe has
        settled its role; `other` is the other slot's item. Returns the slot's item."""
        def pair(mine):
            return devices(other, mine) if dev == 1 else devices(mine, other)
        c.request(attach(port, baud, dev))
        self.assert_events_one_of(c, [attached(dev, port, baud)],
                                  [pair(s) for s in probe_states(dev, port, baud, kind)])
        self.wait_probe_done(c, dev)
        mine = settled(dev, port, baud, kind)
        self.assertEqual(self.list_now(c)[0], pair(mine))
        return mine


def probe_states(dev, port, baud, kind):
    """Every item a slot can show while its probe runs: nothing learned, one reply parsed,
    or both (the probe answers within a few milliseconds, so a list sent right after an
    attach may already show some of it)."""
    ident = IDENTITY[kind]
    info = {"vid": ident["vid"], "pid": ident["pid"], "product": ident["product"]}
    base = fresh(dev, port, baud)
    return [base, {**base, **info}, {**base, "ifaceMask": ident["ifaceMask"]},
            settled(dev, port, baud, kind)]
