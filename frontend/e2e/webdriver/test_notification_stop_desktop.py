"""The run's notification on the real GNOME desktop, with GNOME Shell's own
notification server: it puts no banner over the screen the script works on
(portal screenshots a few seconds into the run show only the known picture
under the hidden window), it is withdrawn when the run ends, and a window
closed during a run (after a second start brought it back) stops the run,
writes its outcome to korvane.log and leaves no Korvane notification behind.
Every Notify of the program and every CloseNotification are read off the
session bus (dbus-monitor).

The program has no input device (no F9), so the run hides its window and puts
up the notification as a way back. A banner is found as the part of a portal
screenshot that differs from the known picture under it. Runs under
tests/desktop/with-gnome-desktop; skips without it, WebKitWebDriver or
umockdev-run.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_script_hide_desktop import SCREEN, DesktopRun, on_desktop, png_rows  # noqa: E402

import harness  # noqa: E402
from desktop_page import LineReader  # noqa: E402

# Banners slide in from the top of the (fullscreen) picture.
TOP = 0
# Banners sit in the top part of the screen.
SEARCH_ROWS = 360
# A banner row differs from the picture over at least this many pixels.
BANNER_MIN_WIDTH = 150


def differing_box(shot, picture):
    """The box (x0, y0, x1, y1) of the top rows that differ from the picture
    over a wide span, or None."""
    box = None
    for y in range(TOP, SEARCH_ROWS):
        a, b = shot[y], picture[y]
        xs = [x for x in range(0, len(a) // 3) if a[3 * x : 3 * x + 3] != b[3 * x : 3 * x + 3]]
        if len(xs) < BANNER_MIN_WIDTH:
            continue
        x0, x1 = xs[0], xs[-1]
        box = (x0, y, x1, y) if box is None else (min(box[0], x0), box[1], max(box[2], x1), y)
    return box


def button_row(shot, box):
    """The rows (top, bottom) of the banner's button row: at the banner's left
    edge, the flat grey below its body that differs from the body's grey (the
    shell's start-up banners have no buttons), or None."""
    x0, y0, x1, y1 = box
    x = x0 + 30  # left of the button's label, clear of the rounded corners
    runs = []  # [grey, first row, last row]; the shadow below is no flat grey
    for y in range(y0, y1 + 1):
        p = shot[y][3 * x : 3 * x + 3]
        if len(set(p)) != 1:
            continue
        if runs and runs[-1][0] == p and runs[-1][2] == y - 1:
            runs[-1][2] = y
        else:
            runs.append([p, y, y])
    runs = [r for r in runs if r[2] - r[1] >= 20]
    if len(runs) < 2 or runs[-1][0] == runs[-2][0]:
        return None
    return runs[-1][1], runs[-1][2]


def close_button(path):
    """The centre of the close button (×) of the maximized window: the dark glyph pixels in the
    right end of the title bar, found below the top bar."""
    rows = png_rows(path, 90, SCREEN[0])
    xs, ys = [], []
    for y in range(28, 90):
        row = rows[y]
        for x in range(SCREEN[0] - 60, SCREEN[0]):
            r, g, b = row[3 * x : 3 * x + 3]
            if r < 90 and g < 90 and b < 90:
                xs.append(x)
                ys.append(y)
    if len(xs) < 6:
        return None
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def clicker():
    return os.environ.get("KORVANE_DESKTOP_CLICK")


class NotificationCalls(LineReader):
    """Notify and CloseNotification on the session bus, with the ids the server gave."""

    def __init__(self, env):
        super().__init__(
            ["dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications'",
             "type='method_return'", "type='signal',interface='org.freedesktop.Notifications'"],
            env=env, quiet=True,
        )

    def messages(self):
        lines = self.snapshot()
        out, cur = [], None
        for line in lines:
            if not line.startswith(" "):
                cur = {"head": line, "args": []}
                out.append(cur)
            elif cur is not None:
                cur["args"].append(line.strip())
        return out

    def korvane(self):
        """{id: title} of the program's notifications, and the ids closed by CloseNotification."""
        msgs = self.messages()
        calls = {}
        for m in msgs:
            head = m["head"]
            serial = re.search(r" serial=(\d+)", head)
            sender = re.search(r"sender=(\S+)", head)
            if "member=Notify" in head and m["args"][:1] == ['string "Korvane"'] and serial and sender:
                calls[(sender.group(1), serial.group(1))] = m["args"][3]
        shown, closed = {}, set()
        for m in msgs:
            head = m["head"]
            reply = re.search(r"reply_serial=(\d+)", head)
            dest = re.search(r"destination=(\S+)", head)
            if head.startswith("method return") and reply and dest and (dest.group(1), reply.group(1)) in calls:
                shown[m["args"][0]] = calls[(dest.group(1), reply.group(1))]
            if "member=CloseNotification" in head:
                closed.add(m["args"][0])
        return shown, closed


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev-run")
class RunNotificationOnGnomeDesktop(DesktopRun, unittest.TestCase):
    @classmethod
    def program(cls):
        return harness.app_binary()

    def screenshot(self, command="capture_screen"):
        """A portal screenshot (with Korvane's window hidden for it, or away anyway): its top rows as RGB."""
        rel = self.capture(command)
        path = os.path.join(self.root, "anchors", rel)
        rows = png_rows(path, SEARCH_ROWS - 1, SCREEN[0])
        return path, rows

    def keep_shot(self, path, name):
        shots = os.environ.get("KORVANE_E2E_SHOTS")
        if shots:
            shutil.copy(path, os.path.join(shots, name))

    def move(self):
        self.motions = getattr(self, "motions", 0) + 1
        x = SCREEN[0] // 2 + (40 if self.motions % 2 else -40)
        r = subprocess.run([clicker(), "move", str(x), str(SCREEN[1] - 20)], env=self.env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_no_banner_during_a_run_withdrawn_at_its_end_and_a_closed_window_stops_it(self):
        calls = NotificationCalls(self.env)
        self.addCleanup(calls.stop)
        self.make_project_with_anchor_under_window()

        # The shell's own start-up banners ("Logged in as a privileged user", "Screen Lock
        # disabled") stay while the user is idle and come one after the other: pointer
        # motions (away from the banners) let them go, until the top stays clear for 5 s.
        shot = {}

        def clear():
            shot["path"], rows = self.screenshot("capture_screen_hidden")
            if differing_box(rows, self.rows) is None:
                shot.setdefault("clear_since", time.monotonic())
                return time.monotonic() - shot["clear_since"] >= 5
            shot.pop("clear_since", None)
            self.move()
            return False

        if not harness.wait_until(clear, None, 0.5):
            self.keep_shot(shot["path"], "banner-before-the-run.png")
            self.fail(f"a banner stays on the screen before the run ({shot['path']})")

        # A run that ends by itself (once the test has looked): its notification is
        # withdrawn at its end.
        seq = self.last_seq()
        done = os.path.join(self.root, "lauf-ende")
        self.invoke("run_script", {"script": f"while !file_exists({json.dumps(done)}) {{ sleep_ms(50); }}"})
        self.assertTrue(harness.wait_until(lambda: self.picture_visible_at_cut(), None, 0.2), "the window stayed on screen")
        started = time.monotonic()
        looks = 0
        # Three seconds into the run: nothing but the picture at the top of the screen.
        while looks == 0 or time.monotonic() - started < 3:
            self.assertTrue(self.invoke("get_script_run")["active"], "the run ended before the test looked")
            path, rows = self.screenshot()
            looks += 1
            box = differing_box(rows, self.rows)
            if box is not None:
                self.keep_shot(path, "banner-during-the-run.png")
                self.fail(f"a banner at {box} over the screen during the run ({path})")
        self.keep_shot(path, "during-the-run.png")
        with open(done, "w"):
            pass
        self.assertEqual(self.wait_for_outcome(seq), ["skript-lauf beendet"])
        shown, closed = harness.wait_until(
            lambda: (lambda s, c: (s, c) if any("Skript gestartet" in v for v in s.values())
                     and all(i in c for i, v in s.items() if "Skript gestartet" in v) else None)(*calls.korvane()),
            None, 0.2) or calls.korvane()
        started_ids = [i for i, v in shown.items() if "Skript gestartet" in v]
        self.assertEqual(len(started_ids), 1, shown)
        self.assertIn(started_ids[0], closed, f"the run's notification was not withdrawn at its end: {shown} {closed}")

        # A run the window's close ends: stopped as Stop does, its outcome in korvane.log,
        # no notification of Korvane left on the desktop.
        seq = self.last_seq()
        self.invoke("run_script", {"script": 'log_info("lauf läuft"); loop { sleep_ms(100); }'})
        self.assertTrue(harness.wait_until(lambda: self.picture_visible_at_cut(), None, 0.2), "the window stayed on screen")
        self.assertTrue(harness.wait_until(
            lambda: any(line["message"] == "skript-lauf gestartet" for line in self.log_since(seq)), None, 0.1))
        second = subprocess.run([harness.app_binary()], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertIn("its window is shown", second.stderr)
        self.assertTrue(harness.wait_until(lambda: not self.picture_visible_at_cut(), None, 0.2),
                        "the window did not come back")
        pid = harness.program_pid(self.s)
        # The window's close button (×), clicked with the desktop's pointer: the right end of
        # the title bar of the (maximized) window, below GNOME's top bar.
        path, _ = self.screenshot()
        self.keep_shot(path, "window-back-during-the-run.png")
        where = close_button(path)
        self.assertIsNotNone(where, f"no close button found on {path}")
        for attempt in range(3):
            # A click the shell did not take (its pointer not yet on the seat) is made again.
            click = subprocess.run([clicker(), "click", *map(str, where)], env=self.env, capture_output=True,
                                   text=True, timeout=60)
            self.assertEqual(click.returncode, 0, click.stderr)
            if harness.wait_until(lambda: harness.process_gone(pid), 15, 0.2):
                break
        self.assertTrue(harness.wait_until(lambda: harness.process_gone(pid), None, 0.2), "the program did not end")
        with open(os.path.join(self.root, "anchors", "korvane.log"), encoding="utf-8") as f:
            log = f.read()
        self.assertIn("skript-lauf beim Schließen des Fensters abgebrochen", log, log[-2000:])
        self.assertLess(log.index("lauf läuft"), log.index("skript-lauf beim Schließen des Fensters abgebrochen"))
        shown, closed = calls.korvane()
        left = {i: v for i, v in shown.items() if i not in closed}
        self.assertEqual(left, {}, f"notifications of Korvane left on the desktop: {left}")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.close()
        except Exception:
            pass
        cls._stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
