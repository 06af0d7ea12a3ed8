"""What the desktop e2e tests do with the real korvane's page: read its status
line, call its commands, and run a script from its script tab."""

import os
import shutil
import subprocess
import threading
import time

import harness

STATUS = "return (document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"
INSERT = (
    "const c = document.querySelector('[data-pane=script] [data-role=editor] .cm-content');"
    "c.focus(); document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);"
)
OUTCOMES = ("skript-lauf beendet", "skript fehlgeschlagen", "skript-lauf per")


def on_desktop(*variables):
    """The headless GNOME desktop with WebKitWebDriver, and each of the helper
    programs the environment names."""
    return (
        bool(os.environ.get("KORVANE_GNOME_DESKTOP"))
        and shutil.which("WebKitWebDriver") is not None
        and all(os.environ.get(v) for v in variables)
    )


class LineReader:
    """A program the test starts and the lines it prints, with the time each
    was read (to set beside the program's log)."""

    def __init__(self, argv, env=None, quiet=False):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL if quiet else None, text=True, env=env)
        self.lines = []
        self.arrived = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.arrived.append(time.time())

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def portal_env(home):
    """The program's environment on the test desktop with input as on a
    user's GNOME desktop: no device, the RemoteDesktop portal."""
    env = harness.gnome_desktop_env(home)
    env.pop("QV_TEST_UINPUT_LOG", None)
    env["QV_INPUT_BACKEND"] = "portal"
    return env


def overview_off():
    """A window that opens first puts the shell into its overview; the tests work outside it."""
    subprocess.run(
        ["gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
         "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"],
        check=True, stdout=subprocess.DEVNULL,
    )


def invoke(test, s, cmd, args=None):
    r = s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, args or {}, timeout=60)
    test.assertIn("ok", r, f"{cmd}: {r}")
    return r["ok"]


def last_seq(test, s):
    return max([l["seq"] for l in invoke(test, s, "get_log_lines", {"since": 0})], default=0)


def run_script(test, s, text, seq):
    """Puts `text` into the script tab's editor, presses Run and waits for the run's
    outcome; returns the outcome lines logged after `seq`."""
    s.execute("document.querySelector('[data-tab=script]').click();")
    s.execute(INSERT, text)
    run = harness.wait_until(
        lambda: s.execute("const b = document.querySelector('[data-pane=script] [data-action=run]');"
                          "return !!b && !b.disabled;"), None, 0.1)
    test.assertTrue(run, "no Run button to press")
    s.execute("document.querySelector('[data-pane=script] [data-action=run]').click();")
    return harness.wait_until(
        lambda: [l["message"] for l in invoke(test, s, "get_log_lines", {"since": seq})
                 if l["message"].startswith(OUTCOMES)], None, 0.1)
