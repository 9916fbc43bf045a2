"""The lab's scripted peer (marlune_lab_peer) in one of a lab's namespaces that runs no program:
a paired device that sends what a real program sends only in the course of things (offers,
deletes, a flood of deletes for ids it never offered, texts as long as a frame takes), or an
unpaired host that floods a program with QUIC connection attempts.

    with Lab(3, start=False) as lab_:
        a = lab_.instances[0]
        a.start()
        peer = LabPeer(lab_, 1)             # node 1 runs no program: the peer takes it
        peer.pair(a)                        # by A's device code, as B would
        peer.connect(a)                     # A's transport_status lists it authenticated
        ids = peer.offer(100)
        peer.delete(ids)
        peer.delete_long(30, 2_000_000)     # ids as long as a control frame takes
        peer.offer_long("name", 2_000_000, 30)
        peer.flood_deletes(5)               # {"sent": ..., "seconds": ..., "per_second": ...}
        flood = ConnectFlood(lab_, 2, a, 5) # an unpaired host
        flood.wait()                        # {"attempts": ..., "handshakes": ..., ...}

Each peer keeps its identity, trust store and logs (logs/app/app.log) in a folder of the lab's
own; its processes end with the lab (or with the test, if it is killed).
"""
import json
import os
import queue
import subprocess
import threading

from lab import LabError, _die_with_parent, address
from xlab import tool

#: What the peer answers a command with, when nothing else bounds it.
ANSWER_S = 30.0


def _fields(text):
    """"a=1 b=2.5" as {"a": 1, "b": 2.5}."""
    out = {}
    for part in text.split():
        key, _, value = part.partition("=")
        out[key] = float(value) if "." in value else int(value)
    return out


class _Process:
    """The tool in a namespace, its output lines read on a thread."""

    def __init__(self, lab_, index, argv, what):
        self.what = what
        self.namespace = lab_.node(index)
        self.folder = os.path.join(lab_.root, what)
        os.makedirs(self.folder, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AMBRION", "KESTU"))}
        env["AMBRION_DIR"] = os.path.join(self.folder, "logs")
        self.output = []
        self.lines = queue.Queue()
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, tool("peer")] + argv, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True, name=f"lab-{what}")
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise LabError(f"{self.what}: no answer within {timeout} s") from None
        if line is None:
            self.lines.put(None)
            raise LabError(f"{self.what} ended (status {self.proc.poll()}): "
                           f"{self.output[-5:]}")
        return line

    def log(self):
        try:
            with open(os.path.join(self.folder, "logs", "app", "app.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def report(self, lines=100):
        """The tool's output and the last `lines` lines of its log, for a failure."""
        tail = self.log().splitlines()[-lines:]
        return "\n".join([f"==== {self.what} ({self.namespace}) output ===="] + self.output
                         + [f"==== {self.what} app.log, last {len(tail)} lines ===="] + tail)

    def close(self, timeout=10.0):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(timeout=5)


def _ip(target):
    """An Instance's address, or an address text as it stands."""
    return getattr(target, "address", target)


class LabPeer:
    """The paired-device side of the tool in node `index` of the lab (one that runs no
    program). `identity` is its device identity as `device_identity` answers it, with the
    public key ("publicKey", hex) besides."""

    def __init__(self, lab_, index, name="Lab Peer", timeout=20.0):
        self.name = name
        self.address = address(index)
        folder_name = f"peer-{index}"
        data = os.path.join(lab_.root, folder_name, "data")
        self._tool = _Process(lab_, index, ["--data", data, "--name", name, "peer"], folder_name)
        self.data_dir = data
        first = self._tool.line(timeout)
        if not first.startswith("identity "):
            raise LabError(f"{folder_name} did not start: {first}")
        self.identity = json.loads(first[len("identity "):])
        if self._tool.line(timeout) != "ready":
            raise LabError(f"{folder_name} did not become ready")

    def command(self, line, timeout=ANSWER_S):
        """Sends one command line; its answer without the first word. LabError when the
        answer is an error."""
        self._tool.proc.stdin.write((line + "\n").encode())
        self._tool.proc.stdin.flush()
        answer = self._tool.line(timeout)
        word, _, rest = answer.partition(" ")
        if word == "error":
            raise LabError(f"{self._tool.what}: {line.split()[0]}: {rest}")
        return rest

    def pair(self, instance, timeout=ANSWER_S):
        """Pairs with the instance by its device code, as another program would; answers the
        instance's device id. Both then trust each other."""
        code = instance.invoke("device_identity")["deviceCode"]
        return self.command(f"pair {_ip(instance)} {code}", timeout)

    def connect(self, instance, timeout=ANSWER_S):
        """Dials the instance's transport; this side's session view once it is authenticated.
        Heartbeats are answered until the peer closes."""
        return json.loads(self.command(f"connect {_ip(instance)}", timeout))

    def offer(self, n, timeout=ANSWER_S):
        """Offers n new files with plausible records (uploader: this peer) on the session,
        each send awaited; answers their ids in offer order."""
        rest = self.command(f"offer {n}", timeout).split()
        if int(rest[0]) != n:
            raise LabError(f"offered {rest[0]} of {n}")
        return rest[1:]

    def delete(self, ids, timeout=ANSWER_S):
        """A FileDelete for each id (offered by this peer or not); answers how many went."""
        return int(self.command("delete " + " ".join(ids), timeout))

    def delete_offered(self, timeout=ANSWER_S):
        """A FileDelete for every file this peer still offers, as a peer clearing its list."""
        return int(self.command("delete-offered", timeout))

    def delete_long(self, count, size, timeout=ANSWER_S):
        """`count` FileDeletes, each for an id of `size` bytes nobody offered; answers how many
        went."""
        return int(self.command(f"delete-long {count} {size}", timeout))

    def offer_long(self, field, size, count, timeout=ANSWER_S):
        """`count` offers whose `field` ("id", "name" or "device": the file id, the file name
        or the uploader's device name) is `size` bytes long; answers how many went."""
        return int(self.command(f"offer-long {field} {size} {count}", timeout))

    def flood_deletes(self, seconds, inflight=1):
        """FileDeletes of ids nobody offered for `seconds` (whole), as fast as the control
        stream takes them, `inflight` sends waiting at a time; {"sent", "seconds",
        "per_second"}."""
        return _fields(self.command(f"flood-deletes {int(seconds)} {inflight}",
                                    seconds + ANSWER_S))

    def status(self):
        """This side's transport status (the shape of `transport_status`)."""
        return json.loads(self.command("status"))

    def authenticated(self):
        """This side's authenticated session, or None."""
        return next((s for s in self.status()["sessions"] if s["state"] == "authenticated"),
                    None)

    def report(self, lines=100):
        return self._tool.report(lines)

    def close(self):
        """Ends the peer as "quit" does: its sessions are closed with the shutdown code."""
        self._tool.close()


class ConnectFlood:
    """The unpaired-host side: from node `index`, QUIC connection attempts to the target's
    session port, `parallel` at a time, for `seconds`; after its handshake each sends the
    identity proof of a key of its own, which the target does not trust, and is closed once the
    target gave up on it. Starts at once; `wait()` answers {"attempts", "handshakes", "proofs",
    "refused", "failed", "seconds", "per_second"}."""

    def __init__(self, lab_, index, target, seconds, parallel=8):
        self.seconds = seconds
        self._tool = _Process(lab_, index,
                              ["connect-flood", _ip(target), str(seconds), str(parallel)],
                              f"flood-{index}")

    def wait(self, timeout=None):
        line = self._tool.line(timeout if timeout is not None else self.seconds + ANSWER_S)
        word, _, rest = line.partition(" ")
        if word != "connect-flood":
            raise LabError(f"{self._tool.what}: {line}")
        self._tool.close()
        return _fields(rest)

    def report(self, lines=100):
        return self._tool.report(lines)

    def close(self):
        self._tool.close()
