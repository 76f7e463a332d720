"""The device update scenarios that run on both builds: the Linux driver against zarn-devsim
(test_update_device.py) and the Windows driver under Wine (tests/wine/update_wine_test.py),
with the same faults and the same expected events.

Events are plain dicts in the order the driver writes their members; a "message" given as
Pattern(...) is a regular expression over the text (for texts that carry measured times).
Replies, images and frame lengths hold the bytes 0x00, 0x11 and 0x13 on purpose: a port left
with software flow control or NUL stripping loses them.
"""
import re

MS = r"\d+"
SECONDS = r"\S+"  # "%.2f" of a time that may be 0.00

# Update events only; the rest of what a UI sees is left out by the runners.
IGNORED_TYPES = ("device_list", "monitor_data", "ports_changed", "ports_list")


class Pattern:
    def __init__(self, regex):
        self.regex = regex

    def __repr__(self):
        return "re:" + self.regex


def log(message, cls=""):
    return {"type": "iap_log", "message": message, "cls": cls}


def log_re(regex, cls=""):
    return {"type": "iap_log", "message": Pattern(regex), "cls": cls}


def progress(current, total, status):
    return {"type": "iap_progress", "current": current, "total": total, "status": status}


def done(success, error="", code=None):
    ev = {"type": "iap_done", "success": success, "error": error}
    if code is not None:
        ev["code"] = code
    return ev


def connected(port, baud):
    return {"type": "serial_connected", "port": port, "baud": baud}


def matches(got, want):
    """Whether a parsed event equals the expected one (patterns matched in full)."""
    if not isinstance(got, dict) or list(got) != list(want):
        return False
    for key, value in want.items():
        if isinstance(value, Pattern):
            if not isinstance(got[key], str) or not re.fullmatch(value.regex, got[key]):
                return False
        elif got[key] != value or type(got[key]) is not type(value):
            return False
    return True


def mismatch_report(got, want):
    """None when the sequences match; else a side-by-side listing."""
    if len(got) == len(want) and all(matches(g, w) for g, w in zip(got, want)):
        return None
    lines = []
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else "<none>"
        w = want[i] if i < len(want) else "<none>"
        mark = "  " if i < len(got) and i < len(want) and matches(g, w) else "!!"
        lines.append(f"{mark} got  {g}\n   want {w}")
    return "\n".join(lines)


# --- the pieces of a job ----------------------------------------------------------------------

def no_retry_tail(n):
    return rf"重试块 0/{n}, 重试次数 0 \(最后: 块 -1 第 0 次 0ms\)"


def phase_progress(n, word):
    return [progress(k, n, f"{word} {k}/{n}") for k in range(1, n + 1)
            if (k - 1) % 10 == 0 or k == n]


def opening(size, port, b, rate_lines):
    return [log(f"固件大小: {size} 字节 ({size / 1024:.1f} KB)"),
            log(f"打开 {port} @ {b} ..."),
            log(f"已连接 @ {b}"),
            *rate_lines]


def kept(b):
    return [log(f"保持当前波特率 {b} (不切换)")]


def switched(b, r):
    return [log(f"切换波特率 {b} -> {r} ..."), log("波特率切换成功")]


def erase_ok(n, attempts="1"):
    return [log("发送擦除命令..."), progress(0, n, "擦除"),
            log_re(rf"擦除成功 \({MS}ms, 尝试 {attempts} 次, 最坏单次 {MS}ms\)")]


def programming(n, tail=None):
    return [log(f"开始编程 ({n} 块, 单块 3000 ms 超时) ..."),
            *phase_progress(n, "编程"),
            log_re(rf"编程完成: 总耗时 {SECONDS}s \({SECONDS} KB/s\), 单块最坏 {MS}ms / "
                   rf"平均 {MS}ms, " + (tail or no_retry_tail(n)))]


def verifying(n):
    return [log("开始校验..."), progress(0, n, "校验"), *phase_progress(n, "校验"),
            log_re(rf"校验通过: 总耗时 {SECONDS}s, 单块最坏 {MS}ms / 平均 {MS}ms, "
                   + no_retry_tail(n))]


def finished(n):
    return [log("发送结束命令..."), progress(n, n, "完成"),
            log("固件升级完成! 设备将重启进入 APP"), done(True),
            log("等待设备重启..."), log("重新连接设备...")]


def reconnected(port, b):
    return [connected(port, b), log(f"已重连 @ {b}", "info")]


def failed(text, code=None):
    return [log(text, "err"), done(False, text, code)]


# --- the table --------------------------------------------------------------------------------

# 61 bytes, two blocks; XON, XOFF and NUL recur in both.
IMAGE = bytes((0x00, 0x11, 0x13)[i // 4 % 3] if i % 4 == 0 else (i * 31 + 7) & 0xFF
              for i in range(61))
N = 2


# Before each job the runners leave the device's port with software flow control on (the
# simulator's "xonxoff"), as an earlier program may: every open must set the port up anew.


class Scenario:
    """faults: iapfault arguments set before the job; requested: the "baud" of iap_start;
    events(port, b): what the job sends from its first line; image: what the device holds
    afterwards (None: not checked); replug: the device is gone afterwards and is plugged in
    again before the next scenario; rate: the device's rate afterwards."""

    def __init__(self, label, faults, events, image=None, requested=0, replug=False,
                 rate=None):
        self.label = label
        self.faults = faults
        self.events = events
        self.image = image
        self.requested = requested
        self.replug = replug
        self.rate = rate


def _erase_refused(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), log("发送擦除命令..."),
            progress(0, N, "擦除"), *failed("擦除失败 (错误码: 0x11)")]


def _program_refused(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N),
            log(f"开始编程 ({N} 块, 单块 3000 ms 超时) ..."), *failed("编程块 1/2 失败 (0x13)")]


def _verify_refused(block):
    def events(port, b):
        return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N), *programming(N),
                log("开始校验..."), progress(0, N, "校验"),
                *phase_progress(N, "校验")[:block - 1],
                *failed(f"校验块 {block}/2 失败 — 固件不匹配", "FIRMWARE_MISMATCH")]
    return events


def _success(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N), *programming(N),
            *verifying(N), *finished(N), *reconnected(port, b)]


def _retried(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N),
            log(f"开始编程 ({N} 块, 单块 3000 ms 超时) ..."), progress(1, N, "编程 1/2"),
            log_re(rf"编程块 2/2 触发重试: 第 2/3 次成功, 最坏 {MS}ms, 块耗时 {MS}ms", "warn"),
            log("  ↳ 残留 0 字节:", "warn"),
            progress(2, N, "编程 2/2"),
            log_re(rf"编程完成: 总耗时 {SECONDS}s \({SECONDS} KB/s\), 单块最坏 {MS}ms / "
                   rf"平均 {MS}ms, 重试块 1/2, 重试次数 1 \(最后: 块 2 第 2 次 {MS}ms\)"),
            *verifying(N), *finished(N), *reconnected(port, b)]


def _late_erase(port, b):
    # The first erase reply comes about 10 ms after the first attempt gave up, while a read
    # of that attempt may still be pending, and before the second attempt begins: it is
    # dropped with the first attempt, and the second attempt waits for its own reply (every
    # reply is 20 ms late). (On a loaded machine the late reply may still make the first
    # attempt.) Block 1, which the device refuses, gets its own reply: a reply counted for a
    # later attempt would shift every later one, and the refusal would hit block 2.
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N, attempts="[12]"),
            log(f"开始编程 ({N} 块, 单块 3000 ms 超时) ..."), *failed("编程块 1/2 失败 (0x07)")]


def _gone(phase, port, b):
    text_re = (rf"{phase}块 2/2 全部超时: 3 次尝试, 最坏 {MS}ms, 残留 0 字节:")
    return [log_re(text_re, "err"),
            {"type": "iap_done", "success": False, "error": Pattern(text_re)}]


def _unplugged_programming(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N),
            log(f"开始编程 ({N} 块, 单块 3000 ms 超时) ..."), progress(1, N, "编程 1/2"),
            *_gone("编程", port, b)]


def _unplugged_verifying(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N), *programming(N),
            log("开始校验..."), progress(0, N, "校验"), progress(1, N, "校验 1/2"),
            *_gone("校验", port, b)]


def _erase_unanswered(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), log("发送擦除命令..."),
            progress(0, N, "擦除"),
            log_re(rf"擦除超时: 尝试 3/3 次 \(单次上限 3000ms, 最坏 {MS}ms\), 残留 0 字节:",
                   "err"),
            *failed("擦除: 响应超时")]


def _reconnection_fails(port, b):
    return [*opening(len(IMAGE), port, b, kept(b)), *erase_ok(N), *programming(N),
            *verifying(N), *finished(N), log("自动重连失败，请手动连接", "warn")]


SWITCH_TO = 460800


def _rate_switched(port, b):
    return [*opening(len(IMAGE), port, b, switched(b, SWITCH_TO)), *erase_ok(N),
            *programming(N), *verifying(N), *finished(N), *reconnected(port, SWITCH_TO)]


# In this order a driver and a device can run them one after another: the main connection
# keeps its port and rate through the failures, and the rate switch comes last.
SCENARIOS = [
    Scenario("erase refused with 0x11", ["status erase 17"], _erase_refused),
    Scenario("block 1 refused with 0x13", ["status program 19"], _program_refused),
    Scenario("verify block 1 refused with 0x11", ["status verify 17"], _verify_refused(1)),
    Scenario("verify mismatch at block 2", ["mismatch 2"], _verify_refused(2), image=IMAGE),
    Scenario("replies carrying 00 11 13 after the status", ["replydata 001113"], _success,
             image=IMAGE),
    Scenario("block 2 lost once, answered on the second attempt", ["drop 3"], _retried,
             image=IMAGE),
    Scenario("erase answered after its attempt ended",
             ["delay 20", "late 1 2990", "status program 7"], _late_erase),
    Scenario("unplugged after block 1", ["unplug-after 2"], _unplugged_programming,
             replug=True),
    Scenario("unplugged after verify block 1", ["unplug-after 4"], _unplugged_verifying,
             image=IMAGE, replug=True),
    Scenario("erase never answered", ["dropall erase"], _erase_unanswered),
    # erase, 2 program, 2 verify, end: the device is gone after the end frame
    Scenario("reconnection fails", ["unplug-after 6"], _reconnection_fails, image=IMAGE,
             replug=True),
    Scenario("rate switched before the erase", [], _rate_switched, image=IMAGE,
             requested=SWITCH_TO, rate=SWITCH_TO),
]


# --- main connection frames holding the same bytes --------------------------------------------

def reply_of_length(total, code=700):
    """A device reply text whose serial frame is `total` bytes long (length field included)."""
    head = '{"code":%d,"message":"' % code
    tail = '"}'
    fill = total - 14 - len(head) - len(tail)
    assert fill > 0
    return head + ("x" * fill) + tail


# (text, forwarded?): frames whose length fields are 00 11, 00 13, 01 11 and 01 13, each
# followed by a short forwarded reply, so that a byte lost on the way shows as a lost or
# merged frame. The first two are too short to be forwarded, but must still be taken whole.
RELAYED_REPLIES = [
    ("{ }", False), ('{"code":701,"message":"a"}', True),
    ('{"a"}', False), ('{"code":702,"message":"b"}', True),
    (reply_of_length(0x111), True), ('{"code":703,"message":"c"}', True),
    (reply_of_length(0x113, 704), True), ('{"code":705,"message":"d"}', True),
]
