"""A second start of korvane on the real GNOME desktop, with no run and at
several moments after Run: it shows the first window (with the run's Stop)
and ends with status 0, and the project's korvane.log goes on untouched.

The program has no input device (no F9), so the run hides the window and the
second start is one of its ways back. Runs under tests/desktop/with-gnome-desktop;
skips without it, WebKitWebDriver or umockdev-run.
"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_script_hide_desktop import DesktopRun, on_desktop  # noqa: E402  (puts harness on the path)

import harness  # noqa: E402

# None: no run at all; else seconds between Run and the second start.
MOMENTS = [None, 0, 0.5, 1, 2, 5]


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev-run")
class SecondStartOnGnomeDesktop(DesktopRun, unittest.TestCase):
    @classmethod
    def program(cls):
        return harness.app_binary()

    def log_bytes(self):
        with open(os.path.join(self.root, "anchors", "korvane.log"), "rb") as f:
            return f.read()

    def window_shown(self):
        return harness.wait_until(lambda: not self.picture_visible_at_cut(), None, 0.2)

    def test_second_start_shows_the_first_window_at_every_moment(self):
        self.make_project_with_anchor_under_window()
        for moment in MOMENTS:
            with self.subTest(after_run=moment):
                before = self.log_bytes()
                seq = self.last_seq()
                if moment is not None:
                    self.invoke("run_script", {"script": 'log_info("lauf läuft"); loop { sleep_ms(100); }'})
                    time.sleep(moment)  # the moment under test, not a wait for a state
                started = time.monotonic()
                second = subprocess.run([harness.app_binary()], env=self.env, capture_output=True, text=True,
                                        timeout=90, stdin=subprocess.DEVNULL)
                took = time.monotonic() - started
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertIn("its window is shown", second.stderr)
                print(f"second start {moment} s after Run ended after {took:.2f} s", file=sys.stderr)
                self.assertTrue(self.window_shown(), "the first window is not on the screen")
                if moment is not None:
                    self.assertTrue(self.invoke("get_script_run")["active"], "the run ended by itself")
                    self.s.execute("document.querySelector('[data-tab=script]').click()")
                    stop = harness.wait_until(
                        lambda: self.s.execute(
                            "return !!document.querySelector('.qv-script-runner [data-action=stop]')"), None, 0.1)
                    self.assertTrue(stop, "no Stop in the page")
                    if moment == 0 and os.environ.get("KORVANE_E2E_SHOTS"):
                        with open(os.path.join(os.environ["KORVANE_E2E_SHOTS"], "second-start-at-run.png"), "wb") as f:
                            f.write(self.s.screenshot_png())
                    self.s.execute("document.querySelector('.qv-script-runner [data-action=stop]').click()")
                    self.assertEqual(self.wait_for_outcome(seq), ["skript-lauf per Stopp-Knopf abgebrochen"])
                    # The window stays (or comes back) once the run has ended.
                    self.assertTrue(self.window_shown(), "the window is gone after the run")
                after = self.log_bytes()
                self.assertTrue(after.startswith(before), "korvane.log was rewritten")
                if moment is not None:
                    # The run's own lines go on in the same file.
                    self.assertIn("skript-lauf per Stopp-Knopf abgebrochen".encode(), after[len(before):])


if __name__ == "__main__":
    unittest.main(verbosity=2)
