#!/usr/bin/env python3
"""A's log folder under a paired peer's long texts, on the lab (tests/lab, root): a real program
A and the scripted peer (tests/lab/labpeer.py), paired with A and connected, which sends EACH
FileDeletes with ids of BYTES bytes, then EACH FileOffers with an id, EACH with a file name and
EACH with an uploader device name of BYTES bytes (defaults 30 and 2,000,000: as long as a
control frame takes). Prints how long the sends took, how much A's log folder grew until A had
read them all, A's longest log line and whether A's start-up line is still in its logs.

MARLUNE_BINARY runs another build of A (e.g. an older one); MARLUNE_LAB_TOOLS names the folder
of the lab's tools (default build/tests/lab), whose scripted peer must know "delete-long" and
"offer-long": to measure an older A, keep this build's tools.
Usage: sudo bench/peer_text_logs.py [BYTES] [EACH]"""
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))
from lab import Lab, unavailable_reason  # noqa: E402
from labpeer import LabPeer  # noqa: E402
from peer_logs_test import OFFER, wait_logged  # noqa: E402

READ_S = 600.0


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
    each = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    why = unavailable_reason()
    if why:
        print(f"peer_text_logs: skipped ({why})")
        sys.exit(77)
    if not os.environ.get("MARLUNE_BINARY"):
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "marlune",
                        "marlune_lab_peer"], check=True, stdout=subprocess.DEVNULL)
    os.environ.setdefault("MARLUNE_LAB_TOOLS", os.path.join(ROOT, "build", "tests", "lab"))
    print(f"program: {os.environ.get('MARLUNE_BINARY') or 'build/marlune'}; tools: "
          f"{os.environ['MARLUNE_LAB_TOOLS']}; {os.popen('uptime').read().strip()}", flush=True)
    with Lab(2, start=False) as lab_:
        a = lab_.instances[0]
        a.start()
        first = a.log().splitlines()[0]
        peer = LabPeer(lab_, 1)
        try:
            peer.pair(a)
            peer.connect(a)
            before = a.log_bytes()
            began = time.monotonic()
            peer.delete_long(each, size, timeout=READ_S)
            for field in ("id", "name", "device"):
                peer.offer_long(field, size, each, timeout=READ_S)
            sent = time.monotonic() - began
            peer.offer(1)
            last = re.compile(re.escape(OFFER) + r"lab note \d{5}\.txt \("
                              + re.escape(peer.identity["displayName"]) + r"\)$", re.M)
            read = wait_logged(a, last.search, READ_S)
            grown = a.log_bytes() - before
            logs = a.all_logs()
            longest = max(len(line.encode()) for line in logs.splitlines())
            print(f"{each} FileDeletes and {3 * each} FileOffers with texts of {size} bytes, "
                  f"sent in {sent:.1f} s, "
                  + (f"read by A {read - began:.1f} s after the first" if read
                     else f"not all read by A within {READ_S:.0f} s"), flush=True)
            print(f"  A's log folder grew {grown} bytes ({grown / 2**20:.2f} MiB); its longest "
                  f"line holds {longest} bytes; its start-up line is "
                  f"{'still there' if first in logs else 'gone'}", flush=True)
        finally:
            peer.close()


if __name__ == "__main__":
    main()
