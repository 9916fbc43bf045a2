#!/usr/bin/env python3
"""A's logs under an unpaired host's flood, on the lab (tests/lab): from one address, PARALLEL
dial loops (16) open QUIC connections to A:24816 for SECONDS (90) as fast as A lets them, each
attempt proving an identity of its own that A does not trust; a third of the way in, B (a real
program paired with A) connects from its own address and disconnects again. Prints how much A's
log folder grew, whether A's start-up line is still in it, whether B's session has every line
in A's log, and the summary lines that counted what was left out (each written a minute after
its window opened, the last one after the flood ended with nothing else logged).

    unpaired_logs.py [SECONDS] [PARALLEL]
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "lab"))
from lab import Lab, unavailable_reason  # noqa: E402
from unpaired_flood_test import SESSION_EVENTS, flood_while_paired_connects  # noqa: E402


def main():
    why = unavailable_reason()
    if why:
        print(f"unpaired logs bench: skipped ({why})")
        return 77
    seconds = int(sys.argv[1]) if len(sys.argv) > 1 else 90
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    with Lab(3, start=False) as lab_:
        got = flood_while_paired_connects(lab_, seconds, parallel)
    f = got["attempts"]
    load = os.getloadavg()
    print(f"{parallel} dial loops from one address for {f['seconds']:.1f} s: {f['attempts']} "
          f"attempts ({f['per_second']:.0f}/s), {f['handshakes']} handshakes, {f['proofs']} "
          f"proofs of a fresh identity, {f['refused']} refused, {f['failed']} failed")
    print(f"  A's log folder grew {got['grown'] / 2**20:.2f} MiB "
          f"({got['grown'] / f['seconds'] / 1024:.1f} KiB/s)")
    print(f"  A's start-up line (event=started): {'still there' if got['started'] else 'GONE'}")
    whole = got["session"] == SESSION_EVENTS
    print(f"  B's session in A's log: {'every line' if whole else 'INCOMPLETE'} "
          f"({len(got['session'])} lines: {', '.join(got['session'])}); B was authenticated "
          f"{got['connected_s']:.1f} s after it dialled")
    print(f"  summaries of the flooder's windows: {got['summaries'] or 'none'} (of "
          f"{got['windows']} windows; the last within {got['summary_s']:.0f} s after the flood)")
    print(f"  load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
