"""The first run of a fresh start types every key, on the real GNOME desktop.

Each of three fresh starts of the real korvane (WebKitWebDriver, as a user's
start plus automation) has no input device: its input goes through the
RemoteDesktop portal, whose dialog korvane-desktop-grant answers as a user
does. A GTK entry of another program (entry_probe.py) stands under Korvane's
window; a script whose first action types German text is run from the page's
script tab, the run hides the window, and the entry must then hold exactly
that text. The desktop has the German layout. Runs under
tests/desktop/with-gnome-desktop; skips without it or WebKitWebDriver.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402
import webdriver  # noqa: E402
import desktop_page  # noqa: E402
from desktop_page import STATUS, LineReader, on_desktop, overview_off, run_script  # noqa: E402

TEXT = "Grüße Hallo 123"
STARTS = int(os.environ.get("KORVANE_FIRST_RUN_STARTS", "3"))


def stamp(at):
    return time.strftime("%H:%M:%S", time.localtime(at)) + f".{int(at * 1000) % 1000:03d}"


class Entry(LineReader):
    """The GTK entry of another program and the lines it prints (focus, keys, text)."""

    def __init__(self):
        super().__init__(["/usr/bin/python3", os.environ["KORVANE_ENTRY_PROBE"], "1200"])

    def text_since(self, mark):
        texts = [l[5:] for l in self.snapshot()[mark:] if l.startswith("text ")]
        return texts[-1] if texts else None


@unittest.skipUnless(on_desktop("KORVANE_DESKTOP_GRANT", "KORVANE_ENTRY_PROBE"), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver and the grant helper")
class FirstRunOfEachFreshStartTypesEveryKey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-first-run-")
        cls.entry = Entry()
        if not harness.wait_until(lambda: "mapped" in cls.entry.snapshot(), None, 0.1):
            cls.entry.stop()
            raise AssertionError("the entry window did not come up")
        # A window that opens first puts the shell into its overview.
        time.sleep(1)
        overview_off()
        cls.env = desktop_page.portal_env(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.entry.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def invoke(self, s, cmd, args=None):
        return desktop_page.invoke(self, s, cmd, args)

    def one_fresh_start(self, start):
        log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or self.dir, f"webdriver-first-run-{start}.log")
        if self.entry.text_since(0):
            self.entry.proc.send_signal(signal.SIGUSR1)
            self.assertTrue(harness.wait_until(lambda: self.entry.text_since(0) == "", 10, 0.1), "entry not emptied")
        # Answers the portal's dialog when the runtime asks for the session.
        grant = subprocess.Popen([os.environ["KORVANE_DESKTOP_GRANT"]], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        driver = webdriver.Driver(env=self.env, log_path=log)
        first_mark = len(self.entry.snapshot())
        s = None
        try:
            s = driver.session(harness.app_binary(), ["--automation"])
            s.set_timeouts(60000)
            ready = harness.wait_until(lambda: s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
            self.assertTrue(ready, s.execute(STATUS))
            out, _ = grant.communicate(timeout=harness.hang_limit(90))  # past the helper's own limit: it says why
            self.assertEqual(grant.returncode, 0, out)
            # The page works while the dialog is open; input comes once it is answered.
            granted = harness.wait_until(lambda: "input_waiting" not in self.invoke(s, "runtime_status"), None, 0.1)
            self.assertTrue(granted, "input still waits for the dialog after it was answered")
            lines = [l["message"] for l in self.invoke(s, "get_log_lines", {"since": 0})]
            self.assertIn("RemoteDesktop-Portal-Eingabe aktiv", " ".join(lines), lines)
            seq = desktop_page.last_seq(self, s)

            mark = len(self.entry.snapshot())
            ended = run_script(self, s, f'type_text("{TEXT}");\n', seq)
            run_lines = [f'{stamp(l.get("timestamp_ms", 0) / 1000)} {l["level"]} {l["message"]}'
                         for l in self.invoke(s, "get_log_lines", {"since": 0})]
            self.assertEqual(ended, ["skript-lauf beendet"], "\n".join(run_lines))
            # The entry has taken every key the run sent before the outcome was logged;
            # give its text a moment to settle all the same.
            harness.wait_until(lambda: self.entry.text_since(mark) == TEXT, 10, 0.1)
            seen = self.entry.snapshot()[mark:]
            with self.entry.lock:
                timeline = [f"{stamp(at)} {line}" for line, at in
                            zip(self.entry.lines[first_mark:], self.entry.arrived[first_mark:])]
            focus = [int(l.split()[2]) for l in seen if l.startswith("focus in")]
            keys = [int(l.split()[2]) for l in seen if l.startswith("key ")]
            if focus and keys:
                print(f"start {start}: the entry got the focus {(keys[0] - focus[-1]) / 1000:.0f} ms before "
                      "the first key it saw", file=sys.stderr)
            self.assertEqual(self.entry.text_since(mark), TEXT,
                             f"start {start}: what the entry saw, beside the program's log:\n" +
                             "\n".join(timeline) + "\n" + "\n".join(run_lines))
        finally:
            if s is not None:
                s.close()
            # The next start is a fresh one only once this Korvane has let its name go.
            gone = harness.wait_until(lambda: "false" in subprocess.run(
                ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                 "org.freedesktop.DBus.NameHasOwner", "org.korvane.Korvane"],
                capture_output=True, text=True, env=self.env).stdout, None, 0.2)
            if grant.poll() is None:
                grant.kill()
                grant.wait()
            driver.stop()
        self.assertTrue(gone, "the closed Korvane still holds its bus name")

    def test_three_fresh_starts_each_type_the_whole_text_first(self):
        for start in range(1, STARTS + 1):
            with self.subTest(start=start):
                self.one_fresh_start(start)


if __name__ == "__main__":
    unittest.main(verbosity=2)
