"""Where the real korvane window comes back after a countdown capture on the
headless GNOME desktop: the window hides for the countdown, the cropper shows
the capture in full screen, and once the cropper is closed the window is again
maximized or floating as it was before, a floating one with its title bar
below GNOME's top bar and at its floating size.

The window's place is read from portal screenshots: a strip in a colour of its
own at the page's top edge (the title bar is just above it). Runs inside
tests/desktop/with-gnome-desktop; skips without it.
"""

import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_capture_desktop import CUT, MARK, SCREEN, STATUS, countdown_capture, leave_overview, on_desktop, open_cropper_by_countdown  # noqa: E402
from test_script_hide_desktop import png_rows  # noqa: E402

ANCHOR = "place_probe"
SHELL = "window.__KORVANE__.shell(args[0])"
# GNOME Shell's top bar on the test desktop's 1280x720 monitor; a title bar is taller than this.
TOP_BAR = 32
# Strips along the page's top and bottom edges, in a colour nothing else on the desktop has.
MARKS = "".join(
    "{const m = document.createElement('div'); m.className = 'qv-place-mark';"
    f"m.style.cssText = 'position:fixed;left:0;right:0;{edge}:0;height:6px;z-index:99999;background:rgb(255,0,255)';"
    "document.body.appendChild(m);}"
    for edge in ("top", "bottom")
)


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop and WebKitWebDriver")
class WindowPlaceOnGnomeDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-window-place-")
        cls.shots = os.environ.get("KORVANE_E2E_LOGDIR")
        log = os.path.join(cls.shots or cls.dir, "webdriver.log")
        cls.driver, cls.s = harness.start_on_gnome_desktop(cls.dir, log)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.close()
        finally:
            cls.driver.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def invoke(self, cmd, args=None):
        r = self.s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, args or {}, timeout=60)
        self.assertIn("ok", r, f"{cmd}: {r}")
        return r["ok"]

    def shell(self, op):
        return self.s.call(SHELL, op)["ok"]

    def test_countdown_capture_gives_the_window_back_maximized_or_floating_where_it_was(self):
        ready = harness.wait_until(lambda: self.s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
        self.assertTrue(ready, self.s.execute(STATUS))
        self.open_probe_anchor()

        # maximized (the desktop maximizes the first window, which fills the work area)
        if not self.shell("window.isMaximized"):
            self.shell("window.maximize")
        self.assertTrue(harness.wait_until(lambda: self.shell("window.isMaximized"), None, 0.2), "not maximized")
        self.countdown_capture_and_close_the_cropper()
        self.assertTrue(
            harness.wait_until(lambda: self.shell("window.isMaximized"), None, 0.2),
            "a maximized window comes back floating",
        )
        box = harness.wait_until(lambda: self.page_on_screen("window-place-maximized-after.png"), None, 0.5)
        self.assertTrue(box, f"the maximized window's page is not wholly on the screen: {self.last_box}")
        self.assertGreater(box[1], TOP_BAR, f"the maximized window's page starts at y={box[1]}, under the top bar")
        # a page starting higher than a maximized window's has its title bar under the top bar
        lowest = box[1]

        # floating: as the desktop unmaximizes it (about the work area), then smaller
        self.shell("window.unmaximize")
        self.floating_round(lowest, "unmaximized")
        # (the desktop maximizes a window shown anew at about the work area's size)
        self.shell("window.unmaximize")
        self.assertTrue(harness.wait_until(lambda: not self.shell("window.isMaximized"), None, 0.2), "stays maximized")
        self.s.call("window.__KORVANE__.shell('window.setSize', {width: 1000, height: 560})")
        self.floating_round(lowest, "smaller")

    def floating_round(self, lowest, name):
        seen = []

        def floating_size():
            # not maximized, and the same size at two looks in a row: the window manager is done
            size = None if self.shell("window.isMaximized") else self.shell("window.innerSize")
            seen.append(size)
            return size if size and seen[-2:] == [size, size] else None

        floating = harness.wait_until(floating_size, None, 0.3)
        self.assertTrue(floating, f"{name}: the window stays maximized: {seen[-4:]}")
        before = harness.wait_until(lambda: self.page_on_screen(f"window-place-{name}-before.png"), None, 0.5)
        self.assertTrue(before, f"{name}: the floating window's page is not wholly on the screen: {self.last_box}")
        self.assertGreaterEqual(before[1], lowest, f"{name}: the page starts at y={before[1]}, its title bar under the top bar")

        self.countdown_capture_and_close_the_cropper()
        boxes = []

        def back_on_screen():
            box = self.page_on_screen(f"window-place-{name}-after.png")
            boxes.append(box or ("not wholly on the screen", self.last_box))
            # placed by the desktop: wholly on the screen, title bar below the top bar, at the floating size
            return box is not None and box[1] >= lowest and box[2:] == (floating["width"], floating["height"])

        back = harness.wait_until(back_on_screen, None, 0.5)
        maximized = self.shell("window.isMaximized")
        print(f"{name}: page {before} (x, y, w, h) before the capture, {boxes[-2:]} after (maximized: {maximized})",
              file=sys.stderr)
        self.assertTrue(
            back,
            f"{name}: page {before} (maximized top y={lowest}); after the capture {boxes[-3:]}, maximized={maximized}",
        )

    def open_probe_anchor(self):
        """An anchor of one sample cut from a countdown capture, opened in the editor."""
        taken = countdown_capture(self.s, ANCHOR)
        self.assertTrue(taken, "no capture-taken")
        self.s.call("window.__KORVANE__.shell('window.show', {})")
        sample = self.invoke(
            "crop_capture_to_anchor", {"captureRelativePath": taken["capture_path"], "anchorName": ANCHOR, **CUT}
        )
        anchor = {
            "name": ANCHOR,
            "samples": [{"path": sample, "click_offset": {"frac_x": 0.5, "frac_y": 0.5}}],
            "search_region": None,
            "threshold": 0.85,
            "strategies": ["GrayscaleNcc"],
            "prefilter": False,
        }
        self.invoke("save_anchor", {"anchor": anchor})
        harness.reload_page(self.s)
        listed = harness.wait_until(lambda: self.s.execute(f"return !!document.querySelector('[data-anchor={ANCHOR}]')"))
        self.assertTrue(listed, "the probe anchor is not listed")
        self.s.execute(f"document.querySelector('[data-anchor={ANCHOR}]').click()")
        field = harness.wait_until(lambda: self.s.execute("return !!document.querySelector('[data-countdown]')"))
        self.assertTrue(field, "the editor shows no countdown field")

    def countdown_capture_and_close_the_cropper(self):
        """The editor's countdown capture (1 s) into the full-screen cropper, closed again."""
        self.assertTrue(open_cropper_by_countdown(self.s), "the cropper did not open after the countdown")
        self.assertTrue(harness.wait_until(lambda: self.shell("window.isFullscreen"), None, 0.1), "no full screen")
        self.s.execute("document.querySelector('[data-crop-done]').click()")
        closed = harness.wait_until(
            lambda: self.s.execute("return !document.querySelector('.qv-cropper')") and self.shell("window.isFullscreen") is False
        )
        self.assertTrue(closed, "the cropper or the full screen stays")

    def page_on_screen(self, shot_name):
        """The page's box (x, y, w, h) on a portal screenshot, read from strips at its top and bottom edges;
        None when the page is not wholly on the screen (also kept in self.last_box, measured or None)."""
        self.last_box = None
        self.s.execute(MARKS)
        self.s.call("new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))")
        try:
            # GNOME Shell's overview (it may open at start-up) shows every window whole and small
            if not leave_overview():
                return None
            width, height = self.s.execute("return [innerWidth, innerHeight]")
            path = os.path.join(self.invoke("current_project")["root"], "anchors", self.invoke("capture_screen"))
            if self.shots:
                shutil.copy(path, os.path.join(self.shots, shot_name))
        finally:
            self.s.execute("document.querySelectorAll('.qv-place-mark').forEach((m) => m.remove())")
        mark = bytes(MARK)
        rows = [
            (y, r.find(mark * 64), r.rfind(mark * 64))
            for y, r in enumerate(png_rows(path, SCREEN[1] - 1, SCREEN[0]))
            if mark * 64 in r
        ]
        if not rows:
            return None
        top, first, last = rows[0]
        self.last_box = (first // 3, top, (last - first) // 3 + 64, rows[-1][0] + 1 - top)
        whole = abs(self.last_box[2] - width) <= 2 and abs(self.last_box[3] - height) <= 2
        return self.last_box if whole else None


if __name__ == "__main__":
    unittest.main(verbosity=2)
