#!/usr/bin/env bash
# What an idle program costs: one program headless in a network namespace, no peer and no page,
# then two paired programs; each left alone for IDLE_SECONDS (default 60). Prints per program
# the share of one core, wake-ups per second (voluntary context switches of all threads) and the
# resident memory, then its busiest threads by CPU and by wake-ups. Needs root (network
# namespaces) and a built program.
# Usage: bench/idle.sh [path of the marlune binary]
set -euo pipefail
cd "$(dirname "$0")/.."
export MARLUNE_BINARY="${1:-$(pwd)/build/marlune}"
export IDLE_SECONDS="${IDLE_SECONDS:-60}"
export PYTHONDONTWRITEBYTECODE=1
exec python3 - <<'PY'
import os, sys, time
sys.path.insert(0, os.path.join(os.getcwd(), "tests", "lab"))
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
import lab
import threads
from lab import Lab

seconds = float(os.environ["IDLE_SECONDS"])


def measure(title, instances):
    for i in instances:
        i.events.close()  # no page: nothing reads the event stream
    time.sleep(2)  # start-up work and the first announcements are not idle time
    before = {i.name: threads.sample(i.proc.pid) for i in instances}
    start = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - start
    load = os.getloadavg()
    for i in instances:
        delta = threads.Delta(before[i.name], threads.sample(i.proc.pid), took)
        print(f"{title} {i.name}: over {took:.0f} s {delta.summary()} "
              f"(load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f})", flush=True)
        print(delta.table(), flush=True)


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
