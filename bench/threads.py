"""Per-thread CPU and wake-ups of one process, from /proc: what the idle benches print.

    before = threads.sample(pid)
    ...
    report = threads.Delta(before, threads.sample(pid), seconds)
    print(report.summary()); print(report.table())

A thread's run time is the first field of /proc/<pid>/task/<tid>/schedstat (nanoseconds, finer
than the clock ticks of /proc/<pid>/stat); its wake-ups are its voluntary context switches
(each one a sleep that something ended); its slices are the times it was put on a CPU
(schedstat's third field). Threads are grouped by name (the program names its threads; the
runtime's workers share a prefix), and a thread that ended meanwhile counts only up to its
last sample."""
import os

_TICK = os.sysconf("SC_CLK_TCK")


def _read(path):
    with open(path) as f:
        return f.read()


def sample(pid):
    """{"ticks": process CPU seconds from /proc/<pid>/stat (every thread, ended ones too),
    "threads": {tid: (name, run_ns, slices, voluntary, involuntary)}, "rss_kib": n}."""
    fields = _read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    out = {"ticks": (int(fields[11]) + int(fields[12])) / _TICK, "threads": {}}
    for task in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{task}"
        try:
            status = dict(line.split(":", 1) for line in _read(f"{base}/status").splitlines()
                          if ":" in line)
            ran_ns, _, slices = (int(v) for v in _read(f"{base}/schedstat").split()[:3])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        out["threads"][task] = (status["Name"].strip(), ran_ns, slices,
                                int(status["voluntary_ctxt_switches"]),
                                int(status["nonvoluntary_ctxt_switches"]))
    out["rss_kib"] = next(int(line.split()[1]) for line in _read(f"/proc/{pid}/status")
                          .splitlines() if line.startswith("VmRSS:"))
    return out


def _group(name):
    """Threads of one pool share a row: "runtime-worker-3" counts as "runtime-worker-*"."""
    head, _, tail = name.rpartition("-")
    return f"{head}-*" if head and tail.isdigit() else name


class Delta:
    """What each thread group did between two samples taken `seconds` apart."""

    def __init__(self, before, after, seconds):
        self.seconds = seconds
        self.ticks_s = after["ticks"] - before["ticks"]
        self.rss_kib = after["rss_kib"]
        rows = {}
        for tid, (name, ran, slices, vol, invol) in after["threads"].items():
            _, ran0, slices0, vol0, invol0 = before["threads"].get(tid, (name, 0, 0, 0, 0))
            row = rows.setdefault(_group(name), [0, 0, 0, 0, 0])
            row[0] += 1
            row[1] += ran - ran0
            row[2] += slices - slices0
            row[3] += vol - vol0
            row[4] += invol - invol0
        self.rows = rows
        self.run_s = sum(r[1] for r in rows.values()) / 1e9
        self.wakeups = sum(r[3] for r in rows.values())

    def percent(self):
        """Share of one core over the window, from the threads' run time."""
        return 100 * self.run_s / self.seconds

    def summary(self):
        return (f"{self.percent():.3f} % of a core ({self.run_s * 1000:.1f} ms run time; "
                f"{100 * self.ticks_s / self.seconds:.2f} % by clock ticks), "
                f"{self.wakeups / self.seconds:.1f} wake-ups/s, RSS {self.rss_kib / 1024:.1f} MiB")

    def table(self, top=8, indent="    "):
        """The busiest thread groups by CPU and by wake-ups, one line each."""
        s = self.seconds
        lines = []
        for title, key in (("by CPU", 1), ("by wake-ups", 3)):
            busy = sorted(self.rows.items(), key=lambda kv: kv[1][key], reverse=True)[:top]
            busy = [(n, r) for n, r in busy if r[key] > 0]
            if not busy:
                continue
            lines.append(f"{indent}threads {title}:")
            for name, (count, ran, slices, vol, invol) in busy:
                per_wake = f"{ran / 1000 / vol:.1f}" if vol else "-"
                lines.append(f"{indent}  {name:<22} x{count:<2} {100 * ran / 1e9 / s:7.3f} %  "
                             f"{vol / s:7.1f} wake-ups/s  {invol / s:5.1f} preempted/s  "
                             f"{slices / s:7.1f} slices/s  {per_wake:>6} us/wake-up")
        return "\n".join(lines)


def cpu_seconds(pid, tid=None):
    """CPU seconds (user + system, from clock ticks) of a process, ended threads included, or
    of one of its threads; None once it has gone."""
    path = f"/proc/{pid}/stat" if tid is None else f"/proc/{pid}/task/{tid}/stat"
    try:
        fields = _read(path).rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return (int(fields[11]) + int(fields[12])) / _TICK


def descendants(pid):
    """{pid: program name} of every process below `pid`, its children's children too. The
    name is that of the executable (a WebKit helper's comm is cut to 15 characters)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            parents[int(entry)] = int(_read(f"/proc/{entry}/stat").rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    found = {}
    level = {pid}
    while level:
        level = {child for child, parent in parents.items() if parent in level}
        for child in level:
            try:
                argv0 = _read(f"/proc/{child}/cmdline").split("\0", 1)[0]
            except (FileNotFoundError, ProcessLookupError):
                continue
            found[child] = os.path.basename(argv0)
    return found
