#!/usr/bin/env python3
"""Firmware flashing through zarn-devsim: time of the flash phases against the line's limit,
and the driver's own cost per block.

Two targets are flashed, each with a fresh driver and simulator per run:

  device  a device on ttyZ0 at 921600: "serial_connect" at 921600, then "iap_start" with
          baud 0 (the rate is kept)
  board   a two-MCU board already in its loader on its LEFT port ttyB0 at 115200
          (`--board B:ttyB0:ttyB1:iap`, driver and simulator share a sysfs tree):
          "towmcu_start" on ttyB0

Paced (`--pace`: every byte takes its line time, 10 bits, in both directions), with a
256 KiB image (--size):

  time    from the "擦除" (0,N) progress event to the "完成" (N,N) event, taken when the
          pipe client receives them: erase, N program blocks, N verify blocks, end frame
  limit   the line's physical limit for the same traffic: every byte each way × 10 bits /
          rate, with erase 22 + reply 16; program block 78 (last block: its n + 18) +
          reply 16; verify block 82 (last: n + 22) + reply 16; end frame 18; plus the pauses
          the job is defined to make (board only: 5 ms after each accepted verify block)
  ratio   time / limit
  image   sha256 of the simulator's image (`image NAME`) against the file's

Unpaced (no --pace), with --blocks blocks: the driver's overhead per block. Per-block times
come from the simulator's receive timestamps (`received NAME`: t_ms of every update frame,
in whole milliseconds): the median over windows of 50 consecutive blocks of each phase of
(t[k+50] - t[k]) / 50, beside the phase's mean ((last - first) / (n - 1)).
The paced runs report the same per-block figures, so the time above the line's can be put
on a phase.

Run (Linux, from the source tree, after `cmake --build --preset linux`):

  python3 bench/flash_bench.py [--driver PATH] [--devsim PATH] [--runs 3] [--size 262144]
                               [--blocks 2000] [--only paced|unpaced] [--target device|board]
                               [--json]

Measured and reported only; nothing here is asserted.
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import DEFAULT_DEVSIM, DEFAULT_DRIVER, Driver, Pipe, median  # noqa: E402

BLOCK = 60
DEVICE_RATE = 921600
BOARD_RATE = 115200
BOARD_VERIFY_PAUSE_S = 0.005
OP_PROGRAM, OP_ERASE, OP_VERIFY = 0x80, 0x81, 0x82
WINDOW = 50  # blocks per window of the per-block times (the timestamps are whole ms)


def image_bytes(size):
    return bytes((i * 131 + (i >> 8) * 7 + 3) & 0xFF for i in range(size))


def line_limit_s(size, rate, verify_pause_s=0.0):
    """Bytes each way of every exchange × 10 bits / rate, plus the defined pauses."""
    n = (size + BLOCK - 1) // BLOCK
    last = size - (n - 1) * BLOCK
    reply = 16
    total = 22 + reply                                  # erase
    total += (n - 1) * (78 + reply) + (last + 18 + reply)  # program
    total += (n - 1) * (82 + reply) + (last + 22 + reply)  # verify
    total += 18                                         # end, not answered
    return total * 10 / rate + n * verify_pause_s, total


# ---------------------------------------------------------------------------------------
# The simulator, commanded over its stdin


class Sim:
    def __init__(self, path, port_dir, args):
        self.proc = subprocess.Popen([path, "--port-dir", port_dir, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        ready = json.loads(self.proc.stdout.readline())
        if not ready.get("ready"):
            raise RuntimeError(f"zarn-devsim not ready: {ready}")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        data = []
        while True:
            out = self.proc.stdout.readline()
            if not out:
                raise RuntimeError("zarn-devsim ended")
            out = out.rstrip("\n")
            if out == "ok":
                return data
            if out.startswith("error"):
                raise RuntimeError(f"{line}: {out}")
            data.append(json.loads(out))

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def read_events(pipe, kinds, until, timeout):
    """(receive time, event) of the given types until an event of type `until`."""
    out = []
    now = time.monotonic()
    end = now + timeout
    while time.monotonic() < end:
        while b"\n" in pipe.pending:
            line, pipe.pending = pipe.pending.split(b"\n", 1)
            ev = json.loads(line)
            if ev.get("type") in kinds:
                out.append((now, ev))
                if ev["type"] == until:
                    return out
        pipe.sock.settimeout(max(0.001, end - time.monotonic()))
        try:
            chunk = pipe.sock.recv(1 << 20)
        except socket.timeout:
            continue
        now = time.monotonic()
        if not chunk:
            raise RuntimeError("driver closed the pipe")
        pipe.pending += chunk
    raise RuntimeError(f"no {until} in time")


def per_block_ms(items):
    """Per-block figures of each phase from the simulator's receive times of update frames."""
    times = {OP_PROGRAM: [], OP_VERIFY: []}
    for it in items:
        hx = it.get("frame_hex")
        if not hx:
            continue
        op = int(hx[0:2], 16)  # the payload starts with the opcode
        if op in times:
            times[op].append(it["t_ms"])
    out = {}
    for op, name in ((OP_PROGRAM, "program"), (OP_VERIFY, "verify")):
        t = times[op]
        if len(t) < 2:
            continue
        windows = [(t[k + WINDOW] - t[k]) / WINDOW for k in range(0, len(t) - WINDOW, WINDOW)]
        out[name] = {"blocks": len(t), "median_ms": round(median(windows), 3) if windows else None,
                     "mean_ms": round((t[-1] - t[0]) / (len(t) - 1), 3)}
    return out


def run_once(a, target, paced, size):
    work = tempfile.mkdtemp(prefix="zarn-flash-")
    port_dir = os.path.join(work, "ports")
    sysfs = os.path.join(work, "sys")
    os.makedirs(sysfs)
    data = image_bytes(size)
    fw = os.path.join(work, "fw.bin")
    with open(fw, "wb") as f:
        f.write(data)
    pace = ["--pace"] if paced else []
    if target == "device":
        sim_args = ["--device", f"ttyZ0:{DEVICE_RATE}", "--no-ack", *pace]
        drv_extra, name, kind = [], "ttyZ0", "iap"
    else:
        sim_args = ["--board", "B:ttyB0:ttyB1:iap", "--sysfs-root", sysfs, "--no-ack", *pace]
        drv_extra, name, kind = ["--sysfs-root", sysfs], "B", "iap2"
    sim = Sim(a.devsim, port_dir, sim_args)
    drv = None
    try:
        drv = Driver(a.driver, port_dir, drv_extra)
        pipe = Pipe(drv.pipe_path)
        port = "ttyZ0" if target == "device" else "ttyB0"
        if target == "device":
            pipe.request("serial_connect", port=port, baud=DEVICE_RATE)
            pipe.wait_event("serial_connected")
        # Forget what came before the update. The simulator keeps at most 100000 items;
        # the 2 N + 2 update frames fit up to about 50000 blocks.
        sim.command(f"received {port}")
        if target == "device":
            pipe.request("iap_start", path=fw, baud=0)
        else:
            pipe.request("towmcu_start", port=port, path=fw)
        events = read_events(pipe, {f"{kind}_progress", f"{kind}_done", f"{kind}_log"},
                             f"{kind}_done", timeout=600)
        received = sim.command(f"received {port}")
        img = sim.command(f"image {name}")[0]
        pipe.close()
    finally:
        if drv:
            drv.stop()
        sim.stop()
        shutil.rmtree(work, True)
    n = (size + BLOCK - 1) // BLOCK
    done = events[-1][1]
    t_erase = next(t for t, e in events if e.get("status") == "擦除")
    t_end = next(t for t, e in events if e.get("status") == "完成")
    rate = DEVICE_RATE if target == "device" else BOARD_RATE
    limit, wire_bytes = line_limit_s(size, rate,
                                     BOARD_VERIFY_PAUSE_S if target == "board" else 0.0)
    logs = [e["message"] for _, e in events
            if e["type"].endswith("_log") and e["message"].startswith(("编程完成", "校验通过"))]
    return {
        "target": target, "paced": paced, "size": size, "blocks": n, "rate": rate,
        "success": done.get("success"), "error": done.get("error", ""),
        "image_ok": img["size"] == size and img["sha256"] == hashlib.sha256(data).hexdigest(),
        "time_s": round(t_end - t_erase, 3), "limit_s": round(limit, 3),
        "wire_bytes": wire_bytes, "ratio": round((t_end - t_erase) / limit, 3),
        "per_block": per_block_ms(received), "driver_logs": logs,
    }


def line_time_ms(rate, frame, extra_s=0.0):
    return round(((frame + 16) * 10 / rate + extra_s) * 1000, 3)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", default=DEFAULT_DRIVER)
    ap.add_argument("--devsim", default=DEFAULT_DEVSIM)
    ap.add_argument("--runs", type=int, default=3, help="runs of each case; medians reported")
    ap.add_argument("--size", type=int, default=256 * 1024, help="image size of the paced runs")
    ap.add_argument("--blocks", type=int, default=2000, help="blocks of the unpaced runs")
    ap.add_argument("--only", choices=("paced", "unpaced"))
    ap.add_argument("--target", choices=("device", "board"))
    ap.add_argument("--json", action="store_true", help="one JSON object per run")
    a = ap.parse_args()
    a.driver, a.devsim = os.path.abspath(a.driver), os.path.abspath(a.devsim)
    cases = [(t, p) for p in (True, False) for t in ("device", "board")
             if (a.only is None or a.only == ("paced" if p else "unpaced"))
             and (a.target is None or a.target == t)]
    results = {c: [] for c in cases}
    for i in range(a.runs):
        for target, paced in cases:
            size = a.size if paced else a.blocks * BLOCK
            r = run_once(a, target, paced, size)
            results[(target, paced)].append(r)
            if a.json:
                print(json.dumps(r, ensure_ascii=False))
            else:
                pb = r["per_block"]
                print(f"run {i + 1} {target} {'paced' if paced else 'unpaced'}: "
                      f"{r['blocks']} blocks, success {r['success']} {r['error']}, image "
                      f"{'equal' if r['image_ok'] else 'DIFFERS'}; erase..end {r['time_s']} s, "
                      f"line limit {r['limit_s']} s, ratio {r['ratio']}; per block ms "
                      f"program {pb.get('program')}, verify {pb.get('verify')}; "
                      f"{' | '.join(r['driver_logs'])}")
            sys.stdout.flush()
    if a.json:
        return
    print()
    for (target, paced), rs in results.items():
        rate = rs[0]["rate"]
        med = lambda f: median([f(r) for r in rs])  # noqa: E731
        prog = med(lambda r: r["per_block"]["program"]["median_ms"])
        ver = med(lambda r: r["per_block"]["verify"]["median_ms"])
        prog_mean = med(lambda r: r["per_block"]["program"]["mean_ms"])
        ver_mean = med(lambda r: r["per_block"]["verify"]["mean_ms"])
        images = "all equal" if all(r["image_ok"] for r in rs) else "SOME DIFFER"
        if paced:
            pause = BOARD_VERIFY_PAUSE_S if target == "board" else 0.0
            print(f"{target} paced @ {rate}, {rs[0]['size']} bytes ({rs[0]['blocks']} blocks), "
                  f"median of {len(rs)}: time {med(lambda r: r['time_s']):.3f} s "
                  f"(min {min(r['time_s'] for r in rs)}, max {max(r['time_s'] for r in rs)}), "
                  f"limit {rs[0]['limit_s']} s ({rs[0]['wire_bytes']} bytes on the line), "
                  f"ratio {med(lambda r: r['ratio']):.3f}; per block ms program {prog} "
                  f"(line {line_time_ms(rate, 78)}, mean {prog_mean}), verify {ver} "
                  f"(line{' + pause' if pause else ''} {line_time_ms(rate, 82, pause)}, "
                  f"mean {ver_mean}); images {images}")
        else:
            print(f"{target} unpaced, {rs[0]['blocks']} blocks, median of {len(rs)}: per block "
                  f"ms (simulator receive times, median of {WINDOW}-block windows) program "
                  f"{prog} (mean {prog_mean}), verify {ver} (mean {ver_mean}); whole flash "
                  f"{med(lambda r: r['time_s']):.3f} s; images {images}")


if __name__ == "__main__":
    main()
