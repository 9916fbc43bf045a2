#!/usr/bin/env python3
"""The window while a peer's offers or deletes pour in. A runs with its GTK window on a
display of its own. B, a real program paired with A, holds a few thousand files and offers
every one of them when it connects, as a real peer does: A's window keeps answering while they
arrive (its main loop answers a window manager's ping) and its main thread is left alone once
they are in, though the page's drawer holds them all. A scripted peer sends FileDeletes as
fast as its control stream takes them: A's main thread is left alone soon after the flood,
and A's log grows by little."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from file_offers_test import seed_cache  # noqa: E402
from pairing_test import LabCase, confirm_when_asked, discover, in_state, start_pairing, \
    wait_session  # noqa: E402
from session_test import wait_authenticated  # noqa: E402
from labpeer import LabPeer  # noqa: E402
from xlab import Pinger  # noqa: E402

FILES = 3000
WATCH_S = 25.0  # pinged from the connect on, for this long
ANSWER_S = 2.0  # every ping is answered within this
QUIET_S = 10.0  # then, over this long ...
BUSY_SHARE = 0.25  # ... A's main thread runs or waits to run at most this share of the time
FLOOD_S = 10  # the scripted peer's flood of FileDeletes
SETTLE_S = 10.0  # after the flood, A's main thread is measured from this on, for QUIET_S
LOG_GROWTH = 5 * 2**20  # bytes A's logs may grow by over the flood and after
PAGE_SHOWN = "主窗口正常显示"


def show_window(test, instance):
    """Starts the instance again with its window; returns once its page has drawn."""
    instance.start(window=True, timeout=60)
    deadline = time.monotonic() + 60
    while not any(PAGE_SHOWN in line for line in instance.output):
        test.assertLess(time.monotonic(), deadline, f"{instance.name}'s page never showed")
        time.sleep(0.2)


def main_thread_busy_s(instance):
    """Seconds A's main thread has run and waited for a CPU: a thread with work to do is one
    or the other, so this shows its load on a machine that is busy with other work too."""
    with open(f"/proc/{instance.proc.pid}/task/{instance.proc.pid}/schedstat") as f:
        ran, waited = (int(v) for v in f.read().split()[:2])
    return (ran + waited) / 1e9


class WindowUnderOffers(LabCase):  # one lab, 150 s
    def test_the_window_answers_while_offers_pour_in_and_is_left_alone_after(self):
        with Lab(2, start=False) as lab_:
            a, b = lab_.instances
            a.desktop = True
            for instance in (a, b):
                instance.launch()
            for instance in (a, b):
                instance.wait_ready()
            a, b = self.with_identities(lab_)
            # Finding A is not what is tested here: a busy machine may take longer.
            discover(b, a, lambda d: d["pairingReady"], timeout=30)
            sid = start_pairing(b, a, a.identity["deviceCode"])
            confirm_when_asked(b, sid)
            wait_session(b, in_state("paired"), sessionId=sid)
            for instance in (a, b):
                instance.stop()
            seed_cache(b, FILES)
            b.start()
            show_window(self, a)
            pinger = Pinger(a)
            self.assertIsNotNone(pinger.ping(), "A's window does not answer before the offers")

            b.invoke("connect_transport", {"discoveryId": discover(b, a)["id"]})
            wait_authenticated(b, 15.0)
            began = time.monotonic()
            answers = []
            while time.monotonic() - began < WATCH_S:
                answers.append(pinger.ping(ANSWER_S))
                time.sleep(0.2)
            busy0 = main_thread_busy_s(a)
            time.sleep(QUIET_S)
            busy = main_thread_busy_s(a) - busy0
            offered = {line.split("Offer: ", 1)[1] for line in a.log().splitlines()
                       if "收到来自对端的文件共享 Offer: " in line}
            answered = [t for t in answers if t is not None]
            print(f"[lab] {FILES} offers to A's window: {len(answered)} of {len(answers)} pings "
                  f"answered within {ANSWER_S} s, slowest {max(answered, default=0):.3f} s; "
                  f"then A's main thread busy {busy:.2f} s of {QUIET_S:.0f} s", flush=True)
            self.assertEqual(len(answered), len(answers),
                             f"{len(answers) - len(answered)} pings not answered in {ANSWER_S} s")
            self.assertLess(busy, BUSY_SHARE * QUIET_S)
            self.assertIsNotNone(wait_authenticated(b, 5.0), "B lost its session")
            self.assertGreaterEqual(len(offered), 100, "the offers did not reach A")



class WindowUnderDeletes(LabCase):  # one lab, 120 s
    def test_a_flood_of_deletes_leaves_the_main_thread_alone_soon_after_and_the_log_small(self):
        with Lab(2, start=False) as lab_:
            a = lab_.instances[0]
            a.desktop = True
            a.start()
            peer = LabPeer(lab_, 1)
            peer.pair(a)
            a.stop()
            show_window(self, a)
            pinger = Pinger(a)
            peer.connect(a)
            logged = a.log_bytes()
            flood = peer.flood_deletes(FLOOD_S)
            time.sleep(SETTLE_S)
            busy0 = main_thread_busy_s(a)
            time.sleep(QUIET_S)
            busy = main_thread_busy_s(a) - busy0
            grown = a.log_bytes() - logged
            answered = pinger.ping(ANSWER_S)
            print(f"[lab] {flood['sent']} FileDeletes in {flood['seconds']} s: A's main thread "
                  f"busy {busy:.2f} s of {QUIET_S:.0f} s from {SETTLE_S:.0f} s after; A's logs "
                  f"grew {grown / 2**20:.1f} MiB", flush=True)
            self.assertGreater(flood["sent"], 1000)
            self.assertLess(busy, BUSY_SHARE * QUIET_S)
            self.assertLess(grown, LOG_GROWTH)
            self.assertIsNotNone(answered, "A's window does not answer after the flood")
            self.assertIsNotNone(peer.authenticated(), "the peer lost its session")


if __name__ == "__main__":
    lab.main()
