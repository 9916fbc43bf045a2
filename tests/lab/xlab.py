"""The desktop side of the lab: what a user does on an instance's own X display and what an
application there sees. Each instance of `Lab(n, desktop=True)` has its own Xvfb server; on it

    probe = Probe(a)            # a full-screen application with the focus, recording its input
    hands = Driver(a)           # the server's own "Xvfb mouse" and "Xvfb keyboard"
    hands.move(5000, 0)
    probe.wait_for(lambda e: e.kind == "motion" and e.x == 1919)
    Pinger(a).ping()            # how long the program's main loop takes to answer
    copy(a, "text".encode())    # xclip owns A's clipboard
    paste(b)                    # what xclip pastes on B

Every client is closed with its instance, before the instance's display server. Times are
CLOCK_MONOTONIC microseconds, the clock of `time.monotonic()`.
"""
import os
import queue
import struct
import subprocess
import threading
import time
import zlib
from collections import namedtuple

from lab import LabError, _die_with_parent

_HERE = os.path.dirname(os.path.abspath(__file__))

#: One event the probe application received: kind "key", "button" or "motion"; for keys and
#: buttons `action` is "press" or "release" and `code` the keycode or button, for motion `x`
#: and `y` are the root coordinates; `device` is the slave device it came from; `t` its arrival.
ProbeEvent = namedtuple("ProbeEvent", "kind action code x y device t")

#: What a server holds: the core pointer's position and mask, and the keycodes held down.
ServerState = namedtuple("ServerState", "x y mask keys")

#: The core pointer mask's button bits (Button1Mask .. Button5Mask).
BUTTON_MASK = 0x1F00


def tool(name):
    """The path of one of the lab's built tools (MARLUNE_LAB_TOOLS, else the build tree)."""
    folder = os.environ.get("MARLUNE_LAB_TOOLS") or os.path.join(
        os.path.dirname(os.path.dirname(_HERE)), "build", "tests", "lab")
    path = os.path.join(folder, "marlune_lab_" + name)
    if not os.access(path, os.X_OK):
        raise LabError(f"no lab tool at {path} (build it, or set MARLUNE_LAB_TOOLS)")
    return path


def now_us():
    return int(time.monotonic() * 1_000_000)


def _in_namespace(instance, argv):
    # Every instance's server reports display :0 (its abstract socket is in its own network
    # namespace, and -displayfd takes the first number free there), so a client reaches the
    # right server only from inside the instance's namespace.
    return ["ip", "netns", "exec", instance.namespace] + list(argv)


def _x_env(instance):
    if not instance.display:
        raise LabError(f"{instance.name} has no display (make the lab with desktop=True)")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["DISPLAY"] = instance.display
    return env


class _Client:
    """A process on an instance's display whose output lines are read on a thread."""

    def __init__(self, instance, argv, what):
        self.instance = instance
        self.what = f"{what} on {instance.name}"
        self.proc = subprocess.Popen(_in_namespace(instance, argv), env=_x_env(instance),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        self.lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True, name=f"lab-{what}")
        self._reader.start()
        instance.x_clients.append(self)
        first = self.line(20.0)
        if not first.startswith("ready"):
            raise LabError(f"{self.what} did not start: {first} {self.proc.stderr.read()!r}")

    def _read(self):
        for raw in self.proc.stdout:
            self.on_line(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def on_line(self, line):
        self.lines.put(line)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise LabError(f"{self.what}: no answer within {timeout} s") from None
        if line is None:
            self.lines.put(None)
            raise LabError(f"{self.what} ended (status {self.proc.poll()})")
        return line

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=2)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)
        if self in self.instance.x_clients:
            self.instance.x_clients.remove(self)


class Probe(_Client):
    """An application on the instance's display: a full-screen window that has the focus and
    records every key, button and motion event it receives."""

    def __init__(self, instance):
        self._events = []
        self._cond = threading.Condition()
        super().__init__(instance, [tool("xprobe")], "probe")

    def on_line(self, line):
        parts = line.split()
        if parts and parts[0] in ("key", "button") and len(parts) == 5:
            event = ProbeEvent(parts[0], parts[1], int(parts[2]), None, None, parts[3],
                               int(parts[4]))
        elif parts and parts[0] == "motion" and len(parts) == 5:
            event = ProbeEvent("motion", None, None, int(parts[1]), int(parts[2]), parts[3],
                               int(parts[4]))
        else:
            super().on_line(line)
            return
        with self._cond:
            self._events.append(event)
            self._cond.notify_all()

    def mark(self):
        """A position: `events(since=mark)` and `wait_for(..., since=mark)` look only later."""
        with self._cond:
            return len(self._events)

    def events(self, since=0, kind=None):
        with self._cond:
            return [e for e in self._events[since:] if kind is None or e.kind == kind]

    def wait_for(self, predicate, timeout=10.0, since=0):
        """The first event at or after `since` that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = next((e for e in self._events[since:] if predicate(e)), None)
                if found is not None:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    last = self._events[-3:]
                    raise LabError(f"{self.what}: no matching event within {timeout} s; "
                                   f"last ones: {last}")
                self._cond.wait(left)

    def quiet_for(self, seconds, since=None):
        """The events that arrive within `seconds` from now (for checks that none do)."""
        start = self.mark() if since is None else since
        time.sleep(seconds)
        return self.events(since=start)


class Driver(_Client):
    """The user's hands on the instance's own devices: device-level XTest requests on the
    server's "Xvfb mouse" and "Xvfb keyboard". Each call returns when the server has taken
    the request, with the time just before it was sent."""

    def __init__(self, instance):
        self._lock = threading.Lock()
        super().__init__(instance, [tool("xdrive")], "driver")

    def command(self, text, timeout=30.0):
        with self._lock:
            self.proc.stdin.write((text + "\n").encode())
            self.proc.stdin.flush()
            answer = self.line(timeout)
        if answer.startswith("error"):
            raise LabError(f"{self.what}: {text}: {answer}")
        return answer

    def move(self, dx, dy):
        return int(self.command(f"move {dx} {dy}").split()[1])

    def key(self, keycode, down):
        return int(self.command(f"key {keycode} {1 if down else 0}").split()[1])

    def tap(self, keycode):
        self.key(keycode, True)
        return self.key(keycode, False)

    def button(self, button, down):
        return int(self.command(f"button {button} {1 if down else 0}").split()[1])

    def pace(self, count, dx, dy, hz):
        """`count` moves, `hz` a second, alternately (dx, dy) and back, so the pointer ends
        where it was; the time of the last one."""
        return int(self.command(f"pace {count} {dx} {dy} {hz}", timeout=30.0 + count / hz)
                   .split()[1])

    def flat(self):
        """Pointer acceleration off on the server (a user's setting): a move of n pixels on
        the device moves the pointer n pixels."""
        self.command("flat")

    def state(self):
        parts = self.command("state").split()
        keys = [] if parts[4] == "-" else [int(k) for k in parts[4].split(",")]
        return ServerState(int(parts[1]), int(parts[2]), int(parts[3]), keys)


class Pinger(_Client):
    """Pings the instance's program window as a window manager does (_NET_WM_PING): the
    toolkit answers from its main loop, so the wait for the answer is how long that loop was
    held. The instance runs with its window (`launch(window=True)`)."""

    def __init__(self, instance):
        super().__init__(instance, [tool("xping"), str(instance.proc.pid)], "pinger")

    def ping(self, timeout=5.0):
        """Seconds until the window answered, or None when it did not within `timeout`."""
        answer = self.line_for(f"ping {int(timeout * 1000)}", timeout + 10.0)
        return None if answer == "late" else int(answer.split()[1]) / 1e6

    def line_for(self, command, timeout):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        answer = self.line(timeout)
        if answer.startswith("error"):
            raise LabError(f"{self.what}: {command}: {answer}")
        return answer


class _Owner:
    """An xclip that owns the clipboard of an instance's display until another owner takes it."""

    def __init__(self, instance, path, target):
        self.instance = instance
        self.proc = subprocess.Popen(
            _in_namespace(instance, ["xclip", "-quiet", "-selection", "clipboard", "-t",
                                     target, "-i", path]),
            env=_x_env(instance), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        instance.x_clients.append(self)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self in self.instance.x_clients:
            self.instance.x_clients.remove(self)


def paste(instance, target="UTF8_STRING", timeout=20.0):
    """What an application pasting `target` from the instance's clipboard gets; None when the
    clipboard has no owner or does not offer that target."""
    try:
        done = subprocess.run(_in_namespace(instance, ["xclip", "-selection", "clipboard", "-t",
                                                       target, "-o"]),
                              env=_x_env(instance), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        # An owner that serves a large selection to one requestor at a time may leave another
        # waiting for good (xclip does while the program reads the same copy): not served.
        return None
    return done.stdout if done.returncode == 0 else None


#: Copies larger than this are not pasted back to check them (see `copy`).
_CHECKED_BY_PASTE = 64 * 1024


def copy(instance, data, target="UTF8_STRING", timeout=10.0):
    """Copies `data` as `target` on the instance's display, as an application does, and
    returns once the clipboard serves it there. Returns the `time.monotonic()` at which the
    copy began (xclip started), the time a paste elsewhere counts from.

    A small copy is checked by pasting it there. A larger one only by the owner's target list
    (xclip offers TARGETS and `target`, the program more): xclip serves one incremental
    transfer at a time, so a paste here while the program reads the same copy could keep the
    program waiting past its read limit, and that copy would never reach the peer."""
    folder = os.path.join(instance.home, "copies")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{now_us()}")
    with open(path, "wb") as f:
        f.write(data)
    began = time.monotonic()
    _Owner(instance, path, target)

    def served():
        if len(data) <= _CHECKED_BY_PASTE:
            return paste(instance, target, timeout=5.0) == data
        offered = paste(instance, "TARGETS", timeout=5.0)
        return offered is not None and offered.split() == [b"TARGETS", target.encode()]

    while not served():
        if time.monotonic() > began + timeout:
            raise LabError(f"{instance.name}: xclip did not take the clipboard")
        time.sleep(0.02)
    return began


def wait_paste(instance, data, target="UTF8_STRING", timeout=10.0, since=None):
    """Seconds from `since` (`time.monotonic()`, default now) until pasting on the instance
    gives `data`; LabError after `timeout`."""
    start = time.monotonic() if since is None else since
    last = None
    while True:
        last = paste(instance, target, timeout=5.0)
        if last == data:
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            shown = None if last is None else last[:80]
            raise LabError(f"{instance.name}: the clipboard did not show the copy within "
                           f"{timeout} s; it holds {shown!r}")
        time.sleep(0.02)


def random_png(width, height):
    """An opaque PNG of random pixels, stored unfiltered: about 3 bytes a pixel, and no
    smaller when encoded again."""
    noise = os.urandom(width * height * 3)
    rows = bytearray()
    for y in range(height):
        line = noise[y * width * 3:(y + 1) * width * 3]
        rgba = bytearray(width * 4)
        rgba[0::4], rgba[1::4], rgba[2::4] = line[0::3], line[1::3], line[2::3]
        rgba[3::4] = b"\xff" * width
        rows += b"\0" + rgba

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))


def png_pixels(path):
    """(width, height, hash of the RGBA pixels) of a PNG file."""
    done = subprocess.run([tool("pngpixels"), path], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise LabError(f"{path}: {done.stderr.strip()}")
    width, height, digest = done.stdout.split()
    return int(width), int(height), digest


def pair_and_connect(a, b, clipboard=True):
    """The state a user reaches once: both programs know their identities (`identity`),
    clipboard sync is on (when asked), B is paired with A by A's device code and connected;
    both sessions authenticated."""
    from pairing_test import confirm_when_asked, in_state, start_pairing, wait_session

    for instance in (a, b):
        instance.identity = instance.invoke("device_identity")
        if clipboard:
            instance.invoke("set_clipboard_sync", {"enabled": True})
    sid = start_pairing(b, a, a.identity["deviceCode"])
    confirm_when_asked(b, sid)
    wait_session(b, in_state("paired"), sessionId=sid)
    return connect(a, b)


def connect(a, b):
    """B dials A, as the page does for a paired device; both sides' authenticated sessions."""
    from pairing_test import discover
    from session_test import wait_authenticated

    b.invoke("connect_transport", {"discoveryId": discover(b, a)["id"]})
    return wait_authenticated(a, 15.0), wait_authenticated(b, 15.0)
