"""End to end against the real program: WebKitWebDriver drives the script tab
of the real window with the real core behind it (see the shell's harness)."""

import os
import sys
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402

INSERT = (
    "const c = document.querySelector('[data-pane=script] [data-role=editor] .cm-content');"
    "c.focus(); if (arguments[1]) document.execCommand('selectAll');"
    "document.execCommand('insertText', false, arguments[0]);"
)


@unittest.skipUnless(harness.have_display(), "needs a display and WebKitWebDriver (tests/with-test-env)")
class ScriptTabOnTheRealCore(harness.SessionTestCase):
    def text_of(self, selector):
        return self.s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", selector)

    def wait_text(self, selector, part, timeout=20):
        ok = harness.wait_until(lambda: part in (self.text_of(selector) or ""), timeout)
        self.assertTrue(ok, f"{part!r} not in {self.text_of(selector)!r}")

    def test_save_autosave_and_run(self):
        self.wait_text("[data-testid=status]", "Runtime bereit", 60)
        root = self.s.call("window.__KORVANE__.invoke('current_project')")["ok"]["root"]
        self.s.execute("document.querySelector('[data-tab=script]').click();")
        self.s.execute(INSERT, 'log_info("aus dem Test");\n', True)
        self.s.execute("window.prompt = () => 'my script';")
        self.s.execute("document.querySelector('[data-pane=script] [data-action=save]').click();")
        self.wait_text("[data-pane=script] [data-role=status]", "Gespeichert als my_script.rhai")
        path = os.path.join(root, "scripts", "my_script.rhai")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), 'log_info("aus dem Test");\n')

        self.s.execute(INSERT, "sleep_ms(1);\n", False)
        time.sleep(1.5)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), 'log_info("aus dem Test");\nsleep_ms(1);\n')

        self.s.execute("document.querySelector('[data-pane=script] [data-action=run]').click();")
        self.wait_text("[data-pane=script] [data-role=status]", "Skript läuft")
        self.wait_text("[data-testid=log-list]", "skript-lauf gestartet")
        self.wait_text("[data-testid=log-list]", "aus dem Test")


if __name__ == "__main__":
    unittest.main()
