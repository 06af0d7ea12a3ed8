"""Closing the real korvane window right after an edit: the edits still waiting
for their autosave (script 1000 ms, blocks 1000 ms, anchor editor 500 ms) are
on disk once the program has ended."""

import json
import os
import sys
import time
import tomllib
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_session import harness, needs_display  # noqa: E402
from test_anchor_editor import anchor, write_png  # noqa: E402

STATUS = "(document.querySelector('[data-testid=status]')?.textContent || '')"
INSERT = (
    "const c = document.querySelector('[data-pane=script] [data-role=editor] .cm-content');"
    "c.focus(); document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);"
)


@needs_display
class ClosingRightAfterAnEdit(unittest.TestCase):
    def setUp(self):
        self.sandbox = harness.Sandbox()

    def tearDown(self):
        self.sandbox.close()

    def ready(self, s):
        ok = harness.wait_until(lambda: "Runtime bereit" in s.execute("return " + STATUS), 60, 0.1)
        self.assertTrue(ok, s.execute("return " + STATUS))
        return s.call("window.__KORVANE__.invoke('current_project').then((p) => p.root)")["ok"]

    def close_now(self, s):
        """Closes the window as the window manager's close button does; returns once the program has ended."""
        pid = harness.program_pid(s)
        wins = harness.wait_until(lambda: harness.windows_of(pid))
        self.assertTrue(wins, "no window")
        harness.close_window(wins[0])
        self.assertTrue(harness.wait_until(lambda: harness.process_gone(pid), 60), "the program did not end")

    def test_the_script_editors_waiting_autosave_is_written(self):
        with self.sandbox.session() as s:
            root = self.ready(s)
            s.execute("document.querySelector('[data-tab=script]').click();")
            s.execute(INSERT, "// erster Stand\n")
            s.execute("window.prompt = () => 'zu';")
            s.execute("document.querySelector('[data-pane=script] [data-action=save]').click();")
            script = os.path.join(root, "scripts", "zu.rhai")
            self.assertTrue(harness.wait_until(lambda: os.path.isfile(script)), script)
            s.execute(INSERT, 'click("knopf");\n')
            self.close_now(s)
        with open(script, encoding="utf-8") as f:
            self.assertEqual(f.read(), 'click("knopf");\n')

    def test_the_anchor_editors_and_the_block_editors_waiting_saves_are_written(self):
        with self.sandbox.session() as s:
            root = self.ready(s)
            anchors_dir = os.path.join(root, "anchors")
            write_png(os.path.join(anchors_dir, "knopf", "sample_0.png"), 20, 20, (200, 60, 60))
            fixture = anchor("knopf", [("knopf/sample_0.png", 0.5, 0.5)])
            self.assertIn("ok", s.call("window.__KORVANE__.invoke('save_anchor', {anchor: arguments[0]})", fixture))
            harness.reload_page(s)
            self.ready(s)
            s.execute("document.querySelector('[data-anchor=knopf]').click();")
            self.assertTrue(harness.wait_until(lambda: s.execute("return document.querySelector('[data-testid=anchor-name]')?.value === 'knopf'")))
            time.sleep(1.2)  # the block editor's first save after mounting is done
            # the blocks tab stays mounted while hidden; an import there waits 1000 ms for its save
            s.execute("window.dispatchEvent(new CustomEvent('qv-import-rhai-to-blocks', {detail: {rhai: 'sleep_ms(250);'}}));")
            s.execute(
                "const r = document.querySelector('#qv-anchor-threshold'); r.value = '0.6';"
                "r.dispatchEvent(new Event('input', {bubbles: true}));"
            )
            self.close_now(s)

        with open(os.path.join(anchors_dir, "anchors.toml"), "rb") as f:
            doc = tomllib.load(f)
        self.assertAlmostEqual(next(a for a in doc["anchors"] if a["name"] == "knopf")["threshold"], 0.6, places=5)
        # the workspace lives in the page's storage: the next start reads it back
        with self.sandbox.session() as s:
            self.ready(s)
            state = s.execute("return localStorage.getItem(arguments[0]);", "qv_blockly_workspace:" + root)
            self.assertIsNotNone(state)
            self.assertIn("qv_sleep", json.dumps(json.loads(state)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
