#!/usr/bin/env python3
"""Whole-program benchmarks on the lab (tests/lab): two real programs, each with its own X
display, paired and connected, A's keyboard and mouse driving B. Run by bench/e2e_pointer.sh
and bench/e2e_cpu.sh; prints one line per case.

    e2e_lab.py pointer TOOL     pointer latency (TOOL is the built bench/e2e_pointer.c)
    e2e_lab.py cpu [idle]       both programs' CPU over 60 s (CPU_SECONDS), idle, while
                                driving at 500 and at 1000 Hz, and idle again once A's
                                pointer came back (only the first with "idle"), with their
                                busiest threads and each one's wake-ups a second
    e2e_lab.py trace TOOL       one move traced through both programs, each stage's p50/p99,
                                and CPU, context switches and system calls per move
    e2e_lab.py profile          both programs' call-graph profile while A drives B

Cases that need A to drive B say why they were not measured while the program cannot share
its keyboard and mouse yet."""
import collections
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lab"))
from lab import Lab, CommandError, unavailable_reason  # noqa: E402
from xlab import Driver, copy, pair_and_connect, random_png  # noqa: E402
import kvm  # noqa: E402
import threads  # noqa: E402

MOVES = 5000
HZ = 500
CPU_S = float(os.environ.get("CPU_SECONDS", "60"))
DRIVE_HZ = (500, 1000)  # the rates the CPU bench drives at


# The rates the pointer bench drives A's mouse at: a 125 Hz mouse whose reports fall at random
# phase (6 to 10 ms apart), and 500 Hz and 1000 Hz ones at a steady rate.
RATES = (("125 Hz (6-10 ms apart)", "6000-10000"), ("500 Hz", "500"), ("1000 Hz", "1000"))


def run_tool(tool, drive, watch, label, moves=MOVES, times=None, rate=str(HZ)):
    argv = [tool, drive, watch, label, str(moves), rate] + ([times] if times else [])
    done = subprocess.run(argv, capture_output=True, text=True, timeout=600)
    line = (done.stdout.strip() or done.stderr.strip() or f"{label}: status {done.returncode}")
    print(line, flush=True)
    return line


def drives(a, b):
    """Places B on A's right edge and moves A's pointer across; None when A drives B, else
    why not."""
    try:
        kvm.place_right(a, b)
        kvm.cross_right(a, b, Driver(a))
    except (CommandError, AssertionError, Exception) as e:  # noqa: B014 - a reason to print
        return str(e).splitlines()[0][:160]
    return None


class ImagesCrossing:
    """Copies images on A, one after the other, each once B has applied the last: random
    pixels of a size whose PNG, as the program encodes it, stays just under the 20 MiB a
    clipboard image may have."""

    def __init__(self, a, b, count=2):
        self.a, self.b = a, b
        self.images = [random_png(2400, 2400) for _ in range(count)]
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _applied(self):
        return self.b.log().count("event=clipboard_image_applied")

    def _run(self):
        while not self.stop.is_set():
            before = self._applied()
            copy(self.a, self.images[self.sent % len(self.images)], "image/png", timeout=60)
            self.sent += 1
            end = time.monotonic() + 60
            while self._applied() == before and time.monotonic() < end and not self.stop.is_set():
                time.sleep(0.05)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=90)


def pointer(lab_, tool):
    a, b = lab_.instances
    run_tool(tool, f"{a.namespace}/{a.display}", f"{a.namespace}/{a.display}",
             "floor: moved on A, watched on A")
    why = drives(a, b)
    if why:
        print(f"A drives B: not measured ({why})", flush=True)
        return
    drive, watch = f"{a.namespace}/{a.display}", f"{b.namespace}/{b.display}"
    print(f"uptime: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}",
          flush=True)
    for name, rate in RATES:
        run_tool(tool, drive, watch, f"A drives B at {name}, idle", rate=rate)
    with ImagesCrossing(a, b) as images:
        for name, rate in RATES:
            run_tool(tool, drive, watch, f"A drives B at {name}, 20 MiB clipboard images crossing",
                     rate=rate)
    sizes = [int(line.split("png_len=")[1].split()[0]) for line in a.log().splitlines()
             if "event=clipboard_image_sent" in line]
    print(f"  ({images.sent} images copied on A meanwhile, {len(sizes)} sent, PNG of "
          f"{max(sizes, default=0) / 2**20:.1f} MiB)", flush=True)


def measure_cpu(lab_, label, body):
    """Runs `body` and prints each program's share of a core over it, then its busiest
    threads by CPU and by wake-ups."""
    a, b = lab_.instances
    before = {i.name: threads.sample(i.proc.pid) for i in (a, b)}
    start = time.monotonic()
    body()
    took = time.monotonic() - start
    after = {i.name: threads.sample(i.proc.pid) for i in (a, b)}
    load = os.getloadavg()
    delta = {i.name: threads.Delta(before[i.name], after[i.name], took) for i in (a, b)}
    print(f"{label}: over {took:.0f} s, a {delta['a'].percent():.2f} % of a core, "
          f"b {delta['b'].percent():.2f} % (load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f})",
          flush=True)
    for name in ("a", "b"):
        print(f"  {name}: {delta[name].summary()}")
        print(delta[name].table(), flush=True)


def cpu(lab_, idle_only=False):
    a, b = lab_.instances
    time.sleep(2)  # the connect's own work (file lists, clipboard, status) is not idle time
    measure_cpu(lab_, "idle with a session", lambda: time.sleep(CPU_S))
    if idle_only:
        return
    hands = Driver(a)
    why = drives(a, b)
    for hz in DRIVE_HZ:
        def body(hz=hz):
            hands.pace(int(CPU_S * hz), 1, 0, hz)
        if why:
            print(f"while A drives B at {hz} Hz: not measured ({why})", flush=True)
            measure_cpu(lab_, f"A's own pointer moved at {hz} Hz (no session use)", body)
        else:
            measure_cpu(lab_, f"while A drives B at {hz} Hz", body)
    if why:
        return
    # Back home, A's capture goes on watching its edges: the state a session idles in most.
    kvm.push_left_until_local(a, hands)
    kvm.settle_off_edge(hands)
    time.sleep(2)
    measure_cpu(lab_, "idle with a session, A's pointer back from B", lambda: time.sleep(CPU_S))


TRACED_MOVES = 600


def trace(lab_, tool, rate=str(HZ)):
    """`rate` as the tool takes it: moves a second, or MIN-MAX microseconds apart."""
    import e2e_trace
    a, b = lab_.instances
    why = drives(a, b)
    if why:
        print(f"A drives B: not measured ({why})", flush=True)
        return
    drive, watch = f"{a.namespace}/{a.display}", f"{b.namespace}/{b.display}"
    for i in (a, b):
        running = threads.sample(i.proc.pid)["threads"].values()
        names = collections.Counter(name for name, *_ in running)
        print(f"{i.name}'s threads: " + ", ".join(f"{n} x{c}" if c > 1 else n
                                                  for n, c in sorted(names.items())), flush=True)
    print(f"uptime: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    print(f"moves at {rate}" + (" us apart" if "-" in rate else " a second"), flush=True)
    untraced = run_tool(tool, drive, watch, "untraced", TRACED_MOVES, rate=rate)
    times = os.path.join(a.home, "moves.txt")
    recording = e2e_trace.Recording((a.proc.pid, b.proc.pid), os.path.join(a.home, "sys.data"))
    with recording:
        traced = run_tool(tool, drive, watch, "traced", TRACED_MOVES, times, rate=rate)
    with open(times) as f:
        moves = [tuple(int(v) for v in line.split()) for line in f if line.strip()]
    events, lost = recording.events()
    matched, size = e2e_trace.match(events, moves, a.proc.pid, b.proc.pid)
    print(f"what tracing adds: {untraced}; {traced}; {lost} trace records lost", flush=True)
    print(f"stages over {len(moves)} moves (datagram packet {size} bytes on the wire):")
    print("\n".join(e2e_trace.table(matched)))
    print("\n".join(e2e_trace.timeline(matched, events, a.proc.pid, b.proc.pid)), flush=True)
    hands = Driver(a)
    count = 10 * HZ
    print(f"per move while A drives B at {HZ} Hz ({count} moves, untraced):")
    print("\n".join(e2e_trace.per_move_costs((a, b), lambda: hands.pace(count, 1, 0, HZ), count)),
          flush=True)


def profile(lab_):
    import e2e_trace
    a, b = lab_.instances
    why = drives(a, b)
    if why:
        print(f"A drives B: not measured ({why})", flush=True)
        return
    hands = Driver(a)
    print(f"uptime: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    print(f"profile while A drives B at {HZ} Hz for 10 s:")
    print("\n".join(e2e_trace.profile((a, b), lambda: hands.pace(10 * HZ, 1, 0, HZ), 10)),
          flush=True)


def main():
    why = unavailable_reason()
    if why:
        print(f"e2e bench: skipped ({why})")
        return 77
    if len(sys.argv) < 2 or sys.argv[1] not in ("pointer", "cpu", "trace", "profile"):
        print(__doc__)
        return 2
    with Lab(2, desktop=True) as lab_:
        pair_and_connect(*lab_.instances)
        if sys.argv[1] == "pointer":
            pointer(lab_, os.path.abspath(sys.argv[2]))
        elif sys.argv[1] == "trace":
            trace(lab_, os.path.abspath(sys.argv[2]), *sys.argv[3:4])
        elif sys.argv[1] == "profile":
            profile(lab_)
        else:
            cpu(lab_, idle_only=sys.argv[2:] == ["idle"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
