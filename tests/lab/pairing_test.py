#!/usr/bin/env python3
"""Pairing and discovery between two real programs: B finds A on the bridge and pairs with it,
with A's device code or by A's user's decision, and both keep (or forget) each other."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402

DISCOVERY_S = 3.0  # a peer's announcement and its changes reach the scan within this
PAIRING_S = 15.0


def wait_scan(instance, predicate, timeout=DISCOVERY_S):
    """The instance's scan report once it satisfies `predicate` (the current report, or a
    "scan-report-changed" that follows it)."""
    mark = instance.events.mark()
    report = instance.invoke("scan_lan")
    if predicate(report):
        return report
    return instance.events.wait_for("scan-report-changed", predicate, timeout, since=mark)


def peer_in(report, device_id):
    return next((d for d in report["devices"] if d.get("deviceId") == device_id), None)


def discover(finder, target, predicate=lambda d: True, timeout=DISCOVERY_S):
    """`target` as `finder`'s scan lists it, once `predicate` holds for that entry."""
    device_id = target.identity["deviceId"]
    report = wait_scan(finder, lambda r: (d := peer_in(r, device_id)) is not None and predicate(d),
                       timeout)
    return peer_in(report, device_id)


def session(status, **match):
    """The newest session of a pairing status whose fields equal `match`, or None."""
    return next((s for s in status["sessions"]
                 if all(s.get(k) == v for k, v in match.items())), None)


def wait_session(instance, predicate, timeout=PAIRING_S, **match):
    """The session (by `match`) once `predicate` holds for it, from the current status or a
    later "pairing-status-changed"."""
    mark = instance.events.mark()

    def ok(status):
        s = session(status, **match)
        return s is not None and predicate(s)

    status = instance.invoke("pairing_status")
    if not ok(status):
        status = instance.events.wait_for("pairing-status-changed", ok, timeout, since=mark)
    return session(status, **match)


def in_state(*states):
    return lambda s: s["state"] in states


def trusted_ids(instance):
    return [t["deviceId"] for t in instance.invoke("pairing_status")["trustedDevices"]]


def start_pairing(initiator, target, code=None):
    """B's outgoing session towards A; like the page, B confirms its own side as soon as the
    session waits for it. Returns the session id."""
    found = discover(initiator, target, lambda d: d["pairingReady"])
    args = {"discoveryId": found["id"], "pairingCode": code}
    status = initiator.invoke("start_pairing", args)
    out = session(status, discoveryId=found["id"], direction="outgoing")
    return out["sessionId"]


def confirm_when_asked(instance, session_id):
    s = wait_session(instance, in_state("awaiting_confirmation", "rejected", "failed"),
                     sessionId=session_id)
    if s["state"] == "awaiting_confirmation":
        instance.invoke("confirm_pairing", {"sessionId": session_id})


class LabCase(unittest.TestCase):
    def with_identities(self, lab_):
        for instance in lab_.instances:
            instance.identity = instance.invoke("device_identity")
        return lab_.instances


class PairingFlows(LabCase):
    def pair_with_code(self, a, b):
        """Pairs B with A by A's device code; returns (A's session, B's session)."""
        sid = start_pairing(b, a, a.identity["deviceCode"])
        confirm_when_asked(b, sid)
        b_session = wait_session(b, in_state("paired"), sessionId=sid)
        a_session = wait_session(a, in_state("paired"), direction="incoming",
                                 remoteDeviceId=b.identity["deviceId"])
        return a_session, b_session

    def test_device_code_pairs_both_sides(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            found = discover(b, a)
            self.assertEqual(found["name"], a.identity["displayName"])
            self.assertTrue(found["pairingReady"], "A's record must say its listener serves")
            self.assertEqual(found["deviceCode"], a.identity["deviceCode"])
            self.assertEqual(found["address"], f"{a.address}:24816")

            a_session, b_session = self.pair_with_code(a, b)
            self.assertEqual(a_session["verificationCode"], b_session["verificationCode"])
            self.assertRegex(a_session["verificationCode"], r"^\d{6}$")
            self.assertEqual(b_session["remoteDeviceId"], a.identity["deviceId"])
            self.assertEqual(a_session["remoteDeviceCode"], b.identity["deviceCode"])
            self.assertEqual(trusted_ids(a), [b.identity["deviceId"]])
            self.assertEqual(trusted_ids(b), [a.identity["deviceId"]])
            # The page learns of it from the event streams alone.
            for me, peer in ((a, b), (b, a)):
                me.events.wait_for("pairing-status-changed", lambda p, peer=peer: any(
                    t["deviceId"] == peer.identity["deviceId"] for t in p["trustedDevices"]))

    def test_without_code_the_receiving_user_decides(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            for decision in ("reject_pairing", "confirm_pairing"):
                with self.subTest(decision=decision):
                    sid = start_pairing(b, a)
                    confirm_when_asked(b, sid)
                    waiting = wait_session(a, in_state("awaiting_confirmation"),
                                           direction="incoming",
                                           remoteDeviceId=b.identity["deviceId"])
                    self.assertRegex(waiting["verificationCode"], r"^\d{6}$")
                    self.assertEqual(trusted_ids(a), [])
                    a.invoke(decision, {"sessionId": waiting["sessionId"]})
                    if decision == "reject_pairing":
                        mine = wait_session(a, in_state("rejected"),
                                            sessionId=waiting["sessionId"])
                        self.assertEqual((mine["errorCode"], mine["error"]),
                                         ("peer_rejected", "已拒绝配对"))
                        theirs = wait_session(b, in_state("rejected", "failed"), sessionId=sid)
                        self.assertEqual((theirs["state"], theirs["errorCode"], theirs["error"]),
                                         ("rejected", "peer_rejected", "对方拒绝了配对"))
                        self.assertEqual(trusted_ids(b), [])
                    else:
                        wait_session(a, in_state("paired"), sessionId=waiting["sessionId"])
                        wait_session(b, in_state("paired"), sessionId=sid)
                        self.assertEqual(trusted_ids(a), [b.identity["deviceId"]])
                        self.assertEqual(trusted_ids(b), [a.identity["deviceId"]])

    def test_wrong_code_is_refused_on_both_sides(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            code = a.identity["deviceCode"]
            wrong = code[:-1] + str((int(code[-1]) + 1) % 10)
            sid = start_pairing(b, a, wrong)
            theirs = wait_session(b, in_state("rejected", "failed", "paired"), sessionId=sid)
            self.assertEqual((theirs["state"], theirs["errorCode"], theirs["error"]),
                             ("rejected", "device_code_mismatch", "设备配对码与目标电脑不一致"))
            mine = wait_session(a, in_state("rejected", "failed", "paired"), direction="incoming")
            self.assertEqual((mine["state"], mine["errorCode"], mine["error"]),
                             ("rejected", "device_code_mismatch", "设备配对码与目标电脑不一致"))
            self.assertEqual((trusted_ids(a), trusted_ids(b)), ([], []))

    def test_disallowed_flash_connect_is_advertised_and_refused(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            self.assertTrue(discover(b, a)["allowFlash"])
            self.assertIsNone(a.invoke("set_disallow_flash", {"enabled": True}))
            self.assertTrue(a.invoke("get_disallow_flash"))
            discover(b, a, lambda d: d["allowFlash"] is False)
            sid = start_pairing(b, a, a.identity["deviceCode"])
            theirs = wait_session(b, in_state("rejected", "failed", "paired"), sessionId=sid)
            self.assertEqual((theirs["state"], theirs["errorCode"], theirs["error"]),
                             ("rejected", "flash_connect_disallowed", "配对失败，目标设备不允许闪连"))
            mine = wait_session(a, in_state("rejected", "failed", "paired"), direction="incoming")
            self.assertEqual((mine["errorCode"], mine["error"]),
                             ("flash_connect_disallowed", "已拒绝闪连：本机已开启不允许闪连"))
            self.assertEqual((trusted_ids(a), trusted_ids(b)), ([], []))

    def test_trust_survives_a_restart_and_deleting_forgets_the_peer(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            self.pair_with_code(a, b)
            a.restart()
            b.restart()
            self.assertEqual(trusted_ids(a), [b.identity["deviceId"]])
            self.assertEqual(trusted_ids(b), [a.identity["deviceId"]])
            self.assertEqual(a.invoke("device_identity")["deviceId"], a.identity["deviceId"])
            self.assertTrue(discover(b, a)["pairingReady"])

            status = a.invoke("delete_trusted_device", {"deviceId": b.identity["deviceId"]})
            self.assertEqual(status["trustedDevices"], [])
            self.assertEqual(trusted_ids(a), [])
            a.restart()
            self.assertEqual(trusted_ids(a), [])


class DiscoveryFlows(LabCase):
    def test_a_rename_reaches_the_peer(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            discover(b, a)
            renamed = a.invoke("rename_device", {"displayName": "书房 Desk"})
            self.assertEqual(renamed["displayName"], "书房 Desk")
            discover(b, a, lambda d: d["name"] == "书房 Desk")

    def test_a_killed_peer_leaves_the_scan_after_a_refresh(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            discover(b, a)
            a.signal(signal.SIGKILL)
            self.assertIsNone(b.invoke("refresh_lan"))
            report = wait_scan(b, lambda r: peer_in(r, a.identity["deviceId"]) is None)
            self.assertEqual(report["devices"], [])


if __name__ == "__main__":
    lab.main()
