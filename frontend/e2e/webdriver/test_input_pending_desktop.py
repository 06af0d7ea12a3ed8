"""The real program on the real GNOME desktop while the RemoteDesktop portal's
permission dialog stays unanswered: the page shows the project, the status
line says that input waits for the dialog, a new project is created and the
page's saves are answered there. korvane-desktop-grant then answers the
dialog as a user does, and the input comes. (The start waited for the dialog
with an empty Script tab, and saves behind a project switch waited too.)
Runs under tests/desktop/with-gnome-desktop; skips without it, WebKitWebDriver
or the grant helper."""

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
import desktop_page  # noqa: E402
from desktop_page import STATUS, on_desktop  # noqa: E402

WAITING = "return document.querySelector('[data-testid=status-input-waiting]')?.textContent ?? null"


@unittest.skipUnless(on_desktop("KORVANE_DESKTOP_GRANT"), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver and the grant helper")
class InputPendingOnTheDesktop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvane-input-pending-")
        self.env = desktop_page.portal_env(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def invoke(self, s, cmd, args=None):
        return desktop_page.invoke(self, s, cmd, args)

    def test_saves_while_the_dialog_is_open_then_input_once_it_is_answered(self):
        log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or self.dir, "webdriver-input-pending.log")
        driver = webdriver.Driver(env=self.env, log_path=log)
        s = None
        grant = None
        try:
            s = driver.session(harness.app_binary(), ["--automation"])
            s.set_timeouts(60000)
            waiting = harness.wait_until(lambda: s.execute(WAITING), None, 0.2)
            self.assertTrue(waiting, "the status line never said that input waits: " + s.execute(STATUS))
            self.assertTrue(s.execute(STATUS).startswith("Runtime bereit"), s.execute(STATUS))
            self.assertTrue(s.execute("return !!document.querySelector('[data-pane=script]')"), "no Script tab")
            self.assertIn("input_waiting", self.invoke(s, "runtime_status"))

            project = os.path.join(self.dir, "neu")
            self.invoke(s, "create_project", {"path": project, "name": "neu"})
            self.assertEqual(self.invoke(s, "save_script", {"name": "arbeit", "content": 'click("a");'}), "arbeit.rhai")
            anchor = {"name": "a", "samples": [], "threshold": 0.9, "strategies": ["GrayscaleNcc"]}
            self.assertIsNone(self.invoke(s, "save_anchor", {"anchor": anchor}))
            with open(os.path.join(project, "scripts", "arbeit.rhai")) as f:
                self.assertEqual(f.read(), 'click("a");')
            with open(os.path.join(project, "anchors", "anchors.toml")) as f:
                self.assertIn('name = "a"', f.read())
            self.assertIn("input_waiting", self.invoke(s, "runtime_status"), "the dialog is still open")

            grant = subprocess.run([os.environ["KORVANE_DESKTOP_GRANT"]], env=self.env, capture_output=True, text=True,
                                   timeout=harness.hang_limit())
            self.assertEqual(grant.returncode, 0, grant.stdout + grant.stderr)
            granted = harness.wait_until(lambda: s.execute(WAITING) is None, None, 0.2)
            self.assertTrue(granted, "the status line still says that input waits")
            self.assertNotIn("input_waiting", self.invoke(s, "runtime_status"))
            lines = [l["message"] for l in self.invoke(s, "get_log_lines", {"since": 0})]
            self.assertIn("eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)", lines)
        finally:
            if s is not None:
                s.close()
            driver.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
