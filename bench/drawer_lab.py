#!/usr/bin/env python3
"""Whole-program benchmarks of the file drawer on the lab (tests/lab): A with its real window
(the GTK shell on an Xvfb of its own) and B, a real program paired with A, that offers A every
file of its drawer when it connects, as a real peer does. Run by bench/drawer_window.sh; prints
one block per case.

    drawer_lab.py offers [N]      B holds N files (3,000) and dials A: the CPU seconds of A's
                                  main thread, of A and of its page's WebKit processes in the
                                  60 s after the offers begin, with a timeline; then, once A's
                                  main thread has settled (or 120 s later at most), the same
                                  with the N records held and the session idle, in % of a
                                  core over 60 s. A screenshot of A's display, with the drawer
                                  opened at the end, is kept (SHOTS, default /tmp). A's
                                  window is pinged throughout, as a window manager does: the
                                  wait for GTK's answer is how long its main loop was held.
    drawer_lab.py deletes [N]     the scripted peer (tests/lab/labpeer.py), paired with A,
                                  connects (and first offers N files, none by default), then
                                  floods A with FileDeletes of ids it never offered for 20 s:
                                  A and its page while it lasts, in the 20 s after it and in
                                  the 20 s after those, with the window's pings
    drawer_lab.py unpaired [N]    A holds N files of its own (3,000); 4 unpaired hosts (the
                                  scripted tool) open QUIC connections to A:24816 as fast as
                                  they can for 20 s, and 5 s in, B (paired) dials A: A and its
                                  page while it lasts and after, and how soon B is connected
    drawer_lab.py listing [N]     get_cached_transfers with N records (10,000) held, over A's
                                  headless bridge, end to end as the client sees it, asked as
                                  Chromium asks ("Accept-Encoding: gzip, deflate, br") and
                                  with no Accept-Encoding: min and median of 20 calls
                                  (fewer, 3 at least, when they take over 120 s)

CPU is read from /proc: utime + stime of a process (ended threads included) and of A's main
thread (tid == pid). The page's processes are A's descendants: WebKitWebProcess runs the page,
WebKitNetworkProcess serves its loads (both under bwrap, WebKit's sandbox)."""
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lab"))
from lab import Lab, unavailable_reason  # noqa: E402
from file_offers_test import seed_cache  # noqa: E402
from pairing_test import confirm_when_asked, discover, in_state, start_pairing, \
    wait_session  # noqa: E402
from session_test import wait_authenticated  # noqa: E402
from xlab import Pinger  # noqa: E402
import threads  # noqa: E402

WINDOW_S = float(os.environ.get("CPU_SECONDS", "60"))
SETTLE_CAP_S = 120.0  # the idle case waits at most this long for A's main thread to settle
SETTLED_PERCENT = 5.0  # settled: the main thread under this share of a core ...
SETTLED_FOR_S = 5.0  # ... for this long
OFFER_LINE = "收到来自对端的文件共享 Offer: "
DELETE_LINE = "收到来自对端的文件删除广播: "
PAGE_SHOWN = "主窗口正常显示"  # the page's first frame is up
WEB, NETWORK = "WebKitWebProcess", "WebKitNetworkProcess"
QUEUED = "main thread runnable, waiting for a CPU"
PING_EVERY_S = 0.2
PING_TIMEOUT_S = 5.0


def load():
    one, five, fifteen = os.getloadavg()
    return f"load {one:.1f} {five:.1f} {fifteen:.1f}"


def pair(a, b):
    """B paired with A by A's device code, as a user did once; both know each other."""
    for instance in (a, b):
        instance.identity = instance.invoke("device_identity")
    discover(b, a, lambda d: d["pairingReady"], timeout=30)  # a busy machine takes its time
    sid = start_pairing(b, a, a.identity["deviceCode"])
    confirm_when_asked(b, sid)
    wait_session(b, in_state("paired"), sessionId=sid)
    wait_session(a, in_state("paired"), direction="incoming",
                 remoteDeviceId=b.identity["deviceId"])


class Sampler:
    """Samples the CPU seconds of A's main thread, of A and of each of its descendants once a
    second on a thread of its own, from `start()` until `stop()`."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []  # (monotonic time, main thread s, process s, {name: s})
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="bench-sampler")

    def take(self):
        """A sample now (kept with the others, so that `at` and `settled_after` see it)."""
        sample = self._take()
        self.samples.append(sample)
        return sample

    def _take(self):
        helpers = {}
        for pid, name in threads.descendants(self.pid).items():
            seconds = threads.cpu_seconds(pid)
            if seconds is not None:
                helpers[name] = helpers.get(name, 0.0) + seconds
        # The main thread's wait for a CPU: on a loaded machine a busy thread runs less than
        # it would, and waits the rest.
        with open(f"/proc/{self.pid}/task/{self.pid}/schedstat") as f:
            helpers[QUEUED] = int(f.read().split()[1]) / 1e9
        return (time.monotonic(), threads.cpu_seconds(self.pid, self.pid),
                threads.cpu_seconds(self.pid), helpers)

    def _run(self):
        while True:
            self.take()
            if self._stop.wait(1.0):
                return

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()

    def at(self, when):
        """The last sample taken at or before `when`."""
        return max((s for s in list(self.samples) if s[0] <= when), key=lambda s: s[0])

    def between(self, began, ended):
        """CPU seconds between two samples: (main thread, process, {helper name: s})."""
        t0, main0, proc0, help0 = began
        t1, main1, proc1, help1 = ended
        return main1 - main0, proc1 - proc0, {n: s - help0.get(n, 0.0) for n, s in help1.items()}

    def settled_after(self, since):
        """The first time from `since` at which the main thread has run under SETTLED_PERCENT
        for SETTLED_FOR_S, or None."""
        rows = sorted((s for s in list(self.samples) if s[0] >= since), key=lambda s: s[0])
        for i, first in enumerate(rows):
            later = [s for s in rows[i:] if s[0] - first[0] >= SETTLED_FOR_S]
            if later and 100 * (later[0][1] - first[1]) / (later[0][0] - first[0]) < SETTLED_PERCENT:
                return first[0]
        return None

    def timeline(self, began, seconds, step=5):
        """Main thread and web process, % of a core in each `step` seconds from `began`."""
        main, web = [], []
        for k in range(int(seconds // step)):
            s0, s1 = self.at(began + k * step), self.at(began + (k + 1) * step)
            dt = s1[0] - s0[0] or 1
            main.append(f"{100 * (s1[1] - s0[1]) / dt:.0f}")
            web.append(f"{100 * (s1[3].get(WEB, 0) - s0[3].get(WEB, 0)) / dt:.0f}")
        return " ".join(main), " ".join(web)


def screenshot(instance, name):
    folder = os.environ.get("SHOTS", "/tmp")
    path = os.path.join(folder, f"drawer-{name}-{os.getpid()}.png")
    done = subprocess.run(["ip", "netns", "exec", instance.namespace, "import", "-display",
                           instance.display, "-window", "root", path],
                          capture_output=True, text=True, timeout=60)
    return path if done.returncode == 0 else f"(no screenshot: {done.stderr.strip()[:120]})"


def open_drawer(instance):
    """Clicks the drawer's tab at the window's right edge, as the user does (xdotool on A's
    display; the window fills no more than its own size, so the tab is found by its class)."""
    env = {**os.environ, "DISPLAY": instance.display}
    subprocess.run(["ip", "netns", "exec", instance.namespace, "sh", "-c",
                    "id=$(xdotool search --onlyvisible --class marlune | head -n 1); "
                    "eval $(xdotool getwindowgeometry --shell \"$id\"); "
                    "xdotool mousemove $((X + WIDTH - 39)) $((Y + 207)); sleep 0.5; "
                    "xdotool click 1"],
                   env=env, capture_output=True, timeout=30)


class Pings:
    """Pings A's window every PING_EVERY_S on a thread of its own (see xlab.Pinger)."""

    def __init__(self, instance):
        self.pinger = Pinger(instance)
        self.answers = []  # (monotonic time sent, seconds to the answer or None)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True, name="bench-pings")
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            sent = time.monotonic()
            self.answers.append((sent, self.pinger.ping(PING_TIMEOUT_S)))
            self._stop.wait(max(0.0, PING_EVERY_S - (time.monotonic() - sent)))

    def stop(self):
        self._stop.set()
        self._thread.join()

    def summary(self, began, ended):
        got = [t for sent, t in self.answers if began <= sent < ended]
        late = sum(1 for t in got if t is None)
        times = sorted(PING_TIMEOUT_S if t is None else t for t in got)
        if not times:
            return "no window pings"
        p99 = times[max(0, -(-99 * len(times) // 100) - 1)]
        return (f"window pings (one each {1000 * PING_EVERY_S:.0f} ms): {len(times)}, slowest "
                f"{1000 * times[-1]:.0f} ms, p99 {1000 * p99:.0f} ms, median "
                f"{1000 * times[len(times) // 2]:.0f} ms, {late} unanswered within "
                f"{PING_TIMEOUT_S:.0f} s")


def describe(label, cpu, seconds):
    main, proc, helpers = cpu
    page = helpers.get(WEB, 0.0) + helpers.get(NETWORK, 0.0)
    others = sum(s for n, s in helpers.items() if n not in (WEB, NETWORK, QUEUED))
    return (f"{label} over {seconds:.0f} s: A's main thread {main:.2f} s CPU "
            f"({100 * main / seconds:.1f} % of a core); A (every thread) {proc:.2f} s "
            f"({100 * proc / seconds:.1f} %); {WEB} (the page) {helpers.get(WEB, 0.0):.2f} s "
            f"({100 * helpers.get(WEB, 0.0) / seconds:.1f} %); {NETWORK} "
            f"{helpers.get(NETWORK, 0.0):.2f} s ({100 * helpers.get(NETWORK, 0.0) / seconds:.1f} %); "
            f"program + page {proc + page + others:.2f} s "
            f"({100 * (proc + page + others) / seconds:.1f} % of a core); {QUEUED} "
            f"{helpers.get(QUEUED, 0.0):.2f} s ({load()})")


def with_window(a):
    """Starts A again with its window and waits until its page has drawn its first frame."""
    a.start(window=True, timeout=90)
    deadline = time.monotonic() + 90
    while not any(PAGE_SHOWN in line for line in a.output):
        if time.monotonic() > deadline or a.proc.poll() is not None:
            raise SystemExit("A's window never showed its page")
        time.sleep(0.2)
    time.sleep(5)  # the page's own start-up work is not what is measured
    pids = threads.descendants(a.proc.pid)
    print(f"A (pid {a.proc.pid}) with its window on {a.display} of its own Xvfb; its "
          f"processes: " + ", ".join(f"{n} {p}" for p, n in sorted(pids.items())), flush=True)


def window_span(sampler, pings, label, began, ended):
    """Prints what A and its page used between two samples, and the window's pings."""
    print(describe(label, sampler.between(began, ended), ended[0] - began[0]), flush=True)
    print(f"  {pings.summary(began[0], ended[0])}", flush=True)


def wait_settled(sampler, since, cap_s):
    """Waits until A's main thread has settled (at most `cap_s`); prints how long it took."""
    deadline = time.monotonic() + cap_s
    while time.monotonic() < deadline and sampler.settled_after(since) is None:
        time.sleep(1)
    settled = sampler.settled_after(since)
    if settled is None:
        print(f"  A's main thread did not settle (under {SETTLED_PERCENT:.0f} % for "
              f"{SETTLED_FOR_S:.0f} s) within {time.monotonic() - since:.0f} s", flush=True)
    else:
        print(f"  A's main thread settled {settled - since:.0f} s after", flush=True)
    return settled


def log_size(instance):
    total = 0
    for folder, _, names in os.walk(instance.log_dir):
        total += sum(os.path.getsize(os.path.join(folder, n)) for n in names)
    return total


def deletes(held, seconds=20.0):
    """The scripted peer, paired with A, connects (and offers `held` files first, which A then
    holds), then sends FileDeletes of ids it never offered for `seconds`, as fast as its
    control stream takes them."""
    from labpeer import LabPeer
    with Lab(2, start=False) as lab_:
        a = lab_.instances[0]
        a.desktop = True
        a.start()
        peer = LabPeer(lab_, 1)
        peer.pair(a)
        a.stop()
        with_window(a)
        sampler = Sampler(a.proc.pid).start()
        pings = Pings(a)
        try:
            peer.connect(a)
            if held:
                start = sampler.take()
                peer.offer(held, timeout=600)
                print(f"the peer offered {held} files", flush=True)
                wait_settled(sampler, start[0], SETTLE_CAP_S)
            lines0 = a.log().count(DELETE_LINE)
            size0 = log_size(a)
            began = sampler.take()
            flood = peer.flood_deletes(seconds)
            ended = sampler.take()
            print(f"the peer sent {flood['sent']} FileDeletes in {flood['seconds']} s "
                  f"({flood['per_second']} a second), {held} records held", flush=True)
            window_span(sampler, pings, "while the flood lasts:", began, ended)
            time.sleep(20)
            after20 = sampler.take()
            window_span(sampler, pings, "the 20 s after it ends:", ended, after20)
            time.sleep(20)
            after40 = sampler.take()
            window_span(sampler, pings, "from 20 to 40 s after it ends:", after20, after40)
            print(f"  A's log: {a.log().count(DELETE_LINE) - lines0} delete lines; the log "
                  f"folder grew {(log_size(a) - size0) / 2**20:.1f} MiB", flush=True)
        finally:
            pings.stop()
            sampler.stop()
            peer.close()


def dial(a, b, timeout):
    """B dials A; how it went, from B's side."""
    dialled = time.monotonic()
    b_log0 = len(b.log().splitlines())
    b.invoke("connect_transport", {"discoveryId": discover(b, a)["id"]})
    try:
        session = wait_authenticated(b, timeout)
        outcome = (f"was authenticated {time.monotonic() - dialled:.1f} s later "
                   f"(session {session['generation']})")
    except AssertionError:
        outcome = f"was NOT authenticated within {timeout:.0f} s"
    tried = [line for line in b.log().splitlines()[b_log0:]
             if "event=outgoing_attempt" in line or "event=session_failed" in line
             or "event=session_retry" in line]
    return (outcome + f"; B's log: {sum('outgoing_attempt' in t for t in tried)} attempts, "
            f"last: {tried[-1].split('event=', 1)[1][:120] if tried else '-'}")


def unpaired(held, hosts=4, seconds=20):
    """A holds `held` files of its own; `hosts` unpaired hosts open QUIC connections to
    A:24816 as fast as they can for `seconds`, and 5 s into it B, paired with A, dials A."""
    from labpeer import ConnectFlood
    with Lab(2 + hosts, start=False) as lab_:
        a, b = lab_.instances[:2]
        a.desktop = True
        for instance in (a, b):
            instance.launch()
        for instance in (a, b):
            instance.wait_ready()
        pair(a, b)
        a.stop()
        seed_cache(a, held)
        with_window(a)
        sampler = Sampler(a.proc.pid).start()
        pings = Pings(a)
        try:
            quiet0 = sampler.take()
            time.sleep(10)
            window_span(sampler, pings, f"{held} files held, no session, before the flood:",
                        quiet0, sampler.take())
            lines0 = len(a.log().splitlines())
            size0 = log_size(a)
            began = sampler.take()
            floods = [ConnectFlood(lab_, 2 + i, a, seconds) for i in range(hosts)]
            time.sleep(5)
            outcome = []
            dialler = threading.Thread(target=lambda: outcome.append(dial(a, b, seconds + 10.0)),
                                       daemon=True, name="bench-dial")
            dialler.start()
            results = [f.wait() for f in floods]
            ended = sampler.take()
            dialler.join()
            total = {k: sum(r[k] for r in results) for k in ("attempts", "handshakes",
                                                               "refused", "failed")}
            print(f"{hosts} unpaired hosts for {seconds} s: {total['attempts']} attempts, "
                  f"{total['handshakes']} handshakes, {total['refused']} refused, "
                  f"{total['failed']} failed; B (paired) dialled 5 s in and "
                  f"{outcome[0] if outcome else 'the dial failed'}",
                  flush=True)
            window_span(sampler, pings, "while the flood lasts:", began, ended)
            print(f"  A's log: {len(a.log().splitlines()) - lines0} lines meanwhile (in app.log, "
                  f"which may have rotated); the log folder grew "
                  f"{(log_size(a) - size0) / 2**20:.1f} MiB", flush=True)
            after0 = sampler.take()  # from B's outcome on (its wait may outlast the flood)
            time.sleep(20)
            window_span(sampler, pings, f"the 20 s from {after0[0] - ended[0]:.0f} s after it "
                        "ends:", after0, sampler.take())
        finally:
            pings.stop()
            sampler.stop()


def offers(count):
    with Lab(2, start=False) as lab_:
        a, b = lab_.instances
        a.desktop = True
        for instance in (a, b):
            instance.launch()
        for instance in (a, b):
            instance.wait_ready()
        pair(a, b)
        for instance in (a, b):
            instance.stop()
        seed_cache(b, count)
        with_window(a)
        b.start()
        sampler = Sampler(a.proc.pid).start()
        pings = Pings(a)
        try:
            b.invoke("connect_transport", {"discoveryId": discover(b, a)["id"]})
            wait_authenticated(b, 15.0)
            began = sampler.take()
            time.sleep(WINDOW_S)
            ended = sampler.take()
            window_span(sampler, pings, f"B offers {count} files: the first", began, ended)
            main, web = sampler.timeline(began[0], WINDOW_S)
            print(f"  % of a core each 5 s: main thread {main}", flush=True)
            print(f"                        {WEB} {web}", flush=True)
            shot = screenshot(a, "offers")
            settled = wait_settled(sampler, began[0], SETTLE_CAP_S)
            idle0 = sampler.take()
            time.sleep(WINDOW_S)
            window_span(sampler, pings, f"{count} records held, the session idle"
                        + ("" if settled else " (not settled)"), idle0, sampler.take())
        finally:
            pings.stop()
            sampler.stop()
        lines = [line for line in a.log().splitlines() if OFFER_LINE in line]
        names = {line.split(OFFER_LINE, 1)[1] for line in lines}
        print(f"  A's log: {len(lines)} offer lines, of {len(names)} files; B lists "
              f"{len(b.invoke('get_cached_transfers'))} files of its own", flush=True)
        open_drawer(a)
        time.sleep(10)
        print(f"  screenshots: after the first {WINDOW_S:.0f} s {shot}; at the end, with the "
              f"drawer opened {screenshot(a, 'drawer')}", flush=True)


def post(instance, body, accept_encoding):
    """One bridge call as the page makes it: (seconds to the answer's head, seconds to its
    last byte, its bytes, its Content-Encoding). The body is read into one buffer: joining
    pieces as they come would cost this side tens of milliseconds on a 5 MB answer."""
    import lab
    sock = instance._connect()
    try:
        sock.settimeout(120)
        request = instance._request("POST", "/.marlune/invoke", body)
        if accept_encoding:
            request = request.replace(b"\r\n\r\n", f"\r\nAccept-Encoding: {accept_encoding}"
                                      "\r\n\r\n".encode(), 1)
        began = time.monotonic()
        sock.sendall(request)
        reader = lab._HttpReader(sock)
        status, headers = reader.head()
        head = time.monotonic() - began
        if "content-length" in headers:
            data = bytearray(int(headers["content-length"]))
            have = len(reader.buffer[:len(data)])
            data[:have] = reader.buffer[:have]
            view = memoryview(data)
            while have < len(data):
                n = sock.recv_into(view[have:])
                if n == 0:
                    raise SystemExit("the answer ended early")
                have += n
            data = bytes(data)
        else:
            data = reader.body(headers)
        took = time.monotonic() - began
    finally:
        sock.close()
    if status != 200:
        raise SystemExit(f"get_cached_transfers answered {status}")
    return head, took, data, headers.get("content-encoding", "")


def decoded(data, encoding):
    import gzip
    import zlib
    if encoding == "br":
        return subprocess.run(["brotli", "-d", "-c"], input=data, capture_output=True,
                              check=True).stdout
    if encoding == "gzip":
        return gzip.decompress(data)
    if encoding == "deflate":
        return zlib.decompress(data)
    return data


def listing(count, calls=20, budget_s=120.0):
    import json
    with Lab(1) as lab_:
        a = lab_.instances[0]
        a.identity = a.invoke("device_identity")
        a.stop()
        seed_cache(a, count)
        a.start()
        body = json.dumps({"cmd": "get_cached_transfers", "args": {}}).encode()
        for header in ("gzip, deflate, br", None):
            times, heads = [], []
            # A slow build gets fewer calls (3 at least) than a quick one.
            while len(times) < calls and (len(times) < 3 or sum(times) < budget_s):
                head, took, data, encoding = post(a, body, header)
                heads.append(head)
                times.append(took)
            answer = json.loads(decoded(data, encoding))
            if len(answer.get("ok", [])) != count:
                raise SystemExit(f"the listing holds {len(answer.get('ok', []))} records")
            asked = f'"Accept-Encoding: {header}"' if header else "no Accept-Encoding"
            print(f"get_cached_transfers, {count} records, over the headless bridge, asked with "
                  f"{asked}: min {1000 * min(times):.1f} ms, median "
                  f"{1000 * statistics.median(times):.1f} ms, max {1000 * max(times):.1f} ms of "
                  f"{len(times)} (the answer's head: min {1000 * min(heads):.1f} ms, median "
                  f"{1000 * statistics.median(heads):.1f} ms); answer {len(data) / 1024:.0f} KiB "
                  f"{encoding or 'uncompressed'} ({load()})", flush=True)


def main():
    why = unavailable_reason()
    if why:
        print(f"drawer bench: skipped ({why})")
        return 77
    cases = {"offers": (offers, 3000), "deletes": (deletes, 0), "unpaired": (unpaired, 3000),
             "listing": (listing, 10000)}
    if len(sys.argv) < 2 or sys.argv[1] not in cases:
        print(__doc__)
        return 2
    run, count = cases[sys.argv[1]]
    run(int(sys.argv[2]) if len(sys.argv) > 2 else count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
