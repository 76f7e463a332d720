#!/usr/bin/env python3
"""How often a streaming device's reports reach a network client: the gaps of the monitor stream.

The driver reads a dense report stream in batches about 1 ms apart and sends the monitor
datagrams of one batch together, so a client sees bursts of datagrams with about 1 ms
between bursts. Where the system stretches the driver's short waits (Windows 11 ignores the
timer resolution of a process whose windows are all hidden, unless it opts out), the bursts
come about 15.6 ms apart instead. This client shows which: it turns the monitor stream on,
listens for a while, and prints the datagram rate and the gaps between bursts.

Runs wherever Python 3 runs, Windows included (standard library only). Start the Net
service first (`zarnctl net start --port 5251`) and keep a device streaming meanwhile:
move the mouse on a pass-through device without pause, or on Linux run zarn-devsim with
--stream. Every change of the input state is one datagram, so a still mouse sends none.

  python bench/monitor_gaps.py [--host 127.0.0.1] [--port 5251] [--id 1] [--seconds 5]
                               [--burst-us 300] [--json]

Measured and reported only; nothing here is asserted.
"""
import argparse
import json
import socket
import struct
import sys
import time

CMD_MONITOR = 0x27388020
MONITOR_SIZE = 20


def command(sock, service, service_id, idx, cmd, param=0):
    sock.sendto(struct.pack("<IIII", service_id, param, idx, cmd), service)


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    at = min(len(sorted_values) - 1, max(0, round(q / 100 * (len(sorted_values) - 1))))
    return sorted_values[at]


def bursts_of(arrivals, burst_gap):
    """The start time of each burst: arrivals closer than burst_gap belong to one burst."""
    starts = []
    last = None
    for t in arrivals:
        if last is None or t - last > burst_gap:
            starts.append(t)
        last = t
    return starts


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=5251)
    ap.add_argument("--id", type=lambda s: int(s, 0), default=1, help="the driver's --net-id")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--burst-us", type=float, default=300.0,
                    help="datagrams closer than this belong to one burst")
    ap.add_argument("--json", action="store_true")
    args = ap.parse_args(argv)

    service = (args.host, args.port)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("", 0))
    sock.settimeout(0.2)
    command(sock, service, args.id, 1, CMD_MONITOR, sock.getsockname()[1])
    arrivals = []
    end = time.perf_counter() + args.seconds
    try:
        while time.perf_counter() < end:
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                continue
            except ConnectionResetError:  # Windows: the service's port was closed
                continue
            if len(data) == MONITOR_SIZE:
                arrivals.append(time.perf_counter())
    finally:
        command(sock, service, args.id, 2, CMD_MONITOR, 0)
        sock.close()

    starts = bursts_of(arrivals, args.burst_us / 1e6)
    gaps_ms = sorted((b - a) * 1000 for a, b in zip(starts, starts[1:]))
    result = {
        "datagrams": len(arrivals),
        "datagrams_per_s": round(len(arrivals) / args.seconds, 1),
        "bursts": len(starts),
        "per_burst": round(len(arrivals) / len(starts), 2) if starts else None,
        "burst_gap_ms_p10": percentile(gaps_ms, 10),
        "burst_gap_ms_p50": percentile(gaps_ms, 50),
        "burst_gap_ms_p90": percentile(gaps_ms, 90),
    }
    if args.json:
        print(json.dumps(result))
    elif not arrivals:
        print("no monitor datagram came: is the Net service started, is the id right, and "
              "does a device stream changes meanwhile?", file=sys.stderr)
        return 1
    else:
        def ms(v):
            return "-" if v is None else "%.2f ms" % v
        print("%d datagrams (%.0f/s) in %d bursts (%.1f per burst)"
              % (result["datagrams"], result["datagrams_per_s"], result["bursts"],
                 result["per_burst"]))
        print("gap between bursts: p10 %s, median %s, p90 %s"
              % (ms(result["burst_gap_ms_p10"]), ms(result["burst_gap_ms_p50"]),
                 ms(result["burst_gap_ms_p90"])))
    return 0 if arrivals else 1


if __name__ == "__main__":
    sys.exit(main())
