"""The page frame in the real korvane window, driven by WebKitWebDriver on an
empty HOME (the shell's harness: private bus, fake portal, Xvfb)."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_session import PageTestCase, harness, needs_display  # noqa: E402

STATUS = "(document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"


@needs_display
class FrameOnEmptyHome(PageTestCase):
    log_prefix = "korvane-frame-e2e-"

    def wait_ready(self):
        """Waits for the ready status in either language and returns it."""
        ready = f"(/^Runtime (bereit|ready)/.test({STATUS}) && {STATUS})"
        status = self.wait_js(ready)
        self.assertTrue(status, self.s.execute(f"return {STATUS}"))
        return status

    def switch_language_and_reload(self, lang, first_tab):
        self.click("[data-tab=settings]")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-testid=language]')"))
        self.set_field("[data-testid=language]", lang, "change")
        self.assertTrue(self.wait_js(f"document.querySelector('[role=tab]').textContent.trim() === {json.dumps(first_tab)}"))
        harness.reload_page(self.s)
        shown = self.wait_js("document.readyState === 'complete' && document.querySelector('[role=tab]')?.textContent.trim()")
        self.assertEqual(shown, first_tab)

    def test_1_first_start_is_ready_with_no_anchors(self):
        # Nothing stored yet: the page starts in the browser's language (English
        # for "en-…", German for anything else).
        english = self.s.execute("return navigator.language.slice(0, 2).toLowerCase() === 'en';")
        want, tab = ("Runtime ready · 0 Anchors", "Anchor Editor") if english else ("Runtime bereit · 0 Anchors", "Anchor-Editor")
        self.assertEqual(self.wait_ready(), want)
        tabs = self.s.execute("return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent.trim());")
        self.assertEqual(tabs[0], tab)
        shot = os.path.join(os.environ.get("KORVANE_E2E_SHOTS", self.log_dir), "korvane-main.png")
        # let the window paint the current state before it is captured
        self.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));")
        with open(shot, "wb") as f:
            f.write(self.s.screenshot_png())
        print(f"screenshot: {shot}", file=sys.stderr)

    def test_2_log_panel_shows_the_run_logs_first_line(self):
        self.wait_ready()
        root = self.s.call("window.__KORVANE__.invoke('current_project').then((p) => p.root)")["ok"]
        run_log = os.path.join(root, "anchors", "korvane.log")
        self.assertTrue(harness.wait_until(lambda: os.path.exists(run_log) and os.path.getsize(run_log) > 0), run_log)
        with open(run_log, encoding="utf-8") as f:
            first = f.readline().rstrip("\n")
        clock, level, text = first[:12], first[13:18].strip(), first[19:]
        # the list renders the rows in view only: stop following the end and
        # scroll to the top, where the oldest line is
        auto = ".log-panel .auto input"
        self.click(auto)
        try:
            rows = self.wait_js(
                "(() => { const list = document.querySelector('[data-testid=log-list]'); list.scrollTop = 0;"
                " const rows = [...list.querySelectorAll('.row')].map((r) => [...r.children].map((c) => c.textContent));"
                f" return rows.some((r) => r[2] === {json.dumps(text)}) && rows; }})()",
                10,
            )
        finally:
            if not self.s.execute(f"return document.querySelector({json.dumps(auto)}).checked;"):
                self.click(auto)
        self.assertTrue(rows, f"no row with {text!r}")
        row = next(r for r in rows if r[2] == text)
        self.assertEqual(row[:2], [clock, level])

    def test_3_settings_show_the_refusal_of_an_empty_field(self):
        self.wait_ready()
        self.click("[data-tab=settings]")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-testid=screen-width]')"))
        self.set_field("[data-testid=screen-width]", "")
        self.click("[data-testid=save-screen]")
        feedback = self.wait_js("document.querySelector('[data-testid=settings-feedback]')?.textContent")
        self.assertTrue(feedback.startswith("invalid args `config` for command `set_config`"), feedback)
        self.assertIn("err", self.s.execute("return document.querySelector('[data-testid=settings-feedback]').className"))
        self.click("[data-tab=anchor]")

    def test_8_language_choice_survives_a_reload(self):
        self.wait_ready()
        self.switch_language_and_reload("de", "Anchor-Editor")
        self.assertEqual(self.wait_ready(), "Runtime bereit · 0 Anchors")
        self.switch_language_and_reload("en", "Anchor Editor")
        self.assertEqual(self.wait_ready(), "Runtime ready · 0 Anchors")
        tabs = self.s.execute("return [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent.trim());")
        self.assertEqual(tabs, ["Anchor Editor", "Block Editor", "Script Runner", "Recorder", "Code Reference",
                                "Diagnostics", "Settings", "Help"])

    def test_9_no_console_errors(self):
        self.wait_ready()
        # a marker proves that the page's console reaches the log at all
        self.s.execute("console.warn('qv-console-probe');")
        self.assertTrue(harness.wait_until(lambda: any("qv-console-probe" in l for l in self.console_lines())))
        self.assertEqual([l for l in self.console_lines() if " ERROR " in l], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
