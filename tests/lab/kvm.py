"""One keyboard and mouse for two desktops: B placed on A's right edge with the page's
commands, and A's pointer pushed across. Both displays are 1920x1080: the exposed part of an
edge leaves out 12 pixels at each end, so a crossing at height y on A is at the ratio
(y - 12) / 1056 along the edge, and B's pointer enters at the same ratio along its left edge."""
import time

from lab import LabError

WIDTH, HEIGHT = 1920, 1080
MARGIN = 12.0
ENTRY_INSET = 32  # B's pointer enters this far in from its left edge
RETURN_INSET = 24  # A's pointer comes back this far in from its right edge
# B's pointer shows a crossing within this. The bound is what a user still reads as "at once"
# on a machine busy with other work; how fast a crossing or a move really is, the benchmarks
# (bench/e2e_pointer.sh) measure, and the flow prints what it saw.
CROSS_S = 0.5


def ratio_at(y):
    """Where along a left or right edge of a 1920x1080 display the height y lies."""
    return (y - MARGIN) / (HEIGHT - 2 * MARGIN)


def height_at(ratio):
    """The height on a left or right edge at that ratio (the point at the ratio)."""
    return round(MARGIN + min(ratio * (HEIGHT - 2 * MARGIN), HEIGHT - 2 * MARGIN - 1))


def sharing(instance):
    return instance.invoke("sharing_status")


def wait_sharing(instance, predicate, timeout=10.0):
    """The sharing status once `predicate` holds (now, or in a later "sharing-status-changed")."""
    mark = instance.events.mark()
    status = sharing(instance)
    if predicate(status):
        return status
    return instance.events.wait_for("sharing-status-changed", predicate, timeout, since=mark)


def place_right(a, b):
    """B placed on A's right edge, as the page submits a layout; A's sharing status then."""
    revision = sharing(a)["layoutRevision"] + 1
    layout = {"revision": revision,
              "placements": [{"deviceId": b.identity["deviceId"], "direction": "right",
                              "order": 0}]}
    status = a.invoke("configure_sharing_layout", {"layout": layout}, timeout=30.0)
    if not (status["edgeArmed"] and status["configuredDeviceIds"] == [b.identity["deviceId"]]):
        raise LabError(f"a: the layout is not armed: {status}")
    return status


def to_point(hands, x, y):
    """A's pointer to (x, y) through its mouse alone: far up-left into the corner (the screen
    stops it), then across. Needs acceleration off (`Driver.flat`)."""
    hands.move(-2 * WIDTH, -2 * HEIGHT)
    hands.move(x, y)


def cross_right(a, b, hands, y=540, watch=None):
    """Pushes A's pointer out through A's right edge at height y and waits until A routes
    input to B. With `watch` (B's driver), B's pointer is polled right after the push until it
    stands at the entry point. Returns (time of the push, time B's pointer was seen there or
    None), CLOCK_MONOTONIC microseconds."""
    hands.flat()
    if sharing(a)["phase"] != "local":
        raise LabError(f"a: sharing is not local: {sharing(a)}")
    # Up to 19 pixels before the edge, then onto its last column, moving right.
    to_point(hands, WIDTH - 20, y)
    pushed = hands.move(19, 0)
    seen = wait_pointer(watch, (ENTRY_INSET, height_at(ratio_at(y)))) if watch else None
    wait_sharing(a, lambda s: s["phase"] == "remote" and s["active"], timeout=10.0)
    return pushed, seen


def wait_pointer(hands, point, timeout=5.0):
    """The time (CLOCK_MONOTONIC microseconds) at which the server's pointer is first seen at
    `point`, polling its state; LabError after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        state = hands.state()
        if (state.x, state.y) == tuple(point):
            return int(time.monotonic() * 1_000_000)
        if time.monotonic() > deadline:
            raise LabError(f"{hands.what}: the pointer stays at {(state.x, state.y)}, "
                           f"not {tuple(point)}")


def push_left_until_local(a, hands, step=-40, timeout=10.0):
    """Moves A's mouse left (driving B's pointer to B's left edge) until A is local again."""
    deadline = time.monotonic() + timeout
    while sharing(a)["phase"] != "local" or sharing(a)["active"]:
        if time.monotonic() > deadline:
            raise LabError(f"a: not back after pushing left: {sharing(a)}")
        hands.move(step, 0)
        time.sleep(0.02)


# X keycodes (evdev + 8) of a US keyboard: the character, and whether Shift gives it.
LSHIFT, BACKSPACE, ENTER, ESCAPE, SPACE = 50, 22, 36, 9, 65
# Keys no Mac has a key code for, so a peer cannot post them: PrintScreen, Pause, F21, F24,
# Browser Back and Launch Mail.
UNPOSTABLE = (107, 127, 199, 202, 166, 163)
_ROWS = [("1234567890-=", "!@#$%^&*()_+", 10), ("qwertyuiop[]", "QWERTYUIOP{}", 24),
         ("asdfghjkl;'`", "ASDFGHJKL:\"~", 38), ("\\zxcvbnm,./", "|ZXCVBNM<>?", 51)]
KEYS = {" ": (SPACE, False)}
for plain, shifted, first in _ROWS:
    for i, (p, s) in enumerate(zip(plain, shifted)):
        KEYS[p] = (first + i, False)
        KEYS[s] = (first + i, True)


def type_text(hands, text):
    """Types `text` key by key on the server's keyboard, holding Shift over each run of
    shifted characters (a Shift chord); the (action, keycode) list sent, in order."""
    sent = []

    def key(code, down):
        hands.key(code, down)
        sent.append(("press" if down else "release", code))

    shift = False
    for c in text:
        code, shifted = KEYS[c]
        if shifted != shift:
            key(LSHIFT, shifted)
            shift = shifted
        key(code, True)
        key(code, False)
    if shift:
        key(LSHIFT, False)
    return sent


def tap_keys(hands, codes):
    sent = []
    for code in codes:
        hands.key(code, True)
        hands.key(code, False)
        sent += [("press", code), ("release", code)]
    return sent


def wait_keys(probe, count, since, timeout=10.0):
    """The first `count` key events the probe received after `since`, once there are that
    many; a short wait after shows no more arrive."""
    probe.wait_for(lambda e: len(probe.events(since=since, kind="key")) >= count,
                   timeout=timeout, since=since)
    time.sleep(0.3)
    return probe.events(since=since, kind="key")


def wait_no_keys(hands, timeout=10.0):
    """Waits until the server holds no key and no button."""
    deadline = time.monotonic() + timeout
    while True:
        state = hands.state()
        if not state.keys and not state.mask & 0x1F00:
            return
        if time.monotonic() > deadline:
            raise LabError(f"{hands.what}: still held: keys {state.keys}, mask {state.mask:#x}")
        time.sleep(0.05)


def wait_keys_held(hands, keys, timeout=10.0):
    deadline = time.monotonic() + timeout
    while sorted(hands.state().keys) != sorted(keys):
        if time.monotonic() > deadline:
            raise LabError(f"{hands.what}: holds {hands.state().keys}, not {keys}")
        time.sleep(0.02)


def settle_off_edge(hands):
    """Moves A's pointer off every edge and lets the return latch (600 ms) run out, so a
    crossing right after a return is not held back."""
    hands.move(-100, 0)
    time.sleep(0.7)


def ensure_local(a, hands):
    """Brings A back to local input if an earlier flow left it driving B (Escape three times,
    the user's way home), so one failed flow does not fail the ones after it."""
    if sharing(a)["phase"] == "local" and not sharing(a)["active"]:
        return
    for _ in range(3):
        hands.tap(ESCAPE)
    wait_sharing(a, lambda s: s["phase"] == "local" and not s["active"], timeout=10.0)
