#!/usr/bin/env python3
"""A UDP flood at the Net service: does the driver keep answering, does its memory stay flat?

The driver runs with the Net service started and no device (a CMD_MOUSE_MOVE then fails its
device command but is still handled, recorded and acknowledged). A flooder process sends
CMD_MOUSE_MOVE datagrams at RATE per second for SECONDS from its own socket (it never reads
the ACKs, which the kernel then drops). Meanwhile a probe client sends a CMD_CONNECT every
PROBE_MS and waits up to 1 s for its ACK (matched by idx).

Reported:

  flood     datagrams the flooder sent and the rate it reached (a Python sender on a busy
            machine may fall short of RATE; the figure says what was really offered), and
            the driver's count of handled commands ("total" of "net_stat" after the flood)
  probes    CMD_CONNECT sent during the flood, answered, and the round trip p50/p99/max
  rss       the driver's VmRSS (KiB) before, every 0.5 s during, and after the flood
  cpu       the driver's CPU during the flood, as a share of one core

Run (Linux, after `cmake --build --preset linux`):

  python3 bench/udp_flood_bench.py [--driver PATH] [--rate 100000] [--seconds 10]
                                   [--probe-ms 50] [--json]

Measured and reported only; nothing here is asserted.
"""
import argparse
import json
import os
import select
import socket
import sys
import threading
import time
from multiprocessing import Process, Queue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import (CMD_CONNECT, DEFAULT_DRIVER, CpuMeter, Driver, datagram,  # noqa: E402
                          free_udp_port, mouse_move, rss_kib, summary_us)


def flooder(addr, rate, seconds, out):
    """Sends in slices of 1 ms: each slice's share goes out back to back, then it sleeps."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    packet = mouse_move(1, 1)
    per_slice = max(1, rate // 1000)
    sent = 0
    start = time.monotonic()
    end = start + seconds
    next_slice = start
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if now < next_slice:
            time.sleep(next_slice - now)
            continue
        due = int((now - start) * rate) - sent  # catch up after a late slice
        for _ in range(min(max(due, per_slice), 4 * per_slice)):
            try:
                sock.sendto(packet, addr)
                sent += 1
            except (BlockingIOError, OSError):
                break
        next_slice += 0.001
    out.put((sent, time.monotonic() - start))


def prober(addr, stop, result, every):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    idx = 0
    rtts = []
    unanswered = 0
    while not stop.is_set():
        idx += 1
        t0 = time.perf_counter_ns()
        sock.sendto(datagram(CMD_CONNECT, idx=idx), addr)
        answered = False
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            ack = sock.recv(64)
            if len(ack) == 16 and int.from_bytes(ack[8:12], "little") == idx:
                rtts.append(time.perf_counter_ns() - t0)
                answered = True
                break
        unanswered += 0 if answered else 1
        stop.wait(every)
    result.update(sent=idx, answered=len(rtts), unanswered=unanswered, rtt_us=summary_us(rtts))


def ui_reader(pipe, stop, ui):
    """Reads every event line, as a UI would; keeps the newest "net_stat"."""
    sock = pipe.sock
    sock.settimeout(0.1)
    pending = b""
    while not stop.is_set():
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            ui["disconnected"] = True
            return
        pending += chunk
        *lines, pending = pending.split(b"\n")
        ui["lines"] += len(lines)
        for line in lines:
            if line.startswith(b'{"type":"net_stat"'):
                ui["net_stat"] = json.loads(line)
                ui["net_stats"] += 1


def run(driver_path, rate, seconds, probe_ms):
    drv = Driver(driver_path)
    try:
        pipe = drv.pipe()
        net_port = free_udp_port()
        drv.net_start(pipe, net_port)
        addr = ("127.0.0.1", net_port)
        time.sleep(1.0)
        rss = {"before": rss_kib(drv.pid), "during": [], "after": []}

        stop = threading.Event()
        ui = {"lines": 0, "net_stats": 0, "disconnected": False, "net_stat": None}
        uit = threading.Thread(target=ui_reader, args=(pipe, stop, ui))
        uit.start()
        probe = {}
        pt = threading.Thread(target=prober, args=(addr, stop, probe, probe_ms / 1000.0))
        out = Queue()
        fl = Process(target=flooder, args=(addr, rate, seconds, out))
        cpu = CpuMeter(drv.pid)
        cpu.start()
        fl.start()
        pt.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.5)
            rss["during"].append(rss_kib(drv.pid))
        sent, took = out.get()
        fl.join()
        usage = cpu.stop(took)
        for _ in range(6):
            time.sleep(0.5)
            rss["after"].append(rss_kib(drv.pid))
        asked = ui["net_stats"]
        if not ui["disconnected"]:
            pipe.request("get_net_stat")
            deadline = time.monotonic() + 5
            while ui["net_stats"] == asked and time.monotonic() < deadline:
                time.sleep(0.05)
        stop.set()
        pt.join()
        uit.join()
        handled = ui["net_stat"]["total"] if ui["net_stat"] else None
        return {
            "flood_sent": sent,
            "flood_rate": round(sent / took),
            "handled": handled,
            "probes": probe,
            "rss_kib": rss,
            "cpu_pct": usage["cpu_pct"],
            "cpu_exec_pct": usage["cpu_exec_pct"],
            "driver_alive": drv.proc.poll() is None,
            "ui_lines": ui["lines"],
            "ui_disconnected": ui["disconnected"],
        }
    finally:
        drv.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", default=DEFAULT_DRIVER)
    ap.add_argument("--rate", type=int, default=100000, help="datagrams per second")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--probe-ms", type=float, default=50.0, help="pause between probes")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    r = run(os.path.abspath(a.driver), a.rate, a.seconds, a.probe_ms)
    if a.json:
        print(json.dumps(r))
        return
    p = r["probes"]
    rss = r["rss_kib"]
    print(f"flood: {r['flood_sent']} datagrams in {a.seconds:g} s ({r['flood_rate']}/s offered, "
          f"{a.rate}/s asked); the driver handled {r['handled']}; driver CPU {r['cpu_pct']}% "
          f"(exec {r['cpu_exec_pct']}%); driver still running: {r['driver_alive']}; UI read "
          f"{r['ui_lines']} lines{', was disconnected' if r['ui_disconnected'] else ''}")
    print(f"probes: {p['answered']}/{p['sent']} CMD_CONNECT answered, {p['unanswered']} not within "
          f"1 s; round trip us p50 {p['rtt_us']['p50']} p99 {p['rtt_us']['p99']} max "
          f"{p['rtt_us']['max']}")
    print(f"RSS KiB: before {rss['before']}, during {min(rss['during'])}..{max(rss['during'])} "
          f"(last {rss['during'][-1]}), after {rss['after'][-1]}")


if __name__ == "__main__":
    main()
