"""Pieces the Python benchmarks share: the driver process, its pipe, its CPU and memory in
/proc, UDP datagrams of the Net service, percentiles. Standard library only."""
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "linux")
DEFAULT_DRIVER = os.environ.get("ZARN_DRIVER", os.path.join(BUILD, "src", "zarn8k-driver"))
DEFAULT_DEVSIM = os.environ.get("ZARN_DEVSIM", os.path.join(BUILD, "tools", "zarn-devsim"))
CLK_TCK = os.sysconf("SC_CLK_TCK")

NET_ID = 1  # the service's default identifier: the only header mac it accepts
CMD_CONNECT = 0xAF3C2828
CMD_MOUSE_MOVE = 0xAEDE7345
CMD_MONITOR = 0x27388020


def datagram(cmd, idx=0, param=0, body=b"", mac=NET_ID):
    return struct.pack("<IIII", mac, param, idx, cmd) + body


def mouse_move(x, y, idx=0):
    """CMD_MOUSE_MOVE with its 56-byte body (buttons, x, y, wheel, 40 unread bytes)."""
    return datagram(CMD_MOUSE_MOVE, idx, body=struct.pack("<Iiii", 0, x, y, 0) + bytes(40))


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


def summary_us(values_ns):
    v = sorted(values_ns)
    return {k: round(percentile(v, p) / 1000.0, 1)
            for k, p in (("p50", 50), ("p99", 99), ("p99.9", 99.9), ("max", 100))}


def median(values):
    v = sorted(values)
    if not v:
        return float("nan")
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


# ---------------------------------------------------------------------------------------
# /proc


def _stat_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class CpuMeter:
    """CPU of a process between start() and stop(): clock ticks (/proc/PID/stat), the
    scheduler's run time (schedstat, ns) and voluntary context switches, over its threads."""

    def __init__(self, pid):
        self.pid = pid

    def _sample(self):
        ticks = _stat_ticks(f"/proc/{self.pid}/stat")
        ns = switches = 0
        threads = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            base = f"/proc/{self.pid}/task/{tid}"
            try:
                with open(f"{base}/schedstat") as f:
                    ns += int(f.read().split()[0])
                with open(f"{base}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches += int(line.split()[1])
                threads[tid] = _stat_ticks(f"{base}/stat")
            except (FileNotFoundError, ProcessLookupError):
                pass
        return time.monotonic(), ticks, ns, switches, threads

    def start(self):
        self.a = self._sample()

    def stop(self, wall=None):
        b = self._sample()
        wall = wall or (b[0] - self.a[0])
        per_thread = {}
        for tid, t in b[4].items():
            d = t - self.a[4].get(tid, 0)
            if d:
                per_thread[tid] = round(100.0 * d / CLK_TCK / wall, 1)
        return {
            "cpu_pct": round(100.0 * (b[1] - self.a[1]) / CLK_TCK / wall, 1),
            "cpu_exec_pct": round(100.0 * (b[2] - self.a[2]) / 1e9 / wall, 1),
            "wakeups_per_s": round((b[3] - self.a[3]) / wall),
            "cpu_by_thread_pct": per_thread,
        }


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------------------
# The driver and its pipe


class Pipe:
    """The UI end of the control pipe."""

    def __init__(self, path, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.pending = b""

    def request(self, type_, **members):
        self.sock.sendall(json.dumps({"type": type_, **members}, separators=(",", ":")).encode()
                          + b"\n")

    def wait_event(self, type_, timeout=15.0):
        """The first event of this type (earlier lines are skipped), as a dict."""
        marker = b'{"type":"' + type_.encode() + b'"'
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                if line.startswith(marker):
                    return json.loads(line)
            self.sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise RuntimeError("driver closed the pipe")
            self.pending += chunk
        raise RuntimeError(f"no {type_} event in time")

    def close(self):
        self.sock.close()


class Driver:
    """zarn8k-driver, headless, with its own pipe, port directory and log directory."""

    def __init__(self, path=DEFAULT_DRIVER, port_dir=None, extra=()):
        self.work = tempfile.mkdtemp(prefix="zarn-bench-")
        self.port_dir = port_dir or os.path.join(self.work, "ports")
        os.makedirs(self.port_dir, exist_ok=True)
        self.pipe_path = os.path.join(self.work, "pipe")
        self.proc = subprocess.Popen(
            [path, "--pipe", self.pipe_path, "--port-dir", self.port_dir, "--log-dir", self.work,
             "--headless", *extra], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def pipe(self):
        return Pipe(self.pipe_path)

    def net_start(self, pipe, port):
        pipe.request("net_start", port=port)
        ev = pipe.wait_event("net_started")
        if ev.get("port") != port:
            raise RuntimeError(f"net_started on {ev.get('port')}, not {port}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, True)
