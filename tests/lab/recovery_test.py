#!/usr/bin/env python3
"""A session that ends on an error of the driven side comes back by itself. A's keyboard
drives B across the shared edge; then B's display server goes away under B's program, so the
next key A sends cannot be posted on B and B's session ends on that error. Nobody disconnected
and nobody revoked trust: with no command, the side that dialled (B, or A) dials again and both
sides have an authenticated session again. The time from A's key to that is printed."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from pairing_test import LabCase, confirm_when_asked, in_state, start_pairing, \
    wait_session  # noqa: E402
from session_test import RETURN_S, wait_authenticated  # noqa: E402
from xlab import Driver, connect, pair_and_connect  # noqa: E402
import kvm  # noqa: E402


def lines_with(instance, part):
    return [line for line in instance.log().splitlines() if part in line]


class RecoveryFlows(LabCase):
    def comes_back(self, dialler):
        """`dialler` ("a" or "b") dials the other; A drives B; B's session ends on a key B
        cannot post, and the dialling side dials again."""
        with Lab(2, desktop=True) as lab_:
            a, b = lab_.instances
            if dialler == "b":
                sa, sb = pair_and_connect(a, b, clipboard=False)
            else:
                a, b = self.with_identities(lab_)
                sid = start_pairing(b, a, a.identity["deviceCode"])
                confirm_when_asked(b, sid)
                wait_session(b, in_state("paired"), sessionId=sid)
                wait_session(a, in_state("paired"), direction="incoming",
                             remoteDeviceId=b.identity["deviceId"])
                sb, sa = connect(b, a)  # A dials B
            caller, answerer = (b, a) if dialler == "b" else (a, b)
            s_caller, s_answerer = (sb, sa) if dialler == "b" else (sa, sb)
            self.assertEqual((s_caller["direction"], s_answerer["direction"]),
                             ("outgoing", "incoming"))
            hands_a = Driver(a)
            kvm.place_right(a, b)
            kvm.cross_right(a, b, hands_a, 540)
            # B's program runs on without the display it posts input to.
            b._xvfb.kill()
            b._xvfb.wait()
            broke = time.monotonic()
            hands_a.key(kvm.LSHIFT, True)
            hands_a.key(kvm.LSHIFT, False)
            nb = wait_authenticated(b, RETURN_S, other_than=sb["generation"])
            na = wait_authenticated(a, RETURN_S, other_than=sa["generation"])
            took = time.monotonic() - broke
            print(f"[lab] {dialler.upper()} dials; B's session ended on a key B could not post: "
                  f"authenticated again on both sides {took:.2f} s after A's key", flush=True)
            self.assertEqual(nb["remoteDeviceId"], a.identity["deviceId"])
            self.assertEqual(na["remoteDeviceId"], b.identity["deviceId"])
            renewed = nb if dialler == "b" else na
            self.assertEqual(renewed["sessionId"], s_caller["sessionId"],
                             "the same session, dialled again")
            # It ended on B's own error, and the dialling side dialled again after the first
            # reconnect delay.
            stopped = lines_with(b, f"event=receivers_stopped session={sb['sessionId'][:8]}")
            self.assertTrue(stopped, "B's receivers stopped")
            self.assertTrue(re.search(r"result=ERR_TRANSPORT_(INJECTION|POINTER_INJECT): ",
                                      stopped[0]), stopped[0])
            retry = lines_with(caller, f"event=session_retry session={s_caller['sessionId'][:8]}")
            self.assertTrue(retry and "retry=1 delay_ms=500 " in retry[0], retry)
            self.assertFalse(lines_with(caller, "event=outgoing_failed"))
            self.assertFalse(lines_with(answerer, "event=session_retry"), "it only accepts")

    def test_the_driven_side_dialled(self):
        self.comes_back("b")

    def test_the_driving_side_dialled(self):
        self.comes_back("a")


if __name__ == "__main__":
    lab.main(budget=90)
