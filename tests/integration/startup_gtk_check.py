#!/usr/bin/env python3
"""Starts the real program with the GTK shell on the display of the environment (xvfb-run) and
checks that the window's page is shown through the GTK module the program carries, that the
start-up lines come in their order, that a display whose server is not there leaves the
headless shell, and that one whose server refuses the client stops the start with the display
named. Usage: startup_gtk_check.py <path of the marlune binary>."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

BINARY = sys.argv[1]
failures = []

if os.geteuid() != 0:
    print("startup gtk check: skipped (needs root for a private network namespace)")
    sys.exit(77)
if not os.environ.get("DISPLAY"):
    print("startup gtk check: skipped (no DISPLAY; run it under xvfb-run)")
    sys.exit(77)
ISOLATE = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"']


def check(cond, what):
    if not cond:
        failures.append(what)


def env_for(home, display):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "AMBRION", "KESTU", "WAYLAND_"))}
    env.update(HOME=home, LANG="en_US.UTF-8", LC_ALL="", DISPLAY=display)
    return env


def start_until(home, display, until, seconds):
    proc = subprocess.Popen(ISOLATE + [BINARY], env=env_for(home, display),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    deadline = time.time() + seconds
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if until.search(line):
            break
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    return lines, code


def app_log(home):
    path = os.path.join(home, ".local/state/Marlune/app/app.log")
    return open(path, encoding="utf-8").read() if os.path.exists(path) else ""


with tempfile.TemporaryDirectory() as home:
    lines, code = start_until(home, os.environ["DISPLAY"], re.compile(r"^\[PERF\] \[3/3\]"), 90)
    perf = [l for l in lines if l.startswith("[PERF]")]
    expected = [r"^\[PERF\] \[1/3\] 主进程已打开 \(Main Process Started\) \| PID: \d+$",
                r"^\[PERF\] \[1/3\] 主进程已打开 \(Main Process Started\) \| PID: \d+ \| 启动基准耗时: \d+ms$",
                r"^\[PERF\] 主进程 Setup 开始初始化 \| 距主进程启动: \d+ms$",
                r"^\[PERF\] \[2/3\] 主窗口已打开 \(Main Window Opened\) \| label: main \| 尺寸: \d+x\d+ \| 距主进程启动: \d+ms$",
                r"^\[PERF\] 主进程 Setup 初始化完成 \| 耗时: \d+ms \| 距主进程启动: \d+ms$",
                r"^\[PERF\] \[3/3\] 主窗口正常显示 \(Main Window Displayed\) \| 总耗时: \d+ms \(距主进程启动\) \(前端首帧渲染耗时: [\d.]+ms\)$"]
    check(len(perf) == len(expected), f"gtk: PERF lines: {perf}")
    for pattern, line in zip(expected, perf):
        check(re.match(pattern, line), f"gtk: {line!r} does not match {pattern!r}")
    check(not any(l.startswith("http://") for l in lines), f"gtk: a start URL was printed: {lines}")
    check(code == 0, f"gtk: exit status after SIGTERM: {code}")
    log = app_log(home)
    check("using shell backend: gtk" in log, "gtk: app.log lacks the gtk shell's choice")
    check(os.path.exists(os.path.join(home, ".local/share/com.radoviruvu.marlune/icons/main-tray-icon.png")),
          "gtk: the tray's icon was not written")

# A display that cannot be opened: the headless shell serves instead.
with tempfile.TemporaryDirectory() as home:
    lines, code = start_until(home, ":97", re.compile(r"Setup 初始化完成"), 30)
    check(any(l.startswith("http://127.0.0.1:") for l in lines), f"no display: no start URL: {lines}")
    check(code == 0, f"no display: exit status after SIGTERM: {code}")
    log = app_log(home)
    check("skipping shell backend gtk: cannot open a display" in log,
          "no display: app.log lacks why the gtk shell was skipped")
    check("using shell backend: headless" in log, "no display: app.log lacks the headless choice")

# A server that accepts the connection and then refuses the client (it wants an X authority
# cookie the client does not have): GTK finds out only when the start-up hook opens the window,
# and the start stops there, naming the display and the way without one.
with tempfile.TemporaryDirectory() as home:
    server_auth = os.path.join(home, "server.xauth")
    open(server_auth, "w").close()
    subprocess.run(["xauth", "-q", "-f", server_auth, "add", ":0", ".", os.urandom(16).hex()],
                   check=True)
    client_auth = os.path.join(home, "client.xauth")
    open(client_auth, "w").close()
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-auth", server_auth,
                               "-nolisten", "tcp", "-screen", "0", "320x240x24"],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as ready:
        display = ":" + ready.readline().strip()
    try:
        env = env_for(home, display)
        env["XAUTHORITY"] = client_auth
        try:
            done = subprocess.run(ISOLATE + [BINARY], env=env, capture_output=True, text=True,
                                  timeout=30)
            code, err = done.returncode, done.stderr
        except subprocess.TimeoutExpired as e:
            code, err = None, e.stderr or ""
        check(code == 101, f"refused: exit status {code}")
        line = next((l for l in err.splitlines() if l.startswith("Failed to initialize Marlune runtime: ")), "")
        check(f"on the display {display} " in line and "--headless" in line,
              f"refused: the failure does not name {display} and --headless: {err!r}")
        check(line in app_log(home), "refused: app.log lacks the failure")
    finally:
        server.terminate()
        server.wait(timeout=10)

for f in failures:
    print("FAIL:", f)
print("startup gtk check:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
