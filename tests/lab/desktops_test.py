#!/usr/bin/env python3
"""Two desktops as a user has them: A and B, each with its own X display and an application
window that has the focus there, paired once and connected. The flows run in order on the same
two programs: B placed on A's right edge, A's mouse and keyboard driving B across that edge
(keys B has no code for end nothing there) and coming home (through B's edge, by Escape three
times, from a frozen B), a pulled cable, then what the clipboard and the file drawer carry
between them and what both keep across a restart. Input on a display comes only from its own "Xvfb mouse" and "Xvfb keyboard"; the
programs are driven only by the page's commands. The sharing flows report themselves skipped
while the program cannot share its keyboard and mouse."""
import collections
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from pairing_test import trusted_ids  # noqa: E402
from session_test import LINK_DOWN_S, authenticated, wait_authenticated  # noqa: E402
from xlab import BUTTON_MASK, Driver, Probe, connect, copy, pair_and_connect, paste, \
    png_pixels, random_png, wait_paste  # noqa: E402
import kvm  # noqa: E402
from kvm import BACKSPACE, CROSS_S, ENTER, ENTRY_INSET, ESCAPE, HEIGHT, LSHIFT, MARGIN, \
    RETURN_INSET, UNPOSTABLE, WIDTH, height_at, place_right, ratio_at  # noqa: E402

# A copy can be pasted on the peer within this: a few of the watcher's 450 ms polls, so that a
# busy machine passes and a copy left for a later event (a reconnect, another copy) does not.
CLIPBOARD_S = 3.0
MIB = 1024 * 1024


def udp_sent(instance):
    """The UDP packets sent so far from the instance's network namespace."""
    snmp = subprocess.run(["ip", "netns", "exec", instance.namespace, "cat", "/proc/net/snmp"],
                          capture_output=True, text=True, check=True, timeout=10).stdout
    names, values = [line.split()[1:] for line in snmp.splitlines() if line.startswith("Udp:")]
    return int(values[names.index("OutDatagrams")])


def b3sum(path):
    done = subprocess.run(["b3sum", "--no-names", path], capture_output=True, text=True,
                          check=True, timeout=120)
    return done.stdout.strip()


class TwoDesktops(unittest.TestCase):  # one lab, 420 s
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(2, desktop=True).__enter__()
        try:
            with cls.lab.reporting():
                cls.a, cls.b = cls.lab.instances
                pair_and_connect(cls.a, cls.b)
                cls.probe_a, cls.probe_b = Probe(cls.a), Probe(cls.b)
                cls.hands_a, cls.hands_b = Driver(cls.a), Driver(cls.b)
                for hands in (cls.hands_a, cls.hands_b):
                    hands.flat()
                # Sharing needs its own service and the display topology's.
                cls.sharing_missing = None
                for command, args in (("sharing_status", {}), ("display_topology", {}),
                                      ("configure_sharing_layout",
                                       {"layout": {"revision": 1, "placements": []}})):
                    kind, answer = cls.a.call(command, args)
                    if kind == "err" and cls.sharing_missing is None:
                        cls.sharing_missing = f"{command}: {answer}"
        except BaseException:
            cls.lab.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.__exit__(None, None, None)

    #: Flows that go on driving B where the flow before them left off.
    WHILE_DRIVING = ("test_02a_a_fast_mouse_moves_b_exactly_and_b_acknowledges_moves_together",
                     "test_03_typing_on_a_arrives_on_b_once_each",
                     "test_03a_keys_b_cannot_post_end_nothing_and_the_next_letters_arrive",
                     "test_04_pushing_back_through_b_left_edge_returns_to_a")

    def setUp(self):
        if self.sharing_missing is not None:
            return
        if self._testMethodName not in self.WHILE_DRIVING:
            kvm.ensure_local(self.a, self.hands_a)
        elif kvm.sharing(self.a)["phase"] != "remote":
            # The flow before did not leave A driving B: cross here, so only it fails.
            kvm.ensure_local(self.a, self.hands_a)
            kvm.settle_off_edge(self.hands_a)
            kvm.cross_right(self.a, self.b, self.hands_a, 270)

    def need_sharing(self):
        if self.sharing_missing:
            self.skipTest(f"the program cannot share its keyboard and mouse yet: "
                          f"{self.sharing_missing}")

    def run(self, result=None):
        # Each flow prints both programs' output and app.logs when it fails.
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.lab._report_failure()
        return outcome

    def test_01_b_is_placed_on_a_right_edge(self):
        self.need_sharing()
        a, b = self.a, self.b
        mark = a.events.mark()
        status = place_right(a, b)
        self.assertEqual(status["phase"], "local")
        self.assertEqual(
            [(s["direction"], s["normal"], s["start"], s["end"], s["deviceId"])
             for s in status["edgeSegments"]],
            [("right", WIDTH - 1, MARGIN, HEIGHT - MARGIN, b.identity["deviceId"])])
        a.events.wait_for("sharing-status-changed",
                          lambda s: s["configuredDeviceIds"] == [b.identity["deviceId"]],
                          since=mark)
        theirs = kvm.sharing(b)
        self.assertEqual((theirs["phase"], theirs["active"], theirs["configuredDeviceIds"]),
                         ("local", False, []))

    def test_02_pushing_through_the_edge_moves_to_b_at_the_matching_height(self):
        self.need_sharing()
        a, b = self.a, self.b
        y = 270
        pushed, seen = kvm.cross_right(a, b, self.hands_a, y, watch=self.hands_b)
        entry = (ENTRY_INSET, height_at(ratio_at(y)))
        took = (seen - pushed) / 1000
        print(f"[lab] crossing: B's pointer at {entry} {took:.1f} ms after the push", flush=True)
        self.assertLess(took, CROSS_S * 1000)
        self.assertEqual(self.hands_a.state()[:2], (WIDTH - 1, y))
        time.sleep(0.1)  # what A's window got from the moves up to the edge
        quiet_a = self.probe_a.mark()
        # Further moves move B's pointer by the same deltas; A's pointer and A's window stay.
        for dx, dy in ((3, 2), (-4, 1), (40, -30)):
            before = self.hands_b.state()
            self.hands_a.move(dx, dy)
            kvm.wait_pointer(self.hands_b, (before.x + dx, before.y + dy))
        self.assertEqual(self.hands_a.state()[:2], (WIDTH - 1, y))
        self.assertEqual(self.probe_a.quiet_for(0.3, since=quiet_a), [])

    def test_02a_a_fast_mouse_moves_b_exactly_and_b_acknowledges_moves_together(self):
        """A 500 Hz mouse on A for 2 s: every move reaches B (its pointer ends exactly where
        the moves, one right and one back, leave it), and B acknowledges several of A's
        datagrams in one packet instead of answering each (B sent about as many UDP packets
        as A did before)."""
        self.need_sharing()
        a, b = self.a, self.b
        moves = 1000
        before = self.hands_b.state()
        sent_a, sent_b = udp_sent(a), udp_sent(b)
        self.hands_a.pace(moves, 1, 0, 500)
        kvm.wait_pointer(self.hands_b, (before.x, before.y))
        time.sleep(0.1)  # the last moves' acknowledgements
        by_a, by_b = udp_sent(a) - sent_a, udp_sent(b) - sent_b
        print(f"[lab] {moves} moves at 500 Hz: A sent {by_a} UDP packets, B {by_b}", flush=True)
        self.assertGreater(by_a, moves // 4, "A's moves did not leave as datagrams")
        self.assertLess(by_b, by_a // 2, "B acknowledged each datagram on its own")
        self.hands_a.move(7, 3)
        kvm.wait_pointer(self.hands_b, (before.x + 7, before.y + 3))

    def test_03_typing_on_a_arrives_on_b_once_each(self):
        self.need_sharing()
        phrase = "Hi, Bob! 42 + 7 = 49? (yes)"
        quiet_a = self.probe_a.mark()
        since = self.probe_b.mark()
        sent = kvm.type_text(self.hands_a, phrase) + kvm.tap_keys(self.hands_a, [BACKSPACE, ENTER])
        arrived = kvm.wait_keys(self.probe_b, len(sent), since=since)
        self.assertEqual([(e.action, e.code) for e in arrived], sent)
        self.assertTrue(all(e.device.endswith("XTEST_keyboard") for e in arrived), arrived)
        self.assertEqual(self.probe_a.quiet_for(0.3, since=quiet_a), [])
        for hands in (self.hands_a, self.hands_b):
            state = hands.state()
            self.assertEqual((state.keys, state.mask & BUTTON_MASK), ([], 0), hands.what)

    def test_03a_keys_b_cannot_post_end_nothing_and_the_next_letters_arrive(self):
        self.need_sharing()
        a, b = self.a, self.b
        sessions = (authenticated(a)["generation"], authenticated(b)["generation"])
        quiet_a = self.probe_a.mark()
        since = self.probe_b.mark()
        kvm.tap_keys(self.hands_a, UNPOSTABLE)
        sent = kvm.type_text(self.hands_a, "ok")
        arrived = kvm.wait_keys(self.probe_b, len(sent), since=since)
        self.assertEqual([(e.action, e.code) for e in arrived], sent)
        status = kvm.sharing(a)
        self.assertEqual((status["phase"], status["active"], status["lastError"]),
                         ("remote", True, None))
        self.assertEqual((authenticated(a)["generation"], authenticated(b)["generation"]),
                         sessions)
        self.assertEqual(self.probe_a.quiet_for(0.3, since=quiet_a), [])
        self.assertEqual(self.hands_b.state().keys, [])

    def test_04_pushing_back_through_b_left_edge_returns_to_a(self):
        self.need_sharing()
        a, b = self.a, self.b
        y_b = self.hands_b.state().y
        kvm.push_left_until_local(a, self.hands_a)
        self.assertEqual(self.hands_a.state()[:2],
                         (WIDTH - 1 - RETURN_INSET, height_at(ratio_at(y_b))))
        since = self.probe_a.mark()
        self.hands_a.move(-5, 0)
        self.probe_a.wait_for(lambda e: e.kind == "motion" and e.device == "Xvfb_mouse",
                              since=since)

    def test_04a_back_home_capture_sleeps_until_input(self):
        # Capture goes on watching A's edges after the return; with nothing typed or moved its
        # threads sleep (they woke every 50 and every 20 ms, 40 and 100 times in 2 s).
        self.need_sharing()
        kvm.ensure_local(self.a, self.hands_a)
        kvm.settle_off_edge(self.hands_a)
        before = thread_wakeups(self.a)
        time.sleep(2.0)
        after = thread_wakeups(self.a)
        for name in ("marlune-macos-e", "marlune-macos-i"):  # the tap and the drain
            self.assertIn(name, after, "capture is not running on A")
            woke = after[name] - before.get(name, 0)
            print(f"[lab] a: {name} woke {woke} times in 2 s back home", flush=True)
            self.assertLess(woke, 10, name)

    def test_05_escape_three_times_on_a_takes_control_home(self):
        self.need_sharing()
        a, b = self.a, self.b
        kvm.settle_off_edge(self.hands_a)
        kvm.cross_right(a, b, self.hands_a, 540)
        kvm.tap_keys(self.hands_a, [ESCAPE, ESCAPE, ESCAPE])
        status = kvm.wait_sharing(a, lambda s: s["phase"] == "local" and not s["active"])
        print(f"[lab] way home: lastError {status['lastError']!r}", flush=True)
        kvm.wait_no_keys(self.hands_b)
        since = self.probe_a.mark()
        self.hands_a.move(-5, 0)
        self.probe_a.wait_for(lambda e: e.kind == "motion" and e.device == "Xvfb_mouse",
                              since=since)

    def test_06_a_frozen_peer_gives_input_back_and_holds_no_key(self):
        self.need_sharing()
        a, b = self.a, self.b
        kvm.settle_off_edge(self.hands_a)
        kvm.cross_right(a, b, self.hands_a, 540)
        self.hands_a.key(LSHIFT, True)
        kvm.wait_keys_held(self.hands_b, [LSHIFT])
        since = self.probe_a.mark()
        b.signal(signal.SIGSTOP)
        frozen = time.monotonic()
        try:
            # The user keeps moving the mouse until A's own window gets it again.
            while not self.probe_a.events(since=since, kind="motion"):
                self.assertLess(time.monotonic() - frozen, 10.0, "A stays diverted")
                self.hands_a.move(1 if len(self.probe_a.events(since=since)) % 2 else -1, 0)
                time.sleep(0.05)
            took = self.probe_a.events(since=since, kind="motion")[0].t / 1e6 - frozen
            print(f"[lab] dead peer: A's window has input {took:.2f} s after the freeze",
                  flush=True)
            self.assertLess(took, 3.5)
        finally:
            self.hands_a.key(LSHIFT, False)
            b.signal(signal.SIGCONT)
        kvm.wait_no_keys(self.hands_b)
        # The same session (B woke in time to take A's cancel) or a new one, with no command.
        wait_authenticated(a, 15.0)
        wait_authenticated(b, 15.0)
        # A's release waits out the grant B can no longer confirm; then A can cross again.
        kvm.wait_sharing(a, lambda s: s["phase"] == "local" and not s["active"])
        kvm.settle_off_edge(self.hands_a)
        kvm.cross_right(a, b, self.hands_a, 540)
        kvm.push_left_until_local(a, self.hands_a)

    def test_07_a_pulled_cable_heals_without_a_command(self):
        self.need_sharing()
        a, b = self.a, self.b
        before = authenticated(b)
        b.link("down")
        time.sleep(LINK_DOWN_S)
        b.link("up")
        wait_authenticated(b, 20.0, other_than=before["generation"])
        wait_authenticated(a, 20.0)
        self.assertEqual(trusted_ids(b), [a.identity["deviceId"]])
        kvm.settle_off_edge(self.hands_a)
        kvm.cross_right(a, b, self.hands_a, 540)
        kvm.push_left_until_local(a, self.hands_a)

    def test_08_clipboard_text_and_images_follow_a_copy(self):
        a, b = self.a, self.b
        for source, target, text in ((a, b, "Grüße aus A 👋🏽 — 剪贴板 ✅"),
                                     (b, a, "and back from B 🚀 (naïve café)")):
            began = copy(source, text.encode())
            took = wait_paste(target, text.encode(), timeout=10.0, since=began)
            print(f"[lab] clipboard text {source.name} -> {target.name}: {took * 1000:.0f} ms",
                  flush=True)
            self.assertLess(took, CLIPBOARD_S)

        image = os.path.join(a.home, "shot.png")
        data = random_png(1536, 1160)
        with open(image, "wb") as f:
            f.write(data)
        self.assertGreaterEqual(len(data), 5 * MIB)
        shown = png_pixels(image)
        start = copy(a, data, "image/png", timeout=30.0)
        pasted = os.path.join(b.home, "pasted.png")
        while True:
            got = paste(b, "image/png")
            # Until the image arrives, B's own last copy (xclip's text) is what pastes there.
            if got and got.startswith(b"\x89PNG"):
                with open(pasted, "wb") as f:
                    f.write(got)
                if png_pixels(pasted) == shown:
                    break
            self.assertLess(time.monotonic() - start, 30.0, "the image did not reach B")
            time.sleep(0.1)
        print(f"[lab] clipboard image of {len(data) / MIB:.1f} MiB a -> b: "
              f"{time.monotonic() - start:.2f} s", flush=True)

    def test_09_files_offered_on_one_desktop_are_saved_on_the_other(self):
        a, b = self.a, self.b
        downloads = os.path.join(b.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)

        def offer(name, size, sparse=False):
            path = os.path.join(a.home, "outbox", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                if sparse:
                    f.truncate(size)
                else:
                    f.write(os.urandom(size))
            mark = b.events.mark()
            record = a.invoke("upload_files_to_cache", {"paths": [path]}, timeout=120)[0]
            b.events.wait_for("transfer-peer-file-received",
                              lambda p: p["fileId"] == record["fileId"], since=mark)
            listed = [f for f in b.invoke("get_cached_transfers")
                      if f["fileId"] == record["fileId"]]
            self.assertEqual(len(listed), 1)
            self.assertEqual((listed[0]["fileName"], listed[0]["fileSize"]), (name, size))
            self.assertEqual(listed[0]["uploaderDeviceId"], a.identity["deviceId"])
            return path, record["fileId"]

        source, file_id = offer("Bericht 2026 — final.bin", 8 * MIB + 17)
        saved = b.invoke("save_transfer_file",
                         {"fileId": file_id, "targetDir": downloads, "askLocation": False},
                         timeout=60)
        self.assertEqual(saved, os.path.join(downloads, "Bericht 2026 — final.bin"))
        self.assertEqual(b3sum(saved), b3sum(source))

        # A cancel while the body arrives leaves neither the file nor its partial file.
        _, big_id = offer("big.iso", 128 * MIB, sparse=True)
        mark = b.events.mark()
        answer = {}
        download = threading.Thread(target=lambda: answer.update(result=b.call(
            "save_transfer_file", {"fileId": big_id, "targetDir": downloads,
                                   "askLocation": False}, timeout=120)))
        download.start()
        try:
            b.events.wait_for("transfer-progress", lambda p: p["fileId"] == big_id,
                              timeout=30.0, since=mark)
            self.assertTrue(b.invoke("cancel_transfer_download", {"fileId": big_id}))
        finally:
            download.join(timeout=120)
        self.assertEqual(answer.get("result"), ("err", "ERR_USER_CANCELLED"))
        self.assertEqual(sorted(os.listdir(downloads)), ["Bericht 2026 — final.bin"])
        self.assertFalse(b.invoke("cancel_transfer_download", {"fileId": big_id}))

    def test_10_trust_layout_and_the_clipboard_switch_survive_a_restart(self):
        a, b = self.a, self.b
        # A program that starts sends what the clipboard holds: a short text, not a big image.
        began = copy(a, "before the restart".encode())
        wait_paste(b, "before the restart".encode(), timeout=10.0, since=began)
        b.invoke("set_clipboard_sync", {"enabled": False})
        for instance in (a, b):
            instance.restart()
        self.assertEqual(trusted_ids(a), [b.identity["deviceId"]])
        self.assertEqual(trusted_ids(b), [a.identity["deviceId"]])
        self.assertEqual((a.invoke("get_clipboard_sync"), b.invoke("get_clipboard_sync")),
                         (True, False))
        b.invoke("set_clipboard_sync", {"enabled": True})
        # What the page does by itself when it starts: it submits the layout it keeps and
        # reconnects the placed, trusted peer. No pairing anew.
        if not self.sharing_missing:
            place_right(a, b)
        connect(a, b)
        text = "after the restart ✨"
        began = copy(a, text.encode())
        self.assertLess(wait_paste(b, text.encode(), timeout=10.0, since=began), CLIPBOARD_S)
        if self.sharing_missing:
            print(f"[lab] crossing after the restart not run: {self.sharing_missing}", flush=True)
            return
        kvm.settle_off_edge(self.hands_a)
        kvm.cross_right(a, b, self.hands_a, 540, watch=self.hands_b)
        kvm.push_left_until_local(a, self.hands_a)


class LostDisplay(unittest.TestCase):
    def test_a_killed_display_server_stops_capture_and_the_program_goes_on(self):
        with Lab(1, desktop=True) as lab_:
            a = lab_.instances[0]
            a.invoke("set_clipboard_sync", {"enabled": True})
            self.assertTrue(a.invoke("start_input_capture")["running"])
            a._xvfb.kill()
            a._xvfb.wait()
            end = time.monotonic() + 10.0
            while (status := a.invoke("capture_status"))["running"]:
                self.assertLess(time.monotonic(), end, "capture still runs")
                time.sleep(0.1)
            self.assertIsNotNone(status["lastError"])
            permissions = a.invoke("permission_status")
            self.assertEqual((permissions["captureReady"], permissions["injectionReady"],
                              permissions["inputMonitoring"]["state"]),
                             (False, False, "revoked"))
            # Alive, and nothing spins on the dead connections.
            before = cpu_seconds(a)
            time.sleep(2.0)
            self.assertLess(cpu_seconds(a) - before, 0.5)
            self.assertIsNone(a.proc.poll())
            self.assertEqual(a.invoke("get_desktop_language"), "en")


def thread_wakeups(instance):
    """Voluntary context switches so far of each thread name (as the OS keeps it) of the
    program: each is a sleep that something ended."""
    out = collections.Counter()
    base = f"/proc/{instance.proc.pid}/task"
    for task in os.listdir(base):
        try:
            with open(f"{base}/{task}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/{task}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        out[name] += int(status["voluntary_ctxt_switches"])
    return out


def cpu_seconds(instance):
    with open(f"/proc/{instance.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    lab.main(budget=420)
