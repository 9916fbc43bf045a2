#!/usr/bin/env python3
"""File offers between two real programs that share thousands of files each: when B connects,
both push their whole list and ask for the other's at the same moment, so each control channel
carries thousands of offers in both directions at once. Both listings must come out complete,
on a session that stays up throughout (its heartbeats ride on the same channel). And while one
side's offers pour in, the other's listing and bridge stay quick."""
import json
import os
import secrets
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from pairing_test import LabCase, confirm_when_asked, in_state, start_pairing, \
    wait_session  # noqa: E402
from session_test import authenticated  # noqa: E402
from xlab import connect  # noqa: E402

RECORDS = 5000
LISTED_S = 45.0  # both listings complete within this after the session is up
PEER_LIMIT = 10000  # the records one device's offers may hold on another
OFFERED = PEER_LIMIT + 50  # files of the one side that offers
ANSWER_S = 1.0  # the receiver's bridge answers a plain command within this, and
LISTING_S = 2.0  # its listing (up to PEER_LIMIT records) within this, while the offers pour in


def fast_hash(content):
    """The cache's fast hash of a file under 2 MiB: BLAKE3 of its size (8 bytes, little
    endian) followed by its bytes."""
    done = subprocess.run(["b3sum", "--no-names", "-"], input=len(content).to_bytes(8, "little")
                          + content, capture_output=True, check=True, timeout=30)
    return done.stdout.decode().strip()


def seed_cache(instance, count, uploader=None):
    """Fills the stopped instance's share cache with `count` small files offered by it, as if
    shared one by one from the page; answers their ids. The program reads the manifest when it
    starts and keeps the records whose cached copy exists, and offers them as they stand:
    `uploader(n)`, when given, is the uploader id that file n names instead of the instance's."""
    root = os.path.join(instance.data_dir, "transfers")
    cache = os.path.join(root, "cache")
    os.makedirs(cache, exist_ok=True)
    content = f"shared by {instance.name}\n".encode()
    digest = fast_hash(content)
    now = int(time.time() * 1000)
    files = {}
    for n in range(count):
        file_id = secrets.token_hex(16)
        name = f"note {n:04d} from {instance.name}.txt"
        path = os.path.join(cache, f"{file_id[:8]}_{name}")
        with open(path, "wb") as f:
            f.write(content)
        files[file_id] = {
            "fileId": file_id, "fileName": name, "fileSize": len(content), "fastHash": digest,
            "createdAtMillis": now - n, "isInstant": False, "cachePath": path,
            "sourcePath": os.path.join(instance.home, "notes", name),
            "uploaderDeviceId": uploader(n) if uploader else instance.identity["deviceId"],
            "uploaderDeviceName": instance.identity["displayName"]}
    with open(os.path.join(root, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"files": files}, f, ensure_ascii=False)
    return set(files), content


class ManyOffers(LabCase):
    def test_thousands_of_offers_each_way_at_once_complete_both_listings(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            sid = start_pairing(b, a, a.identity["deviceCode"])
            confirm_when_asked(b, sid)
            wait_session(b, in_state("paired"), sessionId=sid)
            for instance in (a, b):
                instance.stop()
            (ids_a, content_a), (ids_b, _) = seed_cache(a, RECORDS), seed_cache(b, RECORDS)
            for instance in (a, b):
                instance.launch()
            for instance in (a, b):
                instance.wait_ready()
            self.assertEqual(len(a.invoke("get_cached_transfers")), RECORDS)

            began = time.monotonic()
            sa, sb = connect(a, b)
            everything = ids_a | ids_b
            listed = {}
            while True:
                for instance in (a, b):
                    if listed.get(instance.name) != everything:
                        rows = instance.invoke("get_cached_transfers", timeout=60)
                        self.assertEqual(len(rows), len({r["fileId"] for r in rows}),
                                         f"{instance.name} lists a file twice")
                        listed[instance.name] = {r["fileId"] for r in rows}
                if all(listed.get(i.name) == everything for i in (a, b)):
                    break
                self.assertLess(time.monotonic() - began, LISTED_S,
                                f"listings incomplete: A {len(listed['a'])}, "
                                f"B {len(listed['b'])} of {len(everything)}")
                time.sleep(0.5)
            took = time.monotonic() - began
            print(f"[lab] {RECORDS} offers each way: both listings complete {took:.1f} s after "
                  f"the connect", flush=True)

            # The session that carried them is the one that came up: it was never dropped.
            for instance, before in ((a, sa), (b, sb)):
                now = authenticated(instance)
                self.assertIsNotNone(now, f"{instance.name} lost its session")
                self.assertEqual(now["generation"], before["generation"], instance.name)
            # Every offer arrived whole: one of A's files, picked from the crowd, saves on B.
            picked = sorted(ids_a)[RECORDS // 2]
            downloads = os.path.join(b.home, "Downloads")
            os.makedirs(downloads, exist_ok=True)
            saved = b.invoke("save_transfer_file", {"fileId": picked, "targetDir": downloads,
                                                    "askLocation": False}, timeout=60)
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), content_a)


def timed(instance, command):
    """The command's answer and the seconds until the bridge began to answer."""
    (kind, value), took = instance.timed_call(command)
    if kind == "err":
        raise lab.CommandError(command, value)
    return value, took


# A offers a few more files than one device's offers may hold on another; B, which offers
# none, must stay quick to list and to answer while they arrive, and keep no more than that.
# A's records name uploaders of their own, none or one that only begins with A's id, as a
# compromised peer might write them: B still lists them all, and still counts them as A's.
class OffersPourIn(LabCase):
    def test_the_receivers_listing_and_bridge_stay_fast_and_bounded_while_offers_pour_in(self):
        with Lab(2) as lab_:
            a, b = self.with_identities(lab_)
            sid = start_pairing(b, a, a.identity["deviceCode"])
            confirm_when_asked(b, sid)
            wait_session(b, in_state("paired"), sessionId=sid)
            a.stop()
            a_id = a.identity["deviceId"]
            offered, _ = seed_cache(a, OFFERED, lambda n: "" if n % 2 else f"{a_id}-{n}")
            a.start()
            dropped = (f"event=peer_offers_dropped reason=record_limit "
                       f"peer={a_id} limit={PEER_LIMIT}")

            # A second caller on B's bridge the whole time: a plain command, its slowest answer.
            slowest = [0.0]
            failed = []
            done = threading.Event()

            def probe():
                try:
                    while not done.wait(0.05):
                        slowest[0] = max(slowest[0], timed(b, "get_desktop_language")[1])
                except Exception as e:  # reported by the test's own thread
                    failed.append(e)

            prober = threading.Thread(target=probe, daemon=True, name="lab-probe")
            prober.start()
            try:
                began = time.monotonic()
                connect(a, b)
                listings = []
                while True:
                    rows, took = timed(b, "get_cached_transfers")
                    listings.append(took)
                    listed = {r["fileId"] for r in rows}
                    self.assertLessEqual(listed, offered)
                    self.assertLessEqual(len(listed), PEER_LIMIT, "B holds more than the limit")
                    if len(listed) == PEER_LIMIT and dropped in b.log():
                        break
                    self.assertLess(time.monotonic() - began, LISTED_S,
                                    f"B lists {len(rows)} of {len(offered)}")
                    time.sleep(0.1)
                # Every further offer is a refresh or dropped: the listing stays as it is.
                time.sleep(0.5)
                rows, took = timed(b, "get_cached_transfers")
                listings.append(took)
                self.assertEqual({r["fileId"] for r in rows}, listed)
            finally:
                done.set()
                prober.join(timeout=30)
            print(f"[lab] {OFFERED} offers from A: B holds {PEER_LIMIT} of them "
                  f"{time.monotonic() - began:.1f} s after the connect; slowest listing "
                  f"{max(listings):.3f} s of {len(listings)}, slowest other command "
                  f"{slowest[0]:.3f} s", flush=True)
            self.assertEqual(failed, [])
            self.assertLess(max(listings), LISTING_S)
            self.assertLess(slowest[0], ANSWER_S)
            self.assertEqual(b.log().count("event=peer_offers_dropped"), 1)


if __name__ == "__main__":
    lab.main()
