"""zarn-devsim, end to end: the simulated devices as a host sees them on their ports, and
the control language that tests use to drive them."""
import array
import errno
import fcntl
import hashlib
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from devsim_client import (IAP_END, IAP_ERASE, IAP_PROGRAM, IAP_VERIFY, STATUS_CHECKSUM,
                           STATUS_MISMATCH, STATUS_OK, TIOCGEXCL, DevSim, SerialPort, blocks,
                           connect_control, control_command, frame, parse_reply, set_rate,
                           update_frame)

PROBE = b'{"cmd":132}'
QUIET = 0.4  # how long "no answer" is waited for


def switch(rate):
    return ('{"cmd":133,"baud":%d}' % rate).encode()


class DevSimTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zarn-devsim-")
        self.port_dir = os.path.join(self.dir, "ports")
        self.sims = []
        self.ports = []

    def tearDown(self):
        for p in self.ports:
            p.close()
        for s in self.sims:
            s.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *devices, **kw):
        sim = DevSim(self.port_dir, devices, **kw)
        self.sims.append(sim)
        return sim

    def open(self, sim, name, rate, **kw):
        port = SerialPort(sim.path(name), rate, **kw)
        self.ports.append(port)
        return port

    def assert_ok_reply(self, reply):
        self.assertIsNotNone(reply, "no reply")
        self.assertEqual(reply.get("code"), 200, reply)


class ProbeAndRateTest(DevSimTestCase):
    def test_ready_line_lists_ports_and_entries_are_links_to_terminals(self):
        sim = self.start("ttyZ0:115200", "ttyZ1:921600:keyboard")
        self.assertEqual(sim.ready, {"ready": True, "port_dir": self.port_dir,
                                     "ports": ["ttyZ0", "ttyZ1"]})
        for name in ("ttyZ0", "ttyZ1"):
            path = sim.path(name)
            self.assertTrue(os.path.islink(path))
            self.assertTrue(os.readlink(path).startswith("/dev/pts/"))
            self.assertTrue(stat.S_ISCHR(os.stat(path).st_mode))
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
            self.assertTrue(os.isatty(fd))
            os.close(fd)

    def test_probe_is_answered_at_the_device_rate(self):
        rates = [115200, 921600, 1000000, 4000000]
        sim = self.start(*[f"ttyZ{i}:{r}" for i, r in enumerate(rates)])
        for i, rate in enumerate(rates):
            with self.subTest(rate=rate):
                port = self.open(sim, f"ttyZ{i}", rate)
                # Exactly the 25 bytes the host sends.
                self.assertEqual(len(frame(PROBE)), 25)
                self.assert_ok_reply(port.request(PROBE))

    def test_reply_is_one_well_formed_frame_with_code_200_text(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        port.write(frame(PROBE))
        raw = port.read_for(QUIET)
        self.assertTrue(raw.startswith(b"<START>") and raw.endswith(b"<END>"), raw)
        self.assertEqual(int.from_bytes(raw[7:9], "big"), len(raw))
        # The host looks for the exact text, in a payload shorter than 256 bytes.
        self.assertIn(b'"code":200', raw[9:-5])
        self.assertLess(len(raw) - 14, 256)

    def test_no_answer_at_another_rate_and_bytes_count_as_garbage(self):
        sim = self.start("ttyZ0:921600")
        port = self.open(sim, "ttyZ0", 115200)
        port.write(frame(PROBE))
        self.assertEqual(port.read_for(QUIET), b"")
        dev = sim.device("ttyZ0")
        self.assertEqual(dev["line_out"], 115200)
        self.assertEqual(dev["garbage_bytes"], 25)
        self.assertEqual(dev["rx_frames"], 0)
        self.assertEqual(sim.received("ttyZ0"), [])

    def test_rate_switch_answers_at_the_old_rate_then_moves(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        reply = port.request(switch(921600))
        self.assert_ok_reply(reply)
        # The reply leaves before the simulated UART moves: give it a moment to follow.
        deadline = time.monotonic() + 5.0
        while sim.device("ttyZ0")["baud"] != 921600 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(sim.device("ttyZ0")["baud"], 921600)
        # The old rate is dead now.
        port.write(frame(PROBE))
        self.assertEqual(port.read_for(QUIET), b"")
        # Reopened at the new rate, as the driver does, the device answers again.
        port.close()
        port = self.open(sim, "ttyZ0", 921600)
        self.assert_ok_reply(port.request(PROBE))

    def test_switch_on_an_open_port_by_changing_the_rate_in_place(self):
        sim = self.start("ttyZ0:4000000")
        port = self.open(sim, "ttyZ0", 4000000)
        self.assert_ok_reply(port.request(switch(230400)))
        set_rate(port.fd, 230400)
        self.assert_ok_reply(port.request(PROBE))

    def test_switch_to_a_rate_the_firmware_lacks_is_refused_and_the_rate_stays(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        for bad in (b'{"cmd":133,"baud":12345}', b'{"cmd":133}', b'{"cmd":133,"baud":-1}'):
            with self.subTest(cmd=bad):
                reply = port.request(bad)
                self.assertIsNotNone(reply)
                self.assertNotEqual(reply.get("code"), 200)
        self.assertEqual(sim.device("ttyZ0")["baud"], 115200)
        self.assert_ok_reply(port.request(PROBE))

    def test_rate_outside_the_standard_constants_is_read_from_the_master(self):
        sim = self.start("ttyZ0:250000")
        port = self.open(sim, "ttyZ0", 250000)
        dev = sim.device("ttyZ0")
        self.assertEqual((dev["line_out"], dev["line_in"]), (250000, 250000))
        self.assert_ok_reply(port.request(PROBE))
        port.close()
        port = self.open(sim, "ttyZ0", 250001)
        port.write(frame(PROBE))
        self.assertEqual(port.read_for(QUIET), b"")

    def test_baud_command_changes_the_device_rate(self):
        sim = self.start("ttyZ0:115200")
        sim.ok("baud ttyZ0 3000000")
        port = self.open(sim, "ttyZ0", 3000000)
        self.assert_ok_reply(port.request(PROBE))
        self.assertEqual(sim.device("ttyZ0")["baud"], 3000000)

    def test_detection_sequence_finds_the_rate_by_reopening(self):
        # The driver's search: open, set a rate, purge, probe, close; next rate.
        sim = self.start("ttyZ0:1000000")
        order = [4000000, 115200, 3000000, 230400, 2000000, 460800, 1500000, 921600, 1000000]
        found = None
        for rate in order:
            with SerialPort(sim.path("ttyZ0"), rate, exclusive=True) as port:
                port.write(frame(PROBE))
                got = port.read_frames(1, 0.2)
                if got and b'"code":200' in got[0]:
                    found = rate
                    break
        self.assertEqual(found, 1000000)


class CommandTest(DevSimTestCase):
    def test_received_lists_exact_frames_and_raw_bytes_in_order(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        texts = ['{"cmd":30,"x":1,"y":-2}', '{"cmd":47,"s":"a\\"b\\\\c\\u00e9"}', "{\"cmd\":50}"]
        for t in texts:
            self.assertIsNotNone(port.request(t.encode()))
        # Unframed pass-through bytes, then a frame that is not UTF-8 and an empty frame.
        port.write(b"RAW\x01\xff")
        time.sleep(0.05)
        port.write(frame(b'{"cmd":31,"t":"\xff\xfe"}') + frame(b""))
        items = sim.wait_received("ttyZ0", len(texts) + 3)
        self.assertEqual([i.get("frame") for i in items[:3]], texts)
        self.assertEqual(items[3], {"port": "ttyZ0", "t_ms": items[3]["t_ms"], "raw": "52415701ff"})
        self.assertEqual(items[4].get("frame_hex"), b'{"cmd":31,"t":"\xff\xfe"}'.hex())
        self.assertEqual(items[5].get("frame"), "")
        for i in items:
            self.assertEqual(i["port"], "ttyZ0")
            self.assertIsInstance(i["t_ms"], int)
        self.assertEqual(sim.received("ttyZ0"), [])

    def test_commands_are_acknowledged_unless_ack_is_off(self):
        sim = self.start("ttyZ0:460800")
        port = self.open(sim, "ttyZ0", 460800)
        reply = port.request(b'{"cmd":34,"b":1}')
        self.assert_ok_reply(reply)
        self.assertEqual(reply.get("cmd"), 34)
        sim.ok("ack ttyZ0 off")
        port.write(frame(b'{"cmd":34,"b":0}'))
        self.assertEqual(port.read_for(QUIET), b"")
        # The rate probe is the firmware's own business and is always answered.
        self.assert_ok_reply(port.request(PROBE))
        sim.ok("ack ttyZ0 on")
        self.assert_ok_reply(port.request(b'{"cmd":34,"b":0}'))
        self.assertEqual([i["frame"] for i in sim.received("ttyZ0")],
                         ['{"cmd":34,"b":1}', '{"cmd":34,"b":0}', '{"cmd":132}', '{"cmd":34,"b":0}'])

    def test_no_ack_option_starts_devices_silent_for_commands(self):
        sim = self.start("ttyZ0:115200", extra_args=["--no-ack"])
        port = self.open(sim, "ttyZ0", 115200)
        port.write(frame(b'{"cmd":60}'))
        self.assertEqual(port.read_for(QUIET), b"")
        self.assertFalse(sim.device("ttyZ0")["ack"])
        self.assert_ok_reply(port.request(PROBE))

    def test_silent_device_never_answers_but_hears_everything(self):
        sim = self.start("ttyZ0:115200:silent")
        port = self.open(sim, "ttyZ0", 115200)
        port.write(frame(PROBE) + frame(switch(921600)) + frame(b'{"cmd":1}'))
        self.assertEqual(port.read_for(QUIET), b"")
        self.assertEqual([i["frame"] for i in sim.wait_received("ttyZ0", 3)],
                         ['{"cmd":132}', '{"cmd":133,"baud":921600}', '{"cmd":1}'])
        self.assertEqual(sim.device("ttyZ0")["baud"], 115200)
        sim.ok("kind ttyZ0 mouse")
        self.assert_ok_reply(port.request(PROBE))

    def test_decoder_resynchronises_like_firmware(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        # One byte per write.
        for b in frame(PROBE):
            port.write(bytes([b]))
            time.sleep(0.001)
        self.assert_ok_reply(json.loads(port.read_frames(1)[0]))
        # A stray '<' and a broken marker before a real one.
        port.write(b"<" + b"<STA" + frame(PROBE))
        self.assert_ok_reply(json.loads(port.read_frames(1)[0]))
        # Lengths out of range are dropped; so is a frame with a wrong end marker.
        port.write(b"<START>\x00\x0d" + b"<START>\x10\x0a" + b"<START>\x00\x19" + PROBE + b"<EMD>")
        time.sleep(0.05)
        port.write(frame(PROBE))
        got = port.read_frames(2, QUIET)
        self.assertEqual(len(got), 1)
        items = sim.wait_received("ttyZ0", 5)
        frames = [i["frame"] for i in items if "frame" in i]
        raws = b"".join(bytes.fromhex(i["raw"]) for i in items if "raw" in i)
        self.assertEqual(frames, ['{"cmd":132}'] * 3)
        self.assertEqual(raws, b"<<STA" + b"<START>\x00\x0d" + b"<START>\x10\x0a" +
                         b"<START>\x00\x19" + PROBE + b"<EMD>")

    def test_largest_frame_is_accepted_and_a_longer_one_is_not(self):
        sim = self.start("ttyZ0:4000000", extra_args=["--no-ack"])
        port = self.open(sim, "ttyZ0", 4000000)
        body = b'{"cmd":100,"data":"' + b"x" * (4091 - 21) + b'"}'
        self.assertEqual(len(body), 4091)
        port.write(frame(body))
        items = sim.wait_received("ttyZ0", 1)
        self.assertEqual(items[0]["frame"].encode(), body)
        port.write(frame(body + b" "))
        time.sleep(0.1)
        items = sim.wait_received("ttyZ0", 1)
        self.assertNotIn("frame", items[0])

    def test_device_initiated_frames_and_bytes(self):
        sim = self.start("ttyZ0:115200")
        data, status = sim.command('send ttyZ0 {"code":200,"message":"x"}')
        self.assertEqual(status, "error port not open")
        port = self.open(sim, "ttyZ0", 115200)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok('send ttyZ0 {"code":715,"data":"{\\"vid\\":1}"}')
        self.assertEqual(port.read_frames(1), [b'{"code":715,"data":"{\\"vid\\":1}"}'])
        sim.ok("sendhex ttyZ0 00ff3c")
        self.assertEqual(port.read_for(0.2), b"\x00\xff<")
        port.close()
        port = self.open(sim, "ttyZ0", 921600)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        self.assertEqual(sim.command("send ttyZ0 {}")[1], "error line rate differs")


class PlugTest(DevSimTestCase):
    def test_unplug_hangs_up_the_open_port_and_removes_the_entry(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        self.assert_ok_reply(port.request(PROBE))
        sim.ok("unplug ttyZ0")
        self.assertFalse(os.path.lexists(sim.path("ttyZ0")))
        p = select.poll()
        p.register(port.fd, select.POLLIN)
        events = p.poll(2000)
        self.assertTrue(events and events[0][1] & select.POLLHUP, events)
        with self.assertRaises(OSError) as cm:
            os.write(port.fd, frame(PROBE))
        self.assertEqual(cm.exception.errno, errno.EIO)
        # A hung-up terminal reads as end of file; its settings calls fail with EIO.
        self.assertEqual(os.read(port.fd, 64), b"")
        with self.assertRaises(termios.error) as cm:
            termios.tcgetattr(port.fd)
        self.assertEqual(cm.exception.args[0], errno.EIO)
        dev = sim.device("ttyZ0")
        self.assertFalse(dev["plugged"])
        self.assertIsNone(dev["pts"])
        self.assertEqual(sim.command("unplug ttyZ0")[1], "error not plugged")

    def test_replug_gives_a_fresh_port_at_the_device_rate(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        self.assert_ok_reply(port.request(switch(2000000)))
        sim.ok("unplug ttyZ0")
        port.close()
        sim.ok("plug ttyZ0")
        self.assertTrue(os.path.islink(sim.path("ttyZ0")))
        self.assertEqual(sim.command("plug ttyZ0")[1], "error already plugged")
        port = self.open(sim, "ttyZ0", 2000000)
        self.assert_ok_reply(port.request(PROBE))

    def test_the_threads_that_hear_the_line_run_ahead_of_ordinary_work(self):
        # Firmware answers within milliseconds whatever the host does; a device thread left
        # to the ordinary scheduler answers an attach check late on a busy machine.
        allowed = subprocess.run(
            [sys.executable, "-c",
             "import os; os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))"],
            stderr=subprocess.DEVNULL).returncode == 0
        if not allowed:
            self.skipTest("real-time scheduling is not allowed here (no CAP_SYS_NICE)")
        sim = self.start("ttyZ0:115200", "ttyZ1:921600")

        def real_time_threads():
            count = 0
            for tid in os.listdir(f"/proc/{sim.proc.pid}/task"):
                try:
                    with open(f"/proc/{sim.proc.pid}/task/{tid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except FileNotFoundError:
                    continue  # ended meanwhile
                count += fields[38] == str(os.SCHED_FIFO)  # field 41, the policy
            return count

        self.assertEqual(real_time_threads(), 2)
        sim.ok("unplug ttyZ0")
        self.assertEqual(real_time_threads(), 1)
        # A plug starts a new reader, and so does a device added at run time.
        sim.ok("plug ttyZ0")
        sim.ok("add ttyZ2 115200")
        self.assertEqual(real_time_threads(), 3)
        port = self.open(sim, "ttyZ2", 115200)
        self.assert_ok_reply(port.request(PROBE))

    def test_closing_and_reopening_does_not_hang_up(self):
        sim = self.start("ttyZ0:115200")
        for _ in range(5):
            with SerialPort(sim.path("ttyZ0"), 115200, exclusive=True) as port:
                self.assert_ok_reply(port.request(PROBE))
        self.assertTrue(sim.device("ttyZ0")["plugged"])

    def test_exclusive_open_holds_and_is_released_by_the_last_close(self):
        sim = self.start("ttyZ0:115200")
        first = self.open(sim, "ttyZ0", 115200, exclusive=True)
        self.assert_ok_reply(first.request(PROBE))
        self.assertEqual(sim.device("ttyZ0")["host_open"], 1)
        # A second opener is refused by the lock (root passes TIOCEXCL itself).
        with self.assertRaises(OSError) as cm:
            SerialPort(sim.path("ttyZ0"), 115200, exclusive=True)
        self.assertIn(cm.exception.errno, (errno.EBUSY, errno.EWOULDBLOCK))
        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1))
        pts = os.readlink(sim.path("ttyZ0"))
        if os.geteuid() == 0:
            # What an unprivileged driver meets: TIOCEXCL itself.
            os.chmod(pts, 0o666)
            self.assertEqual(open_as_nobody(pts), errno.EBUSY)
        first.close()
        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 0))
        # The exclusive mark went with the last close, as on a real port.
        fd = os.open(sim.path("ttyZ0"), os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        flag = array.array("i", [1])
        fcntl.ioctl(fd, TIOCGEXCL, flag)
        os.close(fd)
        self.assertEqual(flag[0], 0)
        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 0))
        if os.geteuid() == 0:
            self.assertEqual(open_as_nobody(pts), 0)
        again = self.open(sim, "ttyZ0", 115200, exclusive=True)
        self.assert_ok_reply(again.request(PROBE))

    def test_output_nobody_read_is_gone_after_the_port_is_closed(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        port.write(frame(PROBE))
        time.sleep(0.1)
        port.close()  # the reply was never read
        self.assertTrue(sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 0))
        # Reopened without a purge of its own: nothing stale is waiting.
        fd = os.open(sim.path("ttyZ0"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            readable, _, _ = select.select([fd], [], [], 0.2)
            self.assertEqual(readable, [])
        finally:
            os.close(fd)

    def test_add_and_remove_at_run_time(self):
        sim = self.start()
        self.assertEqual(sim.ready["ports"], [])
        sim.ok("add ttyZ7 1500000 composite")
        dev = sim.device("ttyZ7")
        self.assertEqual((dev["baud"], dev["kind"], dev["plugged"]), (1500000, "composite", True))
        port = self.open(sim, "ttyZ7", 1500000)
        self.assert_ok_reply(port.request(PROBE))
        self.assertEqual(sim.command("add ttyZ7 115200")[1], "error port exists: ttyZ7")
        sim.ok("remove ttyZ7")
        self.assertFalse(os.path.lexists(sim.path("ttyZ7")))
        self.assertEqual(sim.ok("list"), [])


def open_as_nobody(path):
    """Opens path in a child running as an unprivileged user; returns 0 or the errno."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.setgid(65534)
            os.setuid(65534)
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            os.close(fd)
        except OSError as e:
            code = e.errno
        except BaseException:
            code = 250
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def collect(port, seconds):
    """Every frame that arrives within the given time."""
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frames += port.read_frames(1 << 30, end - time.monotonic())
    return frames


class IdentityTest(DevSimTestCase):
    """715 (device information as an escaped JSON text) and 711 (configuration descriptor as
    hex), shaped by the kind of device."""

    INFO = b'{"cmd":715}'
    CONFIG = b'{"cmd":711}'

    @staticmethod
    def boot_protocols(descriptor):
        """Protocols of the HID boot interfaces, walking the descriptor independently."""
        found, off = [], 0
        while off + 1 < len(descriptor):
            length, kind = descriptor[off], descriptor[off + 1]
            if length < 2:
                break
            if kind == 4 and descriptor[off + 5] == 3 and descriptor[off + 6] == 1:
                found.append(descriptor[off + 7])
            off += length
        return found

    def test_each_kind_reports_its_identity_and_interfaces(self):
        cases = [
            ("mouse", 19713, "ZARN Sim Mouse", [2]),
            ("keyboard", 19201, "ZARN Sim Keyboard", [1]),
            ("composite", 17153, "ZARN Sim Combo", [1, 2]),
        ]
        sim = self.start(*["ttyI%d:460800:%s" % (i, c[0]) for i, c in enumerate(cases)])
        for i, (kind, pid, product, protocols) in enumerate(cases):
            with self.subTest(kind=kind):
                port = self.open(sim, "ttyI%d" % i, 460800)
                port.write(frame(self.INFO))
                info = port.read_frames(1)
                self.assertEqual(info, [(
                    '{"code":715,"data":"{\\"vid\\":23122,\\"pid\\":%d,'
                    '\\"product\\":\\"%s\\"}"}' % (pid, product)).encode()])
                self.assertEqual(json.loads(json.loads(info[0])["data"]),
                                 {"vid": 0x5A52, "pid": pid, "product": product})
                config = port.request(self.CONFIG)
                self.assertEqual(sorted(config), ["code", "hex"])
                self.assertEqual(config["code"], 711)
                descriptor = bytes.fromhex(config["hex"])
                self.assertEqual(config["hex"], config["hex"].upper())
                self.assertEqual(descriptor[:2], b"\x09\x02")
                self.assertEqual(descriptor[2] + 256 * descriptor[3], len(descriptor))
                self.assertEqual(descriptor[4], len(protocols))
                self.assertEqual(self.boot_protocols(descriptor), protocols)

    def test_silent_devices_and_devices_told_not_to_answer(self):
        sim = self.start("ttyZ0:115200:silent", "ttyZ1:115200")
        silent = self.open(sim, "ttyZ0", 115200)
        silent.write(frame(self.INFO) + frame(self.CONFIG))
        self.assertEqual(silent.read_for(QUIET), b"")
        port = self.open(sim, "ttyZ1", 115200)
        cases = [("config", [None, 711]), ("info", [715, None]), ("none", [None, None]),
                 ("all", [715, 711])]
        for mode, codes in cases:
            with self.subTest(mode=mode):
                sim.ok("identity ttyZ1 " + mode)
                self.assertEqual(sim.device("ttyZ1")["identity"], mode)
                got = []
                for request in (self.INFO, self.CONFIG):
                    reply = port.request(request, timeout=QUIET)
                    got.append(reply["code"] if reply else None)
                self.assertEqual(got, codes)
        self.assertEqual(sim.command("identity ttyZ1 maybe"),
                         ([], "error usage: identity NAME all|info|config|none"))

    def test_identity_is_answered_with_acknowledgements_off(self):
        sim = self.start("ttyZ0:115200:keyboard", extra_args=["--no-ack"])
        port = self.open(sim, "ttyZ0", 115200)
        self.assertEqual(port.request(self.CONFIG)["code"], 711)
        self.assertEqual(port.request(self.INFO)["code"], 715)
        self.assertEqual(port.request(b'{"cmd":34}', timeout=QUIET), None)


class StreamTest(DevSimTestCase):
    def test_mouse_reports_arrive_and_parse(self):
        sim = self.start("ttyZ0:921600")
        port = self.open(sim, "ttyZ0", 921600)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 mouse 1000")
        frames = collect(port, 1.0)
        sim.ok("stream ttyZ0 off")
        # About a thousand; only a loose lower bound, scheduling is not under test.
        self.assertGreater(len(frames), 300)
        self.assertLess(len(frames), 1300)
        for f in frames:
            report = json.loads(f)
            self.assertEqual((report["code"], report["message"]), (200, "mouse"))
            data = json.loads(report["data"])
            for key in ("b", "x", "y", "wh", "t"):
                self.assertIsInstance(data[key], int)
        self.assertEqual(sim.device("ttyZ0")["stream_mouse"], 0)

    def test_keyboard_reports_and_stopping(self):
        sim = self.start("ttyZ0:921600:keyboard")
        port = self.open(sim, "ttyZ0", 921600)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 kbd 200")
        frames = collect(port, 0.6)
        self.assertGreater(len(frames), 30)
        keys = set()
        for f in frames:
            report = json.loads(f)
            self.assertEqual((report["code"], report["message"]), (200, "kbd"))
            data = json.loads(report["data"])
            self.assertIsInstance(data["mod"], int)
            self.assertEqual(len(data["k"]), 6)
            keys.add(data["k"][0])
        self.assertTrue(keys <= {0, 4})
        sim.ok("stream ttyZ0 kbd 0")
        port.read_for(0.1)
        self.assertEqual(port.read_for(0.3), b"")

    def test_full_rate_of_both_kinds_together(self):
        sim = self.start("ttyZ0:4000000:composite")
        port = self.open(sim, "ttyZ0", 4000000)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 mouse 8000")
        sim.ok("stream ttyZ0 kbd 1000")
        frames = collect(port, 1.0)
        sim.ok("stream ttyZ0 off")
        kinds = [json.loads(f)["message"] for f in frames]
        self.assertGreater(kinds.count("mouse"), 1000)
        self.assertGreater(kinds.count("kbd"), 100)
        self.assertGreater(sim.device("ttyZ0")["stream_sent"], 1100)
        self.assertEqual(sim.command("stream ttyZ0 mouse 8001")[1], "error rate above 8000")

    def test_counted_reports_and_their_send_log(self):
        log = os.path.join(self.dir, "sent.log")
        sim = self.start("ttyZ0:921600", extra_args=("--stream-log", log))
        port = self.open(sim, "ttyZ0", 921600)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        before = time.monotonic_ns()
        sim.ok("stream ttyZ0 mouse 2000 count -7")
        self.assertTrue(sim.device("ttyZ0")["stream_counted"])
        frames = collect(port, 0.5)
        sim.ok("stream ttyZ0 off")
        frames += collect(port, 0.1)
        after = time.monotonic_ns()
        self.assertGreater(len(frames), 100)
        data = [json.loads(json.loads(f)["data"]) for f in frames]
        # y counts every report from 1; x stays as given.
        self.assertEqual([d["y"] for d in data], list(range(1, len(data) + 1)))
        self.assertEqual({d["x"] for d in data}, {-7})
        with open(log) as f:
            lines = [line.split() for line in f]
        self.assertEqual([(n, int(y)) for n, y, _ in lines],
                         [("ttyZ0", y) for y in range(1, len(data) + 1)])
        stamps = [int(ns) for _, _, ns in lines]
        self.assertEqual(stamps, sorted(stamps))
        self.assertTrue(before <= stamps[0] and stamps[-1] <= after)
        # A plain stream afterwards is not counted.
        sim.ok("stream ttyZ0 mouse 100")
        self.assertFalse(sim.device("ttyZ0")["stream_counted"])

    def test_no_reports_reach_a_port_at_another_rate(self):
        sim = self.start("ttyZ0:921600")
        port = self.open(sim, "ttyZ0", 460800)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 mouse 500")
        self.assertEqual(port.read_for(0.3), b"")
        self.assertGreater(sim.device("ttyZ0")["stream_dropped"], 0)

    def test_reports_and_replies_interleave_as_whole_frames(self):
        sim = self.start("ttyZ0:2000000")
        port = self.open(sim, "ttyZ0", 2000000)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 mouse 4000")
        for _ in range(20):
            port.write(frame(PROBE))
            time.sleep(0.01)
        frames = collect(port, 0.3)
        sim.ok("stream ttyZ0 off")
        replies = [json.loads(f) for f in frames if b'"mouse"' not in f]
        self.assertEqual(len(replies), 20)
        for r in replies:
            self.assertEqual(r["code"], 200)


class ControlTest(DevSimTestCase):
    def test_control_socket_speaks_the_same_language(self):
        ctl = os.path.join(self.dir, "ctl.sock")
        sim = self.start("ttyZ0:115200", control=ctl)
        self.assertEqual(stat.S_IMODE(os.stat(ctl).st_mode) & 0o077, 0)
        s = connect_control(ctl)
        self.addCleanup(s.close)
        data, status, buf = control_command(s, "list")
        self.assertEqual(status, "ok")
        self.assertEqual(json.loads(data[0])["port"], "ttyZ0")
        data, status, buf = control_command(s, "add ttyZ1 230400 keyboard", buf)
        self.assertEqual((data, status), ([], "ok"))
        self.assertTrue(os.path.islink(sim.path("ttyZ1")))
        data, status, buf = control_command(s, "bogus", buf)
        self.assertEqual(status, "error unknown command: bogus")
        data, status, buf = control_command(s, "quit", buf)
        self.assertEqual(status, "ok")
        self.assertEqual(sim.proc.wait(10), 0)
        s.close()
        self.assertFalse(os.path.lexists(ctl))
        self.assertEqual(os.listdir(self.port_dir), [])

    def test_control_socket_keeps_running_after_stdin_ends(self):
        ctl = os.path.join(self.dir, "ctl.sock")
        sim = self.start("ttyZ0:115200", control=ctl)
        sim.proc.stdin.close()
        time.sleep(0.2)
        self.assertIsNone(sim.proc.poll())
        with connect_control(ctl) as s:
            self.assertEqual(control_command(s, "quit")[1], "ok")
        self.assertEqual(sim.proc.wait(10), 0)

    def test_end_of_stdin_ends_a_simulator_without_control_socket(self):
        sim = self.start("ttyZ0:115200")
        sim.proc.stdin.close()
        self.assertEqual(sim.proc.wait(10), 0)
        self.assertEqual(os.listdir(self.port_dir), [])

    def test_signals_remove_the_entries(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                sim = self.start("ttyZ0:115200", "ttyZ1:115200")
                port = self.open(sim, "ttyZ0", 115200)
                sim.ok("stream ttyZ0 mouse 1000")
                self.assertEqual(sim.stop(sig), 0)
                self.assertEqual(os.listdir(self.port_dir), [])
                port.close()

    def test_errors_are_one_line_each(self):
        sim = self.start("ttyZ0:115200")
        cases = {
            "frobnicate ttyZ0": "error unknown command: frobnicate",
            "unplug ttyZ9": "error no such port: ttyZ9",
            "add ../x 115200": "error bad port name: ../x",
            "add ttyZ1 fast":
                "error usage: add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]",
            "add ttyZ1 115200 joystick":
                "error usage: add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]",
            "baud ttyZ0 0": "error usage: baud NAME BAUD",
            "ack ttyZ0 maybe": "error usage: ack NAME on|off",
            "stream ttyZ0 pen 10":
                "error usage: stream NAME mouse|kbd RATE [count [X]] | stream NAME off",
            "stream ttyZ0 mouse 10 count 40000": "error usage: stream NAME mouse RATE count [X]",
            "sendhex ttyZ0 abc": "error usage: sendhex NAME HEX",
        }
        for line, expect in cases.items():
            with self.subTest(line=line):
                self.assertEqual(sim.command(line), ([], expect))
        # Blank and comment lines get no reply at all.
        sim.send_line("")
        sim.send_line("# a comment")
        self.assertEqual(len(sim.ok("list")), 1)
        help_lines = sim.ok("help")
        self.assertIn("received NAME", help_lines[0]["commands"])

    def test_record_file_holds_both_directions_and_events(self):
        rec = os.path.join(self.dir, "rec.jsonl")
        sim = self.start("ttyZ0:115200", extra_args=["--record", rec])
        port = self.open(sim, "ttyZ0", 115200)
        self.assert_ok_reply(port.request(PROBE))
        sim.ok("unplug ttyZ0")
        self.assertEqual(sim.stop(), 0)
        with open(rec, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines[0]["event"], "plug")
        rx = [line for line in lines if line.get("dir") == "rx"]
        tx = [line for line in lines if line.get("dir") == "tx"]
        self.assertEqual(rx[0]["frame"], '{"cmd":132}')
        self.assertEqual(json.loads(tx[0]["frame"])["code"], 200)
        self.assertEqual(lines[-1]["event"], "unplug")


class PaceTest(DevSimTestCase):
    def test_paced_bytes_take_at_least_their_line_time(self):
        sim = self.start("ttyZ0:115200", extra_args=["--pace"])
        port = self.open(sim, "ttyZ0", 115200)
        body = b'{"cmd":100,"data":"' + b"y" * 3000 + b'"}'
        begin = time.monotonic()
        port.write(frame(body))
        reply = port.read_frames(1, 5.0)
        elapsed = time.monotonic() - begin
        self.assertTrue(reply)
        # 3035 bytes at ten bit times each: about 0.26 s; only the lower bound is checked.
        self.assertGreater(elapsed, 0.2)

    def test_pacing_limits_a_stream_to_the_line(self):
        sim = self.start("ttyZ0:115200", extra_args=["--pace"])
        port = self.open(sim, "ttyZ0", 115200)
        sim.wait_for(lambda: sim.device("ttyZ0")["host_open"] == 1)
        sim.ok("stream ttyZ0 mouse 8000")
        frames = collect(port, 1.0)
        sim.ok("stream ttyZ0 off")
        # A mouse report is about 90 bytes: 115200 baud carries at most ~130 of them per
        # second, far fewer than asked for.
        self.assertGreater(len(frames), 20)
        self.assertLess(len(frames), 200)


# An image of two blocks (60 + 1 bytes) whose bytes include both frame markers and a
# length field, which a decoder that looks inside frames would trip over.
IMAGE = b"<END><START>\x00\x10" + bytes((i * 37 + 5) & 0xFF for i in range(47))
ENTER_DOWNLOAD = b'{"cmd":50}'


def restarting(sim, name):
    return sim.device(name)["restarting"]


class UpdateFrameTest(unittest.TestCase):
    def test_frames_are_built_byte_for_byte(self):
        cases = [
            (IAP_ERASE, b"",
             "3C 53 54 41 52 54 3E 00 16 81 00 00 00 00 00 81 00 3C 45 4E 44 3E"),
            (IAP_END, b"", "3C 53 54 41 52 54 3E 00 12 83 00 83 00 3C 45 4E 44 3E"),
            (IAP_PROGRAM, b"\x01\x02\x03",
             "3C 53 54 41 52 54 3E 00 15 80 03 01 02 03 89 00 3C 45 4E 44 3E"),
        ]
        for op, data, expected in cases:
            with self.subTest(op=hex(op)):
                self.assertEqual(update_frame(op, data), bytes.fromhex(expected))
        self.assertEqual(len(update_frame(IAP_PROGRAM, bytes(60))), 78)
        self.assertEqual(len(update_frame(IAP_VERIFY, bytes(60))), 82)

    def test_reply_parsing(self):
        self.assertEqual(parse_reply(b"\x81\x00"), (IAP_ERASE, 0))
        self.assertEqual(parse_reply(b"\x82\x01"), (IAP_VERIFY, 1))
        for bad in (b"", b"\x81", b'{"', b"\x81\x00\x00"):
            with self.subTest(payload=bad):
                self.assertIsNone(parse_reply(bad))


class UpdateTest(DevSimTestCase):
    def test_session_by_hand_builds_the_image_and_restarts_at_the_same_rate(self):
        sim = self.start("ttyZ0:115200")
        sim.ok("restart ttyZ0 2000")
        port = self.open(sim, "ttyZ0", 115200)
        # The host finds and moves the rate with the ordinary commands first.
        self.assert_ok_reply(port.request(PROBE))
        self.assert_ok_reply(port.request(switch(921600)))
        sim.wait_for(lambda: sim.device("ttyZ0")["baud"] == 921600)
        set_rate(port.fd, 921600)
        self.assertEqual(port.request(ENTER_DOWNLOAD), {"code": 200, "message": "ok", "cmd": 50})

        port.write(update_frame(IAP_ERASE))
        self.assertEqual(port.read_for(QUIET), b"<START>\x00\x10\x81\x00<END>")
        self.assertEqual([port.update(IAP_PROGRAM, b) for b in blocks(IMAGE)], [0, 0])
        self.assertEqual([port.update(IAP_VERIFY, b) for b in blocks(IMAGE)], [0, 0])
        dev = sim.device("ttyZ0")
        self.assertEqual((dev["iap_frames"], dev["image_size"]), (5, 61))

        port.write(update_frame(IAP_END))
        self.assertEqual(port.read_for(QUIET), b"", "END is not answered")
        self.assertTrue(restarting(sim, "ttyZ0"))
        port.write(frame(PROBE))
        self.assertEqual(port.read_for(QUIET), b"", "a restarting device is silent")
        self.assertTrue(sim.wait_for(lambda: not restarting(sim, "ttyZ0"), 5.0))
        self.assertEqual(port.request(PROBE), {"code": 200, "message": "ok", "baud": 921600})
        self.assertEqual(sim.image("ttyZ0"), {"size": 61, "hex": IMAGE.hex(),
                                              "sha256": hashlib.sha256(IMAGE).hexdigest()})

    def test_verify_cursor_follows_erase_and_programming(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        first, second = blocks(IMAGE)
        script = [
            (IAP_ERASE, b"", STATUS_OK),
            (IAP_PROGRAM, first, STATUS_OK),
            (IAP_PROGRAM, second, STATUS_OK),
            (IAP_VERIFY, first, STATUS_OK),
            (IAP_VERIFY, first, STATUS_MISMATCH),   # the cursor stands at byte 60 now
            (IAP_ERASE, b"", STATUS_OK),
            (IAP_VERIFY, first, STATUS_MISMATCH),   # nothing left to compare with
            (IAP_PROGRAM, first, STATUS_OK),
            (IAP_VERIFY, first, STATUS_OK),         # a new pass starts at byte 0
            (IAP_VERIFY, second, STATUS_MISMATCH),  # past the end of the image
        ]
        for step, (op, data, expected) in enumerate(script):
            with self.subTest(step=step, op=hex(op)):
                self.assertEqual(port.update(op, data), expected)
        self.assertEqual(sim.image("ttyZ0")["hex"], first.hex())

    def test_bad_frames_are_refused_and_change_nothing(self):
        sim = self.start("ttyZ0:115200")
        port = self.open(sim, "ttyZ0", 115200)
        self.assertEqual(port.update(IAP_PROGRAM, b"abc"), STATUS_OK)
        cases = [
            ("program, checksum off by one", IAP_PROGRAM, dict(checksum_delta=1), STATUS_CHECKSUM),
            ("erase, checksum off by 256", IAP_ERASE, dict(checksum_delta=256), STATUS_CHECKSUM),
        ]
        for label, op, kw, expected in cases:
            with self.subTest(label):
                self.assertEqual(port.update(op, b"xyz" if op == IAP_PROGRAM else b"", **kw),
                                 expected)
        # n says 5 but three bytes follow: the lengths do not add up.
        port.write(b"<START>\x00\x15\x80\x05abc\x00\x00<END>")
        self.assertEqual(parse_reply(port.read_frames(1)[0]), (IAP_PROGRAM, 0x03))
        self.assertEqual(sim.image("ttyZ0")["hex"], b"abc".hex())

    def test_silent_devices_ignore_update_frames(self):
        sim = self.start("ttyZ0:115200:silent")
        port = self.open(sim, "ttyZ0", 115200)
        self.assertIsNone(port.update(IAP_ERASE, timeout=QUIET))
        self.assertEqual(sim.device("ttyZ0")["rx_frames"], 1)


class UpdateFaultTest(DevSimTestCase):
    def setUp(self):
        super().setUp()
        self.sim = self.start("ttyZ0:115200")
        self.port = self.open(self.sim, "ttyZ0", 115200)

    def test_drop_loses_one_frame_once(self):
        self.sim.ok("iapfault ttyZ0 drop 2")
        first, second = blocks(IMAGE)
        self.assertEqual(self.port.update(IAP_ERASE), STATUS_OK)
        self.assertIsNone(self.port.update(IAP_PROGRAM, first, timeout=QUIET))
        # The host's retry goes through, and the lost frame was not carried out.
        self.assertEqual(self.port.update(IAP_PROGRAM, first), STATUS_OK)
        self.assertEqual(self.port.update(IAP_PROGRAM, second), STATUS_OK)
        self.assertEqual(self.sim.image("ttyZ0")["hex"], IMAGE.hex())

    def test_faults_per_opcode(self):
        cases = [
            ("dropall program", [(IAP_PROGRAM, None), (IAP_PROGRAM, None), (IAP_ERASE, 0)]),
            ("dropall erase", [(IAP_ERASE, None), (IAP_PROGRAM, 0)]),
            ("status erase 5", [(IAP_ERASE, 5), (IAP_ERASE, 5), (IAP_PROGRAM, 0)]),
            ("status program 255", [(IAP_PROGRAM, 255), (IAP_VERIFY, 0)]),
            ("status verify 9", [(IAP_VERIFY, 9), (IAP_ERASE, 0)]),
        ]
        for fault, steps in cases:
            with self.subTest(fault):
                self.sim.ok("iapfault ttyZ0 " + fault)
                for op, expected in steps:
                    data = IMAGE[:60] if op != IAP_ERASE else b""
                    timeout = QUIET if expected is None else 2.0
                    self.assertEqual(self.port.update(op, data, timeout=timeout), expected)
                self.sim.ok("iapfault ttyZ0 none")
        # An erase answered with a forced status was not carried out.
        self.assertEqual(self.port.update(IAP_PROGRAM, b"abc"), STATUS_OK)
        self.sim.ok("iapfault ttyZ0 status erase 5")
        self.assertEqual(self.port.update(IAP_ERASE), 5)
        self.assertEqual(self.sim.image("ttyZ0")["hex"], b"abc".hex())

    def test_delay_holds_every_reply_back(self):
        self.sim.ok("iapfault ttyZ0 delay 600")
        self.port.write(update_frame(IAP_ERASE))
        self.assertEqual(self.port.read_for(0.3), b"")
        got = self.port.read_frames(1, 3.0)
        self.assertEqual([parse_reply(p) for p in got], [(IAP_ERASE, 0)])

    def test_late_holds_one_reply_back(self):
        self.sim.ok("iapfault ttyZ0 late 2 600")
        self.assertEqual(self.port.update(IAP_ERASE), STATUS_OK)
        self.port.write(update_frame(IAP_ERASE))
        self.assertEqual(self.port.read_for(0.3), b"")
        got = self.port.read_frames(1, 3.0)
        self.assertEqual([parse_reply(p) for p in got], [(IAP_ERASE, 0)])
        # Once only.
        self.assertEqual(self.port.update(IAP_ERASE, timeout=0.3), STATUS_OK)

    def test_replydata_rides_on_every_reply(self):
        self.sim.ok("iapfault ttyZ0 replydata 001113")
        self.sim.ok("iapfault ttyZ0 status program 19")
        self.port.write(update_frame(IAP_ERASE))
        self.port.write(update_frame(IAP_PROGRAM, b"abc"))
        got = self.port.read_frames(2, 3.0)
        self.assertEqual(got, [bytes([IAP_ERASE, 0, 0x00, 0x11, 0x13]),
                               bytes([IAP_PROGRAM, 0x13, 0x00, 0x11, 0x13])])

    def test_xonxoff_is_left_on_the_terminal(self):
        self.sim.ok("xonxoff ttyZ0")
        fd = os.open(self.sim.path("ttyZ0"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            iflag = termios.tcgetattr(fd)[0]
        finally:
            os.close(fd)
        self.assertEqual(iflag & (termios.IXON | termios.IXOFF | termios.IXANY),
                         termios.IXON | termios.IXOFF)

    def test_unplug_after_the_nth_frame(self):
        self.sim.ok("iapfault ttyZ0 unplug-after 2")
        self.assertEqual(self.port.update(IAP_ERASE), STATUS_OK)
        self.assertEqual(self.port.update(IAP_PROGRAM, b"abc"), STATUS_OK)
        self.assertTrue(self.sim.wait_for(lambda: not self.sim.device("ttyZ0")["plugged"]))
        self.assertFalse(os.path.lexists(self.sim.path("ttyZ0")))
        with self.assertRaises(OSError):
            os.write(self.port.fd, update_frame(IAP_ERASE))

    def test_mismatch_fails_the_kth_verify_block(self):
        self.sim.ok("iapfault ttyZ0 mismatch 2")
        statuses = self.port.flash(IMAGE)
        self.assertEqual(statuses, [0, 0, 0, 0, STATUS_MISMATCH])

    def test_bad_faults_are_refused_and_none_clears(self):
        for fault in ("", "drop", "drop 0", "dropall end", "status erase 256", "delay x",
                     "mismatch -1", "explode", "drop 1 2", "late 1", "late 0 5",
                     "replydata", "replydata 1", "replydata zz", "replydata " + "00" * 65):
            with self.subTest(fault=fault):
                _, status = self.sim.command("iapfault ttyZ0 " + fault)
                self.assertTrue(status.startswith("error usage: iapfault"), status)
        _, status = self.sim.command("iapfault nosuch none")
        self.assertEqual(status, "error no such port or board: nosuch")
        self.sim.ok("iapfault ttyZ0 status erase 5")
        self.sim.ok("iapfault ttyZ0 dropall verify")
        self.sim.ok("iapfault ttyZ0 none")
        self.assertEqual(self.port.update(IAP_ERASE), STATUS_OK)
        self.assertEqual(self.port.update(IAP_VERIFY, b""), STATUS_OK)


def read_text(path):
    with open(path) as f:
        return f.read()


class BoardTest(DevSimTestCase):
    def setUp(self):
        super().setUp()
        self.sysfs = os.path.join(self.dir, "sys")

    def start_board(self, mode="app", *devices):
        sim = self.start(*devices, extra_args=["--sysfs-root", self.sysfs])
        sim.ok(f"board B L R {mode}")
        sim.ok("restart B 300")
        return sim

    def interface_of(self, port):
        """The interface directory class/tty/PORT/device leads to, or None."""
        link = os.path.join(self.sysfs, "class", "tty", port, "device")
        return os.path.realpath(link) if os.path.lexists(link) else None

    def serial_of(self, port):
        intf = self.interface_of(port)
        return read_text(os.path.join(os.path.dirname(intf), "serial")) if intf else None

    def test_version_and_rate_replies(self):
        # Board C comes from the command line, in its loader; board B from a command.
        sim = self.start(extra_args=["--sysfs-root", self.sysfs, "--board", "C:L2:R2:iap"])
        self.assertEqual(sim.ready["ports"], ["L2", "R2"])
        sim.ok("board B L R")
        cases = [
            ("L", "ZARN-2MCU-APP v2.3.0"),
            ("R", "ZARN-2MCU-APP v2.3.0"),
            ("L2", "ZARN-2MCU-IAP v1.0.0"),
            ("R2", "ZARN-2MCU-APP v2.3.0"),
        ]
        for name, version in cases:
            with self.subTest(port=name):
                port = self.open(sim, name, 115200)
                self.assertEqual(port.request(PROBE),
                                 {"code": 200, "message": "ok", "data": version})
                self.assertEqual(port.request(switch(921600)),
                                 {"code": 400, "message": "unsupported baud"})

    def test_sysfs_tree_gives_each_port_its_usb_identity(self):
        sim = self.start_board()
        hub = os.path.join(self.sysfs, "devices/pci0000:00/0000:00:14.0/usb1")
        self.assertEqual((read_text(hub + "/idVendor"), read_text(hub + "/idProduct")),
                         ("1d6b\n", "0002\n"))
        driver = os.path.join(self.sysfs, "bus/usb/drivers/cdc_acm")
        self.assertTrue(os.path.isdir(driver))
        seen = set()
        for port, serial in (("L", "TOWMCULEFT\n"), ("R", "TOWMCURIGHT\n")):
            with self.subTest(port=port):
                intf = self.interface_of(port)
                dev = os.path.dirname(intf)
                self.assertEqual(os.path.dirname(dev), os.path.realpath(hub))
                self.assertRegex(os.path.basename(dev), r"^1-\d+$")
                self.assertEqual(os.path.basename(intf), os.path.basename(dev) + ":1.0")
                files = {f: read_text(os.path.join(dev, f)) for f in
                         ("idVendor", "idProduct", "bcdDevice", "serial", "product",
                          "manufacturer")}
                self.assertEqual(files, {"idVendor": "1a86\n", "idProduct": "fe0c\n",
                                         "bcdDevice": "0100\n", "serial": serial,
                                         "product": "USB Dual_Serial\n",
                                         "manufacturer": "wch.cn\n"})
                self.assertEqual(read_text(intf + "/bInterfaceNumber"), "00\n")
                self.assertEqual(read_text(intf + "/interface"), "CH343 Serial\n")
                self.assertEqual(os.path.realpath(intf + "/driver"), os.path.realpath(driver))
                tty_link = os.path.join(self.sysfs, "class/tty", port, "device")
                self.assertFalse(os.path.isabs(os.readlink(tty_link)))
                bus = os.path.join(self.sysfs, "bus/usb/devices")
                self.assertEqual(os.path.realpath(os.path.join(bus, os.path.basename(dev))), dev)
                self.assertEqual(os.path.realpath(os.path.join(bus, os.path.basename(intf))),
                                 intf)
                seen.add(dev)
        self.assertEqual(len(seen), 2, "each port is its own USB device")
        # Unbound interfaces (no driver link) are what the driver check reports as problem 28.
        sim.ok("boardcfg B unbound on")
        self.assertFalse(os.path.lexists(self.interface_of("L") + "/driver"))
        sim.ok("boardcfg B unbound off")
        self.assertTrue(os.path.isdir(self.interface_of("R") + "/driver"))
        # Unplugging removes the identity with the port; plugging brings both back.
        sim.ok("unplug L")
        self.assertIsNone(self.interface_of("L"))
        sim.ok("plug L")
        self.assertEqual(self.serial_of("L"), "TOWMCULEFT\n")

    def test_enter_download_flash_on_the_loader_port_and_back(self):
        sim = self.start_board()
        sim.ok("boardcfg B appear 1000")
        left = self.open(sim, "L", 115200)
        self.assertEqual(left.request(ENTER_DOWNLOAD), {"code": 200, "message": "ok", "cmd": 50})
        self.assertFalse(os.path.lexists(sim.path("B-iap")), "the loader port takes a while")
        self.assertTrue(sim.wait_for(lambda: os.path.lexists(sim.path("B-iap")), 5.0))
        self.assertEqual(self.serial_of("B-iap"), "TOWMCUIAP\n")
        self.assertEqual(sorted(os.listdir(self.port_dir)), ["B-iap", "L", "R"])
        self.assertEqual(sim.board("B")["mode"], "iap")

        iap = self.open(sim, "B-iap", 115200)
        self.assertEqual(iap.request(PROBE)["data"], "ZARN-2MCU-IAP v1.0.0")
        self.assertEqual(left.request(PROBE)["data"], "ZARN-2MCU-APP v2.3.0")
        self.assertIsNone(left.update(IAP_ERASE, timeout=QUIET), "the application ignores them")
        self.assertEqual(iap.flash(IMAGE), [0] * 5)

        self.assertTrue(sim.wait_for(lambda: not os.path.lexists(sim.path("B-iap")), 5.0))
        # The identity goes right after the port entry.
        self.assertTrue(sim.wait_for(lambda: self.interface_of("B-iap") is None))
        self.assertEqual(sim.board("B")["mode"], "app")
        self.assertEqual(sim.image("B")["sha256"], hashlib.sha256(IMAGE).hexdigest())
        self.assertEqual(left.request(PROBE)["data"], "ZARN-2MCU-APP v2.3.0")

    def test_board_started_in_its_loader_flashes_on_the_left_port(self):
        sim = self.start_board("iap")
        self.assertEqual(sim.board("B")["mode"], "iap")
        left = self.open(sim, "L", 115200)
        sim.ok("iapfault B status program 7")
        self.assertEqual(left.update(IAP_PROGRAM, b"abc"), 7)
        sim.ok("iapfault B none")
        self.assertEqual(left.flash(IMAGE), [0] * 5)
        self.assertTrue(sim.wait_for(lambda: restarting(sim, "L")))
        self.assertTrue(sim.wait_for(lambda: not restarting(sim, "L"), 5.0))
        self.assertEqual(sim.board("B")["mode"], "app")
        self.assertEqual(left.request(PROBE)["data"], "ZARN-2MCU-APP v2.3.0")
        self.assertTrue(os.path.lexists(sim.path("L")), "the left port stays")
        self.assertEqual(sim.image("B")["hex"], IMAGE.hex())

    def test_loader_port_that_never_appears_and_renamed_loader_port(self):
        sim = self.start_board()
        sim.ok("boardcfg B appear never")
        right = self.open(sim, "R", 115200)
        self.assertIsNotNone(right.request(ENTER_DOWNLOAD))
        time.sleep(1.0)
        self.assertEqual(sorted(os.listdir(self.port_dir)), ["L", "R"])
        self.assertEqual(sim.board("B")["download"], "none")

        sim.ok("boardcfg B appear 0")
        sim.ok("boardcfg B iapname ttyACM9")
        self.assertIsNotNone(right.request(ENTER_DOWNLOAD))
        self.assertTrue(sim.wait_for(lambda: os.path.lexists(sim.path("ttyACM9")), 5.0))
        self.assertEqual(self.serial_of("ttyACM9"), "TOWMCUIAP\n")
        _, status = sim.command("boardcfg B iapname other")
        self.assertEqual(status, "error loader port in use")

    def test_board_commands_refuse_what_does_not_fit(self):
        sim = self.start_board()
        cases = [
            ("board B X Y", "error name exists: B"),
            ("board C L Y", "error name exists: L"),
            ("board C X X", "error board and port names must differ"),
            ("board C X", "error usage: board NAME LEFT RIGHT [app|iap]"),
            ("boardcfg Z appear 10", "error no such board: Z"),
            ("boardcfg B appear soon", "error usage: boardcfg NAME appear MS|never | "
                                       "iapname NAME | unbound on|off"),
            ("remove L", "error port of board B: remove not possible"),
            ("baud R 921600", "error port of board B: baud not possible"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(sim.command(line), ([], expected))


class UpdatePaceTest(DevSimTestCase):
    def test_update_frames_and_replies_both_take_their_line_time(self):
        sim = self.start("ttyZ0:9600", extra_args=["--pace"])
        port = self.open(sim, "ttyZ0", 9600)
        begin = time.monotonic()
        for _ in range(5):
            self.assertEqual(port.update(IAP_PROGRAM, bytes(60), timeout=5.0), STATUS_OK)
        elapsed = time.monotonic() - begin
        # Per block 78 bytes out and 16 back at 9600 baud: 98 ms; the requests alone
        # would take 81 ms. Only the lower bound is checked.
        self.assertGreater(elapsed, 0.45)

class DeviceUsbTest(DevSimTestCase):
    """Devices with a USB identity in the sysfs tree, and replugging under a new name."""

    def setUp(self):
        super().setUp()
        self.sysfs = os.path.join(self.dir, "sys")

    def start_usb(self, *devices):
        return self.start(*devices, extra_args=["--sysfs-root", self.sysfs])

    def usb_files(self, port):
        """The USB device files behind class/tty/PORT (None without an entry)."""
        link = os.path.join(self.sysfs, "class", "tty", port, "device")
        if not os.path.lexists(link):
            return None
        dev = os.path.dirname(os.path.realpath(link))
        return {f: read_text(os.path.join(dev, f)) for f in
                ("idVendor", "idProduct", "serial", "product")
                if os.path.exists(os.path.join(dev, f))}

    def test_devices_given_a_serial_publish_the_identity_of_their_kind(self):
        sim = self.start_usb("ttyZ0:115200:keyboard:usb=KB-0001", "ttyZ1:115200:usb=",
                             "ttyZ2:115200", "ttyZ3:115200:usb=a:b&c\\d")
        sim.ok("add ttyZ4 115200 composite usb=C-4")
        sim.ok("add ttyZ5 115200 usb=M-5")
        cases = [
            ("ttyZ0", {"idVendor": "5a52\n", "idProduct": "4b01\n", "serial": "KB-0001\n",
                       "product": "ZARN Sim Keyboard\n"}),
            ("ttyZ1", {"idVendor": "5a52\n", "idProduct": "4d01\n",
                       "product": "ZARN Sim Mouse\n"}),
            ("ttyZ2", None),
            ("ttyZ3", {"idVendor": "5a52\n", "idProduct": "4d01\n", "serial": "a:b&c\\d\n",
                       "product": "ZARN Sim Mouse\n"}),
            ("ttyZ4", {"idVendor": "5a52\n", "idProduct": "4301\n", "serial": "C-4\n",
                       "product": "ZARN Sim Combo\n"}),
            ("ttyZ5", {"idVendor": "5a52\n", "idProduct": "4d01\n", "serial": "M-5\n",
                       "product": "ZARN Sim Mouse\n"}),
        ]
        for port, files in cases:
            with self.subTest(port=port):
                self.assertEqual(self.usb_files(port), files)
        self.assertEqual(sim.device("ttyZ0")["usb"],
                         {"vid": "5a52", "pid": "4b01", "serial": "KB-0001"})
        self.assertEqual(sim.device("ttyZ1")["usb"], {"vid": "5a52", "pid": "4d01", "serial": None})
        self.assertIsNone(sim.device("ttyZ2")["usb"])

    def test_replug_under_a_new_name_moves_the_port_and_its_identity(self):
        sim = self.start_usb("ttyZ0:921600:usb=SER-1")
        old = self.open(sim, "ttyZ0", 921600)
        self.assert_ok_reply(old.request(PROBE))
        sim.ok("stream ttyZ0 mouse 200")
        sim.ok("plug ttyZ0 as ttyZ1")
        # The old port hung up and its entries left; the device is the same under the new one.
        p = select.poll()
        p.register(old.fd, select.POLLIN)
        events = p.poll(2000)
        self.assertTrue(events and events[0][1] & select.POLLHUP, events)
        self.assertFalse(os.path.lexists(sim.path("ttyZ0")))
        self.assertIsNone(self.usb_files("ttyZ0"))
        self.assertEqual(self.usb_files("ttyZ1")["serial"], "SER-1\n")
        dev = sim.device("ttyZ1")
        self.assertEqual((dev["plugged"], dev["baud"], dev["stream_mouse"], dev["usb"]["serial"]),
                         (True, 921600, 200, "SER-1"))
        self.assertEqual([d["port"] for d in sim.ok("list")], ["ttyZ1"])
        new = self.open(sim, "ttyZ1", 921600)
        new.write(frame(PROBE))
        messages = [json.loads(f)["message"] for f in collect(new, 0.3)]
        self.assertEqual(messages.count("ok"), 1, "the probe is answered on the new port")
        self.assertIn("mouse", messages, "the stream goes on under the new name")
        # Unplugged devices come back under a new name too, and may take the old one again.
        sim.ok("unplug ttyZ1")
        sim.ok("plug ttyZ1 as ttyZ0")
        self.assertTrue(os.path.islink(sim.path("ttyZ0")))
        self.assertEqual(self.usb_files("ttyZ0")["serial"], "SER-1\n")
        self.assertIsNone(self.usb_files("ttyZ1"))

    def test_usb_command_gives_takes_and_changes_the_identity(self):
        sim = self.start_usb("ttyZ0:115200")
        sim.ok("usb ttyZ0 on S-A")
        self.assertEqual(self.usb_files("ttyZ0")["serial"], "S-A\n")
        sim.ok("usb ttyZ0 on S-B")
        self.assertEqual(self.usb_files("ttyZ0")["serial"], "S-B\n")
        sim.ok("usb ttyZ0 on")
        self.assertNotIn("serial", self.usb_files("ttyZ0"))
        sim.ok("usb ttyZ0 off")
        self.assertIsNone(self.usb_files("ttyZ0"))
        # Set while unplugged: it comes with the next plug.
        sim.ok("unplug ttyZ0")
        sim.ok("usb ttyZ0 on S-C")
        self.assertIsNone(self.usb_files("ttyZ0"))
        sim.ok("plug ttyZ0")
        self.assertEqual(self.usb_files("ttyZ0")["serial"], "S-C\n")

    def test_what_does_not_fit_is_refused(self):
        sim = self.start_usb("ttyZ0:115200:usb=S0", "ttyZ1:115200")
        sim.ok("board B L R")
        cases = [
            ("usb ttyZ0 on two words", "error usage: usb NAME on [SERIAL] | usb NAME off"),
            ("usb ttyZ0 on " + "x" * 127,
             "error bad USB serial (up to 126 of the characters 0x21..0x7E)"),
            ("usb ttyZ0 maybe", "error usage: usb NAME on [SERIAL] | usb NAME off"),
            ("usb L on X", "error port of board B: usb not possible"),
            ("plug ttyZ0 as ttyZ1", "error port exists: ttyZ1"),
            ("plug ttyZ0 as R", "error port exists: R"),
            ("plug ttyZ0 as B-iap", "error port exists: B-iap"),
            ("plug ttyZ0 as ../x", "error bad port name: ../x"),
            ("plug ttyZ0 to ttyZ5", "error usage: plug NAME [as NEWNAME]"),
            ("plug ttyZ0 as", "error usage: plug NAME [as NEWNAME]"),
            ("plug L as L9", "error port of board B: plug not possible"),
            ("add ttyZ7 115200 usb=" + "x" * 127,
             "error usage: add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]"),
            ("add ttyZ7 115200 mouse usb=S usb=T",
             "error usage: add NAME BAUD [mouse|keyboard|composite|silent] [usb=SERIAL]"),
        ]
        for line, status in cases:
            with self.subTest(line=line):
                self.assertEqual(sim.command(line), ([], status))
        # Nothing changed.
        self.assertEqual(self.usb_files("ttyZ0")["serial"], "S0\n")
        self.assertTrue(os.path.islink(sim.path("ttyZ0")))
        self.assertEqual(sorted(d["port"] for d in sim.ok("list")),
                         ["B-iap", "L", "R", "ttyZ0", "ttyZ1"])
        for arg in ("ttyZ9:115200:usb=" + "x" * 127, "ttyZ9:115200:usb=a b"):
            with self.subTest(arg=arg):
                proc = subprocess.run([os.environ["ZARN_DEVSIM"], "--port-dir", self.port_dir,
                                       "--device", arg], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=10)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("bad --device", proc.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--devsim":
        os.environ["ZARN_DEVSIM"] = sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
