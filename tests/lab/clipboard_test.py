#!/usr/bin/env python3
"""The clipboard between two desktops at its limits: A and B, each with its own X display,
paired and connected; applications copy and paste with xclip. The largest text a copy may
carry goes both ways on the control channel, a noise image just under the image limit goes
both ways on streams of its own, an image over the limit stays home, and what was copied never
shows up in either program's logs. The copy-to-paste times are printed."""
import os
import re
import struct
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
import xlab  # noqa: E402
from xlab import copy, pair_and_connect, paste, png_pixels, wait_paste  # noqa: E402

MIB = 1024 * 1024
MAX_TEXT = 1_048_576  # the longest text a copy sends
MAX_IMAGE = 20_971_520  # the largest PNG a copy sends
QUIET_S = 2.5  # longer than the quiet time after a remote write: an echo would be out by then


def text_of(size, marker):
    """A text of exactly `size` UTF-8 bytes: numbered lines with accents, CJK and emoji, CRLF
    line ends, starting with `marker`."""
    parts = [marker, "\r\n"]
    length = len(marker.encode()) + 2
    n = 0
    while length < size:
        line = f"{n:06d} Grüße — 剪贴板 ✅ 🚀 line of the long copy\r\n"
        parts.append(line)
        length += len(line.encode())
        n += 1
    data = "".join(parts).encode()
    # Cut to size on a character boundary, padded with ASCII.
    cut = data[:size]
    while True:
        try:
            cut.decode()
            break
        except UnicodeDecodeError:
            cut = cut[:-1]
    return cut + b"." * (size - len(cut))


def noise_png(side, seed):
    """A square PNG of random pixels with random alpha, stored unfiltered: about 4 bytes a
    pixel however it is encoded again."""
    noise = bytearray(os.urandom(side * side * 4))
    noise[:4] = struct.pack(">I", seed)
    stride = side * 4
    rows = b"".join(b"\0" + bytes(noise[y * stride:(y + 1) * stride]) for y in range(side))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


def own(instance, path):
    """An application on the instance copies the PNG file. Not checked by pasting there as
    `copy` does: a paste from xclip while the program reads the same large image from it can
    stall."""
    xlab._Owner(instance, path, "image/png")


def since(instance, mark, event):
    """How often `event=...` was logged by the instance after log position `mark`."""
    return len(re.findall(rf"event={event}\b", instance.log()[mark:]))


class ClipboardLimits(unittest.TestCase):  # one lab, 300 s
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(2, desktop=True).__enter__()
        cls.copied = []  # every text copied on either side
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
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.lab._report_failure()
        return outcome

    def copy_image(self, source, target, side, seed):
        """Copies a noise image on `source`; seconds until `target` pastes the same pixels."""
        data = noise_png(side, seed)
        path = os.path.join(source.home, f"noise-{seed}.png")
        with open(path, "wb") as f:
            f.write(data)
        shown = png_pixels(path)
        pasted = os.path.join(target.home, f"pasted-{seed}.png")
        start = time.monotonic()
        own(source, path)
        while True:
            got = paste(target, "image/png", timeout=60.0)
            if got and got.startswith(b"\x89PNG"):
                with open(pasted, "wb") as f:
                    f.write(got)
                if png_pixels(pasted) == shown:
                    return time.monotonic() - start, len(data)
            self.assertLess(time.monotonic() - start, 60.0, f"the image did not reach "
                            f"{target.name}")
            time.sleep(0.2)

    def test_1_the_longest_text_goes_both_ways(self):
        a, b = self.a, self.b
        for source, target, marker in ((a, b, "first long copy on A ✂"),
                                       (b, a, "then one on B ✂")):
            text = text_of(MAX_TEXT, marker)
            self.copied.append(text)
            marks = {i.name: len(i.log()) for i in (a, b)}
            began = copy(source, text, timeout=30.0)
            took = wait_paste(target, text, timeout=30.0, since=began)
            print(f"[lab] clipboard text of {len(text)} bytes {source.name} -> {target.name}: "
                  f"{took * 1000:.0f} ms", flush=True)
            time.sleep(QUIET_S)
            # Sent once by the side that copied it, applied once by the other, not sent back.
            self.assertEqual(since(source, marks[source.name], "clipboard_local_text_detected"),
                             1)
            self.assertEqual(since(target, marks[target.name], "clipboard_text_applied"), 1)
            self.assertEqual(since(target, marks[target.name], "clipboard_local_text_detected"),
                             0)
            self.assertEqual(paste(source), text)

    def test_2_an_image_just_under_the_limit_goes_both_ways_without_echo(self):
        a, b = self.a, self.b
        marks = {i.name: len(i.log()) for i in (a, b)}
        for source, target, seed in ((a, b, 11), (b, a, 12)):
            took, size = self.copy_image(source, target, 2280, seed)
            print(f"[lab] clipboard image 2280x2280 ({size / MIB:.1f} MiB) "
                  f"{source.name} -> {target.name}: {took:.2f} s", flush=True)
        time.sleep(QUIET_S)
        for instance in (a, b):
            log = instance.log()[marks[instance.name]:]
            sent = re.findall(r"event=clipboard_image_sent width=(\d+) height=\d+ png_len=(\d+)",
                              log)
            # Its own copy only, re-encoded under the limit; the peer's never went back.
            self.assertEqual(len(sent), 1, instance.name)
            self.assertEqual(sent[0][0], "2280")
            self.assertLessEqual(int(sent[0][1]), MAX_IMAGE)
            self.assertGreater(int(sent[0][1]), 19 * MIB)
            self.assertEqual(since(instance, marks[instance.name], "clipboard_image_applied"), 1)

    def test_3_an_image_over_the_limit_stays_home(self):
        a, b = self.a, self.b
        marks = {i.name: len(i.log()) for i in (a, b)}
        path = os.path.join(a.home, "noise-13.png")
        with open(path, "wb") as f:
            f.write(noise_png(2400, 13))  # about 22 MiB however it is encoded
        own(a, path)
        end = time.monotonic() + 30.0
        while since(a, marks["a"], "clipboard_image_send_aborted") == 0:
            self.assertLess(time.monotonic(), end, "A did not refuse the image")
            time.sleep(0.2)
        time.sleep(1.0)
        self.assertIn("reason=payload_exceeded", a.log()[marks["a"]:])
        self.assertEqual(since(b, marks["b"], "clipboard_image_stream_accepted"), 0)
        # B still pastes the image last copied there.
        pasted = os.path.join(b.home, "pasted-after.png")
        with open(pasted, "wb") as f:
            f.write(paste(b, "image/png") or b"")
        self.assertEqual(png_pixels(pasted), png_pixels(os.path.join(b.home, "noise-12.png")))

    def test_4_no_log_holds_what_was_copied(self):
        self.assertTrue(self.copied, "the text flow ran first")
        for instance in (self.a, self.b):
            for folder, _, names in os.walk(instance.log_dir):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        content = f.read()
                    for text in self.copied:
                        # The marker, and any one line of the body, would show it.
                        for piece in (text[:24], text[5000:5060], text[-80:-20]):
                            self.assertNotIn(piece, content, os.path.join(folder, name))


if __name__ == "__main__":
    lab.main()
