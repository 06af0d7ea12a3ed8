"""The real program after the open project's folder was moved away under it:
a save from the page is refused with where the project went, nothing is
written at the old path, the status line says so, and the project opened at
its new place takes the save. (Each save answered ok while a ghost folder
grew at the old path and the moved project received nothing.)

Runs under Xvfb with the shell's sandbox."""

import os
import shutil
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402

LOST = "document.querySelector('[data-testid=status-project-lost]')?.textContent ?? null"


@harness.needs_display
class ProjectMoved(harness.SessionTestCase):
    def invoke(self, cmd, args=None):
        return self.s.call("window.__KORVANE__.invoke(args[0], args[1])", cmd, args or {})

    def test_a_save_after_the_move_is_refused_with_where_it_went(self):
        harness.wait_until(lambda: self.invoke("runtime_status")["ok"]["ready"])
        root = self.invoke("current_project")["ok"]["root"]
        self.assertEqual(self.invoke("save_script", {"name": "vorher", "content": "1"}), {"ok": "vorher.rhai"})
        moved = root + "-verschoben"
        shutil.move(root, moved)

        answer = self.invoke("save_script", {"name": "danach", "content": "2"})
        self.assertIn(f"Der Projektordner {root} wurde verschoben nach {moved} — nichts wurde geschrieben; "
                      "das Projekt dort neu öffnen", answer.get("err", ""), answer)
        anchor = {"name": "a", "samples": [], "threshold": 0.9, "strategies": ["GrayscaleNcc"]}
        self.assertIn(f"wurde verschoben nach {moved}", self.invoke("save_anchor", {"anchor": anchor}).get("err", ""))
        self.assertFalse(os.path.exists(root), "a folder grew at the old path")
        self.assertFalse(os.path.exists(os.path.join(moved, "scripts", "danach.rhai")))
        lost = harness.wait_until(lambda: self.s.execute("return " + LOST))
        self.assertIn(f"wurde verschoben nach {moved}", lost or "")

        self.assertIn("ok", self.invoke("open_project", {"path": moved}))
        self.assertEqual(self.invoke("save_script", {"name": "danach", "content": "2"}), {"ok": "danach.rhai"})
        with open(os.path.join(moved, "scripts", "danach.rhai")) as f:
            self.assertEqual(f.read(), "2")
        gone = harness.wait_until(lambda: self.s.execute("return " + LOST) is None)
        self.assertTrue(gone, "the status line still says the project is gone")


if __name__ == "__main__":
    unittest.main()
