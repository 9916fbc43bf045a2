"""One pointer move followed through both programs of the lab, from outside: the programs'
system calls are recorded with perf (syscall tracepoints, CLOCK_MONOTONIC time stamps, thread
names as the program sets them), the moves are pushed and watched by bench/e2e_pointer.c, which
writes each move's request and sighting on the same clock. Used by bench/e2e_lab.py's "trace"
and "profile" modes (bench/e2e_trace.sh).

Stages of one move, each the first matching system call after the previous stage:
  request       the tool's XTest motion request to A's server
  tap woken     A's tap thread returns from its poll on its X connection
  event read    A's tap thread reads the raw motion event (recvmsg > 0)
  A sendmsg     A sends the datagram's UDP packet: the tap thread itself when the move may
                leave at once, and when its due instant comes (a move that comes within 2 ms of
                the last datagram's due instant waits for that instant, on the tap's alarm);
                else the pointer sender on a worker
Besides, "tap done": A's tap thread is back in its poll (conversion, forwarding,
accumulate and, for a move sent at once, the send), counted from "event read".
  B recvmsg     B reads a packet of that size from its UDP socket (or, with recvmmsg, whose
                result is a count of packets, the first read after A's send)
  XTest write   B writes the motion request to B's server (writev): the thread that read the
                packet, or the pacer thread when that one took the motion (its name is in the
                timeline)
  seen          the tool sees B's pointer moved (XQueryPointer on a connection of its own)
"""
import bisect
import collections
import os
import re
import signal
import subprocess
import time

SYSCALLS = ("poll", "ppoll", "recvmsg", "recvmmsg", "sendmsg", "sendmmsg", "writev", "write",
            "read", "futex", "epoll_wait", "timerfd_settime")
POLLS = ("poll", "ppoll")  # the tap waits with ppoll (its alarm's instant in nanoseconds)
TAP = "marlune-macos-e"  # "marlune-macos-event-tap" as the kernel keeps it (15 characters)
PACER = "marlune-pacer"
LINE = re.compile(r"\s*(.+?)\s+(\d+)/(\d+)\s+(\d+)\.(\d+):\s+syscalls:sys_(enter|exit)_(\w+):"
                  r"\s*(.*)")

Event = collections.namedtuple("Event", "t pid tid comm enter name args ret")


class Recording:
    """perf record of the syscall tracepoints of some processes, as a context manager."""

    def __init__(self, pids, path):
        self.path = path
        folder = os.path.dirname(path)
        self.control, self.ack = os.path.join(folder, "perf.ctl"), os.path.join(folder, "perf.ack")
        events = ",".join(f"syscalls:sys_{d}_{s}" for s in SYSCALLS for d in ("enter", "exit"))
        # Started disabled and enabled through its control fifo: the answer on the ack fifo
        # says that recording runs on every thread.
        self.argv = ["perf", "record", "-q", "-m", "2048", "-k", "CLOCK_MONOTONIC", "-e", events,
                     "-D", "-1", "--control", f"fifo:{self.control},{self.ack}",
                     "-p", ",".join(str(p) for p in pids), "-o", path]

    def __enter__(self):
        for fifo in (self.control, self.ack):
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        with open(self.control, "w") as ctl, open(self.ack) as ack:
            ctl.write("enable\n")
            ctl.flush()
            if not ack.readline().startswith("ack"):
                raise RuntimeError("perf record did not start")
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def events(self):
        done = subprocess.run(["perf", "script", "-i", self.path, "--ns", "-F",
                               "comm,pid,tid,time,event,trace"], capture_output=True, text=True)
        out = []
        for line in done.stdout.splitlines():
            m = LINE.match(line)
            if not m:
                continue
            comm, pid, tid, sec, ns, kind, name, rest = m.groups()
            t = int(sec) * 1_000_000_000 + int(ns.ljust(9, "0")[:9])
            enter = kind == "enter"
            ret = None
            args = {}
            if enter:
                for part in rest.split(", "):
                    key, _, value = part.partition(": ")
                    try:
                        args[key] = int(value, 16)
                    except ValueError:
                        pass
            else:
                ret = int(rest.split()[0], 16)
                if ret >= 1 << 63:
                    ret -= 1 << 64
            out.append(Event(t, int(pid), int(tid), comm.strip(), enter, name, args, ret))
        out.sort(key=lambda e: e.t)
        return out, lost_samples(self.path)


def lost_samples(path):
    done = subprocess.run(["perf", "report", "-i", path, "--stats"], capture_output=True,
                          text=True)
    for line in done.stdout.splitlines():
        if "LOST_SAMPLES" in line:
            return int(line.split(":")[1].split()[0])
    return 0


class Stream:
    """The events of one thread kind, searched forwards in time."""

    def __init__(self, events):
        self.events = events
        self.times = [e.t for e in events]

    def first(self, after, before, test=lambda e: True):
        i = bisect.bisect_left(self.times, after)
        while i < len(self.events) and self.events[i].t <= before:
            if test(self.events[i]):
                return self.events[i]
            i += 1
        return None


STAGES = ("tap woken", "event read", "A sendmsg", "B recvmsg", "XTest write", "seen")


def datagram_size(events, pid):
    """The most frequent size of the program's sent UDP packets: the pointer datagram's."""
    sizes = collections.Counter(e.ret for e in events
                                if e.pid == pid and not e.enter and e.name == "sendmsg"
                                and e.ret and e.ret > 0)
    return sizes.most_common(1)[0][0] if sizes else None


def match(events, moves, a_pid, b_pid):
    """Per move, the instant of each stage (None where the trace has no match)."""
    size = datagram_size(events, a_pid)
    tap = Stream([e for e in events if e.pid == a_pid and e.comm == TAP])
    a_send = Stream([e for e in events if e.pid == a_pid and e.name == "sendmsg"])
    b_recv = Stream([e for e in events if e.pid == b_pid and e.name in ("recvmsg", "recvmmsg")
                     and not e.comm.startswith(PACER)])
    b_write = Stream([e for e in events if e.pid == b_pid and e.name == "writev"])
    out = []
    for start, seen in moves:
        at = {"request": start}
        t = start
        steps = (
            ("tap woken", tap, lambda e: not e.enter and e.name in POLLS and e.ret > 0),
            ("event read", tap, lambda e: not e.enter and e.name == "recvmsg" and e.ret > 0),
            ("A sendmsg", a_send, lambda e: not e.enter and e.ret == size),
            ("B recvmsg", b_recv, lambda e: not e.enter and (
                e.ret == size if e.name == "recvmsg" else e.ret > 0)),
            ("XTest write", b_write, lambda e: e.enter),
        )
        for name, stream, test in steps:
            e = stream.first(t, seen, test)
            if e is None:
                break
            at[name] = t = e.t
        if "event read" in at:
            done = tap.first(at["event read"], seen,
                             lambda e: e.enter and e.name in POLLS and e.args.get("nfds") == 2)
            if done is not None:
                at["tap done"] = done.t
            if "A sendmsg" in at:
                sender = next((e for e in a_send.events if e.t == at["A sendmsg"]), None)
                at["sent by tap"] = sender is not None and sender.comm == TAP
        at["seen"] = seen
        out.append(at)
    return out, size


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, (len(values) * p) // 100)] if values else None


def table(matched):
    """Lines of the per-stage table: p50 and p99 in microseconds over the moves where both
    ends of the stage were found."""
    names = ("request",) + STAGES
    lines = [f"  {'stage':<28} {'moves':>6} {'p50 us':>8} {'p99 us':>8}"]
    for prev, name in zip(names, names[1:]):
        values = [(at[name] - at[prev]) / 1000 for at in matched if prev in at and name in at]
        if values:
            lines.append(f"  {prev + ' -> ' + name:<28} {len(values):>6} "
                         f"{percentile(values, 50):>8.0f} {percentile(values, 99):>8.0f}")
    done = [(at["tap done"] - at["event read"]) / 1000 for at in matched if "tap done" in at]
    if done:
        lines.append(f"  {'(event read -> tap done)':<28} {len(done):>6} "
                     f"{percentile(done, 50):>8.0f} {percentile(done, 99):>8.0f}")
    sent = [at for at in matched if "sent by tap" in at]
    if sent:
        lines.append(f"  ({sum(at['sent by tap'] for at in sent)} of {len(sent)} datagrams sent "
                     "by the tap thread itself)")
    totals = [(at["seen"] - at["request"]) / 1000 for at in matched]
    complete = sum(1 for at in matched if all(n in at for n in STAGES))
    lines.append(f"  {'request -> seen (all moves)':<28} {len(totals):>6} "
                 f"{percentile(totals, 50):>8.0f} {percentile(totals, 99):>8.0f}")
    lines.append(f"  ({complete} of {len(matched)} moves with every stage found)")
    return lines


def timeline(matched, events, a_pid, b_pid):
    """One move near the median total with every stage found: each stage's offset, then every
    recorded system call of both programs during it."""
    full = [at for at in matched if all(n in at for n in STAGES)]
    if not full:
        return ["  (no move with every stage found)"]
    full.sort(key=lambda at: at["seen"] - at["request"])
    at = full[len(full) // 2]
    start = at["request"]
    lines = [f"  one move (median of the complete ones), {(at['seen'] - start) / 1000:.0f} us:"]
    for name in ("request",) + STAGES:
        lines.append(f"    {(at[name] - start) / 1000:8.1f} us  {name}")
    lines.append("  its system calls (exits), program, thread name and id:")
    times = [e.t for e in events]
    for e in events:
        if e.t < start or e.t > at["seen"] or e.enter:
            continue
        side = "A" if e.pid == a_pid else "B" if e.pid == b_pid else "?"
        lines.append(f"    {(e.t - start) / 1000:8.1f} us  {side} {e.comm:<16}{e.tid:>8} "
                     f"{e.name}{futex_op(e, events, times)} = {e.ret}")
    return lines


def futex_op(exit_event, events, times):
    """" wait" or " wake" for a futex call (from its entry), else nothing."""
    if exit_event.name != "futex":
        return ""
    i = bisect.bisect_left(times, exit_event.t)
    while i > 0:
        i -= 1
        e = events[i]
        if e.tid == exit_event.tid and e.enter and e.name == "futex":
            return " wake" if e.args.get("op", 0) & 0x7F == 1 else " wait"
    return ""


def per_move_costs(instances, body, moves):
    """perf stat of each program while `body` drives `moves` moves: CPU, context switches and
    system calls per move."""
    stats = {}
    procs = []
    for i in instances:
        path = os.path.join(i.home, "perf-stat.txt")
        procs.append((i, path, subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", "task-clock,context-switches,raw_syscalls:sys_enter",
             "-p", str(i.proc.pid), "-o", path], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)))
    time.sleep(0.5)
    began = time.monotonic()
    body()
    took = time.monotonic() - began
    for _, _, p in procs:
        p.send_signal(signal.SIGINT)
    for i, path, p in procs:
        p.wait(timeout=60)
        values = {}
        with open(path) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) > 2 and parts[0] and not line.startswith("#"):
                    try:
                        values[parts[2]] = float(parts[0])
                    except ValueError:
                        pass
        stats[i.name] = values
    lines = []
    for i in instances:
        v = stats[i.name]
        cpu_ms = v.get("task-clock", 0.0)
        lines.append(f"  {i.name}: {cpu_ms * 1000 / moves:.0f} us of CPU per move "
                     f"({cpu_ms / 10 / took:.2f} % of a core over {took:.0f} s), "
                     f"{v.get('context-switches', 0) / moves:.1f} context switches and "
                     f"{v.get('raw_syscalls:sys_enter', 0) / moves:.1f} system calls per move")
    return lines


def profile(instances, body, seconds_hint):
    """perf record -g (DWARF call graphs) of each program while `body` runs; the top entries
    by thread and by function, each with its share of the program's samples."""
    procs = []
    for i in instances:
        path = os.path.join(i.home, "perf-profile.data")
        procs.append((i, path, subprocess.Popen(
            ["perf", "record", "-q", "-F", "999", "-g", "--call-graph", "dwarf,8192",
             "-p", str(i.proc.pid), "-o", path], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)))
    time.sleep(1.0)
    body()
    for _, _, p in procs:
        p.send_signal(signal.SIGINT)
    lines = []
    for i, path, p in procs:
        p.wait(timeout=120)
        for sort, top in (("comm", 6), ("sym", 25)):
            done = subprocess.run(["perf", "report", "-i", path, "--no-children", "--sort", sort,
                                   "--stdio", "-g", "none", "--percent-limit", "0.5"],
                                  capture_output=True, text=True)
            rows = [r for r in done.stdout.splitlines() if r.strip() and not r.startswith("#")]
            lines.append(f"  {i.name}, by {'thread' if sort == 'comm' else 'function'}:")
            lines += [f"    {r.strip()}" for r in rows[:top]]
        done = subprocess.run(["perf", "report", "-i", path, "--children", "--sort", "sym",
                               "--stdio", "-g", "none", "--percent-limit", "3"],
                              capture_output=True, text=True)
        rows = [r for r in done.stdout.splitlines() if r.strip() and not r.startswith("#")]
        lines.append(f"  {i.name}, by function with its callees (children, self):")
        lines += [f"    {r.strip()}" for r in rows[:25]]
    return lines
