#!/usr/bin/env python3
"""What paired peers' offers and deletes leave in a real program's log. Two scripted peers are
paired with A and hold sessions with it. Texts as long as a control frame takes (a delete's id,
an offer's id, file name or uploader device name) cost A's log folder little and leave its
start-up line in place. A flood of offers that stops is summed up once its window has ended,
with nothing more sent; and while one peer floods, the other's offers are logged line by
line."""
import datetime
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from labpeer import LabPeer  # noqa: E402
from pairing_test import trusted_ids  # noqa: E402
from session_test import wait_authenticated  # noqa: E402

FLOODER, OTHER = 1, 2  # the lab's nodes that run the scripted peer
LONG = 2_000_000  # bytes of each long text: a control frame carries up to 2 MiB
LONG_EACH = 30  # messages of each kind with a long text
GROWTH_MAX = 2**20  # bytes A's log folder may grow by over all of them
LINES_PER_WINDOW = 500  # offer lines one peer writes in a window
WINDOW_S = 60.0
FLOOD = 1200  # offers of the flooding peer, in two runs
HONEST = 20  # offers of the other peer while the flood goes on
READ_S = 120.0  # A has read the long texts within this
LATE_S = 2.0  # the summary is written at most this long after its window ends
SUMMARY_WAIT_S = 30.0  # this test waits for it this much longer than a window
OFFER = "收到来自对端的文件共享 Offer: "
LONG_LINE = re.compile(r"\d{8}-x")  # where a long text begins in a line


def logged_at(line):
    """The instant a log line was written, in seconds (its "[YYYY/MM/DD HH:MM:SS.mmm]")."""
    stamp = datetime.datetime.strptime(line[1:24], "%Y/%m/%d %H:%M:%S.%f")
    return stamp.timestamp()


def wait_logged(instance, predicate, timeout, since=0):
    """Polls the instance's app.log (from offset `since`) until `predicate` holds of it;
    answers the instant it did, None when it never did."""
    end = time.monotonic() + timeout
    while True:
        if predicate(instance.log()[since:]):
            return time.monotonic()
        if time.monotonic() > end:
            return None
        time.sleep(0.25)


class PeerLogs(unittest.TestCase):  # one lab, 300 s
    @classmethod
    def setUpClass(cls):
        cls.lab = Lab(3, start=False).__enter__()
        cls.peers = []
        try:
            with cls.lab.reporting():
                cls.a = a = cls.lab.instances[0]
                a.start()
                a.identity = a.invoke("device_identity")
                cls.first_line = a.log().splitlines()[0]
                cls.flooder = LabPeer(cls.lab, FLOODER, name="Flooder")
                cls.peers.append(cls.flooder)
                cls.other = LabPeer(cls.lab, OTHER, name="Other")
                cls.peers.append(cls.other)
                for peer in cls.peers:
                    peer.pair(a)
                    peer.connect(a)
                wait_authenticated(a, 15.0)
                if len(trusted_ids(a)) != 2:
                    raise lab.LabError(f"A trusts {trusted_ids(a)}")
        except BaseException:
            cls.report()
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.close()
        cls.lab.__exit__(None, None, None)

    @classmethod
    def report(cls):
        for peer in cls.peers:
            print(peer.report(), flush=True)

    def run(self, result=None):
        failures = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > failures:
            self.lab._report_failure()
            self.report()
        return outcome

    def test_1_long_texts_cost_the_log_little_and_keep_its_first_line(self):
        a, peer = self.a, self.other
        before = a.log_bytes()
        began = time.monotonic()
        self.assertEqual(peer.delete_long(LONG_EACH, LONG, timeout=READ_S), LONG_EACH)
        for field in ("id", "name", "device"):
            self.assertEqual(peer.offer_long(field, LONG, LONG_EACH, timeout=READ_S), LONG_EACH)
        sent = time.monotonic() - began
        # A has read them all once it logs an offer sent after them.
        peer.offer(1)
        last = re.compile(re.escape(OFFER) + r"lab note \d{5}\.txt \("
                          + re.escape(peer.identity["displayName"]) + r"\)$", re.M)
        read = wait_logged(a, last.search, READ_S)
        self.assertIsNotNone(read, "A never logged the offer sent after the long texts")
        grown = a.log_bytes() - before
        lines = [line for line in a.all_logs().splitlines() if LONG_LINE.search(line)]
        longest = max(map(len, lines), default=0)
        print(f"[lab] {LONG_EACH} FileDeletes and {3 * LONG_EACH} FileOffers with texts of "
              f"{LONG} bytes, sent in {sent:.1f} s: A's log folder grew {grown} bytes "
              f"({len(lines)} lines with a long text, the longest {longest} characters)",
              flush=True)
        self.assertLessEqual(grown, GROWTH_MAX)
        self.assertIn(self.first_line, a.all_logs(), "A's start-up line is gone")
        # Each delete and each offer with a long name or device name has its line; the offers
        # with a long id are no offers.
        self.assertEqual(len(lines), 3 * LONG_EACH)

    def test_2_a_flood_that_stops_is_summed_up_and_another_peer_is_heard(self):
        a, flooder, other = self.a, self.flooder, self.other
        mark = len(a.log())
        began = time.monotonic()
        # The flooder spends its budget, then floods on while the other peer offers a few.
        self.assertEqual(len(flooder.offer(LINES_PER_WINDOW + 100)), LINES_PER_WINDOW + 100)
        rest = []
        flood = threading.Thread(target=lambda: rest.extend(
            flooder.offer(FLOOD - LINES_PER_WINDOW - 100)), name="lab-flood")
        flood.start()
        try:
            self.assertEqual(len(other.offer(HONEST)), HONEST)
        finally:
            flood.join(timeout=60)
        self.assertEqual(len(rest), FLOOD - LINES_PER_WINDOW - 100)
        ended = time.monotonic()

        summary = (f"event=peer_file_log_suppressed kind=offer "
                   f"count={FLOOD - LINES_PER_WINDOW} window_ms=60000 "
                   f"peer={flooder.identity['deviceId'][:11]}")
        seen = wait_logged(a, lambda log: summary in log, WINDOW_S + SUMMARY_WAIT_S, since=mark)
        lines = a.log()[mark:].splitlines()
        flooded = f"({flooder.identity['displayName']})"
        first = next((logged_at(line) for line in lines
                      if OFFER in line and line.endswith(flooded)), None)
        summed = next((logged_at(line) for line in lines if summary in line), None)
        print(f"[lab] {FLOOD} offers from one peer in {ended - began:.1f} s, {HONEST} from "
              f"another meanwhile: the summary came "
              + (f"{seen - ended:.1f} s after the flood ended, {summed - first:.1f} s after A "
                 f"logged its first offer" if seen else "never"), flush=True)
        self.assertIsNotNone(seen, f"no summary line within {WINDOW_S + SUMMARY_WAIT_S:.0f} s "
                             "of the flood")
        # Written when the window that the flood's first line opened ends (that line is
        # stamped a moment after it opened), not later.
        self.assertGreaterEqual(summed - first, WINDOW_S - 1.0)
        self.assertLessEqual(summed - first, WINDOW_S + LATE_S)

        def offers_of(peer):
            end = f"({peer.identity['displayName']})"
            return sum(1 for line in lines if OFFER in line and line.endswith(end))

        self.assertEqual(offers_of(flooder), LINES_PER_WINDOW)
        self.assertEqual(offers_of(other), HONEST, "the other peer's offers were not all logged")
        self.assertEqual(sum("event=peer_file_log_suppressed" in line for line in lines), 1,
                         "one summary, the flooder's")


if __name__ == "__main__":
    lab.main()
