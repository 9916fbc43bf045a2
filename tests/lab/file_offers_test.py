#!/usr/bin/env python3
"""File offers between two real programs that share thousands of files each: when B connects,
both push their whole list and ask for the other's at the same moment, so each control channel
carries thousands of offers in both directions at once. Both listings must come out complete,
on a session that stays up throughout (its heartbeats ride on the same channel)."""
import json
import os
import secrets
import subprocess
import sys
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


def fast_hash(content):
    """The cache's fast hash of a file under 2 MiB: BLAKE3 of its size (8 bytes, little
    endian) followed by its bytes."""
    done = subprocess.run(["b3sum", "--no-names", "-"], input=len(content).to_bytes(8, "little")
                          + content, capture_output=True, check=True, timeout=30)
    return done.stdout.decode().strip()


def seed_cache(instance, count):
    """Fills the stopped instance's share cache with `count` small files offered by it, as if
    shared one by one from the page; answers their ids. The program reads the manifest when it
    starts and keeps the records whose cached copy exists."""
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
            "uploaderDeviceId": instance.identity["deviceId"],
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


if __name__ == "__main__":
    lab.main()
