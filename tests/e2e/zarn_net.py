"""A real UDP client of the driver's Net service: the datagrams a network client sends, the
ACK it expects back, the monitor datagrams it receives, and the request lines and event
bodies of the service on the control pipe. Standard library only; the Wine tests load this
file too.
"""
import json
import socket
import struct
import threading
import time

# Command codes of the datagram header.
CMD_CONNECT = 0xAF3C2828
CMD_MOUSE_MOVE = 0xAEDE7345
CMD_MOUSE_AUTOMOVE = 0xAEDE7346
CMD_BAZER_MOVE = 0xA238455A
CMD_MOUSE_LEFT = 0x9823AE8D
CMD_MOUSE_RIGHT = 0x238D8212
CMD_MOUSE_MIDDLE = 0x97A3AE8D
CMD_MOUSE_WHEEL = 0xFFEEAD38
CMD_KEYBOARD_ALL = 0x123C2C2F
CMD_MASK_MOUSE = 0x23234343
CMD_UNMASK_ALL = 0x23344343
CMD_MONITOR = 0x27388020
CMD_REBOOT = 0xAA8855AA

DEFAULT_PORT = 5251
START_FAILED = "Net 服务启动失败"

# The statistics of a service that was just started or stopped.
ZERO_STATS = {"total": 0, "c": {"mouse": 0, "kbd": 0, "ctrl": 0, "other": 0},
              "client": {"ip": "", "port": 0, "sessions": 0, "seenMs": 0, "active": 0},
              "ring": []}

# How long a datagram that gets no answer is waited for.
NO_ANSWER_WAIT = 0.5


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def line(type_, **members):
    """A request or event line (bytes) with the members in the order given."""
    return compact({"type": type_, **members}).encode("utf-8")


def net_start(port=None):
    return line("net_start") if port is None else line("net_start", port=port)


NET_STOP = line("net_stop")
GET_NET_STAT = line("get_net_stat")


def net_started(port, ip, net_id):
    return line("net_started", port=port, ip=ip, mac="%08X" % net_id)


NET_STOPPED = line("net_stopped")
NET_ERROR = line("net_error", message=START_FAILED)


def net_stat(body):
    return line("net_stat", **body)


def header(cmd, param=0, idx=0, mac=1):
    return struct.pack("<IIII", mac & 0xFFFFFFFF, param & 0xFFFFFFFF, idx & 0xFFFFFFFF,
                       cmd & 0xFFFFFFFF)


def mouse(cmd, buttons=0, x=0, y=0, wheel=0, param=0, idx=0, mac=1, length=72):
    """A mouse command: header and the 56-byte body (cut or padded to `length`)."""
    data = header(cmd, param, idx, mac) + struct.pack("<Iiii", buttons & 0xFFFFFFFF, x, y,
                                                      wheel) + bytes(40)
    return data[:length] + bytes(max(0, length - len(data)))


def keyboard(ctrl, keys=(), idx=0, mac=1, length=28):
    """CMD_KEYBOARD_ALL: modifier byte, one unread byte, ten key codes."""
    body = bytes([ctrl, 0xEE]) + bytes(keys) + bytes(10 - len(keys))
    return (header(CMD_KEYBOARD_ALL, 0, idx, mac) + body)[:length]


def ack_of(datagram):
    """The ACK: the received header with `param` zeroed."""
    return datagram[:4] + bytes(4) + datagram[8:16]


def free_udp_port(host="0.0.0.0"):
    """A port no UDP socket holds right now (the system's choice for port 0)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def local_ipv4():
    """The address the driver announces: the first address the host name resolves to that is
    not 127.0.0.1, else the first one, else 127.0.0.1."""
    try:
        name = socket.gethostname()
        infos = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_DGRAM)
    except OSError:
        return "127.0.0.1"
    addresses = [i[4][0] for i in infos]
    for a in addresses:
        if a != "127.0.0.1":
            return a
    return addresses[0] if addresses else "127.0.0.1"


class UdpClient:
    """One UDP socket of a network client, bound to a loopback address."""

    def __init__(self, service_port, bind="127.0.0.1", service_host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, 0))
        self.target = (service_host, service_port)

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, datagram):
        self.sock.sendto(datagram, self.target)

    def receive(self, timeout):
        """One datagram (bytes) or None within timeout."""
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data, _ = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        return data

    def drain(self):
        """Everything already waiting, as a list."""
        out = []
        while True:
            got = self.receive(0.001)
            if got is None:
                return out
            out.append(got)

    def ask(self, datagram, timeout=5.0):
        """Sends and returns the answer (None when none came within timeout)."""
        self.send(datagram)
        return self.receive(timeout)

    def silent(self, datagram, wait=NO_ANSWER_WAIT):
        """Sends and returns what came back within `wait` (a list, empty when nothing)."""
        self.send(datagram)
        out = []
        deadline = time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            got = self.receive(left)
            if got is not None:
                out.append(got)


class Flood:
    """A local sender that sends datagrams as fast as it can, on a thread of its own, while
    the `with` block runs; answers are drained and not counted. `make(n)` gives datagram n."""

    def __init__(self, client, make):
        self.client = client
        self.make = make
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.client.sock.setblocking(False)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.client.sock.setblocking(True)

    def _run(self):
        sock = self.client.sock
        while not self._stop.is_set():
            try:
                sock.sendto(self.make(self.sent), self.client.target)
                self.sent += 1
            except (BlockingIOError, InterruptedError):
                pass
            try:
                while True:
                    sock.recv(64)
            except (BlockingIOError, InterruptedError, ConnectionError):
                pass


# Pushes of the statistics a flood may cause: a burst of 20, then one per 50 ms.
def flood_push_bound(seconds):
    return 20 + seconds / 0.05


def monitor_fields(packet):
    """A 20-byte monitor datagram as a dict (little-endian, signed 16-bit moves)."""
    kind_mouse, buttons, x, y, wheel, kind_kbd, mod = struct.unpack("<BBhhhBB", packet[:10])
    return {"mouse_part": kind_mouse, "buttons": buttons, "x": x, "y": y, "wheel": wheel,
            "kbd_part": kind_kbd, "mod": mod, "keys": list(packet[10:20])}


def check_monitor_packet(test, packet, mouse_values=None):
    """The fixed bytes of a monitor datagram of the simulator's streams: 20 bytes, mouse part
    1, keyboard part 2, the moves the simulator sends (x ±2, y ±1, no buttons, no wheel), no
    modifier, and key 4 or nothing held."""
    test.assertEqual(len(packet), 20, packet.hex())
    f = monitor_fields(packet)
    test.assertEqual((f["mouse_part"], f["kbd_part"]), (1, 2), packet.hex())
    test.assertEqual((f["buttons"], f["wheel"], f["mod"]), (0, 0, 0), packet.hex())
    # (0, 0) while only the keyboard has reported.
    test.assertIn((f["x"], f["y"]),
                  mouse_values or [(2, 1), (2, -1), (-2, 1), (-2, -1), (0, 0)], packet.hex())
    test.assertIn(f["keys"], [[0] * 10, [4] + [0] * 9], packet.hex())
    return f
