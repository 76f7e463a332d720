#!/usr/bin/env python3
"""Two devices streaming 8000 reports/s each, with the monitor stream on, a guard session
running and a UI reading the pipe: driver CPU, monitor datagram latency, lost changes.

Set-up: zarn-devsim plays two mouse devices (ttyZ0, ttyZ1), attached to the driver as
slots 0 and 1 (device_attach). The bench starts the Net service ("net_start"), asks for the
monitor stream with CMD_MONITOR (its own UDP port), starts a guard session
({"type":"human_guard_begin","duration":15000}) and keeps a UI client reading every event
line. Then both devices stream counted mouse reports (`stream NAME mouse 8000 count X`,
tools/devsim/README.md) for SECONDS: x is the device's tag (1 or 2), y counts 1, 2, 3...,
so every report changes the input state and must give one monitor datagram.

Measured:

  cpu       the driver's user+sys over the streaming window, as a share of one core: clock
            ticks (/proc/PID/stat), also per thread, and the scheduler's run time (schedstat);
            voluntary context switches per second
  latency   device write -> monitor datagram received by the bench: zarn-devsim logs
            CLOCK_MONOTONIC right before it writes each counted report (--stream-log), the
            bench takes the same clock when recv returns; p50/p99/p99.9/max. A datagram is
            matched to its report by x (device) and y (low 16 bits, unwrapped per device:
            each device's datagrams come in order from its reader thread)
  lost      reports written to the pty (the stream log) without a datagram for them;
            duplicates and datagrams that match no report are counted too
  dropped   reports the device could not write because the driver was not reading
            (devsim's stream_dropped); they were never sent, so they are not "lost"
  ui        event lines the UI client read, and whether the driver kept it connected

Run (Linux, after `cmake --build --preset linux`):

  python3 bench/sustained_bench.py [--driver PATH] [--devsim PATH] [--rate 8000]
                                   [--seconds 10] [--runs 1] [--json]

Measured and reported only; nothing here is asserted.
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (CMD_MONITOR, DEFAULT_DEVSIM, DEFAULT_DRIVER, CpuMeter, Driver,  # noqa: E402
                          datagram, free_udp_port, median, summary_us)

DEVICES = (("ttyZ0", 1), ("ttyZ1", 2))  # name, x tag
BAUD = 4000000


class DevSim:
    """zarn-devsim driven over stdin/stdout."""

    def __init__(self, path, port_dir, stream_log):
        args = [path, "--port-dir", port_dir, "--stream-log", stream_log]
        for name, _ in DEVICES:
            args += ["--device", f"{name}:{BAUD}:mouse"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        if not ready.get("ready"):
            raise RuntimeError("zarn-devsim did not start")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            reply = self.proc.stdout.readline()
            if not reply:
                raise RuntimeError("zarn-devsim ended")
            reply = reply.rstrip("\n")
            if reply == "ok":
                return out
            if reply.startswith("error"):
                raise RuntimeError(f"zarn-devsim: {line}: {reply}")
            out.append(json.loads(reply))

    def device(self, name):
        return next(d for d in self.command("list") if d["port"] == name)

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def ui_reader(pipe, stop, result):
    """Reads every event line until told to stop; counts lines, notes a disconnect."""
    sock = pipe.sock
    sock.settimeout(0.2)
    lines = 0
    while not stop.is_set():
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        if not chunk:
            result["disconnected"] = True
            break
        lines += chunk.count(b"\n")
    result["lines"] = lines


def monitor_reader(sock, stop, got):
    """Every monitor datagram: (recv ns, x, y low 16 bits)."""
    sock.settimeout(0.2)
    while not stop.is_set():
        try:
            data = sock.recv(64)
        except socket.timeout:
            continue
        now = time.monotonic_ns()
        if len(data) == 20 and data[0] == 1:
            x, y = struct.unpack_from("<hH", data, 2)
            got.append((now, x, y))


def match(sent, got):
    """sent: {tag: {y: ns}}; got: [(ns, x, y16)]. Latencies, and counts of what matched."""
    last = {tag: 0 for tag in sent}
    seen = {tag: set() for tag in sent}
    lat = []
    stray = dup = 0
    for ns, x, y16 in got:
        if x not in sent:
            stray += 1
            continue
        y = last[x] + ((y16 - last[x]) & 0xFFFF)
        if (y & 0xFFFF) != y16 or y not in sent[x]:
            stray += 1
            continue
        last[x] = y
        if y in seen[x]:
            dup += 1
            continue
        seen[x].add(y)
        lat.append(ns - sent[x][y])
    lost = sum(len(sent[t]) - len(seen[t]) for t in sent)
    return lat, lost, dup, stray


def run_once(driver_path, devsim_path, rate, seconds):
    drv = Driver(driver_path)
    stream_log = os.path.join(drv.work, "sent.log")
    sim = DevSim(devsim_path, drv.port_dir, stream_log)
    stop = threading.Event()
    threads = []
    try:
        pipe = drv.pipe()
        for slot, (name, _) in enumerate(DEVICES):
            pipe.request("device_attach", port=name, baud=BAUD, dev=slot)
            ev = pipe.wait_event("device_attached")
            if ev.get("dev") != slot:
                raise RuntimeError(f"attach answered {ev}")
        net_port = free_udp_port()
        drv.net_start(pipe, net_port)
        mon = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mon.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        mon.bind(("127.0.0.1", 0))
        mon_port = mon.getsockname()[1]
        mon.settimeout(5)
        # The ACK comes to the sender: the monitor socket asks, so it also gets the answer.
        mon.sendto(datagram(CMD_MONITOR, idx=1, param=mon_port), ("127.0.0.1", net_port))
        ack = mon.recv(64)
        if len(ack) != 16:
            raise RuntimeError("CMD_MONITOR not acknowledged")
        pipe.request("human_guard_begin", duration=15000)
        ev = pipe.wait_event("send_result")
        if not ev.get("ok"):
            raise RuntimeError(f"human_guard_begin answered {ev}")
        time.sleep(0.5)  # identity probes and their replies settle

        got = []
        ui = {"disconnected": False}
        threads = [threading.Thread(target=monitor_reader, args=(mon, stop, got)),
                   threading.Thread(target=ui_reader, args=(pipe, stop, ui))]
        for t in threads:
            t.start()
        cpu = CpuMeter(drv.pid)
        cpu.start()
        for name, tag in DEVICES:
            sim.command(f"stream {name} mouse {rate} count {tag}")
        time.sleep(seconds)
        usage = cpu.stop()
        for name, _ in DEVICES:
            sim.command(f"stream {name} off")
        time.sleep(0.5)  # the last datagrams and lines
        stop.set()
        for t in threads:
            t.join()
        dropped = sum(sim.device(name)["stream_dropped"] for name, _ in DEVICES)

        tags = {name: tag for name, tag in DEVICES}
        sent = {tag: {} for _, tag in DEVICES}
        with open(stream_log) as f:
            for line in f:
                name, y, ns = line.split()
                sent[tags[name]][int(y)] = int(ns)
        lat, lost, dup, stray = match(sent, got)
        total = sum(len(v) for v in sent.values())
        return {
            "sent": total,
            "datagrams": len(got),
            "lost": lost,
            "duplicates": dup,
            "unmatched": stray,
            "device_dropped": dropped,
            **usage,
            "lat_us": summary_us(lat),
            "ui_lines": ui.get("lines", 0),
            "ui_disconnected": ui["disconnected"],
        }
    finally:
        stop.set()
        for t in threads:
            t.join()
        sim.stop()
        drv.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", default=DEFAULT_DRIVER)
    ap.add_argument("--devsim", default=DEFAULT_DEVSIM)
    ap.add_argument("--rate", type=int, default=8000, help="reports/s of each device")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--json", action="store_true", help="one JSON object per run")
    a = ap.parse_args()
    results = []
    for i in range(a.runs):
        r = run_once(os.path.abspath(a.driver), os.path.abspath(a.devsim), a.rate, a.seconds)
        results.append(r)
        if a.json:
            print(json.dumps(r))
        else:
            lat = r["lat_us"]
            print(f"run {i + 1}: 2 devices x {a.rate}/s for {a.seconds:g} s: driver CPU "
                  f"{r['cpu_pct']}% of one core (exec {r['cpu_exec_pct']}%, "
                  f"{r['wakeups_per_s']} wake-ups/s) {r['cpu_by_thread_pct']}; monitor "
                  f"latency us p50 {lat['p50']} p99 {lat['p99']} p99.9 {lat['p99.9']} max "
                  f"{lat['max']}; changes sent {r['sent']}, datagrams {r['datagrams']}, lost "
                  f"{r['lost']}, duplicates {r['duplicates']}, unmatched {r['unmatched']}; "
                  f"device dropped {r['device_dropped']}; UI read {r['ui_lines']} lines"
                  f"{', was disconnected' if r['ui_disconnected'] else ''}")
        sys.stdout.flush()
    if len(results) > 1 and not a.json:
        print(f"median of {len(results)} runs: CPU {median([r['cpu_pct'] for r in results]):.1f}%, "
              f"latency p50 {median([r['lat_us']['p50'] for r in results]):.0f} us, p99 "
              f"{median([r['lat_us']['p99'] for r in results]):.0f} us, lost "
              f"{median([r['lost'] for r in results]):.0f}")


if __name__ == "__main__":
    main()
