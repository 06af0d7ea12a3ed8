"""The real program while the desktop's dialog for the input permission
(RemoteDesktop) stays unanswered: the page shows the project with its views,
the status line says that input waits for the dialog, another project can be
created and the page's saves are answered there; once the dialog is answered
the input comes and the status line says nothing more. Only one dialog is
asked for. (The start waited for the dialog with an empty Script tab, and a
project opened meanwhile held every save behind it.)

Runs under Xvfb with the shell's sandbox: the fake portal keeps its
RemoteDesktop.Start unanswered until told."""

import json
import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402


@harness.needs_display
class InputPermissionPending(harness.SessionTestCase):
    @classmethod
    def session_env(cls, sandbox):
        sandbox.portal_control("remote-desktop hold")
        return {"QV_INPUT_BACKEND": "portal"}

    def invoke(self, cmd, args=None):
        return self.s.call("window.__KORVANE__.invoke(args[0], args[1])", cmd, args or {})

    def page(self, expression):
        return self.s.execute("return " + expression)

    def remote_starts(self):
        return [c for c in self.sandbox.portal_calls() if c == "org.freedesktop.portal.RemoteDesktop.Start"]

    def test_the_page_works_while_the_dialog_is_open(self):
        waiting = harness.wait_until(
            lambda: self.page("document.querySelector('[data-testid=status-input-waiting]')?.textContent ?? null"))
        self.assertTrue(waiting, "the status line never said that input waits for the dialog")
        self.assertIn("Freigabe im Dialog des Desktops", waiting)
        self.assertEqual(self.page("document.querySelector('[data-testid=status]').dataset.status"), "ready")
        self.assertTrue(self.page("!!document.querySelector('[data-pane=script]')"), "no Script tab")
        self.assertEqual(len(self.remote_starts()), 1)
        status = self.invoke("runtime_status")["ok"]
        self.assertIn("input_waiting", status)

        # Another project meanwhile, and the page's saves into it.
        two = os.path.join(self.sandbox.home, "zwei")
        created = self.invoke("create_project", {"path": two, "name": "zwei"})
        self.assertIn("ok", created, created)
        self.assertEqual(self.invoke("save_script", {"name": "arbeit", "content": 'click("a");'}), {"ok": "arbeit.rhai"})
        anchor = {"name": "a", "samples": [], "threshold": 0.9, "strategies": ["GrayscaleNcc"]}
        self.assertEqual(self.invoke("save_anchor", {"anchor": anchor}), {"ok": None})
        with open(os.path.join(two, "scripts", "arbeit.rhai")) as f:
            self.assertEqual(f.read(), 'click("a");')
        with open(os.path.join(two, "anchors", "anchors.toml")) as f:
            self.assertIn('name = "a"', f.read())
        self.assertFalse(os.path.exists(os.path.join(self.sandbox.home, "Korvane", "default", "scripts", "arbeit.rhai")))
        self.assertEqual(len(self.remote_starts()), 1, "one dialog for the start and the new project")

        self.sandbox.portal_control("remote-desktop release")
        gone = harness.wait_until(
            lambda: self.page("document.querySelector('[data-testid=status-input-waiting]') === null"))
        self.assertTrue(gone, "the status line still says that input waits")
        self.assertNotIn("input_waiting", self.invoke("runtime_status")["ok"])
        lines = self.invoke("get_log_lines", {"since": 0})["ok"]
        self.assertTrue(any(l["message"] == "eingabe-backend: RemoteDesktop-Portal (Wayland, absolute Maus)" for l in lines),
                        json.dumps([l["message"] for l in lines][-20:], ensure_ascii=False))


if __name__ == "__main__":
    unittest.main()
