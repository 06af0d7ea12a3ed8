"""Script runs one after another in one start of the real program hold no
more descriptors, threads or memory: each run's notification once kept an
eventfd for good, so a desktop's soft limit of 1024 ended the automation
after about a thousand runs.

The program runs under Xvfb with the shell's sandbox (private bus, fake
portal) and a notification server (python3-dbusmock) on that bus, as a
desktop has one. KORVANE_E2E_RUNS sets the number of runs (default 12; 1000
by hand, about half an hour: each run waits its 1.5 s for the hidden window
to leave the screen). The figures are printed."""

import os
import subprocess
import sys
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402

RUNS = int(os.environ.get("KORVANE_E2E_RUNS", "12"))
WARM_UP = 3
# What one run may still hold right after it ended: its notification's
# thread with its context and connection, the notification sender.
IN_FLIGHT = 3


def held(pid):
    """(descriptors, eventfds, the program's own threads, RSS in KiB, all
    threads) of the process. Its own threads carry its name; the web engine
    starts and ends its garbage collector's helpers as it pleases."""
    fds = eventfds = 0
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        fds += 1
        eventfds += target == "anon_inode:[eventfd]"
    with open(f"/proc/{pid}/comm") as f:
        program = f.read().strip()
    own = every = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                own += f.read().strip() == program
        except OSError:
            continue
        every += 1
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, eventfds, own, rss, every


@harness.needs_display
class RunsHoldNothing(harness.SessionTestCase):
    @classmethod
    def session_env(cls, sandbox):
        # The notification server goes on the sandbox's bus before the program starts.
        cls.daemon = subprocess.Popen(
            ["/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon"],
            env=sandbox.env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        sandbox._procs.append(cls.daemon)

        def owned():
            out = subprocess.run(
                ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                 "org.freedesktop.Notifications"],
                env=sandbox.env(), capture_output=True, text=True).stdout
            return "true" in out or cls.daemon.poll() is not None

        harness.wait_until(owned)
        return {}

    def invoke(self, cmd, args=None):
        return self.s.call("window.__KORVANE__.invoke(args[0], args[1])", cmd, args or {})

    def run_once(self, n):
        before = self.invoke("get_script_run")["ok"]["id"]
        self.assertEqual(self.invoke("run_script", {"script": f'log_info("lauf {n}");'}), {"ok": None})
        ended = harness.wait_until(
            lambda: (lambda r: r if r["id"] > before and not r["active"] else None)(self.invoke("get_script_run")["ok"]),
            None, 0.1)
        self.assertTrue(ended, f"run {n} did not end")
        self.assertEqual(ended["outcome"], "finished", ended)

    def test_run_log_is_bounded(self):
        """A run that logs as fast as it can: korvane.log keeps its start,
        says what it dropped, ends with the newest lines and stays below its
        bound (16 MiB and the runs' own lines), with the run's start and end."""
        harness.wait_until(lambda: self.invoke("runtime_status")["ok"]["ready"])
        log = os.path.join(self.sandbox.home, "Korvane", "default", "anchors", "korvane.log")
        lines = 700_000
        began = time.monotonic()
        self.assertEqual(self.invoke("run_script", {"script": f'for i in 0..{lines} {{ log_info("zeile " + i); }}'}),
                         {"ok": None})
        ended = harness.wait_until(lambda: (lambda r: r if not r["active"] else None)(self.invoke("get_script_run")["ok"]),
                                   None, 0.2)
        took = time.monotonic() - began
        self.assertEqual(ended["outcome"], "finished", ended)
        size = os.path.getsize(log)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        print(f"\n{lines} lines in {took:.1f} s: korvane.log {size} bytes", file=sys.stderr)
        self.assertLess(size, 17 << 20)
        self.assertIn(" INFO  log-datei geöffnet (pro Lauf überschrieben)", text.split("\n", 1)[0])
        self.assertIn(" WARN  log-datei gekürzt — ältere Zeilen bis hier ausgelassen", text)
        self.assertIn(" INFO  skript-lauf gestartet\n", text)
        self.assertIn(f" INFO  zeile {lines - 1}\n", text)
        self.assertTrue(text.endswith(" INFO  skript-lauf beendet\n") or " INFO  skript-lauf beendet\n" in text[-4096:])

    def test_runs_one_after_another(self):
        if self.daemon.poll() is not None:
            self.skipTest("no python3-dbusmock")
        pid = harness.program_pid(self.s)
        self.assertIsNotNone(pid)
        harness.wait_until(lambda: self.invoke("runtime_status")["ok"]["ready"])
        for n in range(WARM_UP):
            self.run_once(n)
        start = held(pid)
        most = start
        began = time.monotonic()
        for n in range(RUNS):
            self.run_once(WARM_UP + n)
            now = held(pid)
            most = tuple(max(a, b) for a, b in zip(most, now))
            if (n + 1) % 100 == 0:
                print(f"after {n + 1} runs: {now}", file=sys.stderr)
            self.assertLessEqual(now[1], start[1] + IN_FLIGHT, f"eventfds after run {n}: {now} from {start}")
            self.assertLessEqual(now[0], start[0] + 2 * IN_FLIGHT, f"descriptors after run {n}: {now} from {start}")
            self.assertLessEqual(now[2], start[2] + IN_FLIGHT, f"threads after run {n}: {now} from {start}")
        took = time.monotonic() - began
        end = harness.wait_until(
            lambda: (lambda h: h if h[0] <= start[0] and h[1] <= start[1] and h[2] <= start[2] else None)(held(pid)),
            30)
        end = end or held(pid)
        print(f"\n{RUNS} runs in {took:.0f} s: descriptors {start[0]} -> {end[0]} (most {most[0]}), "
              f"eventfds {start[1]} -> {end[1]} (most {most[1]}), own threads {start[2]} -> {end[2]} (most {most[2]}), "
              f"all threads {start[4]} -> {end[4]} (most {most[4]}), RSS {start[3]} -> {end[3]} KiB (most {most[3]})", file=sys.stderr)
        self.assertLessEqual(end[1], start[1])
        self.assertLessEqual(end[0], start[0])
        self.assertLessEqual(end[2], start[2])


if __name__ == "__main__":
    unittest.main()
