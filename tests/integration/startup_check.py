#!/usr/bin/env python3
"""Starts the real program headless and checks its start-up lines, log records, the failure
exit of a stopped start and that Ctrl-C and SIGTERM always end it.
Usage: startup_check.py <path of the marlune binary>."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
failures = []

# The program advertises itself by multicast DNS; run it in a network namespace of its own
# (loopback only) so that nothing leaves this machine.
if os.geteuid() != 0:
    print("startup check: skipped (needs root for a private network namespace)")
    sys.exit(77)
ISOLATE = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']


def check(cond, what):
    if not cond:
        failures.append(what)


def env_for(home, lang):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "AMBRION", "KESTU"))}
    env.update(HOME=home, LANG=lang, LC_ALL="")
    env.pop("DISPLAY", None)
    return env


# Starts the program with SIGINT and SIGTERM blocked, as a parent may leave them (the mask is
# kept across exec). The shell of ISOLATE clears the mask, so this comes after it.
BLOCKED = [sys.executable, "-c", "import os, signal, sys; "
           "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM}); "
           "os.execv(sys.argv[1], sys.argv[1:])"]


def start_until_setup(home, lang, blocked=False):
    """Starts the program and reads its lines until setup is done."""
    proc = subprocess.Popen(ISOLATE + (BLOCKED if blocked else []) + [BINARY, "--headless"],
                            env=env_for(home, lang), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    lines = []
    deadline = time.time() + 20
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if "Setup 初始化完成" in line:
            break
    return proc, lines


def start_and_stop(home, lang):
    proc, lines = start_until_setup(home, lang)
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    return lines, code


with tempfile.TemporaryDirectory() as home:
    lines, code = start_and_stop(home, "en_US.UTF-8")
    perf = [l for l in lines if l.startswith("[PERF]")]
    expected = [r"^\[PERF\] \[1/3\] 主进程已打开 \(Main Process Started\) \| PID: \d+$",
                r"^\[PERF\] \[1/3\] 主进程已打开 \(Main Process Started\) \| PID: \d+ \| 启动基准耗时: \d+ms$",
                r"^\[PERF\] 主进程 Setup 开始初始化 \| 距主进程启动: \d+ms$",
                r"^\[PERF\] \[2/3\] 主窗口已打开 \(Main Window Opened\) \| label: main \| 尺寸: 1180x700 \| 距主进程启动: \d+ms$",
                r"^\[PERF\] 主进程 Setup 初始化完成 \| 耗时: \d+ms \| 距主进程启动: \d+ms$"]
    check(len(perf) == len(expected), f"PERF lines: {perf}")
    for pattern, line in zip(expected, perf):
        check(re.match(pattern, line), f"{line!r} does not match {pattern!r}")
    check(code == 0, f"exit status after SIGTERM: {code}")
    log_path = os.path.join(home, ".local/state/Marlune/app/app.log")
    log = open(log_path, encoding="utf-8").read() if os.path.exists(log_path) else ""
    check("event=started" in log, "app.log lacks event=started")
    check("event=app_started platform=macos arch=x86_64 version=2.10.1" in log,
          "app.log lacks event=app_started")
    check("event=service_start udp_port=24816 trust_store_ready=true" in log,
          "app.log lacks the transport's service_start line")
    check(os.path.exists(os.path.join(home, ".local/share/com.radoviruvu.marlune/identity.key")),
          "identity.key was not created in the data folder")

for lang, text in (("en_US.UTF-8", "Failed to initialize Marlune runtime: "),
                   ("zh_CN.UTF-8", "Marlune 运行时启动失败: ")):
    with tempfile.TemporaryDirectory() as home:
        data = os.path.join(home, ".local/share/com.radoviruvu.marlune")
        os.makedirs(data)
        with open(os.path.join(data, "identity.key"), "wb") as f:
            f.write(b"MQID\x01\x00\x00\x00" + b"k" * 32)
        with open(os.path.join(data, "identity.json"), "w") as f:
            f.write('{"schema_version":2,"display_name":"Desk","created_at_millis":1}')
        proc = subprocess.run(ISOLATE + [BINARY, "--headless"], env=env_for(home, lang),
                              capture_output=True, text=True, timeout=20)
        check(proc.returncode == 101, f"{lang}: exit status {proc.returncode}")
        check(text + "device identity metadata is invalid: unsupported identity schema version 2"
              in proc.stderr, f"{lang}: stderr was {proc.stderr!r}")


# Keeps one request to the shell's server unfinished, sending a byte of its headers every second.
HOLDER = """
import socket, sys, time
client = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
client.sendall(b"GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Slow: ")
print("held", flush=True)
while True:
    time.sleep(1)
    client.sendall(b"a")
"""


def hold_a_request(proc, lines):
    """A local client that keeps a request open: the program's shutdown waits for the shell's
    server, which waits for the request. It runs in the program's network namespace."""
    port = next(m.group(1) for l in lines if (m := re.match(r"http://127\.0\.0\.1:(\d+)/", l)))
    holder = subprocess.Popen(["nsenter", f"--net=/proc/{proc.pid}/ns/net", sys.executable, "-c",
                               HOLDER, port], stdout=subprocess.PIPE, text=True)
    check(holder.stdout.readline().strip() == "held", "the request could not be held open")
    time.sleep(0.5)  # the server has taken the request
    return holder


def still_running(proc, seconds):
    try:
        proc.wait(timeout=seconds)
        return False
    except subprocess.TimeoutExpired:
        return True


# Ctrl-C and SIGTERM end the program in the states where an exit request alone would not: a
# parent that left the signals blocked, and a shutdown held up by a client of the shell's server
# (ended at a second signal, or by itself 5 s after the first).
SIGNAL_CASES = [
    # name, started with the signals blocked, a request held open, signals sent 1 s apart,
    # exit status, seconds the program may take after the last signal
    ("SIGTERM blocked by the parent", True, False, [signal.SIGTERM], 0, 5),
    ("SIGINT blocked by the parent", True, False, [signal.SIGINT], 0, 5),
    ("a second SIGTERM during a held shutdown", False, True, [signal.SIGTERM, signal.SIGTERM],
     128 + signal.SIGTERM, 2),
    ("one SIGINT during a held shutdown", False, True, [signal.SIGINT], 128 + signal.SIGINT, 7),
]
for name, blocked, hold, sent, status, bound in SIGNAL_CASES:
    with tempfile.TemporaryDirectory() as home:
        proc, lines = start_until_setup(home, "en_US.UTF-8", blocked)
        holder = None
        try:
            holder = hold_a_request(proc, lines) if hold else None
            for i, sig in enumerate(sent):
                if i > 0:
                    check(still_running(proc, 1), f"{name}: ended before signal {i + 1}")
                proc.send_signal(sig)
            if hold and len(sent) == 1:
                check(still_running(proc, 1), f"{name}: the request did not hold up the shutdown")
            ended = not still_running(proc, bound)
            check(ended and proc.returncode == status,
                  f"{name}: {'exit status ' + str(proc.returncode) if ended else 'still running'}"
                  f" {bound} s after the last signal (expected exit status {status})")
        finally:
            for p in (proc, holder):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()

for f in failures:
    print("FAIL:", f)
print("startup check:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
