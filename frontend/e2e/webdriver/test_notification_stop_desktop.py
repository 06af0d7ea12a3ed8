"""The run's notification on the real GNOME desktop: GNOME Shell's own
notification server shows the run's notification as a banner with its
"Stopp" button over the picture window, and "Stopp" clicked there with the
desktop's pointer ends the run (through the server's ActionInvoked).

The program has no input device (no F9), so the run hides its window and puts
up the notification as a way back. The banner is found as the part of a portal
screenshot that differs from the known picture under it, its button row as the
flat grey below the banner's body; the click is made by mutter's RemoteDesktop
(korvane-desktop-click). Runs under
tests/desktop/with-gnome-desktop; skips without it, WebKitWebDriver or
umockdev-run.
"""

import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_script_hide_desktop import SCREEN, DesktopRun, on_desktop, png_rows  # noqa: E402

import harness  # noqa: E402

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


def clicker():
    return os.environ.get("KORVANE_DESKTOP_CLICK")


@unittest.skipUnless(on_desktop() and clicker(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev-run")
class NotificationStopOnGnomeDesktop(DesktopRun, unittest.TestCase):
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

    def test_stopp_clicked_on_the_shells_banner_ends_the_run(self):
        self.make_project_with_anchor_under_window()
        caps = subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
             "/org/freedesktop/Notifications", "-m", "org.freedesktop.Notifications.GetCapabilities"],
            capture_output=True, text=True, env=self.env, timeout=30,
        )
        self.assertIn("'actions'", caps.stdout, "the desktop's notification server offers no buttons: " + caps.stderr)

        # The shell's own start-up banners ("Logged in as a privileged user", "Screen Lock
        # disabled") stay while the user is idle: pointer motions (away from the banners)
        # let them go one after the other, so that the next banner is the run's.
        motions = [0]

        def move():
            motions[0] += 1
            x = SCREEN[0] // 2 + (40 if motions[0] % 2 else -40)
            r = subprocess.run([clicker(), "move", str(x), str(SCREEN[1] - 20)], env=self.env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)

        shot = {}

        def clear():
            shot["path"], rows = self.screenshot("capture_screen_hidden")
            if differing_box(rows, self.rows) is None:
                return True
            move()
            return False

        if not harness.wait_until(clear, None, 0.5):
            self.keep_shot(shot["path"], "banner-before-the-run.png")
            self.fail(f"a banner stays on the screen before the run ({shot['path']})")

        seq = self.last_seq()
        self.invoke("run_script", {"script": 'log_info("lauf läuft"); loop { sleep_ms(100); }'})
        self.assertTrue(harness.wait_until(lambda: self.picture_visible_at_cut(), None, 0.2), "the window stayed on screen")

        # The banner: what differs from the picture below the top bar.
        found = {}

        def banner():
            path, rows = self.screenshot()
            found["path"] = path
            box = differing_box(rows, self.rows)
            if box is not None and button_row(rows, box) is None:
                move()  # a late start-up banner of the shell: let it go
                box = None
            # Done growing: the banner slides in, so wait for two equal looks.
            if box is not None and box == found.get("box"):
                return box, button_row(rows, box)
            found["box"] = box
            return None

        seen = harness.wait_until(banner, None, 0.3)
        self.keep_shot(found["path"], "notification-banner.png")
        self.assertIsNotNone(seen, f"no banner of the run's notification on the screen ({found['path']})")
        (x0, y0, x1, y1), (top, bottom) = seen
        print(f"banner at x {x0}..{x1}, y {y0}..{y1}, its button at y {top}..{bottom}", file=sys.stderr)
        self.assertTrue(self.invoke("get_script_run")["active"], "the run ended by itself")

        # The critical notification's banner comes expanded, its one button ("Stopp";
        # "Korvane zeigen" is the default action, the banner itself) across its bottom.
        where = [str((x0 + x1) // 2), str((top + bottom) // 2)]
        stopped = None
        for attempt in range(3):
            # A click the shell did not take (its pointer not yet on the seat) is made again.
            click = subprocess.run([clicker(), "click", *where], env=self.env, capture_output=True, text=True,
                                   timeout=60)
            self.assertEqual(click.returncode, 0, click.stderr)
            stopped = harness.wait_until(
                lambda: [line["message"] for line in self.log_since(seq)
                         if line["message"].startswith("skript-lauf per")], 10, 0.1)
            if stopped:
                break
        print(f"clicked Stopp at {where} ({attempt + 1} clicks)", file=sys.stderr)
        self.assertEqual(stopped, ["skript-lauf per Benachrichtigung abgebrochen"],
                         [line["message"] for line in self.log_since(seq)])
        run = harness.wait_until(lambda: (lambda r: r if not r["active"] else None)(self.invoke("get_script_run")), None, 0.1)
        self.assertEqual(run["outcome"], "aborted", run)


if __name__ == "__main__":
    unittest.main(verbosity=2)
