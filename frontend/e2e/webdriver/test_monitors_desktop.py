"""Clicks land on the pixel aimed at, on every monitor and at every scale.

The real korvane (WebKitWebDriver) on the headless GNOME desktop set up as
KORVANE_TEST_MONITORS says (tests/desktop/monitors.py), its input through the
RemoteDesktop portal (the dialog answered by korvane-desktop-grant, every
monitor ticked). A window full screen on each monitor logs every press
(libs/qv-input-linux/tests/monitor_probe.py). A script run from the page's
script tab presses at each monitor's centre and four corners, given in pixels
of the captured screen; each press must land there. Runs under
tests/desktop/with-gnome-desktop; skips without it or WebKitWebDriver.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402
import webdriver  # noqa: E402
from desktop_page import STATUS, LineReader, invoke, last_seq, on_desktop, overview_off, portal_env, run_script  # noqa: E402

MONITORS = os.path.join(ROOT, "tests", "desktop", "monitors.py")
INSET = 4  # pixels in from each corner, where a button there would be


class Probe(LineReader):
    """The windows of monitor_probe.py and the lines they print."""

    def __init__(self):
        super().__init__(["/usr/bin/python3", os.environ["KORVANE_MONITOR_PROBE"], "1200"])

    def monitors(self):
        out = []
        for line in self.snapshot():
            f = line.split()
            if f[0] == "monitor":
                out.append((int(f[1]), float(f[2]), float(f[3]), float(f[4]), float(f[5])))
        return out


def mutter_layout():
    mode, logical = 0, []
    for line in subprocess.run(["/usr/bin/python3", MONITORS, "show"], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        f = line.split()
        if f[0] == "layout-mode":
            mode = int(f[1])
        elif f[0] == "logical":
            logical.append((float(f[1]), float(f[2]), float(f[3])))
    return mode, logical


def placements(monitors, screen_w):
    """Each monitor's rectangle in captured pixels and pixels per unit of its window: in
    mutter's physical layout the toolkit gives pixels and each monitor has its scale; in the
    logical layout it gives layout units, a unit being the screen's pixels per layout unit."""
    mode, logical = mutter_layout()
    extent = max(x + w for _, x, _, w, _ in monitors)
    out = {}
    for n, x, y, w, h in monitors:
        scale = next((s for lx, ly, s in logical if lx == x and ly == y), 1.0)
        if mode == 2:
            out[n] = (x, y, w, h, scale)
        else:
            s = screen_w / extent
            out[n] = (x * s, y * s, w * s, h * s, s)
    return out


@unittest.skipUnless(on_desktop("KORVANE_DESKTOP_GRANT", "KORVANE_MONITOR_PROBE"), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver and the grant helper")
class ClicksLandOnEveryMonitor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-monitors-")
        if os.environ.get("KORVANE_TEST_MONITORS"):
            subprocess.run(["/usr/bin/python3", MONITORS, "apply", os.environ["KORVANE_TEST_MONITORS"]], check=True)
        cls.probe = Probe()
        up = harness.wait_until(lambda: cls.probe.monitors() and all(
            f"mapped {m[0]}" in cls.probe.snapshot() for m in cls.probe.monitors()), None, 0.1)
        if not up:
            cls.probe.stop()
            raise AssertionError("the probe windows did not come up")
        overview_off()
        cls.env = portal_env(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.probe.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_a_press_at_every_monitors_corners_and_centre(self):
        log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or self.dir, "webdriver-monitors.log")
        grant = subprocess.Popen([os.environ["KORVANE_DESKTOP_GRANT"]], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        driver = webdriver.Driver(env=self.env, log_path=log)
        s = None
        try:
            s = driver.session(harness.app_binary(), ["--automation"])
            s.set_timeouts(60000)
            out, _ = grant.communicate(timeout=harness.hang_limit(90))  # past the helper's own limit: it says why
            self.assertEqual(grant.returncode, 0, out)
            ready = harness.wait_until(lambda: s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
            self.assertTrue(ready, s.execute(STATUS))
            # The runtime is up before the desktop has started the session the dialog granted.
            def input_bound():
                st = invoke(self, s, "runtime_status")
                return None if "input_waiting" in st else st

            status = harness.wait_until(input_bound, None, 0.2)
            self.assertTrue(status, invoke(self, s, "runtime_status"))
            geometry = status.get("input_geometry", "")
            print(f"runtime_status input_geometry: {geometry}", file=sys.stderr)
            self.assertNotIn("input_unreachable", status, status)
            screen_w = int(geometry.split()[1].split("×")[0])

            # Every monitor's centre first (the focus moving there makes the shell configure
            # its windows anew), then its corners.
            wanted, script = [], []
            for n, (x, y, w, h, unit) in sorted(placements(self.probe.monitors(), screen_w).items()):
                x0, y0 = round(x) + INSET, round(y) + INSET
                x1, y1 = round(x + w) - 1 - INSET, round(y + h) - 1 - INSET
                for px, py in [((x0 + x1) // 2, (y0 + y1) // 2), (x0, y0), (x1, y0), (x0, y1), (x1, y1)]:
                    wanted.append((px, py, n, (px - x) / unit, (py - y) / unit))
                    script.append(f'move_to({px}, {py}); sleep_ms(80); mouse_down("left"); mouse_up("left"); '
                                  "sleep_ms(150);")
            mark = len(self.probe.snapshot())
            seq = last_seq(self, s)
            ended = run_script(self, s, "\n".join(script) + "\n", seq)
            lines = [l["message"] + " " + str(l.get("fields", "")) for l in invoke(self, s, "get_log_lines",
                                                                                     {"since": seq})]
            self.assertEqual(ended, ["skript-lauf beendet"], "\n".join(lines))
            harness.wait_until(lambda: len([l for l in self.probe.snapshot()[mark:] if l.startswith("press ")])
                               >= len(wanted), 10, 0.1)
            presses = []
            for line in self.probe.snapshot()[mark:]:
                f = line.split()
                if f[0] == "press" and (not presses or presses[-1] != line):
                    presses.append(line)
            report, landed = [], 0
            for i, (px, py, n, wx, wy) in enumerate(wanted):
                got = presses[i].split() if i < len(presses) else None
                ok = got is not None and int(got[1]) == n and abs(float(got[2]) - wx) <= 1 and abs(
                    float(got[3]) - wy) <= 1
                landed += ok
                report.append(f"pixel ({px}, {py}) -> {' '.join(got[1:]) if got else 'nothing'}, wanted monitor {n} "
                              f"at ({wx:.1f}, {wy:.1f}): {'landed' if ok else 'ELSEWHERE'}")
            print("\n".join(report), file=sys.stderr)
            self.assertEqual(landed, len(wanted), "\n".join(report))
            # The first motion onto each monitor was checked against the pointer the desktop showed.
            checks = [l for l in lines if l.startswith("zeigerprüfung")]
            print("\n".join(checks), file=sys.stderr)
            self.assertEqual(len([l for l in checks if l.startswith("zeigerprüfung: zeiger am ziel")]),
                             len(self.probe.monitors()), "\n".join(lines))
        finally:
            if s is not None:
                s.close()
            if grant.poll() is None:
                grant.kill()
                grant.wait()
            driver.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
