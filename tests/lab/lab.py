"""The end-to-end lab: real `marlune --headless` programs, each in a network namespace of its
own, joined by one bridge on 169.254.77.0/24 with multicast routed to it, driven through the
headless shell's bridge exactly as the page drives it.

    with Lab(2) as lab:
        a, b = lab.instances
        a.invoke("device_identity")
        b.events.wait_for("scan-report-changed", lambda p: len(p["devices"]) == 1)

Everything the lab makes (namespaces, processes, folders) goes away on every exit path; a lab
left behind by a run that was killed is removed by the next one (by the name prefix and the
dead creator's process id only). When the body of the `with` fails, every instance's output and
the tail of its app.log are printed. With MARLUNE_LAB_KEEP set, the instances' folders (HOME of
each, logs under .local/state/Marlune) are kept and named at the end. Needs root;
`unavailable_reason()` says why not otherwise.
"""
import contextlib
import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

#: Namespace names start with this and the creating process id: "mlab<pid>-<n>-<node>".
PREFIX = "mlab"
#: The programs' folders are made in the temporary folder as "marlune-lab-<pid>-<random>".
FOLDER_PREFIX = "marlune-lab-"
#: Node i has the address 169.254.77.(10 + i).
SUBNET = "169.254.77"

_CLONE_NEWNET = 0x40000000
_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_counter = 0


class LabError(Exception):
    """The lab could not do what it was asked (a step failed, a wait ran out)."""


class CommandError(Exception):
    """A command answered with an error text; `text` holds it exactly."""

    def __init__(self, command, text):
        super().__init__(f"{command}: {text}")
        self.command = command
        self.text = text


def unavailable_reason():
    """Why a lab cannot be built on this machine, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None:
        return "ip (iproute2) is not installed"
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot create network namespaces: " + probe.stderr.strip()
    return None


def address(i):
    """The IPv4 address of node i."""
    return f"{SUBNET}.{10 + i}"


def _run(*argv):
    done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise LabError(f"{' '.join(argv)}: {done.stderr.strip()}")
    return done.stdout


def _namespaces():
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_namespace(name):
    """Kills what still runs inside, then deletes the name (the namespace ends with its last
    process)."""
    pids = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True).stdout
    for pid in pids.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", name], capture_output=True)


def _stale(pid_text):
    return pid_text.isdigit() and int(pid_text) != os.getpid() and not _alive(int(pid_text))


def remove_stale():
    """Removes the namespaces and folders of labs whose creating process no longer exists."""
    for name in _namespaces():
        if name.startswith(PREFIX) and _stale(name[len(PREFIX):].split("-", 1)[0]):
            _remove_namespace(name)
    folders = tempfile.gettempdir()
    for name in os.listdir(folders):
        if name.startswith(FOLDER_PREFIX) and _stale(name[len(FOLDER_PREFIX):].split("-", 1)[0]):
            shutil.rmtree(os.path.join(folders, name), ignore_errors=True)


def _die_with_parent():
    # Runs in the child before exec: a killed test takes its programs with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def ns_connect(namespace, port, timeout=10.0):
    """A TCP connection to 127.0.0.1:port inside the namespace. The socket is made on a thread
    that joined the namespace; a socket keeps its namespace, so any thread may use it."""
    result = {}

    def body():
        try:
            fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
            try:
                if _libc.setns(fd, _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns " + namespace)
            finally:
                os.close(fd)
            result["sock"] = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except OSError as e:
            result["error"] = e

    thread = threading.Thread(target=body, name="lab-setns")
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


class _HttpReader:
    """Reads an HTTP/1.1 response from a socket: the status, the headers, then the body as it
    arrives (chunked or by length)."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def exactly(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def head(self):
        status = int(self.line().split()[1])
        headers = {}
        while True:
            line = self.line()
            if not line:
                return status, headers
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()

    def chunk(self):
        """The next chunk of a chunked body; b"" at its end."""
        size = int(self.line().split(";")[0], 16)
        data = self.exactly(size)
        self.line()
        return data

    def body(self, headers):
        if headers.get("transfer-encoding", "").lower() == "chunked":
            parts = []
            while part := self.chunk():
                parts.append(part)
            return b"".join(parts)
        return self.exactly(int(headers.get("content-length", "0")))


class EventStream:
    """The instance's "/.marlune/events" stream, read on a thread of its own. Every event is
    kept (name, payload) in arrival order, so a wait also sees what came before it."""

    def __init__(self, instance):
        self._instance = instance
        self._events = []
        self._cond = threading.Condition()
        self._closed = False
        self._sock = instance._connect()
        self._sock.sendall(instance._request("GET", "/.marlune/events"))
        reader = _HttpReader(self._sock)
        status, headers = reader.head()
        if status != 200:
            raise LabError(f"{instance.name}: events answered {status}: {reader.body(headers)!r}")
        # The server has registered this stream once it answered: nothing emitted from now on
        # is missed.
        self._sock.settimeout(None)
        self._thread = threading.Thread(target=self._read, args=(reader,), daemon=True,
                                        name=f"lab-events-{instance.name}")
        self._thread.start()

    def _read(self, reader):
        pending = b""
        try:
            while chunk := reader.chunk():
                pending += chunk
                while b"\n\n" in pending:
                    block, pending = pending.split(b"\n\n", 1)
                    data = [line[5:].strip() for line in block.split(b"\n")
                            if line.startswith(b"data:")]
                    if not data:
                        continue  # a keep-alive comment
                    # One message carries the events queued together, as an array; older
                    # builds (which the benchmarks compare against) sent one event a message.
                    envelopes = json.loads(b"\n".join(data))
                    if isinstance(envelopes, dict):
                        envelopes = [envelopes]
                    with self._cond:
                        self._events.extend((e["event"], e["payload"]) for e in envelopes)
                        self._cond.notify_all()
        except (OSError, EOFError, ValueError):
            pass
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def mark(self):
        """A position in the stream: `wait_for(..., since=mark)` looks only at later events."""
        with self._cond:
            return len(self._events)

    def all(self, name=None):
        """Every payload so far (of one event name, when given)."""
        with self._cond:
            return [p for n, p in self._events if name is None or n == name]

    def wait_for(self, name, predicate=None, timeout=10.0, since=0):
        """The first payload of event `name` at or after position `since` that satisfies
        `predicate`; LabError when none arrives within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        position = since
        with self._cond:
            while True:
                for event, payload in self._events[position:]:
                    if event == name and (predicate is None or predicate(payload)):
                        return payload
                position = len(self._events)
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    last = [p for n, p in self._events if n == name][-1:]
                    why = "the stream closed" if self._closed else f"{timeout} s passed"
                    raise LabError(f"{self._instance.name}: no matching {name!r} event ({why}); "
                                   f"last one: {json.dumps(last, ensure_ascii=False)}")
                self._cond.wait(left)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=5)


class Instance:
    """One `marlune --headless` program in one namespace, with its own HOME, data and state
    folders and desktop language. Made by the lab; `start()` waits until its start-up hook
    finished and the event stream is open."""

    def __init__(self, lab, index, name, binary, lang="en_US.UTF-8", desktop=False, env=None):
        self.lab = lab
        self.index = index
        self.name = name
        self.namespace = lab.node(index)
        self.address = address(index)
        self.binary = binary
        self.lang = lang
        self.home = os.path.join(lab.root, name)
        self.data_dir = os.path.join(self.home, ".local/share/com.radoviruvu.marlune")
        self.log_dir = os.path.join(self.home, ".local/state/Marlune")
        self.extra_env = dict(env or {})
        self.desktop = desktop
        self.display = None
        self.proc = None
        self.events = None
        self.output = []  # every line the program wrote, over all its runs
        self._xvfb = None
        self.x_clients = []  # the desktop's clients (xlab): closed before the display server
        self._run = None  # this run's start-up: {"ready": Event, "url": text or None}
        self._reader = None
        os.makedirs(self.home, exist_ok=True)

    # ---- life cycle ----

    def _environment(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "AMBRION", "KESTU", "MARLUNE_"))
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "LC_ALL", "LANGUAGE")}
        env.update(HOME=self.home, LANG=self.lang, HOSTNAME=self.name,
                   XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_STATE_HOME=os.path.join(self.home, ".local/state"))
        if self.display:
            env["DISPLAY"] = self.display
        env.update(self.extra_env)
        return env

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, "Xvfb", "-displayfd", str(write_fd),
             "-nolisten", "tcp", "-noreset", "-screen", "0", "1920x1080x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([read_fd], [], [], left)[0]:
                break
            part = os.read(read_fd, 16)
            if not part:
                break
            number += part
        os.close(read_fd)
        if not number.strip().isdigit():
            raise LabError(f"{self.name}: Xvfb did not report its display")
        self.display = ":" + number.decode().strip()

    def start(self, timeout=20.0, window=False):
        """Starts the program and waits until it is ready (see `launch` and `wait_ready`)."""
        self.launch(window)
        return self.wait_ready(timeout)

    def launch(self, window=False):
        """Starts the program without waiting. Call it on the thread that outlives the
        program (the test's main thread): the program is killed when that thread ends.

        With `window` the program shows its GTK window on the instance's own display (the
        instance needs `desktop`), as a user starts it; it then has no bridge and no event
        stream, so only its output, its log and its processes tell what it does."""
        if window and not self.desktop:
            raise LabError(f"{self.name}: a window needs a display (desktop=True)")
        if self.desktop and self._xvfb is None:
            self._start_xvfb()
        self._run = {"ready": threading.Event(), "url": None, "setup": False, "window": window}
        self.output.append(f"---- start of {self.name}{' with its window' if window else ''} ----")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, self.binary]
            + ([] if window else ["--headless"]),
            env=self._environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read_output, args=(self.proc, self._run),
                                        daemon=True, name=f"lab-out-{self.name}")
        self._reader.start()

    def wait_ready(self, timeout=20.0):
        """Waits for the end of the start-up hook, then opens the event stream (none for a
        program with its window)."""
        if not self._run["ready"].wait(timeout):
            raise LabError(f"{self.name}: the program did not finish starting within {timeout} s")
        if not self._run["setup"]:
            raise LabError(f"{self.name}: the program ended before it was ready")
        if self._run["window"]:
            self.port = self.token = None
            return self
        if self._run["url"] is None:
            raise LabError(f"{self.name}: the headless program named no address")
        rest = self._run["url"][len("http://127.0.0.1:"):]
        self.port = int(rest.split("/", 1)[0])
        self.token = rest.split("token=", 1)[1]
        self.events = EventStream(self)
        return self

    def _read_output(self, proc, run):
        url = None
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.output.append(line)
            if line.startswith("http://127.0.0.1:") and "token=" in line:
                url = line
            elif "Setup 初始化完成" in line:
                run["url"] = url
                run["setup"] = True
                run["ready"].set()
        self.output.append(f"---- exit status {proc.wait()} ----")
        run["ready"].set()

    def stop(self, timeout=10.0):
        """Ends the program with SIGTERM (SIGKILL after `timeout`); its folders stay."""
        if self.events:
            self.events.close()
            self.events = None
        if self.proc and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGCONT)  # a stopped program cannot exit
                self.proc.terminate()
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self._reader:
            self._reader.join(timeout=10)  # its output is complete before a new run starts
            self._reader = None
        self.proc = None

    def restart(self, timeout=20.0):
        """Stops and starts the program again with the same folders; a new event stream."""
        self.stop()
        return self.start(timeout)

    def close(self):
        self.stop()
        for client in list(self.x_clients):
            client.close()
        if self._xvfb:
            self._xvfb.kill()
            self._xvfb.wait()
            self._xvfb = None

    def signal(self, sig):
        """Sends a signal to the program (SIGSTOP, SIGCONT, SIGKILL...); after SIGKILL the
        instance counts as stopped and `start()` brings it back."""
        os.kill(self.proc.pid, sig)
        if sig == signal.SIGKILL:
            self.proc.wait()
            if self.events:
                self.events.close()
                self.events = None

    def link(self, state):
        """"up" or "down": plugs or pulls the cable of the instance's interface (the bridge's
        end of it), so its addresses and routes stay."""
        if state not in ("up", "down"):
            raise ValueError(state)
        _run("ip", "-n", self.lab.hub, "link", "set", f"p{self.index}", state)

    # ---- bridge ----

    def _connect(self):
        return ns_connect(self.namespace, self.port)

    def _request(self, method, path, body=b""):
        host = f"127.0.0.1:{self.port}"
        head = [f"{method} {path} HTTP/1.1", f"Host: {host}",
                f"Cookie: marlune_token_{self.port}={self.token}", "Connection: close"]
        if method == "POST":
            head += [f"Origin: http://{host}", "Content-Type: application/json",
                     f"Content-Length: {len(body)}"]
        return ("\r\n".join(head) + "\r\n\r\n").encode() + body

    def timed_call(self, command, args=None, timeout=30.0):
        """call()'s answer and the seconds until the bridge began to answer: the program's own
        time, without this side's reading and parsing of a long answer."""
        body = json.dumps({"cmd": command, "args": args if args is not None else {}},
                          ensure_ascii=False).encode()
        sock = self._connect()
        try:
            sock.settimeout(timeout)
            began = time.monotonic()
            sock.sendall(self._request("POST", "/.marlune/invoke", body))
            reader = _HttpReader(sock)
            status, headers = reader.head()
            took = time.monotonic() - began
            text = reader.body(headers)
        finally:
            sock.close()
        if status != 200:
            raise LabError(f"{self.name}: {command} answered {status}: {text!r}")
        answer = json.loads(text)
        return (("err", answer["err"]) if "err" in answer else ("ok", answer["ok"])), took

    def call(self, command, args=None, timeout=30.0):
        """Runs one command; ("ok", answer) or ("err", error text)."""
        return self.timed_call(command, args, timeout)[0]

    def invoke(self, command, args=None, timeout=30.0):
        """The command's answer; CommandError with the error text when it fails."""
        kind, value = self.call(command, args, timeout)
        if kind == "err":
            raise CommandError(command, value)
        return value

    def invoke_error(self, command, args=None, timeout=30.0):
        """The error text of a command that must fail; LabError when it succeeds."""
        kind, value = self.call(command, args, timeout)
        if kind == "ok":
            raise LabError(f"{self.name}: {command} succeeded: {json.dumps(value)}")
        return value

    # ---- what it left ----

    def log(self):
        """The program's app.log (all of it, empty when there is none yet)."""
        try:
            with open(os.path.join(self.log_dir, "app/app.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_files(self):
        """Every file in the program's log folder, the rotated ones too, oldest first."""
        found = []
        for folder, _, names in os.walk(self.log_dir):
            found += [os.path.join(folder, n) for n in names]
        return sorted(found, key=os.path.getmtime)

    def log_bytes(self):
        """How many bytes the program's log folder holds."""
        return sum(os.path.getsize(path) for path in self.log_files())

    def all_logs(self):
        """The text of every log file, oldest first."""
        texts = []
        for path in self.log_files():
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f.read())
        return "\n".join(texts)

    def report(self, lines=200):
        """The instance's output and the last `lines` lines of its app.log, for a failure."""
        log_tail = self.log().splitlines()[-lines:]
        return "\n".join(
            [f"==== {self.name} ({self.namespace}, {self.address}) output ===="] + self.output
            + [f"==== {self.name} app.log, last {len(log_tail)} lines ===="] + log_tail)


class Lab:
    """n namespaces on one bridge, with one instance each (named "a", "b", ...). The programs
    start on entering the `with` (all at once); `start=False` leaves that to the test.
    `desktop=True` gives each its own Xvfb server; `env` adds variables to every program's
    environment (which otherwise carries none of the XDG_, MARLUNE_ or display variables of
    the test's own)."""

    def __init__(self, n, start=True, desktop=False, lang="en_US.UTF-8", env=None, binary=None):
        if not 1 <= n <= 26:
            raise ValueError("between 1 and 26 instances")
        self.n = n
        self.autostart = start
        self.desktop = desktop
        self.lang = lang
        self.env = env
        self.binary = binary or os.environ.get("MARLUNE_BINARY") or os.path.join(
            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
            "build", "marlune")
        if not os.access(self.binary, os.X_OK):
            raise LabError(f"no program at {self.binary} (build it, or set MARLUNE_BINARY)")
        self.instances = []
        self.nodes = []
        self.hub = None
        self.root = None
        self._made = []

    def node(self, i):
        return self.nodes[i]

    def __enter__(self):
        try:
            self._build()
            self.root = tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{os.getpid()}-")
            self.instances = [Instance(self, i, chr(ord("a") + i), self.binary, self.lang,
                                       self.desktop, self.env) for i in range(self.n)]
            if self.autostart:
                self._start_all()
        except BaseException:
            self._report_failure()
            self._teardown()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._report_failure()
        self._teardown()
        return False

    def _start_all(self):
        for instance in self.instances:
            instance.launch()
        for instance in self.instances:
            instance.wait_ready()

    def _build(self):
        global _counter
        remove_stale()
        base = f"{PREFIX}{os.getpid()}-{_counter}"
        _counter += 1
        self.hub = f"{base}-hub"
        self._add_namespace(self.hub)
        _run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        _run("ip", "-n", self.hub, "link", "set", "br0", "up")
        for i in range(self.n):
            ns = f"{base}-{i}"
            self._add_namespace(ns)
            self.nodes.append(ns)
            port = f"p{i}"
            _run("ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", port,
                 "netns", self.hub)
            _run("ip", "-n", self.hub, "link", "set", port, "master", "br0")
            _run("ip", "-n", self.hub, "link", "set", port, "up")
            _run("ip", "-n", ns, "link", "set", "lo", "up")
            _run("ip", "-n", ns, "addr", "add", f"{address(i)}/24", "dev", "eth0")
            _run("ip", "-n", ns, "link", "set", "eth0", "up")
            _run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def _add_namespace(self, name):
        _run("ip", "netns", "add", name)
        self._made.append(name)

    @contextlib.contextmanager
    def reporting(self):
        """Prints every instance's report when the body fails: for flows that share one lab,
        each reports its own failure and the next flow goes on."""
        try:
            yield self
        except BaseException:
            self._report_failure()
            raise

    def _report_failure(self):
        for instance in self.instances:
            print(instance.report(), file=sys.stdout, flush=True)

    def _teardown(self):
        for instance in self.instances:
            try:
                instance.close()
            except Exception as e:  # the rest is still torn down
                print(f"lab: closing {instance.name}: {e}", file=sys.stderr)
        for name in reversed(self._made):
            _remove_namespace(name)
        self._made.clear()
        if self.root and os.environ.get("MARLUNE_LAB_KEEP"):
            print(f"lab: the programs' folders stay in {self.root}", flush=True)
        elif self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        self.root = None


def main(budget=60):
    """Runs the unittest cases named on the command line ("Class.test_name", or "Class" for
    all of a class) of the calling module, the whole run bounded to `budget` seconds (or to
    MARLUNE_LAB_BUDGET less a margin for the teardown, when set). With no names, every case of
    the module runs, bounded to `budget` seconds for each. Exit status 77 (skipped) when no lab
    can be built here, 1 on a failure."""
    import unittest

    why = unavailable_reason()
    if why:
        print(f"lab: skipped ({why})")
        sys.exit(77)

    def out_of_time(signum, frame):
        raise TimeoutError(f"the test ran longer than {budget} s")

    if os.environ.get("MARLUNE_LAB_BUDGET", "").isdigit():
        budget = max(30, int(os.environ["MARLUNE_LAB_BUDGET"]) - 15)
    module = sys.modules["__main__"]
    names = sys.argv[1:]
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromNames(names, module) if names else \
        loader.loadTestsFromModule(module)
    if not names:
        budget *= max(1, suite.countTestCases())
    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(budget)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    signal.alarm(0)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)
