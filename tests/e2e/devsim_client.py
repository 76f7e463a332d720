"""Driving zarn-devsim from Python tests: the simulator process and its control language,
and a serial-port client that opens a simulated port the way the driver does.
Standard library only.

The simulator comes from the environment variable ZARN_DEVSIM (set by CTest).
"""
import fcntl
import json
import os
import queue
import select
import signal
import socket
import struct
import subprocess
import termios
import threading
import time
import tty

START_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0
REPLY_TIMEOUT = 10.0


def devsim_path():
    path = os.environ.get("ZARN_DEVSIM")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("ZARN_DEVSIM must name the built zarn-devsim (run through ctest)")
    return path


# ---------------------------------------------------------------------------------------
# Serial frames


def frame(payload):
    """Frames a payload (bytes or str): "<START>", big-endian total length, payload, "<END>"."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return b"<START>" + struct.pack(">H", len(payload) + 14) + payload + b"<END>"


class FrameReader:
    """Incremental decoder for the device-to-host direction."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        """Adds bytes; returns the payloads of the frames completed so far."""
        self.buf += data
        out = []
        while True:
            start = self.buf.find(b"<START>")
            if start < 0:
                self.buf = self.buf[-6:]
                return out
            self.buf = self.buf[start:]
            if len(self.buf) < 9:
                return out
            total = struct.unpack(">H", self.buf[7:9])[0]
            if total < 14 or total > 4105:
                self.buf = self.buf[9:]
                continue
            if len(self.buf) < total:
                return out
            if self.buf[total - 5:total] == b"<END>":
                out.append(self.buf[9:total - 5])
                self.buf = self.buf[total:]
            else:
                self.buf = self.buf[9:]


# ---------------------------------------------------------------------------------------
# Update frames (the loader protocol)

IAP_PROGRAM = 0x80
IAP_ERASE = 0x81
IAP_VERIFY = 0x82
IAP_END = 0x83
IAP_BLOCK = 60

STATUS_OK = 0x00
STATUS_MISMATCH = 0x01
STATUS_CHECKSUM = 0x02


def update_frame(op, data=b"", checksum_delta=0):
    """One update frame: "<START>", big-endian total length, opcode, n, four zero bytes for
    erase and verify, data, 16-bit sum low byte first, "<END>". checksum_delta spoils the
    checksum on purpose."""
    data = bytes(data)
    header = bytes([op, len(data)]) + (bytes(4) if op in (IAP_ERASE, IAP_VERIFY) else b"")
    body = header + data
    checksum = (sum(body) + checksum_delta) & 0xFFFF
    return (b"<START>" + struct.pack(">H", len(body) + 16) + body +
            struct.pack("<H", checksum) + b"<END>")


def parse_reply(payload):
    """(opcode, status) of a loader reply payload (the two bytes between the length and
    "<END>"), or None when the payload is not one."""
    if len(payload) != 2 or payload[0] not in (IAP_PROGRAM, IAP_ERASE, IAP_VERIFY, IAP_END):
        return None
    return payload[0], payload[1]


def blocks(image, size=IAP_BLOCK):
    """The image cut as the host cuts it: blocks of 60 bytes, the last one what is left."""
    return [image[i:i + size] for i in range(0, len(image), size)]


# ---------------------------------------------------------------------------------------
# Serial port of the host side

STANDARD_RATES = {
    115200: termios.B115200, 230400: termios.B230400, 460800: termios.B460800,
    921600: termios.B921600, 1000000: termios.B1000000, 1500000: termios.B1500000,
    2000000: termios.B2000000, 3000000: termios.B3000000, 4000000: termios.B4000000,
    9600: termios.B9600, 38400: termios.B38400,
}

# struct termios2 (generic Linux layout): four flag words, c_line, 19 control characters,
# input and output speed.
_TERMIOS2 = struct.Struct("IIIIB19sII")
_TCGETS2 = 0x80000000 | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2A
_TCSETS2 = 0x40000000 | (_TERMIOS2.size << 16) | (ord("T") << 8) | 0x2B
_BOTHER = 0o010000
_CBAUD = 0o010017
_IBSHIFT = 16
TIOCGEXCL = 0x80045440


def set_rate(fd, rate):
    """Sets both speeds: a standard constant where one exists, BOTHER otherwise."""
    if rate in STANDARD_RATES:
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = STANDARD_RATES[rate]
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        return
    raw = bytearray(_TERMIOS2.size)
    fcntl.ioctl(fd, _TCGETS2, raw)
    iflag, oflag, cflag, lflag, line, cc, _, _ = _TERMIOS2.unpack(raw)
    cflag &= ~(_CBAUD | (_CBAUD << _IBSHIFT))
    cflag |= _BOTHER | (_BOTHER << _IBSHIFT)
    fcntl.ioctl(fd, _TCSETS2, _TERMIOS2.pack(iflag, oflag, cflag, lflag, line, cc, rate, rate))


class SerialPort:
    """A simulated port opened like the driver opens one: raw 8N1 at a rate, optionally
    exclusive (TIOCEXCL plus flock)."""

    def __init__(self, path, rate, exclusive=False):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            if exclusive:
                fcntl.ioctl(self.fd, termios.TIOCEXCL)
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[2] |= termios.CLOCAL | termios.CREAD
            attrs[2] &= ~(termios.CSTOPB | termios.PARENB)
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
            set_rate(self.fd, rate)
            termios.tcflush(self.fd, termios.TCIOFLUSH)
        except BaseException:
            os.close(self.fd)
            raise
        self.reader = FrameReader()

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def write(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
            except BlockingIOError:
                select.select([], [self.fd], [], 1.0)
                continue
            view = view[n:]

    def read_for(self, seconds):
        """All bytes arriving within the given time."""
        end = time.monotonic() + seconds
        out = b""
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    out += os.read(self.fd, 65536)
                except BlockingIOError:
                    pass

    def read_frames(self, count=1, timeout=2.0):
        """Payloads of the next frames (waits for count of them or the time-out)."""
        end = time.monotonic() + timeout
        frames = []
        while len(frames) < count:
            left = end - time.monotonic()
            if left <= 0:
                break
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    frames += self.reader.feed(os.read(self.fd, 65536))
                except BlockingIOError:
                    pass
        return frames

    def update(self, op, data=b"", timeout=2.0, **kw):
        """Sends one update frame; returns the reply's status, or None without a reply
        (IAP_END is never answered)."""
        self.write(update_frame(op, data, **kw))
        for payload in self.read_frames(1, timeout):
            reply = parse_reply(payload)
            if reply is not None and reply[0] == op:
                return reply[1]
        return None

    def flash(self, image, timeout=2.0):
        """Erase, program and verify the image block by block, then END. Returns the
        statuses in order (erase, program blocks, verify blocks)."""
        statuses = [self.update(IAP_ERASE, timeout=timeout)]
        statuses += [self.update(IAP_PROGRAM, b, timeout) for b in blocks(image)]
        statuses += [self.update(IAP_VERIFY, b, timeout) for b in blocks(image)]
        self.write(update_frame(IAP_END))
        return statuses

    def request(self, payload, timeout=2.0):
        """Sends a framed payload and returns the reply payload as parsed JSON, or None."""
        self.write(frame(payload))
        got = self.read_frames(1, timeout)
        return json.loads(got[0]) if got else None


# ---------------------------------------------------------------------------------------
# The simulator process


class DevSimError(Exception):
    pass


class DevSim:
    """One zarn-devsim process driven over its stdin."""

    def __init__(self, port_dir, devices=(), extra_args=(), control=None):
        self.port_dir = port_dir
        self.control = control
        args = [devsim_path(), "--port-dir", port_dir]
        for d in devices:
            args += ["--device", d]
        if control:
            args += ["--control", control]
        args += list(extra_args)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self._stderr = []
        self._pumps = [threading.Thread(target=self._pump_stdout, daemon=True),
                       threading.Thread(target=self._pump_stderr, daemon=True)]
        for t in self._pumps:
            t.start()
        self.ready = self._line(START_TIMEOUT)
        if self.ready is None:
            self.kill()
            raise DevSimError("no ready line; stderr: " + self.stderr())
        self.ready = json.loads(self.ready)

    def _pump_stdout(self):
        for raw in self.proc.stdout:
            self.lines.put(raw.decode("utf-8").rstrip("\n"))
        self.lines.put(None)

    def _pump_stderr(self):
        for raw in self.proc.stderr:
            self._stderr.append(raw.decode("utf-8", "replace"))

    def stderr(self):
        return "".join(self._stderr)

    def _line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def path(self, name):
        return os.path.join(self.port_dir, name)

    def send_line(self, line):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def command(self, line):
        """Runs one control command. Returns (data lines, status line)."""
        self.send_line(line)
        data = []
        while True:
            got = self._line(REPLY_TIMEOUT)
            if got is None:
                raise DevSimError(f"no reply to {line!r}; stderr: {self.stderr()}")
            if got == "ok" or got.startswith("error"):
                return data, got
            data.append(got)

    def ok(self, line):
        """Runs a command that must succeed; returns its JSON data lines parsed."""
        data, status = self.command(line)
        if status != "ok":
            raise DevSimError(f"{line!r}: {status}")
        return [json.loads(d) for d in data]

    def device(self, name):
        for d in self.ok("list"):
            if d["port"] == name:
                return d
        raise DevSimError("no device " + name)

    def received(self, name):
        return self.ok("received " + name)

    def image(self, name):
        """The image flashed into a device or board: {"size", "sha256", "hex"}."""
        return self.ok("image " + name)[0]

    def board(self, name):
        for b in self.ok("boards"):
            if b["board"] == name:
                return b
        raise DevSimError("no board " + name)

    def wait_for(self, predicate, timeout=5.0, step=0.02):
        end = time.monotonic() + timeout
        while True:
            value = predicate()
            if value or time.monotonic() >= end:
                return value
            time.sleep(step)

    def wait_received(self, name, count, timeout=5.0):
        """Collects received items until there are at least count of them."""
        items = []
        end = time.monotonic() + timeout
        while len(items) < count and time.monotonic() < end:
            items += self.received(name)
            if len(items) < count:
                time.sleep(0.02)
        return items

    def stop(self, sig=None, timeout=STOP_TIMEOUT):
        """Ends the simulator ('quit', or a signal) and returns its exit code."""
        if self.proc.poll() is None:
            try:
                if sig is None:
                    self.send_line("quit")
                else:
                    self.proc.send_signal(sig)
            except (BrokenPipeError, OSError):
                pass
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        self._close_pipes()
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_pipes()

    def _close_pipes(self):
        # The pumps end at end of file once the process is gone.
        for t in self._pumps:
            t.join(5.0)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (BrokenPipeError, OSError):
                pass


def connect_control(path, timeout=5.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def control_command(sock, line, buf=b""):
    """One command over the control socket. Returns (data lines, status, leftover bytes)."""
    sock.sendall(line.encode("utf-8") + b"\n")
    data = []
    while True:
        while b"\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                raise DevSimError("control socket closed")
            buf += chunk
        one, buf = buf.split(b"\n", 1)
        text = one.decode("utf-8")
        if text == "ok" or text.startswith("error"):
            return data, text, buf
        data.append(text)

