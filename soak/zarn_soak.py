#!/usr/bin/env python3
"""Soak runs of the built driver against zarn-devsim: many bounded rounds of the things that
go wrong in use, watching that every round ends as it should and that the driver's open
descriptors, threads and resident memory do not grow. Not part of CI; see soak/README.md.

Subcommands:
  unplug-device   device update (iap_start), the device pulled at a random point
  unplug-board    two-MCU update (towmcu_start), the port in use pulled at a random point
  cancel-device   iap_start, then iap_cancel after a random delay
  cancel-board    towmcu_start, then towmcu_cancel after a random delay
  pipe-giveup     a UI stays connected while other clients connect, send a line and leave
  follow          --reconnect: a streaming device unplugged and plugged again, every report
                  after each reconnect accounted for
  all             each of the above but follow, with its default counts

Exit status: 0 every round behaved and the drift stayed within bounds, 1 something
misbehaved (listed at the end), 2 the run could not be set up.
Standard library only; reuses the end-to-end helpers in tests/e2e.
"""
import argparse
import bisect
import json
import os
import random
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

# The helpers read the programs' paths from the environment; set_programs() fills it first.
from zarn_e2e import (GET_VERSION, Client, Driver, log_texts,  # noqa: E402
                      proc_entries, serial_connect)
from devsim_client import DevSim  # noqa: E402
from e2e_update import image_of, request  # noqa: E402

PROGRAMS = {"ZARN_DRIVER": ("src/zarn8k-driver", "src/main/zarn8k-driver"),
            "ZARN_DEVSIM": ("tools/zarn-devsim",)}

# Lines the rounds neither expect nor forbid (checked as JSON by the client, then left out).
IGNORED = ("device_list", "monitor_data", "ports_changed", "ports_list")
BUSY = "升级正在进行中"
CANCELLED = "用户取消"

JOB_TIMEOUT = 60.0     # the longest a job may take to send its done event (3 x 3 s per frame)
QUIET = 0.8            # a round's events are over when nothing comes for this long
SETTLE_TIMEOUT = 10.0  # for the thread count to come back after a job


class SetupError(Exception):
    pass


def set_programs(build):
    for var, candidates in PROGRAMS.items():
        if os.environ.get(var):
            continue
        for rel in candidates:
            path = os.path.join(build, rel)
            if os.access(path, os.X_OK):
                os.environ[var] = path
                break
        else:
            raise SetupError(f"{var} not set and none of {candidates} under {build}")


# ---------------------------------------------------------------------------------------
# Samples of the driver process


class Sample:
    def __init__(self, pid):
        self.fds = proc_entries(pid, "fd")
        self.threads = proc_entries(pid, "task")
        self.rss_kib = 0
        self.fd_targets = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:  # closed meanwhile
                continue
            # pts numbers and socket/pipe inodes vary; the kind of descriptor does not
            kind = re.sub(r"\d+", "N", target)
            self.fd_targets[kind] = self.fd_targets.get(kind, 0) + 1
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    self.rss_kib = int(line.split()[1])

    def __str__(self):
        return f"fd {self.fds:3d}  thr {self.threads:2d}  rss {self.rss_kib / 1024:6.1f} MiB"


# Longer than the driver's short-lived timers (the port list is sent 400 ms after the last
# change, from a timer of its own), so that one pending is not taken for a descriptor more.
STABLE = 0.6


def settled_sample(pid, timeout=SETTLE_TIMEOUT):
    """A sample once descriptors and threads have stopped changing (two equal readings
    STABLE seconds apart): what is on its way out is not counted as drift."""
    end = time.monotonic() + timeout
    last = Sample(pid)
    while time.monotonic() < end:
        time.sleep(STABLE)
        now = Sample(pid)
        if (now.fds, now.threads) == (last.fds, last.threads):
            return now
        last = now
    return last


class Report:
    """Round lines, outcome counts, samples and the list of what misbehaved."""

    def __init__(self, name, args):
        self.name = name
        self.args = args
        self.outcomes = {}
        self.faults = []
        self.samples = []
        self.pending = []  # details to print below the next round line
        self.t0 = time.monotonic()

    def say(self, text):
        print(text, flush=True)

    def round(self, n, what, outcome, seconds, sample, notes=()):
        self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
        extra = ("  ! " + "; ".join(notes)) if notes else ""
        self.say(f"  r{n:03d} {what:<16} {outcome:<34} {seconds:5.2f}s  {sample}{extra}")
        for line in self.pending:
            self.say("       " + line)
        self.pending = []
        for note in notes:
            self.fault(f"round {n}: {note}")

    def later(self, text):
        self.pending.append(text)

    def fault(self, text):
        self.faults.append(text)

    def sample(self, label, sample):
        self.samples.append((label, sample))
        self.say(f"  sample {label:<9} {sample}")

    def finish(self, warm, end):
        a = self.args
        d_fd = end.fds - warm.fds
        d_thr = end.threads - warm.threads
        d_rss = (end.rss_kib - warm.rss_kib) / 1024
        self.say(f"  outcomes: " + ", ".join(f"{k} x{v}" for k, v in sorted(self.outcomes.items())))
        first = self.samples[0][1]
        self.say(f"  drift end - warm-up: fd {d_fd:+d}  thr {d_thr:+d}  rss {d_rss:+.1f} MiB"
                 f"   (end - start: fd {end.fds - first.fds:+d}  thr {end.threads - first.threads:+d}"
                 f"  rss {(end.rss_kib - first.rss_kib) / 1024:+.1f} MiB)"
                 f"   bounds: fd +{a.max_fd}  thr +{a.max_threads}  rss +{a.max_rss_mib} MiB")
        if d_fd > a.max_fd:
            grown = {k: end.fd_targets.get(k, 0) - warm.fd_targets.get(k, 0)
                     for k in set(end.fd_targets) | set(warm.fd_targets)}
            grown = ", ".join(f"{k} {v:+d}" for k, v in sorted(grown.items()) if v)
            self.fault(f"descriptors grew by {d_fd} ({grown})")
        if d_thr > a.max_threads:
            self.fault(f"threads grew by {d_thr}")
        if d_rss > a.max_rss_mib:
            self.fault(f"resident memory grew by {d_rss:.1f} MiB")

    def verdict(self):
        took = time.monotonic() - self.t0
        if self.faults:
            self.say(f"{self.name}: MISBEHAVED ({len(self.faults)}) in {took:.0f} s:")
            for f in self.faults:
                self.say("  - " + f)
            return 1
        self.say(f"{self.name}: ok in {took:.0f} s")
        return 0


def short(text, width=40):
    return text if len(text) <= width else text[:width - 1] + "…"


def outcome_of(done):
    if done is None:
        return "NO DONE EVENT"
    if done.get("success"):
        return "ok"
    # Numbers and details vary from round to round; the kind of failure does not.
    parts = done.get("error", "").split(": ")
    # "编程块 3/10 全部超时: 3 次尝试, ...": the head names it; "擦除: 响应超时": both do
    head = ": ".join(parts[:2]) if " " not in parts[0] else parts[0]
    return "fail " + short(re.sub(r"\d+", "N", head), 30)


# ---------------------------------------------------------------------------------------
# The UI connection of a round


class Ui:
    """The UI's connection. Every line is kept in the list of the current round; a done
    event that comes after a round was closed is counted in the next one, which then shows
    two."""

    def __init__(self, driver, done_type):
        self.client = Client(driver.pipe, ignore_types=IGNORED)
        self.done_type = done_type
        self.events = []
        self.done_at = None  # when the round's first done event was read

    def close(self):
        self.client.close()

    def send(self, *lines):
        self.client.request(*lines)

    def take(self):
        """The round's events so far; the next round starts with an empty list."""
        got, self.events = self.events, []
        self.done_at = None
        return got

    def next_event(self, timeout):
        _, parsed = self.client.read_lines(count=1, timeout=timeout)
        if parsed:
            self.events.append(parsed[0])
            if parsed[0].get("type") == self.done_type and self.done_at is None:
                self.done_at = time.monotonic()
            return parsed[0]
        return None

    def pump(self, seconds):
        """Reads (and keeps) what arrives for `seconds`: a wait that keeps arrival times."""
        self.until(lambda e: False, seconds)

    def first_of(self, types, timeout):
        """The round's first event of one of these types, read now if none has come yet."""
        for e in self.events:
            if e.get("type") in types:
                return e
        return self.until(lambda e: e.get("type") in types, timeout)

    def first_done(self, timeout):
        return self.first_of((self.done_type,), timeout)

    def until(self, predicate, timeout):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            e = self.next_event(left)
            if e is not None and predicate(e):
                return e
            if e is None and self.client.eof:
                return None

    def drain(self, quiet=QUIET, limit=20.0):
        """Reads until nothing arrives for `quiet` seconds (at most `limit`)."""
        end = time.monotonic() + limit
        while time.monotonic() < end and not self.client.eof:
            if self.next_event(quiet) is None:
                return

    def done_events(self, events):
        return [e for e in events if e.get("type") == self.done_type]

    @staticmethod
    def busy_lines(events):
        return [e for e in events if e.get("message") == BUSY]


# ---------------------------------------------------------------------------------------
# One soak run: simulator, driver, UI


class Rig:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"zarn-soak-{name}-")
        self.port_dir = os.path.join(self.dir, "ports")
        self.sim = None
        self.driver = None
        self.ui = None
        self.stopped = False

    def start(self, devices=(), sim_args=(), driver_args=(), done_type="iap_done", ui=True):
        if devices or sim_args:
            self.sim = DevSim(self.port_dir, devices, extra_args=["--no-ack", *sim_args])
        os.makedirs(self.port_dir, exist_ok=True)
        self.driver = Driver(self.dir, extra_args=["--port-dir", self.port_dir, *driver_args])
        self.driver.start()
        if ui:
            self.ui = Ui(self.driver, done_type)

    @property
    def pid(self):
        return self.driver.proc.pid

    def alive(self):
        return self.driver.proc.poll() is None

    def firmware(self, data):
        path = os.path.join(self.dir, "fw.bin")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def plugged(self):
        return {d["port"]: d["plugged"] for d in self.sim.ok("list")}

    def state(self):
        self.ui.send(request("get_state"))
        return self.ui.until(lambda e: e.get("type") == "state", 10.0)

    def ensure_connected(self, port, baud):
        """The main connection on `port` again (after an unplug or a failed job). Returns a
        note when that does not work."""
        st = self.state()
        if st is None:
            return "no answer to get_state"
        if st["serialConnected"] and st["serialPort"] == port:
            return None
        self.ui.send(serial_connect(port, baud))
        e = self.ui.until(lambda e: e.get("type") in ("serial_connected", "serial_error"), 30.0)
        if e is None or e["type"] != "serial_connected":
            return f"main connection to {port} not restored: {e}"
        return None

    def stop_driver(self, report):
        """SIGTERM; the driver must end with 0 in time. Returns its exit code or None."""
        if self.stopped:
            return self.driver.proc.returncode
        self.stopped = True
        t0 = time.monotonic()
        try:
            code = self.driver.stop(timeout=15.0)
        except Exception as e:  # did not end in time
            report.fault(f"driver did not stop: {e}")
            self.driver.kill()
            return None
        if code != 0:
            report.fault(f"driver exit {code} on SIGTERM")
        report.say(f"  driver stopped with {code} in {time.monotonic() - t0:.1f} s")
        return code

    def stop(self, report):
        if self.ui:
            self.ui.close()
        if self.driver and self.driver.proc and not self.stopped:
            if not self.alive():
                report.fault(f"driver gone (exit {self.driver.proc.returncode})")
                self.driver.kill()
            else:
                self.stop_driver(report)
        if self.sim:
            try:
                self.sim.stop()
            except Exception:
                self.sim.kill()

    def cleanup(self, report):
        if self.args.keep or report.faults:
            report.say(f"  files kept in {self.dir}")
        else:
            shutil.rmtree(self.dir, True)


def timed_run(name, args, body):
    report = Report(name, args)
    rig = Rig(args, name)
    try:
        body(rig, report)
    except SetupError:
        raise
    except Exception as e:  # a round that could not go on: report it, end the run
        report.fault(f"run aborted: {type(e).__name__}: {e}")
    finally:
        rig.stop(report)
    code = report.verdict()
    rig.cleanup(report)
    return code


# ---------------------------------------------------------------------------------------
# The two update jobs


class DeviceJob:
    name = "device"
    done_type = "iap_done"
    port = "ttyZ0"
    baud = 921600
    fault_target = "ttyZ0"

    def __init__(self, rig):
        self.rig = rig

    def start_rig(self):
        self.rig.start(devices=[f"{self.port}:{self.baud}"], done_type=self.done_type)

    def start_line(self, fw):
        return request("iap_start", path=fw, baud=0)

    # After a successful update the job waits 2 s for the device to restart, probes it and
    # reopens the main connection; these lines close that step.
    END_LINES = ("自动重连失败，请手动连接",)
    END_PREFIX = "已重连 @ "

    def wait_end(self, done):
        if not done.get("success"):
            return
        self.rig.ui.until(lambda e: e.get("message", "").startswith(self.END_PREFIX)
                          or e.get("message") in self.END_LINES, 10.0)

    def cancel_line(self):
        return request("iap_cancel")

    def frames(self, blocks):
        return 2 * blocks + 2  # erase, program, verify, end

    def pull_target(self):
        return self.port

    def restore(self):
        """Plugs back what the round pulled and reconnects the main connection."""
        plugged = self.rig.plugged()
        if not plugged.get(self.port):
            self.rig.sim.ok(f"plug {self.port}")
        return self.rig.ensure_connected(self.port, self.baud)


class BoardJob(DeviceJob):
    name = "board"
    done_type = "iap2_done"
    port = "ttyB0"
    baud = 115200
    fault_target = "B"

    def start_rig(self):
        sysfs = os.path.join(self.rig.dir, "sys")
        os.makedirs(sysfs, exist_ok=True)
        self.rig.start(sim_args=["--board", "B:ttyB0:ttyB1", "--sysfs-root", sysfs],
                       driver_args=["--sysfs-root", sysfs], done_type=self.done_type)

    def start_line(self, fw):
        return request("towmcu_start", port=self.port, path=fw)

    def wait_end(self, done):
        # The job gave the main connection up, so it ends by reopening it, whatever the
        # outcome.
        self.rig.ui.until(lambda e: e.get("message") in ("已重新连接串口", "串口自动重连失败，请手动连接"),
                          10.0)

    def cancel_line(self):
        return request("towmcu_cancel")

    def pull_target(self):
        """The port the update frames go to: the loader port while it is there, else the
        application port (the job is still looking for the loader)."""
        plugged = self.rig.plugged()
        return "B-iap" if plugged.get("B-iap") else self.port

    def restore(self):
        plugged = self.rig.plugged()
        for p in ("ttyB0", "ttyB1"):
            if not plugged.get(p):
                self.rig.sim.ok(f"plug {p}")
        # A loader port pulled while the board is still in its loader comes back, as a
        # replugged board in download mode would.
        board = self.rig.sim.board("B")
        if board["download"] == "present" and not plugged.get("B-iap"):
            self.rig.sim.ok("plug B-iap")
        return self.rig.ensure_connected(self.port, self.baud)


JOBS = {"device": DeviceJob, "board": BoardJob}


def image_ok(rig, job, data):
    img = rig.sim.image(job.fault_target)
    return img["size"] == len(data) and img["hex"].lower() == data.hex()


def wait_threads(pid, at_most, timeout=SETTLE_TIMEOUT):
    """Waits until the driver runs at most `at_most` threads; True when it does."""
    end = time.monotonic() + timeout
    while proc_entries(pid, "task") > at_most:
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def finish_round(rig, job, report, t0, threads_before, n, what, data, extra_ok=()):
    """Waits for the round's done event and for the job to end; returns (outcome, seconds
    to the done event, seconds to the job's last line, notes)."""
    ui = rig.ui
    done = ui.first_done(JOB_TIMEOUT)
    took = (ui.done_at or time.monotonic()) - t0
    notes = []
    if done is None:
        notes.append(f"no {job.done_type} within {JOB_TIMEOUT:.0f} s")
    else:
        job.wait_end(done)
    ended = time.monotonic() - t0
    ui.drain()
    if rig.alive() and not wait_threads(rig.pid, threads_before):
        notes.append(f"job thread still running {SETTLE_TIMEOUT:.0f} s after the round"
                     f" ({proc_entries(rig.pid, 'task')} threads, {threads_before} before)")
    if not rig.alive():
        notes.append(f"driver gone (exit {rig.driver.proc.returncode})")
        return outcome_of(done), took, ended, notes
    err = job.restore()
    if err:
        notes.append(err)
    events = ui.take()
    dones = ui.done_events(events)
    if len(dones) > 1:
        notes.append(f"{len(dones)} done events: {[d.get('error') for d in dones]}")
    if ui.busy_lines(events):
        notes.append("start refused as busy")
    if done is not None and done.get("success") and not image_ok(rig, job, data):
        notes.append("success reported but the image differs")
    if done is not None and not done.get("success") and extra_ok:
        if done.get("error") not in extra_ok:
            notes.append(f"unexpected error: {done.get('error')}")
    # (only where the outcome column left something out)
    if rig.args.verbose and done is not None and re.search(r"[:\d]", done.get("error", "")):
        report.later(f"{job.done_type}: {done['error']}")
    return outcome_of(done), took, ended, notes


def run_unplug(args, job_name):
    def body(rig, report):
        rnd = random.Random(args.seed)
        job = JOBS[job_name](rig)
        job.start_rig()
        report.say(f"{report.name}: {args.rounds} rounds, seed {args.seed}, {args.blocks} blocks,"
                   f" replies {args.reply_delay} ms late, modes: {args.mode}")
        note = job.restore()
        if note:
            raise SetupError(note)
        data = image_of(60 * args.blocks, seed=3)
        fw = rig.firmware(data)
        report.sample("start", settled_sample(rig.pid))
        frames = job.frames(args.blocks)
        warm = None
        # From the warm-up round: when the erase starts (the first progress line) and how
        # long the job takes from there to its done event.
        to_erase = flashing = None
        progress_type = job.done_type.replace("_done", "_progress")
        for n in range(0, args.rounds + 1):
            rig.sim.ok(f"iapfault {job.fault_target} none")
            if args.reply_delay:
                rig.sim.ok(f"iapfault {job.fault_target} delay {args.reply_delay}")
            if n == 0:
                mode = "warm-up"
            elif args.mode == "mixed":
                mode = rnd.choices(["frame", "time", "early"], weights=[2, 2, 1])[0]
            else:
                mode = args.mode
            k = rnd.randint(1, frames)
            if mode == "frame":
                rig.sim.ok(f"iapfault {job.fault_target} unplug-after {k}")
                what = f"frame K={k}"
            elif mode == "time":
                delay = rnd.uniform(0, flashing * 1.2)
                what = f"erase+{delay:.2f}s"
            elif mode == "early":
                delay = rnd.uniform(0, to_erase)
                what = f"at {delay:.2f}s"
            else:
                what = "no fault"
            before = proc_entries(rig.pid, "task")
            t0 = time.monotonic()
            rig.ui.send(job.start_line(fw))
            if mode in ("time", "early"):
                if mode == "time":  # from the erase on (or the end, if it fails before)
                    rig.ui.first_of((progress_type, job.done_type), JOB_TIMEOUT)
                rig.ui.pump(delay)
                target = job.pull_target()
                if rig.plugged().get(target):
                    rig.sim.ok(f"unplug {target}")
                    what += f" {target}"
                else:
                    what += " (gone)"
            if n == 0:
                rig.ui.first_of((progress_type, job.done_type), JOB_TIMEOUT)
                to_erase = time.monotonic() - t0
            outcome, took, ended, notes = finish_round(rig, job, report, t0, before, n, what, data)
            if n == 0:
                flashing = max(took - to_erase, 0.05)
                if outcome != "ok":
                    notes.append("warm-up round without a fault did not succeed")
            report.round(n, what, outcome, took, settled_sample(rig.pid), notes)
            if not rig.alive():
                break
            if n == min(1, args.rounds):
                warm = settled_sample(rig.pid)
                report.sample("warm-up", warm)
        if rig.alive():
            end = settled_sample(rig.pid)
            report.sample("end", end)
            report.finish(warm, end)
    return timed_run(f"unplug-{job_name}", args, body)


def run_cancel(args, job_name):
    def body(rig, report):
        rnd = random.Random(args.seed)
        job = JOBS[job_name](rig)
        job.start_rig()
        report.say(f"{report.name}: {args.rounds} rounds, seed {args.seed}, {args.blocks} blocks,"
                   f" replies {args.reply_delay} ms late")
        note = job.restore()
        if note:
            raise SetupError(note)
        data = image_of(60 * args.blocks, seed=5)
        fw = rig.firmware(data)
        rig.sim.ok(f"iapfault {job.fault_target} none")
        if args.reply_delay:
            rig.sim.ok(f"iapfault {job.fault_target} delay {args.reply_delay}")
        report.sample("start", settled_sample(rig.pid))
        warm = None
        span = span_end = None
        # Round 0 warms up and measures a whole job; the last round, without a cancel,
        # shows that a start is still accepted after the last cancel.
        for n in range(0, args.rounds + 2):
            last = n == args.rounds + 1
            before = proc_entries(rig.pid, "task")
            t0 = time.monotonic()
            rig.ui.send(job.start_line(fw))
            if n == 0 or last:
                what = "no cancel"
            else:
                # Mostly while the job works; else between its done event and a little
                # past its end (restart wait), where a cancel must change nothing.
                if rnd.random() < 0.7:
                    delay = rnd.uniform(0, span * 1.1)
                else:
                    delay = rnd.uniform(span, span_end * 1.1)
                what = f"cancel {delay:.2f}s"
                rig.ui.pump(delay)
                rig.ui.send(job.cancel_line())
            outcome, took, ended, notes = finish_round(rig, job, report, t0, before, n, what, data,
                                                extra_ok=(CANCELLED,))
            if (n == 0 or last) and outcome != "ok":
                notes.append("round without a cancel did not succeed")
            report.round(n, what, outcome, took, settled_sample(rig.pid), notes)
            if not rig.alive():
                break
            if n == 0:
                span, span_end = took, ended
            if n == min(1, args.rounds):
                warm = settled_sample(rig.pid)
                report.sample("warm-up", warm)
        if rig.alive():
            end = settled_sample(rig.pid)
            report.sample("end", end)
            report.finish(warm, end)
    return timed_run(f"cancel-{job_name}", args, body)


# ---------------------------------------------------------------------------------------
# Clients that give up while another is served


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def give_up_client(path, line, wait):
    """Connects (1 s at most), writes the line, stays `wait` seconds reading what comes, and
    closes. Returns what happened: how the connect went and what the driver did."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(1.0)
    try:
        s.connect(path)
    except BlockingIOError:
        s.close()
        return "not connected", "EAGAIN, backlog full", b""
    except ConnectionRefusedError:
        s.close()
        return "not connected", "refused", b""
    except socket.timeout:
        s.close()
        return "not connected", "connect timed out", b""
    except OSError as e:
        s.close()
        return "not connected", e.strerror, b""
    got = b""
    how = "closed by us"
    try:
        s.sendall(line + b"\n")
        end = time.monotonic() + wait
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                chunk = s.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                how = "closed by driver"
                break
            got += chunk
    except (BrokenPipeError, ConnectionResetError):
        how = "closed by driver"
    finally:
        s.close()
    return "connected", how, got


def run_pipe(args):
    def body(rig, report):
        rnd = random.Random(args.seed)
        rig.start()
        ui = rig.ui
        net_port = free_udp_port()
        line = request("net_start", port=net_port)
        report.say(f"{report.name}: {args.rounds} rounds, seed {args.seed}; give-up clients send"
                   f" {line.decode()}")

        def ui_answers():
            ui.send(GET_VERSION)
            t = time.monotonic()
            got = ui.until(lambda e: e.get("type") == "version", 5.0)
            return got is not None, time.monotonic() - t

        def carried_out(events):
            return [e for e in events if e.get("type") in ("net_started", "net_error")]

        ok, _ = ui_answers()
        if not ok:
            raise SetupError("the UI gets no answer to get_version")
        report.sample("start", settled_sample(rig.pid))
        warm = None
        for n in range(0, args.rounds + 1):
            wait = 0.0 if rnd.random() < 0.5 else rnd.uniform(0.0, 0.3)
            t0 = time.monotonic()
            conn, how, got = give_up_client(rig.driver.pipe, line, wait)
            answered, latency = ui_answers()
            notes = []
            if b"net_started" in got or b"net_error" in got:
                notes.append(f"the give-up client was served: {short(got.decode('utf-8', 'replace'), 60)!r}")
            if not answered:
                notes.append("the UI got no answer")
            elif latency > 1.0:
                notes.append(f"the UI waited {latency:.1f} s for its answer")
            ran = carried_out(ui.take())
            if ran:
                notes.append(f"give-up line carried out while the UI was served: {ran}")
            if not rig.alive():
                notes.append(f"driver gone (exit {rig.driver.proc.returncode})")
            what = f"wait {wait:.2f}s"
            outcome = f"{conn}, {how}" + (f", got {len(got)} bytes" if got else "")
            report.round(n, what, outcome, time.monotonic() - t0,
                         settled_sample(rig.pid), notes)
            if not rig.alive():
                return
            if n == 0:
                warm = settled_sample(rig.pid)
                report.sample("warm-up", warm)
        st = rig.state()
        if st is None or st["netRunning"]:
            report.fault(f"while the UI was connected: Net service state {st and st['netRunning']}")
        end = settled_sample(rig.pid)
        report.sample("end", end)
        report.finish(warm, end)

        # The UI leaves. Whatever the give-up clients left behind must not run now either.
        ui.close()
        rig.ui = None
        time.sleep(args.after_wait)
        check = None
        t_end = time.monotonic() + 15.0
        while check is None and time.monotonic() < t_end:
            try:
                check = Client(rig.driver.pipe, ignore_types=IGNORED)
                check.request(request("get_state"))
                _, parsed = check.read_lines(count=1, timeout=3.0)
                if not parsed:  # parked behind a left-over client: try again
                    check.close()
                    check = None
            except OSError:
                check = None
                time.sleep(0.2)
        if check is None:
            report.fault("no client could be served after the UI left")
        else:
            st = parsed[0]
            report.say(f"  after the UI left: netRunning {st.get('netRunning')}, netPort {st.get('netPort')}")
            if st.get("netRunning"):
                report.fault(f"a give-up client's net_start ran after the UI left (netPort {st.get('netPort')})")
            check.close()
        report.sample("drained", settled_sample(rig.pid))
        rig.stop_driver(report)
        starts = [t for t in log_texts(rig.driver.log_path) if t.startswith("NET SERVICE START")]
        report.say(f"  log: {len(starts)} x NET SERVICE START")
        if starts:
            report.fault(f"the log shows {len(starts)} Net service start(s) nobody served asked for:"
                         f" {starts[0]!r}")
    return timed_run("pipe-giveup", args, body)


# ---------------------------------------------------------------------------------------
# Following a lost main connection while a device streams counted reports


FOLLOW_PORT = "ttyZ0"
FOLLOW_X = 7           # the x of every counted report: a report with another x is garbled
FOLLOW_LIMIT = 2.0     # serial_connected must come this soon after the plug
EVENT_TIMEOUT = 10.0   # the longest wait for any one event before the round is given up
# A report the device wrote this long before the unplug had time to be read: if it never
# reached the pipe, the driver lost it (the pty holds far less than this much streaming).
TAIL_GRACE_NS = 500_000_000

# Each main-connection input report comes to every pipe client as one line of this shape;
# y counts the reports. Other device replies (the answer to the connect's probe) are events.
REPORT_PREFIX = b'{"type":"debug_response","code":200,"message":"mouse",'
REPORT_LINE = re.compile(rb'\{"type":"debug_response","code":200,"message":"mouse","data":'
                         rb'"\{\\"b\\":0,\\"x\\":(-?\d+),\\"y\\":(\d+),\\"wh\\":0,\\"t\\":\d+\}"\}')


class Feed:
    """A pipe client that reads every line on a thread of its own, fast enough for 8000
    report lines a second (the driver drops a client half a second behind). Reports are kept
    as runs of consecutive y values; other lines are parsed and kept with their arrival time
    and the number of reports read before them."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.cond = threading.Condition()
        self.runs = []         # [first y, last y] of each run of consecutive reports
        self.reports = 0
        self.last_y = 0
        self.disorder = []     # (y, the y before it) where y did not grow; the first 20
        self.disorder_count = 0
        self.garbled = []      # report lines of another shape; the first 5
        self.garbled_count = 0
        self.events = []       # (arrival ns, reports before it, last y before it, parsed)
        self.first_after = {}  # event index -> arrival ns of the first report after it
        self.eof = False
        self.error = None
        self._watch = None     # index of the last event still waiting for a report
        self._stop = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, line):
        self.sock.sendall(line + b"\n")

    def close(self):
        self._stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(5.0)
        self.sock.close()

    def _read(self):
        tail = b""
        try:
            while not self._stop:
                chunk = self.sock.recv(1 << 20)
                now = time.monotonic_ns()
                if not chunk:
                    break
                lines = (tail + chunk).split(b"\n")
                tail = lines.pop()
                with self.cond:
                    for line in lines:
                        self._line(line, now)
                    self.cond.notify_all()
        except OSError as e:
            if not self._stop:
                self.error = str(e)
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def _line(self, line, now):
        if line.startswith(REPORT_PREFIX):
            m = REPORT_LINE.fullmatch(line)
            if m is None or int(m.group(1)) != FOLLOW_X:
                self.garbled_count += 1
                if len(self.garbled) < 5:
                    self.garbled.append(line[:200])
                return
            y = int(m.group(2))
            self.reports += 1
            if self._watch is not None:
                self.first_after[self._watch] = now
                self._watch = None
            if y == self.last_y + 1 and self.runs:
                self.runs[-1][1] = y
            elif y > self.last_y:
                self.runs.append([y, y])
            else:
                self.disorder_count += 1
                if len(self.disorder) < 20:
                    self.disorder.append((y, self.last_y))
                return
            self.last_y = y
            return
        try:
            event = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            event = {"type": "(not JSON)", "line": line[:200].decode("utf-8", "replace")}
        self.events.append((now, self.reports, self.last_y, event))
        if event.get("type") == "serial_connected":
            self._watch = len(self.events) - 1

    def wait_event(self, types, start, timeout):
        """The index of the first event at or after `start` whose type is one of `types`, or
        None after `timeout` seconds (or at the end of the connection)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.events)):
                    if self.events[i][3].get("type") in types:
                        return i
                left = end - time.monotonic()
                if left <= 0 or self.eof:
                    return None
                self.cond.wait(left)

    def wait_reports(self, at_least, timeout):
        """True once `at_least` reports in all were read."""
        end = time.monotonic() + timeout
        with self.cond:
            while self.reports < at_least:
                left = end - time.monotonic()
                if left <= 0 or self.eof:
                    return False
                self.cond.wait(left)
            return True

    def quiet(self, seconds, limit=10.0):
        """Waits until no report came for `seconds` (at most `limit`)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with self.cond:
                before = self.reports
            time.sleep(seconds)
            with self.cond:
                if self.reports == before:
                    return

    def seen(self, y):
        """Whether the report numbered y came."""
        i = bisect.bisect_right(self.runs, [y, float("inf")]) - 1
        return i >= 0 and self.runs[i][0] <= y <= self.runs[i][1]


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Period:
    """One connected period of the stream: from a plug (the first: the start) to the next."""

    def __init__(self, begin_ns, connected_ns):
        self.begin_ns = begin_ns          # the plug command was sent
        self.connected_ns = connected_ns  # serial_connected was read (None: never)
        self.sent = 0
        self.first_sent = self.last_sent = None
        self.holes = 0                    # numbers the device skipped while the port was open
        self.first_seen = self.last_seen = None
        self.missing = []                 # (y, send ns) of reports sent and never read
        self.head = self.tail = 0         # lost before serial_connected / in the pty at the unplug
        self.lost = []                    # lost while the connection was announced
        self.unplug_ns = None


def analyse_stream(log_path, periods, feed, report):
    """Matches every report the device wrote (its stream log) to the report lines read.
    Returns the totals; the reports lost while the connection was announced are faults."""
    i = 0
    cur = periods[0]
    prev_y = None

    def close(p):
        for y, ns in p.missing:
            if p.first_seen is not None and p.first_seen < y < p.last_seen:
                p.lost.append((y, "a gap"))
            elif p.first_seen is None or y < p.first_seen:
                if p.connected_ns is not None and ns >= p.connected_ns:
                    p.lost.append((y, "after serial_connected"))
                else:
                    p.head += 1
            elif p.unplug_ns is not None and ns < p.unplug_ns - TAIL_GRACE_NS:
                p.lost.append((y, f"{(p.unplug_ns - ns) / 1e9:.2f} s before the unplug"))
            else:
                p.tail += 1
        p.missing = []

    with open(log_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3 or parts[0] != FOLLOW_PORT:
                continue
            y, ns = int(parts[1]), int(parts[2])
            while i + 1 < len(periods) and ns >= periods[i + 1].begin_ns:
                close(cur)
                i += 1
                cur = periods[i]
            cur.sent += 1
            if cur.first_sent is None:
                cur.first_sent = y
            elif prev_y is not None and y > prev_y + 1:
                cur.holes += y - prev_y - 1
            cur.last_sent = y
            prev_y = y
            if feed.seen(y):
                if cur.first_seen is None:
                    cur.first_seen = y
                cur.last_seen = y
            else:
                cur.missing.append((y, ns))
    close(cur)
    # Report lines with a number the device never wrote (a duplicate shows as disorder).
    logged_ranges = sum(p.sent for p in periods)
    read = sum(b - a + 1 for a, b in feed.runs)
    matched = sum(p.sent - p.head - p.tail - len(p.lost) for p in periods)
    return {"sent": logged_ranges, "read": read, "matched": matched, "phantom": read - matched}


def run_follow(args):
    def body(rig, report):
        rnd = random.Random(args.seed)
        port, baud, rate = FOLLOW_PORT, args.baud, args.rate
        stream_log = os.path.join(rig.dir, "stream.log")
        rig.start(devices=[f"{port}:{baud}:mouse"], sim_args=["--stream-log", stream_log],
                  driver_args=["--reconnect"], ui=False)
        feed = Feed(rig.driver.pipe)
        rig.ui = feed
        report.say(f"{report.name}: {args.rounds} rounds, seed {args.seed}, {port} at {baud},"
                   f" {rate} counted reports/s, unplugged for up to {args.hold_max:.2f} s,"
                   f" {args.flow:.2f} s of reports after each reconnect")
        start = len(feed.events)
        t_begin = time.monotonic_ns()
        feed.send(serial_connect(port, baud))
        i = feed.wait_event(("serial_connected", "serial_error"), start, 30.0)
        if i is None or feed.events[i][3]["type"] != "serial_connected":
            raise SetupError(f"no main connection to {port}: {i is not None and feed.events[i][3]}")
        periods = [Period(t_begin, feed.events[i][0])]
        rig.sim.ok(f"stream {port} mouse {rate} count {FOLLOW_X}")
        if not feed.wait_reports(rate // 10, 5.0):
            raise SetupError("no report lines from the streaming device")
        report.sample("start", settled_sample(rig.pid))
        expected_conn = {"type": "serial_connected", "port": port, "baud": baud}
        reconnect_s, lost_s, flow_s = [], [], []
        slow = 0
        warm = None
        for n in range(args.rounds):
            notes = []
            mark = len(feed.events)
            t_unplug = time.monotonic_ns()
            periods[-1].unplug_ns = t_unplug
            rig.sim.ok(f"unplug {port}")
            d = feed.wait_event(("serial_disconnected",), mark, EVENT_TIMEOUT)
            if d is None:
                notes.append(f"no serial_disconnected within {EVENT_TIMEOUT:.0f} s of the unplug")
                t_lost = None
            else:
                t_lost = (feed.events[d][0] - t_unplug) / 1e9
                lost_s.append(t_lost)
                if feed.events[d][3] != {"type": "serial_disconnected"}:
                    notes.append(f"disconnect event: {json.dumps(feed.events[d][3], ensure_ascii=False)}")
            hold = rnd.uniform(0.0, args.hold_max)
            time.sleep(hold)
            mark2 = len(feed.events)
            t_plug = time.monotonic_ns()
            rig.sim.ok(f"plug {port}")
            c = feed.wait_event(("serial_connected", "serial_error"), mark2, EVENT_TIMEOUT)
            took = None
            connected_ns = None
            if c is None:
                notes.append(f"no serial_connected within {EVENT_TIMEOUT:.0f} s of the plug")
            else:
                ev = feed.events[c][3]
                connected_ns = feed.events[c][0]
                took = (connected_ns - t_plug) / 1e9
                if ev != expected_conn:
                    notes.append(f"instead of serial_connected: {json.dumps(ev, ensure_ascii=False)}")
                else:
                    reconnect_s.append(took)
                if took > FOLLOW_LIMIT:
                    slow += 1
                    notes.append(f"serial_connected {took:.2f} s after the plug (over {FOLLOW_LIMIT:.0f} s)")
            periods.append(Period(t_plug, connected_ns))
            flow = None
            if connected_ns is not None:
                if feed.wait_event(("device_list",), c + 1, 2.0) is None:
                    notes.append("no device_list within 2 s of serial_connected")
                with feed.cond:
                    at_conn = feed.events[c][1]
                # Reports flow again: a tenth of a second's worth after serial_connected.
                if not feed.wait_reports(at_conn + rate // 10, 2.0):
                    notes.append("reports did not flow again within 2 s of serial_connected")
                with feed.cond:
                    first = feed.first_after.get(c)
                if first is not None:
                    flow = (first - connected_ns) / 1e9
                    flow_s.append(flow)
            time.sleep(args.flow)
            # Nothing else about the connection between this unplug and now.
            with feed.cond:
                others = [e[3] for e in feed.events[mark:]
                          if e[3].get("type") not in ("device_list", "ports_changed", "ports_list",
                                                      "monitor_data", "debug_response")]
            kinds = [e.get("type") for e in others]
            if kinds != ["serial_disconnected", "serial_connected"] and d is not None and c is not None:
                notes.append(f"events of the round: {kinds}")
            if feed.eof:
                notes.append(f"the driver closed the pipe connection ({feed.error or 'end of file'})")
            if not rig.alive():
                notes.append(f"driver gone (exit {rig.driver.proc.returncode})")
            what = f"hold {hold:.2f}s"
            outcome = (f"lost {t_lost * 1000:4.0f} ms" if t_lost is not None else "lost  ---   ") + \
                      (f"  back {took * 1000:5.0f} ms" if took is not None else "  back  ---  ") + \
                      (f"  flow {flow * 1000:4.0f} ms" if flow is not None else "  flow ---")
            if not rig.alive():
                sample = "(driver gone)"
            elif n == min(1, args.rounds - 1):
                sample = settled_sample(rig.pid)
            else:
                sample = Sample(rig.pid)  # settled samples at every round would double the run
            report.round(n, what, "ok" if not notes else "FAIL", (time.monotonic_ns() - t_unplug) / 1e9,
                         f"{outcome}  {sample}", notes)
            if not rig.alive() or feed.eof:
                break
            if n == min(1, args.rounds - 1):
                warm = sample
                report.sample("warm-up", warm)
        end = settled_sample(rig.pid) if rig.alive() else None
        if end is not None:
            report.sample("end", end)
        # The stream log is complete once the stream stops.
        rig.sim.ok(f"stream {port} off")
        feed.quiet(0.5)
        dev = next(d for d in rig.sim.ok("list") if d["port"] == port)
        totals = analyse_stream(stream_log, periods, feed, report)
        heads = [p.head for p in periods[1:]]
        tails = [p.tail for p in periods]
        holes = sum(p.holes for p in periods)
        report.say(f"  serial_disconnected after the unplug: p50 {percentile(lost_s, 50) * 1000:.0f} ms"
                   f"  max {max(lost_s, default=0) * 1000:.0f} ms")
        report.say(f"  serial_connected after the plug: p50 {percentile(reconnect_s, 50) * 1000:.0f} ms"
                   f"  p99 {percentile(reconnect_s, 99) * 1000:.0f} ms"
                   f"  max {max(reconnect_s, default=0) * 1000:.0f} ms"
                   f"  ({len(reconnect_s)} reconnects, {slow} over {FOLLOW_LIMIT:.0f} s)")
        report.say(f"  first report after serial_connected: p50 {percentile(flow_s, 50) * 1000:.1f} ms"
                   f"  max {max(flow_s, default=0) * 1000:.1f} ms")
        report.say(f"  reports: device wrote {totals['sent']}, pipe lines {feed.reports}"
                   f" ({totals['read']} distinct), matched {totals['matched']};"
                   f" device dropped {dev['stream_dropped']} (while unplugged or the port closed),"
                   f" skipped {holes} with the port open")
        report.say(f"  not read: before serial_connected {sum(heads)} (max {max(heads, default=0)}"
                   f" a round), in the port at the unplug {sum(tails)}"
                   f" (max {max(tails, default=0)} a round)")
        lost = [(k, p.lost) for k, p in enumerate(periods) if p.lost]
        for k, items in lost[:10]:
            report.fault(f"period {k}: {len(items)} report(s) lost, first y {items[0][0]} ({items[0][1]})")
        if len(lost) > 10:
            report.fault(f"and {len(lost) - 10} more periods with lost reports")
        for k, p in enumerate(periods):
            if p.connected_ns is not None and p.first_seen is None:
                report.fault(f"period {k}: no report read after the reconnect")
        if totals["phantom"]:
            report.fault(f"{totals['phantom']} report number(s) read that the device never wrote")
        if feed.disorder_count:
            report.fault(f"{feed.disorder_count} report(s) out of order or repeated, e.g."
                         f" y {feed.disorder[0][0]} after {feed.disorder[0][1]}")
        if feed.garbled_count:
            report.fault(f"{feed.garbled_count} report line(s) of another shape, e.g. {feed.garbled[0]!r}")
        if warm is not None and end is not None:
            report.finish(warm, end)
        rig.stop_driver(report)
    return timed_run("follow", args, body)


# ---------------------------------------------------------------------------------------


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("what", choices=["unplug-device", "unplug-board", "cancel-device",
                                    "cancel-board", "pipe-giveup", "follow", "all"])
    p.add_argument("--rounds", type=int, default=None,
                   help="rounds after the warm-up (default 30; unplug-board 20, pipe-giveup 40;"
                        " follow: rounds in all, default 1000)")
    p.add_argument("--seed", type=int, default=None, help="random seed (default: from the clock)")
    p.add_argument("--blocks", type=int, default=10, help="image size in 60-byte blocks")
    p.add_argument("--reply-delay", type=int, default=None,
                   help="ms the simulated loader delays each reply (default 20; cancel 10)")
    p.add_argument("--mode", choices=["frame", "time", "early", "mixed"], default="mixed",
                   help="unplug: after a random frame (unplug-after K, pulled 50 ms after that"
                        " frame's reply), a random time after the erase starts, a random time"
                        " before it, or any of these at random (2:2:1)")
    p.add_argument("--after-wait", type=float, default=2.0,
                   help="pipe-giveup: seconds to wait after the UI leaves before checking")
    p.add_argument("--baud", type=int, default=4000000, help="follow: the device's rate")
    p.add_argument("--rate", type=int, default=8000, help="follow: counted reports per second")
    p.add_argument("--hold-max", type=float, default=0.3,
                   help="follow: the device stays unplugged a random time up to this many seconds")
    p.add_argument("--flow", type=float, default=0.25,
                   help="follow: seconds of reports after each reconnect before the next unplug")
    p.add_argument("--max-fd", type=int, default=0)
    p.add_argument("--max-threads", type=int, default=0)
    p.add_argument("--max-rss-mib", type=float, default=8.0)
    p.add_argument("--build", default=os.path.join(REPO, "build", "linux"),
                   help="build tree with the programs (ZARN_DRIVER / ZARN_DEVSIM override)")
    p.add_argument("--keep", action="store_true", help="keep the run's directory (logs)")
    p.add_argument("--verbose", action="store_true", help="print each failure's full text")
    args = p.parse_args(argv)
    try:
        set_programs(args.build)
    except SetupError as e:
        print(e, file=sys.stderr)
        return 2
    if args.seed is None:
        args.seed = int(time.time()) % 100000

    def with_defaults(what):
        a = argparse.Namespace(**vars(args))
        if a.rounds is None:
            # The board's failures take seconds each (a loader port pulled before the job
            # opened it costs the 10 s search): 20 rounds keep its run near three minutes.
            a.rounds = {"pipe-giveup": 40, "unplug-board": 20, "follow": 1000}.get(what, 30)
        if a.reply_delay is None:
            a.reply_delay = 10 if what.startswith("cancel") else 20
        return a

    runs = {"unplug-device": lambda a: run_unplug(a, "device"),
            "unplug-board": lambda a: run_unplug(a, "board"),
            "cancel-device": lambda a: run_cancel(a, "device"),
            "cancel-board": lambda a: run_cancel(a, "board"),
            "pipe-giveup": run_pipe,
            "follow": run_follow}
    # Following runs for a quarter of an hour by default: asked for by name only.
    chosen = [r for r in runs if r != "follow"] if args.what == "all" else [args.what]
    worst = 0
    try:
        for what in chosen:
            worst = max(worst, runs[what](with_defaults(what)))
            print(flush=True)
    except SetupError as e:
        print(f"setup failed: {e}", file=sys.stderr)
        return 2
    return worst


if __name__ == "__main__":
    sys.exit(main())
