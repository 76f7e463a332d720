#!/usr/bin/env python3
"""UDP command -> frame on the serial line: the driver side by side with socat.

Driver: a pseudo-terminal opened by this script stands for the device (its slave is
connected with "serial_connect", so it serves every role; nothing answers on it). Each
CMD_MOUSE_MOVE datagram (x = a running number) sent to the Net service must come out on the
pty as the frame of {"cmd":30,"x":N,"y":0,"c":1}; the time from sendto() to the moment the
whole frame has been read from the master is one sample. The ACK's round trip (sendto() to its recv) is noted too.

Floor: socat relaying UDP to a pty (`socat -u UDP-RECV:PORT PTY,link=...,raw,echo=0`): the
same 72-byte datagram sent to socat, timed until its 72 bytes are read from the pty's other
side. That is what any relay of datagrams to a pty costs on this machine.

The two are measured in one run, one command in flight at a time, alternating, with a short
pause between commands, so both meet the same machine load. Reported: median, p99, p99.9
and max per path, and the driver's median as a multiple of socat's.

Run (Linux, after `cmake --build --preset linux`; socat installed, see
scripts/setup-debian.sh):

  python3 bench/net_latency_bench.py [--driver PATH] [--count 3000] [--gap-ms 1] [--json]

Measured and reported only; nothing here is asserted.
"""
import argparse
import json
import os
import select
import socket
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import DEFAULT_DRIVER, Driver, free_udp_port, mouse_move, summary_us  # noqa: E402

PORT = "ttyB0"
BAUD = 115200


def read_until(fd, buf, done, timeout=1.0):
    """Reads fd into buf (a bytearray) until done(buf); False on time-out."""
    deadline = time.monotonic() + timeout
    while not done(buf):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False
        buf += os.read(fd, 4096)
    return True


def drain(fd, quiet=0.2):
    while select.select([fd], [], [], quiet)[0]:
        if not os.read(fd, 65536):
            return


def start_socat(work):
    port = free_udp_port()
    link = os.path.join(work, "socat-pty")
    proc = subprocess.Popen(["socat", "-u", f"UDP-RECV:{port},bind=127.0.0.1",
                             f"PTY,link={link},raw,echo=0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.exists(link):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise RuntimeError("socat did not start (is it installed?)")
        time.sleep(0.01)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return proc, port, fd


def run(driver_path, count, gap_ms):
    drv = Driver(driver_path)
    master, slave = os.openpty()
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), os.path.join(drv.port_dir, PORT))
    socat = None
    socat_fd = -1
    try:
        pipe = drv.pipe()
        pipe.request("serial_connect", port=PORT, baud=BAUD)
        pipe.wait_event("serial_connected")
        net_port = free_udp_port()
        drv.net_start(pipe, net_port)
        socat, socat_port, socat_fd = start_socat(drv.work)
        drain(master)  # whatever the connect sent

        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        drv_addr = ("127.0.0.1", net_port)
        socat_addr = ("127.0.0.1", socat_port)
        lat_drv, lat_ack, lat_socat = [], [], []
        missing_drv = missing_socat = 0
        buf = bytearray()
        for i in range(1, count + 1):
            # Driver: datagram -> frame on the line, and the ACK.
            want = b'"x":%d,' % i
            buf.clear()
            t0 = time.perf_counter_ns()
            udp.sendto(mouse_move(i, 0, idx=i), drv_addr)
            framed = acked = False
            deadline = time.monotonic() + 1.0
            while not (framed and acked) and time.monotonic() < deadline:
                fds = ([] if framed else [master]) + ([] if acked else [udp])
                ready = select.select(fds, [], [], max(0.0, deadline - time.monotonic()))[0]
                now = time.perf_counter_ns()
                if master in ready:
                    buf += os.read(master, 4096)
                    if want in buf and buf.endswith(b"<END>"):
                        framed = True
                        lat_drv.append(now - t0)
                if udp in ready:
                    udp.recv(64)
                    acked = True
                    lat_ack.append(now - t0)
            missing_drv += 0 if framed else 1
            time.sleep(gap_ms / 1000.0)

            # socat: the same datagram -> its 72 bytes on the pty.
            packet = mouse_move(i, 0, idx=i)
            buf.clear()
            t0 = time.perf_counter_ns()
            udp.sendto(packet, socat_addr)
            if read_until(socat_fd, buf, lambda b: len(b) >= len(packet)):
                lat_socat.append(time.perf_counter_ns() - t0)
            else:
                missing_socat += 1
            time.sleep(gap_ms / 1000.0)
        d, s = summary_us(lat_drv), summary_us(lat_socat)
        return {
            "count": count,
            "driver_us": d,
            "driver_missing": missing_drv,
            "ack_rtt_us": summary_us(lat_ack),
            "socat_us": s,
            "socat_missing": missing_socat,
            "median_ratio": round(d["p50"] / s["p50"], 2) if s["p50"] else None,
        }
    finally:
        if socat is not None:
            socat.terminate()
            socat.wait(5)
        if socat_fd >= 0:
            os.close(socat_fd)
        drv.stop()
        os.close(master)
        os.close(slave)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--driver", default=DEFAULT_DRIVER)
    ap.add_argument("--count", type=int, default=3000, help="commands per path")
    ap.add_argument("--gap-ms", type=float, default=1.0, help="pause after each command")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args()
    r = run(os.path.abspath(a.driver), a.count, a.gap_ms)
    if a.json:
        print(json.dumps(r))
        return
    for key, name in (("driver_us", "driver (UDP -> frame on the pty)"),
                      ("socat_us", "socat  (UDP -> bytes on the pty) "),
                      ("ack_rtt_us", "driver ACK round trip            ")):
        v = r[key]
        print(f"{name}: p50 {v['p50']} us, p99 {v['p99']} us, p99.9 {v['p99.9']} us, "
              f"max {v['max']} us")
    print(f"{r['count']} commands per path; missing: driver {r['driver_missing']}, socat "
          f"{r['socat_missing']}; driver median / socat median = {r['median_ratio']}")


if __name__ == "__main__":
    main()
