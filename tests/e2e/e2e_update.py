"""Shared pieces of the firmware update tests: the events of the update jobs, and a reader
that matches a received sequence against exact lines and patterns (for the texts that carry
measured times)."""
import base64
import json
import os
import re
import subprocess
import time

from zarn_e2e import Client, SerialDriverTestCase, event_line, zarnctl_path

# Waits of the jobs as the driver runs them: the erase/program time-out is 3 s per attempt,
# the device restarts within 2 s, a board's loader port is searched for 10 s.
JOB_TIMEOUT = 60.0


def request(type_, **members):
    """A request line with the members in the order given."""
    return json.dumps({"type": type_, **members}, ensure_ascii=False,
                      separators=(",", ":")).encode("utf-8")


def log(kind, message, cls=""):
    return event_line(kind, message=message, cls=cls)


def log_re(kind, pattern, cls=""):
    """A log line whose message matches `pattern` (a regular expression over the text)."""
    head = json.dumps({"type": kind, "message": "@@"}, ensure_ascii=False,
                      separators=(",", ":"))[:-4]
    tail = '","cls":"%s"}' % cls
    return re.compile((re.escape(head) + pattern + re.escape(tail)).encode("utf-8"))


def progress(kind, current, total, status):
    return event_line(kind, current=current, total=total, status=status)


def done(kind, success, error="", code=None):
    body = {"success": success, "error": error}
    if code is not None:
        body["code"] = code
    return event_line(kind, **body)


def phase_progress(kind, n, word):
    """Progress of one phase: the first block, every tenth after it, and the last."""
    return [progress(kind, k, n, f"{word} {k}/{n}") for k in range(1, n + 1)
            if (k - 1) % 10 == 0 or k == n]


MS = r"\d+"
SECONDS = r"\S+"  # "%.2f" of a time that may be 0.00


def no_retry_tail(n):
    return rf"重试块 0/{n}, 重试次数 0 \(最后: 块 -1 第 0 次 0ms\)"


def image_of(size, seed=7):
    return bytes((i * 31 + seed) & 0xFF for i in range(size))


class UpdateTestCase(SerialDriverTestCase):
    def connect(self, driver):
        """A client that leaves out, after checking them as JSON, the lines these tests neither
        expect nor forbid: device lists, monitor data, and the port list notices that a port
        appearing or going (a board's loader port, a device unplugged) causes."""
        c = Client(driver.pipe, ignore_types=("device_list", "monitor_data", "ports_changed",
                                              "ports_list"))
        self.addCleanup(c.close)
        return c

    def firmware(self, data, name="fw.bin"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read_until(self, client, expected, timeout=JOB_TIMEOUT, quiet=0.5):
        """Reads len(expected) lines and matches each: bytes exactly, patterns in full.
        Returns the raw lines; fails on a mismatch or on lines that follow within quiet."""
        raw, _ = client.read_lines(count=len(expected), timeout=timeout)
        self.assertEqual(len(raw), len(expected), self.show(raw, expected))
        for i, (got, want) in enumerate(zip(raw, expected)):
            ok = want.fullmatch(got) if isinstance(want, re.Pattern) else got == want
            self.assertTrue(ok, f"line {i}:\n{self.show(raw, expected)}")
        if quiet is not None:
            more, _ = client.read_lines(quiet=quiet, timeout=quiet + 1.0)
            self.assertEqual(more, [], "unexpected further events")
        return raw

    @staticmethod
    def show(raw, expected):
        lines = []
        for i in range(max(len(raw), len(expected))):
            got = raw[i].decode("utf-8", "replace") if i < len(raw) else "<none>"
            want = expected[i] if i < len(expected) else "<none>"
            if isinstance(want, re.Pattern):
                want = "re:" + want.pattern.decode("utf-8", "replace")
            elif isinstance(want, bytes):
                want = want.decode("utf-8", "replace")
            lines.append(f"  got  {got}\n  want {want}")
        return "\n".join(lines)

    def zarnctl(self, driver, *args):
        """zarnctl on the driver's pipe: (exit code, stdout, stderr) as text."""
        r = subprocess.run([zarnctl_path(), "--pipe", driver.pipe, *args], capture_output=True,
                           timeout=120)
        return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")

    def flash_ok(self, driver, *args):
        """A zarnctl flash command that succeeds; returns its output (last line "done: ok")."""
        code, out, err = self.zarnctl(driver, *args)
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.splitlines()[-1], "done: ok")
        return out

    def assert_image(self, sim, name, data):
        img = sim.image(name)
        self.assertEqual(img["size"], len(data))
        self.assertEqual(img["hex"].lower(), data.hex())


def b64(data):
    return base64.b64encode(data).decode("ascii")


def wait(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
