"""What the desktop e2e tests do with the real korvane's page: read its status
line, call its commands, and run a script from its script tab."""

import subprocess

import harness

STATUS = "return (document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"
INSERT = (
    "const c = document.querySelector('[data-pane=script] [data-role=editor] .cm-content');"
    "c.focus(); document.execCommand('selectAll'); document.execCommand('insertText', false, arguments[0]);"
)
OUTCOMES = ("skript-lauf beendet", "skript fehlgeschlagen", "skript-lauf per")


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
