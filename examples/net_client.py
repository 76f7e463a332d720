#!/usr/bin/env python3
"""A small network client of the ZARN 8K driver's Net service (UDP).

It says hello (CMD_CONNECT), moves the mouse, clicks the left button, types the key "a",
then asks for the monitor stream, prints every monitor datagram that arrives for a few
seconds, turns the stream off again and exits 0. Every command waits for its ACK; when one
does not come, the client says so on stderr and exits 1.

Start the service first, from the UI, the tray menu, or:
    zarnctl net start --port 5251

Usage:
    python3 examples/net_client.py [--host HOST] [--port PORT] [--id ID]
                                   [--monitor-seconds N] [--timeout S] [--hex]

docs/net-protocol.md describes every datagram this client sends and receives.
Standard library only (Python 3.11).
"""
import argparse
import socket
import struct
import sys
import time

# Command codes: the header's `cmd` field.
CMD_CONNECT = 0xAF3C2828
CMD_MOUSE_MOVE = 0xAEDE7345
CMD_MOUSE_LEFT = 0x9823AE8D
CMD_KEYBOARD_ALL = 0x123C2C2F
CMD_MONITOR = 0x27388020

HEADER = struct.Struct("<IIII")       # mac, param, idx, cmd: 16 bytes, little-endian
MOUSE_BODY = struct.Struct("<Iiii40x")  # buttons, x, y, wheel, 40 unused bytes: 56 bytes
KEYBOARD_BODY = struct.Struct("<BB10s")  # modifier bits, unused byte, 10 key codes: 12 bytes
MONITOR = struct.Struct("<BBhhhBB10s")  # the 20-byte monitor datagram

MONITOR_SIZE = MONITOR.size

BUTTON_LEFT = 0x01
KEY_A = 0x04  # USB HID usage of the "a" key


class NoAck(Exception):
    pass


class NetClient:
    """One UDP socket; commands go out one at a time and each waits for its ACK.

    The same socket receives the monitor datagrams: the monitor command names this socket's
    own port, and the service sends them to the address the command came from.
    """

    def __init__(self, host, port, service_id, timeout, show_hex):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("", 0))  # any free port; the monitor command names it
        self.service = (host, port)
        self.service_id = service_id
        self.timeout = timeout
        self.show_hex = show_hex
        self.idx = 0  # ours to choose; the ACK echoes it, so we number the commands

    def close(self):
        self.sock.close()

    def local_port(self):
        return self.sock.getsockname()[1]

    def command(self, cmd, param=0, body=b""):
        """Sends one command and waits for its ACK: the same header with `param` zeroed."""
        self.idx += 1
        datagram = HEADER.pack(self.service_id, param, self.idx, cmd) + body
        expected_ack = HEADER.pack(self.service_id, 0, self.idx, cmd)
        self.trace(">>", datagram)
        self.sock.sendto(datagram, self.service)
        deadline = time.monotonic() + self.timeout
        while True:
            data = self.receive(deadline - time.monotonic())
            if data is None:
                raise NoAck(f"no ACK for command 0x{cmd:08X} (idx {self.idx}) within "
                            f"{self.timeout:g} s")
            if data == expected_ack:
                return
            if len(data) == MONITOR_SIZE:
                print_monitor(data)  # the stream may already (or still) be running

    def receive(self, timeout):
        """One datagram from the service, or None when none came within timeout."""
        if timeout <= 0:
            return None
        self.sock.settimeout(timeout)
        try:
            data, _sender = self.sock.recvfrom(2048)
        except socket.timeout:
            return None
        except ConnectionResetError:  # Windows: an earlier datagram met a closed port
            return None
        self.trace("<<", data)
        return data

    def trace(self, direction, data):
        """With --hex: the datagram, 16 bytes a row (">>" sent, "<<" received)."""
        if self.show_hex:
            print(f"{direction} {len(data)} bytes")
            for at in range(0, len(data), 16):
                print(f"   {at:04x}  {data[at:at + 16].hex(' ')}")

    # The commands, each with its body.

    def connect(self):
        self.command(CMD_CONNECT)

    def mouse(self, cmd, buttons=0, x=0, y=0, wheel=0, param=0):
        self.command(cmd, param, MOUSE_BODY.pack(buttons, x, y, wheel))

    def keyboard(self, modifiers, keys):
        codes = bytes(keys).ljust(10, b"\0")  # 0 marks an empty slot
        self.command(CMD_KEYBOARD_ALL, 0, KEYBOARD_BODY.pack(modifiers, 0, codes))

    def monitor(self, port):
        """Port 0 turns the stream off; another port turns it on, towards that port."""
        self.command(CMD_MONITOR, param=port)


def print_monitor(data):
    _mouse_part, buttons, x, y, wheel, _keyboard_part, modifiers, keys = MONITOR.unpack(data)
    held = [k for k in keys if k != 0]
    print(f"monitor: buttons=0x{buttons:02X} x={x} y={y} wheel={wheel} "
          f"mod=0x{modifiers:02X} keys={held}")


def parse_id(text):
    value = int(text, 0)  # decimal, or 0x-hex as the driver's --net-id takes it
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description="Drive the mouse and keyboard through the "
                                     "ZARN 8K driver's Net service, then watch the monitor.")
    parser.add_argument("--host", default="127.0.0.1", help="the driver's host (127.0.0.1)")
    parser.add_argument("--port", type=int, default=5251, help="the service's UDP port (5251)")
    parser.add_argument("--id", type=parse_id, default=1, dest="service_id",
                        help="the service id, the driver's --net-id (1)")
    parser.add_argument("--monitor-seconds", type=float, default=3.0,
                        help="how long to print the monitor stream (3)")
    parser.add_argument("--timeout", type=float, default=1.0,
                        help="how long to wait for each ACK, in seconds (1)")
    parser.add_argument("--hex", action="store_true", help="print every datagram in hex")
    args = parser.parse_args(argv)

    client = NetClient(args.host, args.port, args.service_id, args.timeout, args.hex)
    try:
        client.connect()
        print(f"connected to {args.host}:{args.port} (id 0x{args.service_id:08X})")

        client.mouse(CMD_MOUSE_MOVE, x=100, y=-50)
        print("moved the mouse by (100, -50)")

        # Each button command carries the whole button state: press, then release.
        client.mouse(CMD_MOUSE_LEFT, buttons=BUTTON_LEFT)
        client.mouse(CMD_MOUSE_LEFT, buttons=0)
        print("clicked the left button")

        # Each keyboard command carries every held key: "a" down, then nothing held.
        client.keyboard(0, [KEY_A])
        client.keyboard(0, [])
        print("typed the key a")

        client.monitor(client.local_port())
        print(f"monitor on, for {args.monitor_seconds:g} s")
        deadline = time.monotonic() + args.monitor_seconds
        while (left := deadline - time.monotonic()) > 0:
            data = client.receive(left)
            if data is not None and len(data) == MONITOR_SIZE:
                print_monitor(data)
        client.monitor(0)
        print("monitor off")
    except NoAck as e:
        print(f"error: {e}. Is the Net service started on {args.host}:{args.port}, is the "
              f"id right (the driver's --net-id), and does --net-allow admit this host?",
              file=sys.stderr)
        return 1
    except OSError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
