#!/usr/bin/env python3
"""An unpaired host floods A's session port from one address: 16 dial loops as fast as A lets
them, each attempt with an identity of its own that A does not trust. A's log folder grows by
little, its start-up line stays, and B, a real program paired with A that connects meanwhile
from its own address, finds every line of its session in A's log. The flood's window ends with
one line that counts what was left out, written although nothing else is logged by then."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from labpeer import ConnectFlood  # noqa: E402
from pairing_test import LabCase, confirm_when_asked, discover, in_state, start_pairing, \
    wait_session  # noqa: E402
from session_test import wait_authenticated  # noqa: E402

FLOOD_S = 30
PARALLEL = 16
FLOODER = 2  # the lab's node that runs the tool
#: What A's log folder may grow by per second of flood: 2 MiB in 90 s.
GROWTH_PER_S = 2 * 2**20 / 90
#: Attempts an address has logged in full per window, and the window.
IN_FULL, WINDOW_S = 20, 60
SUMMARY = re.compile(r"event=unauthenticated_sessions_suppressed remote=(\S+) count=(\d+) "
                     r"window_ms=(\d+)")
#: The events of an incoming session that authenticates and that the peer then disconnects,
#: in the order A logs them.
SESSION_EVENTS = [
    "incoming_accepted", "session_created", "incoming_handshake_start",
    "session_state Connecting->Authenticating", "session_authenticated",
    "session_state Authenticating->Authenticated", "receivers_stopped",
    "session_state Authenticated->Closed",
]


def session_events(lines, view):
    """The events A logged for the session of `view`, in order: its accept line (by the peer's
    address and port) and every line naming its short id."""
    short = f"session={view['sessionId'][:8]}"
    accepted = f"event=incoming_accepted remote={view['remoteAddress']}"
    out = []
    for line in lines:
        if not (line.endswith(accepted) or re.search(rf"{short}\b", line)):
            continue
        event = line.split("event=", 1)[1]
        name = event.split()[0]
        state = re.search(r" state=(\S+)", event)
        out.append(f"{name} {state.group(1)}" if name == "session_state" and state else name)
    return out


def summaries(lines, remote):
    return [(int(m[2]), int(m[3])) for line in lines
            if (m := SUMMARY.search(line)) and m[1] == remote]


def paired_lab(lab_):
    """A and B started and paired by A's code (B keeps no session)."""
    a, b = lab_.instances[:2]
    for instance in (a, b):
        instance.launch()
    for instance in (a, b):
        instance.wait_ready()
        instance.identity = instance.invoke("device_identity")
    sid = start_pairing(b, a, a.identity["deviceCode"])
    confirm_when_asked(b, sid)
    wait_session(b, in_state("paired"), sessionId=sid)
    return a, b


def flood_while_paired_connects(lab_, seconds, parallel=PARALLEL):
    """The flood from the lab's node FLOODER for `seconds`; a third of the way in, B connects
    to A and then disconnects. Waits for the summaries of every window the flood opened.
    Answers the figures."""
    a, b = paired_lab(lab_)
    size0 = a.log_bytes()
    flood = ConnectFlood(lab_, FLOODER, a, seconds, parallel)
    began = time.monotonic()
    time.sleep(seconds / 3)
    found = discover(b, a)
    b.invoke("connect_transport", {"discoveryId": found["id"]})
    sa = wait_authenticated(a, 20.0)
    sb = wait_authenticated(b, 20.0)
    connected_s = time.monotonic() - began - seconds / 3
    b.invoke("disconnect_transport", {"sessionId": sb["sessionId"]})
    attempts = flood.wait()
    ended = time.monotonic()
    grown = a.log_bytes() - size0
    # Each window ends a minute after it opened; its summary needs nothing else logged.
    windows = int((ended - began) // WINDOW_S) + 1
    flooder = lab.address(FLOODER)
    deadline = began + windows * WINDOW_S + 10.0
    while len(summaries(a.all_logs().splitlines(), flooder)) < windows and time.monotonic() < deadline:
        time.sleep(0.5)
    lines = a.all_logs().splitlines()
    return {
        "attempts": attempts, "seconds": seconds, "grown": grown, "connected_s": connected_s,
        "started": any("event=started " in line for line in lines),
        "session": session_events(lines, sa), "summaries": summaries(lines, flooder),
        "windows": windows, "summary_s": time.monotonic() - ended,
    }


class UnpairedFlood(LabCase):  # one lab, 180 s
    def test_a_flood_from_one_address_leaves_the_logs_and_a_paired_session_whole(self):
        with Lab(3, start=False) as lab_:
            got = flood_while_paired_connects(lab_, FLOOD_S)
            attempts = got["attempts"]
            counted = sum(count for count, _ in got["summaries"])
            print(f"[lab] {attempts['attempts']} attempts in {attempts['seconds']:.1f} s "
                  f"({attempts['per_second']:.0f}/s, {attempts['proofs']} proofs of a fresh "
                  f"identity); A's log folder grew {got['grown'] / 2**10:.0f} KiB; "
                  f"summaries {got['summaries']}; B connected {got['connected_s']:.1f} s after "
                  f"it dialled", flush=True)
            self.assertGreater(attempts["proofs"], 10 * IN_FULL,
                               "the flood must reach A's proof check")
            self.assertLessEqual(got["grown"], GROWTH_PER_S * FLOOD_S)
            self.assertTrue(got["started"], "A's start-up line is gone")
            self.assertEqual(got["session"], SESSION_EVENTS)
            self.assertEqual(len(got["summaries"]), got["windows"])
            self.assertTrue(all(ms == WINDOW_S * 1000 for _, ms in got["summaries"]))
            # Every attempt whose proof A checked was logged in full or counted, and nothing
            # more was counted than the flood made. (A's endpoint itself refuses, unlogged, the
            # attempts beyond its handshakes in progress per address.)
            self.assertLessEqual(counted + IN_FULL * got["windows"], attempts["attempts"])
            self.assertGreaterEqual(counted + IN_FULL * got["windows"], attempts["proofs"])


if __name__ == "__main__":
    lab.main()
