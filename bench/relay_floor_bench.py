#!/usr/bin/env python3
"""The driver against the floor: the same two 8000 reports/s streams moved by plain relays.

Each run alternates two set-ups on the same machine load:

  driver   sustained_bench.py's set-up (two zarn-devsim mice at 8000 reports/s attached as
           slots 0 and 1, the monitor stream on, a guard session, a UI reading every line);
           the driver's CPU
  relay    two `socat` processes, each copying one device's port (raw, at its rate) to a
           Unix-domain socket that this script drains: one read and one write per report,
           nothing else; the two processes' CPU together

CPU is process CPU time (utime + stime from /proc/PID/stat over the streaming window), as a
share of one core. The ratio driver / relay is taken within each pair of runs.

Run (Linux, after `cmake --build --preset linux`; needs socat):

  python3 bench/relay_floor_bench.py [--driver PATH ...] [--devsim PATH] [--seconds 10]
                                     [--runs 3]

With several --driver paths each pair runs every driver in turn (old and new builds side by
side). Measured and reported only; nothing here is asserted.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import DEFAULT_DEVSIM, DEFAULT_DRIVER, CpuMeter, median  # noqa: E402
import sustained_bench  # noqa: E402
from sustained_bench import BAUD, DEVICES, DevSim  # noqa: E402


def drain(server, stop, counts, i):
    server.settimeout(5)
    conn, _ = server.accept()
    conn.settimeout(0.2)
    tail = b""
    while not stop.is_set():
        try:
            chunk = conn.recv(1 << 16)
        except socket.timeout:
            continue
        if not chunk:
            break
        data = tail + chunk
        counts[i] += data.count(b"<END>")
        tail = data[-4:]
    conn.close()


def relay_once(devsim_path, rate, seconds):
    work = tempfile.mkdtemp(prefix="zarn-floor-")
    port_dir = os.path.join(work, "ports")
    os.makedirs(port_dir)
    sim = DevSim(devsim_path, port_dir, os.path.join(work, "sent.log"))
    stop = threading.Event()
    relays, threads, servers = [], [], []
    counts = [0] * len(DEVICES)
    try:
        for i, (name, _) in enumerate(DEVICES):
            path = os.path.join(work, f"relay{i}.sock")
            srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            srv.bind(path)
            srv.listen(1)
            servers.append(srv)
            t = threading.Thread(target=drain, args=(srv, stop, counts, i))
            t.start()
            threads.append(t)
            relays.append(subprocess.Popen(
                ["socat", "-u", f"OPEN:{os.path.join(port_dir, name)},rawer,b{BAUD}",
                 f"UNIX-CONNECT:{path}"], stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        meters = [CpuMeter(p.pid) for p in relays]
        for m in meters:
            m.start()
        for name, tag in DEVICES:
            sim.command(f"stream {name} mouse {rate} count {tag}")
        time.sleep(seconds)
        usage = [m.stop() for m in meters]
        for name, _ in DEVICES:
            sim.command(f"stream {name} off")
        time.sleep(0.3)
        dropped = sum(sim.device(name)["stream_dropped"] for name, _ in DEVICES)
        return {"cpu_pct": round(sum(u["cpu_pct"] for u in usage), 1),
                "wakeups_per_s": sum(u["wakeups_per_s"] for u in usage),
                "lines": sum(counts), "device_dropped": dropped}
    finally:
        stop.set()
        for p in relays:
            p.terminate()
            p.wait()
        for t in threads:
            t.join()
        for s in servers:
            s.close()
        sim.stop()
        shutil.rmtree(work, True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", action="append", help="driver build(s) to compare (repeatable)")
    ap.add_argument("--devsim", default=DEFAULT_DEVSIM)
    ap.add_argument("--rate", type=int, default=8000)
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    drivers = [os.path.abspath(d) for d in (a.driver or [DEFAULT_DRIVER])]
    devsim = os.path.abspath(a.devsim)
    ratios = {d: [] for d in drivers}
    cpus = {d: [] for d in drivers}
    floors = []
    for i in range(a.runs):
        floor = relay_once(devsim, a.rate, a.seconds)
        floors.append(floor["cpu_pct"])
        print(f"run {i + 1} relay: CPU {floor['cpu_pct']}% ({floor['wakeups_per_s']} wake-ups/s), "
              f"{floor['lines']} reports relayed, device dropped {floor['device_dropped']}")
        for d in drivers:
            r = sustained_bench.run_once(d, devsim, a.rate, a.seconds)
            ratio = r["cpu_pct"] / floor["cpu_pct"] if floor["cpu_pct"] else float("nan")
            ratios[d].append(ratio)
            cpus[d].append(r["cpu_pct"])
            lat = r["lat_us"]
            print(f"run {i + 1} driver {d}: CPU {r['cpu_pct']}% ({r['wakeups_per_s']} wake-ups/s) "
                  f"{r['cpu_by_thread_pct']}, x{ratio:.2f} of the relay; monitor latency us p50 "
                  f"{lat['p50']} p99 {lat['p99']}; sent {r['sent']}, datagrams {r['datagrams']}, "
                  f"lost {r['lost']}, duplicates {r['duplicates']}; device dropped "
                  f"{r['device_dropped']}; UI lines {r['ui_lines']}")
        sys.stdout.flush()
    print(f"relay CPU median {median(floors):.1f}%")
    for d in drivers:
        print(f"driver {d}: CPU median {median(cpus[d]):.1f}%, x{median(ratios[d]):.2f} of the relay "
              f"(per-run {', '.join(f'{x:.2f}' for x in ratios[d])})")


if __name__ == "__main__":
    main()
