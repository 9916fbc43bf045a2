#!/usr/bin/env python3
"""The lab itself: what it promises the flows beyond starting programs (cleaning up after a
killed run, a display of its own, a program that stops and resumes)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from lab import Lab  # noqa: E402
from xlab import Driver, Probe, copy, paste  # noqa: E402


def dead_pid():
    """The id of a process that has just ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class LabHarness(unittest.TestCase):
    def test_a_stale_lab_of_a_killed_run_is_removed_with_what_runs_inside(self):
        stale = f"{lab.PREFIX}{dead_pid()}-0-0"
        subprocess.run(["ip", "netns", "add", stale], check=True)
        sleeper = subprocess.Popen(["ip", "netns", "exec", stale, "sleep", "60"])
        # Another prefix, and a live creator, are not the lab's to remove.
        foreign = f"other{dead_pid()}-0-0"
        live = f"{lab.PREFIX}{os.getppid()}-0-0"
        for name in (foreign, live):
            subprocess.run(["ip", "netns", "add", name], check=True)
        folder = os.path.join(tempfile.gettempdir(), f"{lab.FOLDER_PREFIX}{dead_pid()}-x")
        os.makedirs(os.path.join(folder, "a"), exist_ok=True)
        try:
            with Lab(1, start=False):
                names = lab._namespaces()
                self.assertNotIn(stale, names)
                self.assertIn(foreign, names)
                self.assertIn(live, names)
                self.assertEqual(sleeper.wait(timeout=10), -signal.SIGKILL)
                self.assertFalse(os.path.exists(folder))
        finally:
            sleeper.kill()
            for name in (stale, foreign, live):
                subprocess.run(["ip", "netns", "del", name], capture_output=True)
            shutil.rmtree(folder, ignore_errors=True)
        self.assertFalse([n for n in lab._namespaces() if n.startswith(f"{lab.PREFIX}{os.getpid()}-")])

    def test_a_desktop_instance_has_its_own_display_and_survives_a_pause(self):
        with Lab(1, desktop=True) as lab_:
            a = lab_.instances[0]
            self.assertTrue(a.display.startswith(":"))
            probe = subprocess.run(["ip", "netns", "exec", a.namespace, "xdpyinfo", "-display",
                                    a.display], capture_output=True, text=True, timeout=20)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            self.assertIn("1920x1080", probe.stdout)
            xvfb = a._xvfb
            a.signal(signal.SIGSTOP)
            a.signal(signal.SIGCONT)
            self.assertEqual(a.invoke("get_desktop_language"), "en")
        self.assertIsNotNone(xvfb.poll(), "the display server outlived the lab")

    def test_each_desktop_is_a_server_of_its_own(self):
        # Both servers report the same display number, each in its own namespace: the lab's
        # clients must reach the instance's own server, and input on one stays there.
        with Lab(2, desktop=True) as lab_:
            a, b = lab_.instances
            probe = Probe(a)
            Driver(b).move(7, 0)
            Driver(a).move(5, 3)
            motion = probe.wait_for(lambda e: e.kind == "motion")
            self.assertEqual((motion.device, motion.x, motion.y), ("Xvfb_mouse", 965, 543))
            self.assertEqual(len(probe.quiet_for(0.3, since=0)), 1)
            copy(a, "only on a".encode())
            self.assertNotEqual(paste(b), "only on a".encode())


if __name__ == "__main__":
    lab.main()
