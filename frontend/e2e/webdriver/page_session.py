"""Shared set-up of the WebDriver tests of the page: one real korvane per test
class, started through the shell's harness (private bus, fake portal, a fresh
HOME), and the small page helpers the tests use."""

import glob
import os
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402,F401  (re-exported for the tests)


needs_display = harness.needs_display


class PageTestCase(harness.SessionTestCase):
    """The program runs for the whole class; tests run in name order on it."""

    log_prefix = "korvane-page-e2e-"

    def wait_js(self, expression, timeout=None):
        """Polls a page expression until it is truthy; returns its last value."""
        return harness.wait_until(lambda: self.s.execute("return " + expression), timeout, 0.1)

    def set_field(self, selector, value, event="input"):
        self.s.execute(
            "const el = document.querySelector(arguments[0]); el.value = arguments[1];"
            "el.dispatchEvent(new Event(arguments[2], {bubbles: true}));",
            selector,
            value,
            event,
        )

    def click(self, selector):
        self.s.execute("document.querySelector(arguments[0]).click();", selector)

    def console_lines(self):
        lines = []
        for path in glob.glob(os.path.join(self.log_dir, "webdriver-*.log")):
            with open(path, errors="replace") as f:
                lines += [l.strip() for l in f if l.startswith("CONSOLE")]
        return lines
