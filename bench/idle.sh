#!/usr/bin/env bash
# What an idle program costs: one program headless in a network namespace, no peer and no page,
# then two paired programs; each left alone for IDLE_SECONDS (default 60). Prints per program
# the CPU time used, the share of one core, voluntary context switches per second (all
# threads) and the resident memory. Needs root (network namespaces) and a built program.
# Usage: bench/idle.sh [path of the marlune binary]
set -euo pipefail
cd "$(dirname "$0")/.."
export MARLUNE_BINARY="${1:-$(pwd)/build/marlune}"
export IDLE_SECONDS="${IDLE_SECONDS:-60}"
export PYTHONDONTWRITEBYTECODE=1
exec python3 - <<'PY'
import os, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "lab"))
import lab
from lab import Lab

seconds = float(os.environ["IDLE_SECONDS"])


def sample(pid):
    """CPU seconds (the threads' run time in ns, finer than the process's clock ticks),
    voluntary context switches by thread {tid: (name, n)}, RSS in KiB."""
    cpu = 0.0
    threads = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                status = dict(l.split(":", 1) for l in f if ":" in l)
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                ran_ns = int(f.read().split()[0])
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        threads[task] = (status["Name"].strip(), int(status["voluntary_ctxt_switches"]), ran_ns)
        cpu += ran_ns / 1e9
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return cpu, threads, rss


def measure(title, instances):
    for i in instances:
        i.events.close()  # no page: nothing reads the event stream
    time.sleep(2)  # start-up work and the first announcements are not idle time
    before = {i.name: sample(i.proc.pid) for i in instances}
    start = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - start
    for i in instances:
        cpu0, threads0, _ = before[i.name]
        cpu1, threads1, rss = sample(i.proc.pid)
        used = cpu1 - cpu0
        woken = {}
        for tid, (name, n, _) in threads1.items():
            woken[name] = woken.get(name, 0) + n - threads0.get(tid, (name, 0, 0))[1]
        total = sum(woken.values())
        print(f"{title} {i.name}: {used:.4f} CPU s in {took:.0f} s "
              f"({100 * used / took:.4f} % of a core), "
              f"{total / took:.2f} wake-ups/s, RSS {rss / 1024:.1f} MiB", flush=True)
        busy = sorted(((n, name) for name, n in woken.items() if n > 0), reverse=True)
        if busy:
            print("    wake-ups by thread: " + ", ".join(f"{name} {n}" for n, name in busy))


why = lab.unavailable_reason()
if why:
    sys.exit(f"idle bench: {why}")

with Lab(1) as one:
    measure("alone", one.instances)

with Lab(2) as two:
    a, b = two.instances
    for i in (a, b):
        i.identity = i.invoke("device_identity")
    def ready(r):
        return any(d.get("deviceId") == a.identity["deviceId"] and d["pairingReady"]
                   for d in r["devices"])

    mark = b.events.mark()
    report = b.invoke("scan_lan")
    if not ready(report):
        report = b.events.wait_for("scan-report-changed", ready, timeout=10, since=mark)
    target = next(d for d in report["devices"] if d.get("deviceId") == a.identity["deviceId"])
    status = b.invoke("start_pairing", {"discoveryId": target["id"],
                                        "pairingCode": a.identity["deviceCode"]})
    sid = status["sessions"][0]["sessionId"]

    def state(p):
        return next((s["state"] for s in p["sessions"] if s["sessionId"] == sid), None)

    b.events.wait_for("pairing-status-changed", lambda p: state(p) != "connecting", timeout=15)
    if state(b.invoke("pairing_status")) == "awaiting_confirmation":
        b.invoke("confirm_pairing", {"sessionId": sid})
    b.events.wait_for("pairing-status-changed", lambda p: state(p) == "paired", timeout=15)
    measure("paired", (a, b))
PY
