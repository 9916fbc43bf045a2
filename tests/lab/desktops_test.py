#!/usr/bin/env python3
"""Two desktops as a user has them: A and B, each with its own X display, paired once and
connected. The flows run in order on the same two programs: what the clipboard and the file
drawer carry between them, and what both keep across a restart. Input on a display comes only
from its own "Xvfb mouse" and "Xvfb keyboard"; the programs are driven only by the page's
commands."""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from pairing_test import trusted_ids  # noqa: E402
from xlab import connect, copy, pair_and_connect, paste, png_pixels, random_png, \
    wait_paste  # noqa: E402

CLIPBOARD_S = 1.0  # a copy can be pasted on the peer within this
MIB = 1024 * 1024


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
        except BaseException:
            cls.lab.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.__exit__(None, None, None)

    def run(self, result=None):
        # Each flow prints both programs' output and app.logs when it fails.
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.lab._report_failure()
        return outcome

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
        start = copy(a, data, "image/png")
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

    def test_10_trust_and_the_clipboard_switch_survive_a_restart(self):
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
        # Connected again without pairing anew, and the clipboard flows again.
        connect(a, b)
        text = "after the restart ✨"
        began = copy(a, text.encode())
        self.assertLess(wait_paste(b, text.encode(), timeout=10.0, since=began), CLIPBOARD_S)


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


def cpu_seconds(instance):
    with open(f"/proc/{instance.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    lab.main()
