"""A single capture on the real headless GNOME desktop (real Screenshot portal),
driven through the real korvane window by WebKitWebDriver.

Runs inside tests/desktop/with-gnome-desktop; skips without it. The pointer and
keyboard go to the uinput stand-in of test builds (QV_TEST_UINPUT_LOG), so the
runtime comes up without the RemoteDesktop portal's dialog.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402
import webdriver  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_script_hide_desktop import png_rows  # noqa: E402

STATUS = "return (document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"
ANCHOR = "desk_probe"
# The "Activities" button at the left end of GNOME's top bar: static while the test runs
# (unlike the clock or the start-up notification).
CUT = {"x": 3, "y": 3, "w": 108, "h": 26}
# The 16 px power icon at the right end of the top bar: a toolbar icon's size.
ICON = "desk_power"
ICON_CUT = {"x": 1247, "y": 7, "w": 16, "h": 16}
SCREEN = (1280, 720)
# A strip along the page's bottom edge, in a colour nothing else on the desktop has.
MARK = (255, 0, 255)
MARK_STRIP = (
    "const m = document.createElement('div'); m.id = 'qv-bottom-mark';"
    "m.style.cssText = 'position:fixed;left:0;right:0;bottom:0;height:6px;z-index:99999;background:rgb(255,0,255)';"
    "document.body.appendChild(m);"
)



def countdown_capture(s, anchor):
    """The back end's 1 s countdown capture for `anchor`; its capture-taken payload (None without one)."""
    s.execute(
        "window.__capTaken = null;"
        "window.__KORVANE__.listen('capture-taken', (e) => { window.__capTaken = e.payload; });"
    )
    r = s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", "start_capture_session",
               {"anchorName": anchor, "countdownSeconds": 1}, timeout=60)
    if "ok" not in r:
        raise AssertionError(f"start_capture_session: {r}")
    return harness.wait_until(lambda: s.execute("return window.__capTaken"), None, 0.1)


def open_cropper_by_countdown(s):
    """Starts the open editor's countdown capture (1 s); true once the cropper shows the capture."""
    s.execute(
        "const f = document.querySelector('[data-countdown]');"
        "f.value = '1'; f.dispatchEvent(new Event('input', {bubbles: true})); f.blur();"
        "document.querySelector('[data-capture-countdown]').click();"
    )
    return harness.wait_until(
        lambda: s.execute(
            "const i = document.querySelector('.qv-cropper img'); return !!(i && i.naturalWidth && i.getBoundingClientRect().width)"
        ),
        25,
        0.1,
    )


def draw_cut(s, cut):
    """Draws a cut in the open cropper with mouse events at its image's scale
    (the screen is 1280 px wide)."""
    s.execute(
        "const c = arguments[0];"
        "const f = document.querySelector('.qv-cropper .frame'); const b = f.getBoundingClientRect();"
        "const k = b.width / 1280; const at = (x, y) => ({clientX: b.left + x * k, clientY: b.top + y * k, bubbles: true, button: 0});"
        "f.dispatchEvent(new MouseEvent('mousedown', at(c.x, c.y)));"
        "window.dispatchEvent(new MouseEvent('mousemove', at(c.x + c.w, c.y + c.h)));"
        "window.dispatchEvent(new MouseEvent('mouseup', at(c.x + c.w, c.y + c.h)));",
        cut,
    )

def leave_overview():
    """Closes GNOME Shell's overview; whether it is closed."""
    prop = ["gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m"]
    subprocess.run(prop + ["org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"],
                   check=True, stdout=subprocess.DEVNULL)
    got = subprocess.run(prop + ["org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"],
                         check=True, capture_output=True, text=True).stdout
    return "false" in got


def on_desktop():
    return bool(os.environ.get("KORVANE_GNOME_DESKTOP")) and shutil.which("WebKitWebDriver") is not None


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop and WebKitWebDriver")
class CaptureOnGnomeDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-capture-desktop-")
        cls.log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or cls.dir, "webdriver.log")
        cls.driver, cls.s = harness.start_on_gnome_desktop(cls.dir, cls.log)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.close()
        finally:
            cls.driver.stop()
            shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        status = harness.wait_until(lambda: self.s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
        self.assertTrue(status, self.s.execute(STATUS))

    def invoke(self, cmd, args=None, timeout=60):
        r = self.s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, args or {}, timeout=timeout)
        self.assertIn("ok", r, f"{cmd}: {r}")
        return r["ok"]

    def image_size(self, rel):
        r = self.s.call(
            "window.__KORVANE__.invoke('read_image_data_url', {path: arguments[0]}).then((u) => new Promise((ok, no) => {"
            " const i = new Image(); i.onload = () => ok([i.naturalWidth, i.naturalHeight]); i.onerror = no; i.src = u; }))",
            rel,
        )
        return r.get("ok")

    def test_countdown_capture_and_test_anchor_find_the_cuts_at_their_place(self):
        # the back end's road: a 1 s countdown capture, a cut from it, and the live screen test
        taken = countdown_capture(self.s, ANCHOR)
        self.assertTrue(taken, "no capture-taken")
        self.assertEqual(taken["anchor_name"], ANCHOR)
        self.assertRegex(taken["capture_path"], r"^captures/capture_\d+\.png$")
        self.s.call("window.__KORVANE__.shell('window.show', {})")
        self.assertEqual(self.image_size(taken["capture_path"]), [1280, 720], "the virtual monitor's size")

        for name, cut in ((ANCHOR, CUT), (ICON, ICON_CUT)):
            sample = self.invoke(
                "crop_capture_to_anchor", {"captureRelativePath": taken["capture_path"], "anchorName": name, **cut}
            )
            self.assertEqual(self.image_size(sample), [cut["w"], cut["h"]])
            self.invoke(
                "save_anchor",
                {
                    "anchor": {
                        "name": name,
                        "samples": [{"path": sample, "click_offset": {"frac_x": 0.5, "frac_y": 0.5}}],
                        "search_region": None,
                        "threshold": 0.85,
                        "strategies": ["GrayscaleNcc", "EqualizedNcc", "EdgeBased"],
                        "prefilter": False,
                    }
                },
            )
            result = self.invoke("test_anchor", {"name": name})
            self.assertTrue(result["found"], result)
            self.assertLessEqual(abs(result["x"] - cut["x"]), 1, result)
            self.assertLessEqual(abs(result["y"] - cut["y"]), 1, result)
            self.assertEqual((result["w"], result["h"]), (cut["w"], cut["h"]))
            self.assertGreaterEqual(result["score"], 0.95, result)

    def test_editor_countdown_opens_the_cropper_on_the_real_screenshot(self):
        # the page's road: the editor's countdown button, the cropper on the capture, a cut, "Jetzt testen";
        # runs after the test above (name order), which stored the probe anchor
        self.s.navigate(self.s.url())
        harness.wait_until(lambda: self.s.execute("return document.readyState === 'complete'"))
        self.setUp()
        self.assertTrue(
            harness.wait_until(lambda: self.s.execute(f"return !!document.querySelector('[data-anchor={ANCHOR}]')")),
            "the stored probe anchor is not listed",
        )
        self.s.execute(f"document.querySelector('[data-anchor={ANCHOR}]').click()")
        harness.wait_until(lambda: self.s.execute("return !!document.querySelector('.qv-anchor-editor, .qv-anchor-editor-placeholder')"))
        if self.s.execute("return !!document.querySelector('.qv-anchor-editor-placeholder')"):
            self.skipTest("this build has the placeholder anchor editor")
        self.assertTrue(
            harness.wait_until(lambda: self.s.execute("return !!document.querySelector('[data-countdown]')"), None, 0.1),
            "the editor shows no countdown field",
        )

        self.countdown_into_cropper()
        title = self.s.execute("return document.querySelector('.qv-cropper .title').textContent.trim()")
        self.assertEqual(title, "Capture · 1280×720 px")

        # draw the cut with mouse events at the displayed image's scale, then save it
        draw_cut(self.s, CUT)
        shots = os.environ.get("KORVANE_E2E_LOGDIR")
        if shots:
            # the image element paints once decoded; the shot should show the capture
            self.s.call("document.querySelector('.qv-cropper img').decode()")
            self.s.call("new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))")
            with open(os.path.join(shots, "cropper-on-gnome.png"), "wb") as f:
                f.write(self.s.screenshot_png())
        readout = self.s.execute("return document.querySelector('[data-readout]').textContent.trim()")
        m = re.match(r"Auswahl: (\d+) × (\d+) px", readout)
        self.assertTrue(m, readout)
        self.s.execute("document.querySelector('[data-crop-save]').click()")
        saved = harness.wait_until(lambda: self.s.execute("return !!document.querySelector('[data-saved-count]')"))
        self.assertTrue(saved, "no sample saved")
        self.s.execute("document.querySelector('[data-crop-done]').click()")
        harness.wait_until(lambda: self.s.execute("return !document.querySelector('.qv-cropper')"))
        self.assert_page_bottom_on_the_screen("window-after-countdown-capture.png")
        # the window manager restores a second full screen differently from the first
        self.countdown_into_cropper()
        self.s.execute("document.querySelector('[data-crop-done]').click()")
        harness.wait_until(lambda: self.s.execute("return !document.querySelector('.qv-cropper')"))
        self.assert_page_bottom_on_the_screen("window-after-second-countdown-capture.png")
        # a floating window comes back at the size it had (the desktop maximizes it at first)
        shell = "window.__KORVANE__.shell(args[0])"
        maximized = harness.wait_until(lambda: self.s.call(shell, "window.isMaximized")["ok"] is True, 20, 0.2)
        self.assertTrue(maximized, "the desktop does not keep the window maximized")
        self.s.call(shell, "window.unmaximize")
        seen = []

        def floating_size():
            # not maximized, and the same size at two looks in a row: the window manager is done
            size = None if self.s.call(shell, "window.isMaximized")["ok"] else self.s.call(shell, "window.innerSize")["ok"]
            seen.append(size)
            return size if size and seen[-2:] == [size, size] else None

        floating = harness.wait_until(floating_size, 20, 0.3)
        self.assertTrue(floating, f"the window stays maximized: {seen[-4:]}")
        self.countdown_into_cropper()
        self.s.execute("document.querySelector('[data-crop-done]').click()")
        harness.wait_until(lambda: self.s.execute("return !document.querySelector('.qv-cropper')"))
        self.assert_page_bottom_on_the_screen("window-floating-after-countdown-capture.png")
        back = harness.wait_until(lambda: self.s.call(shell, "window.innerSize")["ok"] == floating, 20, 0.2)
        self.assertTrue(back, f"floating {floating}, back at {self.s.call(shell, 'window.innerSize')['ok']}")

        ready = harness.wait_until(
            lambda: self.s.execute("const b = document.querySelector('[data-test-btn]'); return !!(b && !b.disabled)"), 10
        )
        self.assertTrue(ready, "the test button stays disabled")
        self.s.execute("setTimeout(() => document.querySelector('[data-test-btn]').click(), 0)")
        harness.wait_until(lambda: self._alert_open())
        self.s._r("POST", "/alert/accept", {})
        line = harness.wait_until(
            lambda: self.s.execute(
                "const r = document.querySelector('[data-test-result] > div'); return r ? r.textContent.trim() : ''"
            ),
            60,
            0.2,
        )
        m = re.match(r"✓ Gefunden bei \((\d+), (\d+)\)", line or "")
        self.assertTrue(m, line)
        self.assertLessEqual(abs(int(m.group(1)) - CUT["x"]), 2, line)
        self.assertLessEqual(abs(int(m.group(2)) - CUT["y"]), 2, line)

    def countdown_into_cropper(self):
        """The editor's countdown capture (1 s), until the cropper shows the capture in full screen."""
        self.assertTrue(open_cropper_by_countdown(self.s), "the cropper did not open after the countdown")

    def assert_page_bottom_on_the_screen(self, shot_name):
        """The window back from full screen fits the screen: a strip at the page's bottom edge is on a
        screenshot of the desktop (a window taller than the work area has it below the screen)."""
        self.assertTrue(
            harness.wait_until(lambda: self.s.call("window.__KORVANE__.shell('window.isFullscreen')").get("ok") is False),
            "the window stays in full screen",
        )
        self.s.execute(MARK_STRIP)
        try:
            last = {}

            def mark_rows():
                # GNOME Shell's overview (it may open at start-up) shows every window whole and small
                if not leave_overview():
                    return []
                last["path"] = os.path.join(self.project_root(), "anchors", self.invoke("capture_screen"))
                rows = png_rows(last["path"], SCREEN[1] - 1, SCREEN[0])
                return [y for y, r in enumerate(rows) if bytes(MARK) * 64 in r]

            # the window manager settles the size after the state: wait for the strip, limited
            found = harness.wait_until(mark_rows, 20, 0.5)
            shots = os.environ.get("KORVANE_E2E_LOGDIR")
            if shots:
                shutil.copy(last["path"], os.path.join(shots, shot_name))
            size = self.s.execute("return [innerWidth, innerHeight, screen.width, screen.height]")
            self.assertTrue(found, f"the page's bottom edge is below the screen (page {size[0]}×{size[1]} px)")
        finally:
            self.s.execute("document.getElementById('qv-bottom-mark')?.remove()")

    def project_root(self):
        return self.invoke("current_project")["root"]

    def _alert_open(self):
        try:
            self.s.alert_text()
            return True
        except webdriver.WebDriverError:
            return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
