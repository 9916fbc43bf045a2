#!/usr/bin/env python3
"""Sessions between two real programs that trust each other: B connects to A, and the session
comes back by itself after either process was frozen or either node's cable was pulled. In
those cases A's keyboard drives B across the shared edge with Shift held when the cut begins:
B lets go of Shift by itself, and no command brings the session back. The times from SIGCONT
or link-up to an authenticated session on both sides are printed."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from pairing_test import LabCase, discover, start_pairing, confirm_when_asked, wait_session, \
    in_state  # noqa: E402
from xlab import Driver, pair_and_connect  # noqa: E402
import kvm  # noqa: E402

FREEZE_S = float(os.environ.get("MARLUNE_LAB_FREEZE_S", "120"))
LINK_DOWN_S = float(os.environ.get("MARLUNE_LAB_LINK_DOWN_S", "30"))
RETURN_S = 10.0  # a session must be back within this after the cause ended


def authenticated(instance):
    """The instance's authenticated transport session, or None."""
    status = instance.invoke("transport_status", timeout=5.0)
    return next((s for s in status["sessions"] if s["state"] == "authenticated"), None)


def wait_authenticated(instance, timeout, other_than=None):
    """The authenticated session once there is one whose generation differs from `other_than`."""
    end = time.monotonic() + timeout
    while True:
        s = authenticated(instance)
        if s is not None and s.get("generation") != other_than:
            return s
        if time.monotonic() > end:
            raise AssertionError(f"{instance.name}: no authenticated session after {timeout} s")
        time.sleep(0.05)


class SessionFlows(LabCase):
    def connected_pair(self, lab_):
        """A and B paired by A's code, then B connected to A; both sessions authenticated."""
        a, b = self.with_identities(lab_)
        sid = start_pairing(b, a, a.identity["deviceCode"])
        confirm_when_asked(b, sid)
        wait_session(b, in_state("paired"), sessionId=sid)
        found = discover(b, a)
        b.invoke("connect_transport", {"discoveryId": found["id"]})
        sa = wait_authenticated(a, 15.0)
        sb = wait_authenticated(b, 15.0)
        self.assertEqual(sa["direction"], "incoming")
        self.assertEqual(sb["direction"], "outgoing")
        self.assertEqual(sb["remoteDeviceId"], a.identity["deviceId"])
        return a, b, sa, sb

    def comes_back(self, who, cut):
        """A drives B with Shift held when `who`'s process is frozen (cut "freeze") or its
        cable pulled (cut "link") for the cut's length. B lets go of Shift by itself (during
        the cut while B runs, at the latest once it runs again), the session returns with no
        command, and A drives B across the edge again."""
        hold_s = FREEZE_S if cut == "freeze" else LINK_DOWN_S
        what = (f"freeze of {who} for {hold_s:.0f} s" if cut == "freeze"
                else f"link of {who} down for {hold_s:.0f} s")
        with Lab(2, desktop=True) as lab_:
            a, b = lab_.instances
            sa, sb = pair_and_connect(a, b, clipboard=False)
            self.assertEqual((sa["direction"], sb["direction"]), ("incoming", "outgoing"))
            target = a if who == "a" else b
            hands_a, hands_b = Driver(a), Driver(b)
            kvm.place_right(a, b)
            kvm.cross_right(a, b, hands_a, 540)
            hands_a.key(kvm.LSHIFT, True)
            kvm.wait_keys_held(hands_b, [kvm.LSHIFT])
            if cut == "freeze":
                target.signal(signal.SIGSTOP)
            else:
                target.link("down")
            cut_at = time.monotonic()
            try:
                if not (cut == "freeze" and who == "b"):
                    # B runs on and notices by itself that nobody drives it any more.
                    kvm.wait_no_keys(hands_b, timeout=hold_s)
                    print(f"[lab] {what}: B let go of Shift {time.monotonic() - cut_at:.2f} s "
                          f"after the cut began", flush=True)
                time.sleep(max(0.0, hold_s - (time.monotonic() - cut_at)))
            finally:
                if cut == "freeze":
                    target.signal(signal.SIGCONT)
                else:
                    target.link("up")
            begun = time.monotonic()
            na = wait_authenticated(a, RETURN_S, other_than=sa["generation"])
            nb = wait_authenticated(b, RETURN_S, other_than=sb["generation"])
            took = time.monotonic() - begun
            print(f"[lab] {what}: authenticated again on both sides {took:.2f} s after the cut "
                  f"ended", flush=True)
            self.assertEqual(nb["remoteDeviceId"], a.identity["deviceId"])
            self.assertEqual(na["remoteDeviceId"], b.identity["deviceId"])
            self.assertLess(took, RETURN_S)
            # Shift is still down on A's keyboard: none of it may be left on B.
            kvm.wait_no_keys(hands_b)
            kvm.wait_sharing(a, lambda s: s["phase"] == "local" and not s["active"])
            hands_a.key(kvm.LSHIFT, False)
            kvm.settle_off_edge(hands_a)
            kvm.cross_right(a, b, hands_a, 540)
            kvm.push_left_until_local(a, hands_a)

    def test_freeze_of_the_accepting_side(self):
        self.comes_back("a", "freeze")

    def test_freeze_of_the_dialling_side(self):
        self.comes_back("b", "freeze")

    def test_link_down_on_the_accepting_side(self):
        self.comes_back("a", "link")

    def test_link_down_on_the_dialling_side(self):
        self.comes_back("b", "link")

    def test_idle_session_costs_little_cpu(self):
        with Lab(2) as lab_:
            a, b, _, _ = self.connected_pair(lab_)

            def cpu_seconds(instance):
                with open(f"/proc/{instance.proc.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

            before = {i.name: cpu_seconds(i) for i in (a, b)}
            time.sleep(60)
            for i in (a, b):
                used = cpu_seconds(i) - before[i.name]
                print(f"[lab] {i.name}: {used:.2f} s of CPU over 60 s with one idle session "
                      f"({used / 60 * 100:.2f} %)", flush=True)
                self.assertLess(used, 3.0)
            self.assertIsNotNone(authenticated(a))


if __name__ == "__main__":
    lab.main(budget=240)
