#!/usr/bin/env python3
"""A real program and the lab's scripted peer, for what no real program sends on demand. The
peer pairs by A's device code and holds a session with A, offers files and clears them, then
floods A with FileDeletes of ids it never offered; an unpaired host floods A with QUIC
connection attempts. A keeps answering its bridge, and the paired session stays the one that
came up."""
import contextlib
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from labpeer import ConnectFlood, LabPeer  # noqa: E402
from pairing_test import LabCase, trusted_ids  # noqa: E402
from session_test import authenticated, wait_authenticated  # noqa: E402

PEER, UNPAIRED = 1, 2  # the lab's nodes that run the tool instead of a program
OFFERS = 100
FLOOD_S = 5
LISTED_S = 10.0  # A lists (or forgets) the peer's files within this after they were sent
ANSWER_S = 1.0  # A's bridge answers a plain command within this while a flood lasts
CAUGHT_UP_S = 30.0  # A has read a flood of FileDeletes within this after the peer sent them


class Prober:
    """A second caller on the instance's bridge while the body runs: a plain command every
    50 ms; `slowest` is its slowest answer, `answers` how many came."""

    def __init__(self, instance):
        self.instance = instance
        self.slowest = 0.0
        self.answers = 0
        self.failed = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._probe, daemon=True, name="lab-probe")

    def _probe(self):
        try:
            while not self._done.wait(0.05):
                (kind, value), took = self.instance.timed_call("get_desktop_language")
                if kind == "err":
                    raise lab.CommandError("get_desktop_language", value)
                self.slowest = max(self.slowest, took)
                self.answers += 1
        except Exception as e:  # reported by the test's own thread
            self.failed.append(e)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join(timeout=30)
        return False


def listed_from(instance, device_id):
    """The ids of the files the instance lists as uploaded by `device_id`."""
    return {r["fileId"] for r in instance.invoke("get_cached_transfers")
            if r["uploaderDeviceId"] == device_id}


def wait_listed(instance, device_id, expected, timeout=LISTED_S):
    end = time.monotonic() + timeout
    while (listed := listed_from(instance, device_id)) != expected:
        if time.monotonic() > end:
            raise AssertionError(f"{instance.name} lists {len(listed)} files of the peer, "
                                 f"{len(listed & expected)} of the {len(expected)} expected")
        time.sleep(0.1)


@contextlib.contextmanager
def reporting(*tools):
    """Prints the tools' output and logs when the body fails."""
    try:
        yield
    except BaseException:
        for t in tools:
            print(t.report(), flush=True)
        raise


class ScriptedPeer(LabCase):
    def test_offers_clears_and_floods_leave_the_program_answering_and_the_session_up(self):
        with Lab(3, start=False) as lab_:
            a = lab_.instances[0]
            a.start()
            a.identity = a.invoke("device_identity")
            peer = LabPeer(lab_, PEER)
            me = peer.identity["deviceId"]
            with reporting(peer):
                self.assertEqual(peer.pair(a), a.identity["deviceId"])
                self.assertEqual(trusted_ids(a), [me])

                mine = peer.connect(a)
                theirs = wait_authenticated(a, 15.0)
                self.assertEqual((theirs["direction"], theirs["remoteDeviceId"]),
                                 ("incoming", me))

                ids = peer.offer(OFFERS)
                self.assertEqual(len(set(ids)), OFFERS)
                wait_listed(a, me, set(ids))
                self.assertEqual(peer.delete_offered(), OFFERS)
                wait_listed(a, me, set())
                self.assertEqual(a.invoke("get_cached_transfers"), [])

                # What the control stream took A reads after the flood ends: A has read it all
                # once it lists a file offered after the flood.
                with Prober(a) as probe:
                    flood = peer.flood_deletes(FLOOD_S)
                    ended = time.monotonic()
                    last = peer.offer(1)
                    wait_listed(a, me, set(last), CAUGHT_UP_S)
                    caught_up = time.monotonic() - ended
                print(f"[lab] {flood['sent']} FileDeletes in {flood['seconds']:.1f} s "
                      f"({flood['per_second']:.0f}/s), all read by A {caught_up:.1f} s later; "
                      f"A's slowest answer meanwhile {probe.slowest:.3f} s of {probe.answers}",
                      flush=True)
                self.assertEqual(probe.failed, [])
                self.assertGreater(flood["sent"], 0)
                self.assertGreater(probe.answers, 0)
                self.assertLess(probe.slowest, ANSWER_S)
                self.assertEqual(authenticated(a)["generation"], theirs["generation"],
                                 "A's session with the peer came back during the flood")

                unpaired = ConnectFlood(lab_, UNPAIRED, a, FLOOD_S)
                with reporting(unpaired), Prober(a) as probe:
                    attempts = unpaired.wait()
                print(f"[lab] an unpaired host: {attempts['attempts']} connection attempts in "
                      f"{attempts['seconds']:.1f} s ({attempts['per_second']:.0f}/s), "
                      f"{attempts['handshakes']} handshakes, {attempts['refused']} refused; "
                      f"A's slowest answer meanwhile {probe.slowest:.3f} s", flush=True)
                self.assertEqual(probe.failed, [])
                self.assertGreater(attempts["handshakes"], 0)
                self.assertLess(probe.slowest, ANSWER_S)
                self.assertEqual(authenticated(a)["generation"], theirs["generation"])
                self.assertEqual(peer.authenticated()["generation"], mine["generation"])
                self.assertEqual(trusted_ids(a), [me])
                peer.close()


if __name__ == "__main__":
    lab.main()
