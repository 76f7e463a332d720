#!/usr/bin/env python3
"""Device report -> "debug_response" line at a pipe client: driver CPU and latency.

One simulated mouse on a pseudo-terminal streams input reports at RATE per second for
SECONDS; the driver (serial_connect at 115200) forwards each as a "debug_response" event to
one pipe client that reads as fast as it can. Measured:

  cpu      user+sys of the driver process over the streaming window (/proc/PID/stat,
           clock ticks), as a share of one core; also per thread; "exec" is the same from the
           scheduler's run time (/proc/PID/task/*/schedstat, nanoseconds), which tick sampling
           can misjudge for threads that wake thousands of times a second
  wakeups  the driver's voluntary context switches per second (/proc/PID/task/*/status):
           each is a thread that went to sleep and had to be woken again
  latency  from the moment the device hands a report to the pty (CLOCK_MONOTONIC taken right
           before the write, carried in the report as "ns") to the moment the client's recv
           returns the line (same clock); p50/p99/p99.9/max
  batching lines per client recv (how many lines one read of the socket found waiting)
  dropped  reports the device could not hand over because the driver was not reading (the
           device writes without waiting and drops a report the line has no room for)

With --stall S the client stops reading for S seconds, 2 s into the run: "dropped" then
shows whether the driver stopped reading the device meanwhile, and the client is expected to
be disconnected (the latency figures then include the backlog and mean little).

The device is played by this script (a child process writing to the pty master) rather
than zarn-devsim, because zarn-devsim's reports carry only a millisecond device clock; its
reports have the same shape as zarn-devsim's mouse reports plus "seq" and "ns" members.

Run (Linux, from the source tree, after `cmake --build --preset linux`):

  python3 bench/pipe_events_bench.py [--driver build/linux/src/zarn8k-driver]
                                     [--rate 8000] [--seconds 10] [--runs 3] [--stall S]
                                     [--json]

To compare two builds, give --driver twice (e.g. a copy of an older build first); their runs
alternate so that both meet the same machine load, and the medians are printed at the end.

Measured and reported only; nothing here is asserted.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DRIVER = os.path.join(HERE, "..", "build", "linux", "src", "zarn8k-driver")
PORT = "ttyB0"
BAUD = 115200
CLK_TCK = os.sysconf("SC_CLK_TCK")


def frame(payload):
    return b"<START>" + struct.pack(">H", len(payload) + 14) + payload + b"<END>"


# ---------------------------------------------------------------------------------------
# The device (child process): waits for "go RATE SECONDS" on stdin, streams, reports
# "sent N dropped D".


def device_main(master_fd):
    line = sys.stdin.readline().split()
    rate, seconds = int(line[1]), float(line[2])
    # Non-blocking, like a device that drops a report the host has no room for; the drops
    # count how long the driver did not read.
    os.set_blocking(master_fd, False)
    dropped = 0
    pending = b""
    period = 1_000_000_000 // rate
    start = time.monotonic_ns()
    end = start + int(seconds * 1e9)
    nxt = start
    seq = 0
    while True:
        now = time.monotonic_ns()
        if now >= end:
            break
        if now < nxt:
            time.sleep((nxt - now) / 1e9)
            continue
        # Every due report is its own write, as a device sends one report per USB frame.
        while nxt <= now:
            t_ms = (nxt - start) // 1_000_000
            x = 2 if (t_ms // 40) % 2 == 0 else -2
            y = 1 if (t_ms // 60) % 2 == 0 else -1
            stamp = time.monotonic_ns()
            payload = ('{"code":200,"message":"mouse","data":"{\\"b\\":0,\\"x\\":%d,\\"y\\":%d,'
                       '\\"wh\\":0,\\"t\\":%d}","seq":%d,"ns":%d}' % (x, y, t_ms, seq, stamp))
            if pending:  # the rest of a frame the line had no room for goes first
                try:
                    pending = pending[os.write(master_fd, pending):]
                except BlockingIOError:
                    pass
            if pending:
                dropped += 1
            else:
                data = frame(payload.encode())
                try:
                    pending = data[os.write(master_fd, data):]
                except BlockingIOError:
                    dropped += 1
            seq += 1
            nxt += period
    sys.stdout.write(f"sent {seq} dropped {dropped}\n")
    sys.stdout.flush()
    # Stay until the parent is done, so the host never sees a hang-up.
    sys.stdin.readline()


# ---------------------------------------------------------------------------------------
# Measuring side


def proc_ticks(path):
    """utime+stime of /proc/.../stat in clock ticks."""
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_ticks(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[tid] = (name, proc_ticks(f"/proc/{pid}/task/{tid}/stat"))
        except FileNotFoundError:
            pass
    return out


def sched_totals(pid):
    """(run time in ns, voluntary context switches) summed over the process's threads."""
    ns = switches = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return ns, switches


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i]


class PipeReader:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.pending = b""

    def lines_until(self, pred, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                if pred(line):
                    return line
            self.sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                raise RuntimeError("driver closed the pipe")
            self.pending += chunk
        raise RuntimeError("no answer in time")


def run_once(driver, rate, seconds, stall=0.0, stall_at=2.0):
    work = tempfile.mkdtemp(prefix="zarn-bench-")
    port_dir = os.path.join(work, "ports")
    os.makedirs(port_dir)
    master, slave = os.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), os.path.join(port_dir, PORT))
    dev = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--device-fd", str(master)],
                           pass_fds=(master,), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    pipe = os.path.join(work, "pipe")
    drv = subprocess.Popen([driver, "--pipe", pipe, "--port-dir", port_dir, "--log-dir", work,
                            "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while True:
            try:
                client = PipeReader(pipe)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        req = json.dumps({"type": "serial_connect", "port": PORT, "baud": BAUD},
                         separators=(",", ":")).encode() + b"\n"
        client.sock.sendall(req)
        client.lines_until(lambda l: b'"serial_connected"' in l, 15)
        time.sleep(0.3)

        latencies = []
        recvs = 0
        lines = 0
        got_seq = set()
        ticks0 = proc_ticks(f"/proc/{drv.pid}/stat")
        threads0 = thread_ticks(drv.pid)
        sched0 = sched_totals(drv.pid)
        t0 = time.monotonic()
        dev.stdin.write(f"go {rate} {seconds}\n")
        dev.stdin.flush()
        sock = client.sock
        sock.settimeout(None)
        pending = client.pending
        stop_at = t0 + seconds + 1.0
        sock.settimeout(0.2)
        eof_on_resume = False
        while time.monotonic() < stop_at:
            if stall and stall_at <= time.monotonic() - t0 < stall_at + stall:
                time.sleep(0.01)  # the client stops reading
                continue
            try:
                chunk = sock.recv(262144)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            now = time.monotonic_ns()
            if not chunk:
                if not stall:
                    raise RuntimeError("driver closed the pipe")
                eof_on_resume = True  # the driver had disconnected the stalled client
                break
            recvs += 1
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for line in complete:
                i = line.rfind(b',"ns":')
                if i < 0:
                    continue
                j = line.rfind(b',"seq":', 0, i)
                latencies.append(now - int(line[i + 6:-1]))
                got_seq.add(int(line[j + 7:i]))
                lines += 1
        while time.monotonic() < stop_at:
            time.sleep(0.05)
        _, sent, _, dev_dropped = dev.stdout.readline().split()
        sent, dev_dropped = int(sent), int(dev_dropped)
        ticks1 = proc_ticks(f"/proc/{drv.pid}/stat")
        threads1 = thread_ticks(drv.pid)
        sched1 = sched_totals(drv.pid)
        wall = seconds  # the device streamed this long; the driver idles in the extra second
        per_thread = {}
        for tid, (name, t1) in threads1.items():
            d = t1 - threads0.get(tid, (name, 0))[1]
            if d:
                per_thread[f"{name}/{tid}"] = round(100.0 * d / CLK_TCK / wall, 1)
        latencies.sort()
        return {
            "sent": sent,
            "device_dropped": dev_dropped,
            "received": len(got_seq),
            "stall": {"seconds": stall, "eof_on_resume": eof_on_resume} if stall else None,
            "cpu_pct": round(100.0 * (ticks1 - ticks0) / CLK_TCK / wall, 1),
            "cpu_by_thread_pct": per_thread,
            "cpu_exec_pct": round(100.0 * (sched1[0] - sched0[0]) / 1e9 / wall, 1),
            "wakeups_per_s": round((sched1[1] - sched0[1]) / wall),
            "lat_us": {k: round(percentile(latencies, p) / 1000.0, 1)
                       for k, p in (("p50", 50), ("p99", 99), ("p99.9", 99.9), ("max", 100))},
            "lines_per_recv": round(lines / recvs, 2) if recvs else 0,
        }
    finally:
        drv.send_signal(signal.SIGTERM)
        try:
            drv.wait(10)
        except subprocess.TimeoutExpired:
            drv.kill()
        try:
            dev.stdin.write("end\n")
            dev.stdin.close()
        except OSError:
            pass
        try:
            dev.wait(5)
        except subprocess.TimeoutExpired:
            dev.kill()
        os.close(master)
        os.close(slave)
        shutil.rmtree(work, True)


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", action="append",
                    help="zarn8k-driver to measure; give it twice (before, after) to alternate "
                         "their runs, so both see the same machine load")
    ap.add_argument("--rate", type=int, default=8000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=1, help="runs per driver")
    ap.add_argument("--stall", type=float, default=0.0,
                    help="the client stops reading for this long, 2 s into the run; "
                         "device_dropped then shows how long the driver stopped reading the "
                         "device (latency figures then mix in the backlog)")
    ap.add_argument("--json", action="store_true", help="one JSON object per run")
    ap.add_argument("--device-fd", type=int, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.device_fd is not None:
        device_main(a.device_fd)
        return
    drivers = [os.path.abspath(d) for d in (a.driver or [os.environ.get("ZARN_DRIVER", DEFAULT_DRIVER)])]
    results = {d: [] for d in drivers}
    for i in range(a.runs):
        for d in drivers:
            r = run_once(d, a.rate, a.seconds, a.stall)
            r["driver"] = d
            results[d].append(r)
            if a.json:
                print(json.dumps(r))
            else:
                lat = r["lat_us"]
                stall = (f"; client stalled {a.stall:g} s, found the end of the stream on "
                         f"reading again: {r['stall']['eof_on_resume']}" if a.stall else "")
                print(f"{d} run {i + 1}: {r['received']}/{r['sent']} reports at {a.rate}/s for "
                      f"{a.seconds:g} s; driver CPU {r['cpu_pct']}% of one core "
                      f"{r['cpu_by_thread_pct']} (exec {r['cpu_exec_pct']}%), "
                      f"{r['wakeups_per_s']} wake-ups/s; latency us p50 {lat['p50']} p99 {lat['p99']} "
                      f"p99.9 {lat['p99.9']} max {lat['max']}; {r['lines_per_recv']} lines/recv; "
                      f"device dropped {r['device_dropped']} (driver not reading){stall}")
            sys.stdout.flush()
    if a.json:
        return
    for d, rs in results.items():
        print(f"{d}: median of {len(rs)} runs: CPU {median([r['cpu_pct'] for r in rs]):.1f}% "
              f"(min {min(r['cpu_pct'] for r in rs)}, max {max(r['cpu_pct'] for r in rs)}), "
              f"exec {median([r['cpu_exec_pct'] for r in rs]):.1f}%, "
              f"{median([r['wakeups_per_s'] for r in rs]):.0f} wake-ups/s; "
              f"latency p50 {median([r['lat_us']['p50'] for r in rs]):.0f} us, "
              f"p99 {median([r['lat_us']['p99'] for r in rs]):.0f} us; device dropped "
              f"{median([r['device_dropped'] for r in rs]):.0f}")


if __name__ == "__main__":
    main()
