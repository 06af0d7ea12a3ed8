"""One Korvane per session: the running program owns its bus name, a second
start shows its window and ends, and a name held by something else stops the
start before anything is opened. Korvanes on two session buses of one user
each run, but a project is open in one of them only. The real program under Xvfb on a private
bus (see harness.py); its script runs are tried on the GNOME desktop
(frontend/e2e/webdriver/test_second_start_desktop.py)."""

import os
import json
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

NAME = "org.korvane.Korvane"
# A second start waits this long for the running Korvane's answer.
ANSWER_WITHIN_S = 20

OWNER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (sys.argv[1], 4)), None, 0, -1)
print("owned" if r.unpack()[0] == 1 else "not owned", flush=True)
GLib.MainLoop().run()
"""


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def name_owner_pid(env):
    out = subprocess.run(
        ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
         "org.freedesktop.DBus.GetConnectionUnixProcessID", NAME],
        capture_output=True, text=True, env=env,
    ).stdout
    return int(out.strip("()\n, ").split()[-1]) if out.startswith("(uint32") else None


def second_start(env, dialog_log=None):
    """A start that ends; a dialog it would show is written to `dialog_log` (a
    file of its own by default), so that none waits for a click."""
    env = dict(env)
    if dialog_log is None:
        fd, dialog_log = tempfile.mkstemp(prefix="korvane-dialogs-")
        os.close(fd)
    env["QV_TEST_DIALOG_LOG"] = dialog_log
    return subprocess.run([harness.app_binary()], env=env, capture_output=True, text=True,
                          timeout=ANSWER_WITHIN_S + 60, stdin=subprocess.DEVNULL)


def dialogs_in(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def notifications(env):
    """The Notify calls dbusmock's notification daemon got, as gdbus prints them."""
    out = subprocess.run(
        ["gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
         "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.GetMethodCalls", "Notify"],
        capture_output=True, text=True, env=env).stdout
    return out


# Why a start did not start and what to do, in German and in full.
FOREIGN_OWNER_NOTICE = ("Ein anderes Programm (PID {pid}, python3) hält den Bus-Namen org.korvane.Korvane und "
                        "antwortet nicht wie Korvane. Korvane startet nicht, damit kein zweites Programm seine "
                        "Projekte schreibt. Abhilfe: dieses Programm beenden, dann Korvane erneut starten.")


@harness.needs_display
class NameHeldByAnotherProgram(unittest.TestCase):
    def test_the_desktop_is_told_why_in_full_and_where_it_cuts_a_notification_in_a_dialog_too(self):
        # The notification server: none, one that shows a body whole, GNOME Shell (its banners show one line).
        for server in (None, "mock-notify", "gnome-shell"):
            with self.subTest(server=server):
                box = harness.Sandbox()
                procs = []
                try:
                    env = box.env()
                    owner = subprocess.Popen(["/usr/bin/python3", "-c", OWNER, NAME], env=env,
                                             stdout=subprocess.PIPE, text=True)
                    procs.append(owner)
                    self.assertEqual(owner.stdout.readline().strip(), "owned")
                    if server:
                        procs.append(subprocess.Popen(
                            ["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                        self.assertTrue(harness.wait_until(lambda: "true" in subprocess.run(
                            ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
                             "-m", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
                            capture_output=True, text=True, env=env).stdout), "no notification server")
                        if server != "mock-notify":
                            subprocess.run(
                                ["gdbus", "call", "--session", "-d", "org.freedesktop.Notifications", "-o",
                                 "/org/freedesktop/Notifications", "-m", "org.freedesktop.DBus.Mock.AddMethod",
                                 "org.freedesktop.Notifications", "GetServerInformation", "", "ssss",
                                 f"ret = ('{server}', 'GNOME', '43', '1.2')"],
                                check=True, capture_output=True, env=env)
                    log = os.path.join(box.dir, "dialogs.jsonl")
                    open(log, "w").close()
                    r = second_start(env, dialog_log=log)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    notice = FOREIGN_OWNER_NOTICE.format(pid=owner.pid)
                    if server:
                        told = notifications(env)
                        self.assertIn("Korvane startet nicht", told)
                        self.assertIn(notice, told)
                    dialogs = dialogs_in(log)
                    if server == "mock-notify":
                        self.assertEqual(dialogs, [])
                    else:
                        self.assertEqual(dialogs, [{"kind": "message", "title": "Korvane startet nicht",
                                                    "message": notice, "level": "error"}])
                finally:
                    for p in procs:
                        p.kill()
                        p.wait()
                    owner.stdout.close()
                    box.close()

    def test_the_start_names_the_owner_and_opens_nothing(self):
        box = harness.Sandbox()
        try:
            env = box.env()
            owner = subprocess.Popen(["/usr/bin/python3", "-c", OWNER, NAME], env=env, stdout=subprocess.PIPE,
                                     text=True)
            # The desktop's notification server, where a start from the menu is told why.
            daemon = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                                      env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.assertEqual(owner.stdout.readline().strip(), "owned")
                self.assertTrue(harness.wait_until(lambda: "true" in subprocess.run(
                    ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                     "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
                    capture_output=True, text=True, env=env).stdout), "no notification server")
                before = files_under(box.home)
                r = second_start(env)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(f"the bus name {NAME} is held by another program (pid {owner.pid}", r.stderr)
                self.assertIn("not starting", r.stderr)
                told = notifications(env)
                self.assertIn("Korvane startet nicht", told)
                self.assertIn(FOREIGN_OWNER_NOTICE.format(pid=owner.pid), told)
                # No window, no settings, no project: nothing was started.
                self.assertEqual(files_under(box.home), before)
                self.assertEqual(name_owner_pid(env), owner.pid)
            finally:
                daemon.kill()
                daemon.wait()
                owner.kill()
                owner.wait()
                owner.stdout.close()
        finally:
            box.close()


# A Korvane that is ending: its object is already off the bus, its name is let
# go a moment later.
ENDING_OWNER = r"""
import sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (sys.argv[1], 4)), None, 0, -1)
print("owned" if r.unpack()[0] == 1 else "not owned", flush=True)
sys.stdin.readline()
time.sleep(0.8)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
              GLib.Variant("(s)", (sys.argv[1],)), None, 0, -1)
print("released", flush=True)
time.sleep(30)
"""


@harness.needs_display
class NameOfAKorvaneThatIsEnding(unittest.TestCase):
    def test_the_start_waits_for_the_name_and_starts(self):
        box = harness.Sandbox()
        try:
            env = box.env()
            owner = subprocess.Popen(["/usr/bin/python3", "-c", ENDING_OWNER, NAME], env=env, stdout=subprocess.PIPE,
                                     stdin=subprocess.PIPE, text=True)
            try:
                self.assertEqual(owner.stdout.readline().strip(), "owned")
                start = subprocess.Popen([harness.app_binary()], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
                try:
                    # The start meets the owner without Korvane's object, then the name goes.
                    time.sleep(0.3)
                    owner.stdin.write("go\n")
                    owner.stdin.flush()
                    self.assertEqual(owner.stdout.readline().strip(), "released")
                    taken = harness.wait_until(lambda: name_owner_pid(env) == start.pid or start.poll() is not None)
                    self.assertIsNone(start.poll(), f"refused as if another program held the name: "
                                                    f"{start.stderr.read() if start.poll() is not None else ''}")
                    self.assertTrue(taken)
                    self.assertEqual(name_owner_pid(env), start.pid)
                finally:
                    if start.poll() is None:
                        start.terminate()
                    start.wait(30)
                    start.stderr.close()
            finally:
                owner.kill()
                owner.wait()
                owner.stdout.close()
                owner.stdin.close()
        finally:
            box.close()


@harness.needs_display
class SecondStart(unittest.TestCase):
    """The first program under WebDriver; second starts as a user makes them."""

    @classmethod
    def setUpClass(cls):
        cls.box = harness.Sandbox()
        cls._cm = cls.box.session()
        cls.s = cls._cm.__enter__()

    @classmethod
    def tearDownClass(cls):
        try:
            cls._cm.__exit__(None, None, None)
        finally:
            cls.box.close()

    def shell(self, op):
        return self.s.call("window.__KORVANE__.shell(args[0], {})", op)

    def test_1_a_second_start_shows_the_hidden_window_and_ends(self):
        first = harness.program_pid(self.s)
        self.assertEqual(name_owner_pid(self.box.env()), first, "the running program does not own its bus name")
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                self.assertEqual(self.s.call("window.__KORVANE__.window.hide()"), {"ok": None})
                self.assertEqual(self.shell("window.isVisible"), {"ok": False})
                r = second_start(self.box.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Korvane is already running; its window is shown", r.stderr)
                self.assertTrue(harness.wait_until(lambda: self.shell("window.isVisible") == {"ok": True}, 30),
                                "the first window stayed hidden")
                self.assertEqual(name_owner_pid(self.box.env()), first)

    def test_2_a_korvane_that_does_not_answer_is_named_not_joined(self):
        first = harness.program_pid(self.s)
        os.kill(first, signal.SIGSTOP)
        try:
            started = time.monotonic()
            r = second_start(self.box.env())
            took = time.monotonic() - started
        finally:
            os.kill(first, signal.SIGCONT)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"the running Korvane (pid {first}", r.stderr)
        self.assertIn("did not answer", r.stderr)
        print(f"a stuck Korvane was reported after {took:.1f} s", file=sys.stderr)
        # The first one lives on and still answers.
        self.assertEqual(self.shell("window.isVisible"), {"ok": True})


@harness.needs_display
class AfterTheFirstCloses(unittest.TestCase):
    def start(self, env):
        proc = subprocess.Popen([harness.app_binary()], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wins = harness.wait_until(lambda: harness.windows_of(proc.pid) or proc.poll() is not None, 60)
        self.assertIsNone(proc.poll(), "the start ended instead of opening its window")
        self.assertEqual(len(wins), 1)
        self.assertEqual(name_owner_pid(env), proc.pid)
        return proc, wins[0]

    def test_the_next_start_is_the_first(self):
        box = harness.Sandbox()
        procs = []
        try:
            for _ in range(2):
                proc, wid = self.start(box.env())
                procs.append(proc)
                harness.close_window(wid)
                self.assertEqual(proc.wait(timeout=60), 0)
        finally:
            for proc in procs:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            box.close()


def project_files(root):
    """Every file beneath `root` with its content."""
    out = {}
    for rel in files_under(root):
        with open(os.path.join(root, rel), "rb") as f:
            out[rel] = f.read()
    return out


def page_status(s):
    return s.execute(
        "const e = document.querySelector('[data-testid=status]');"
        "return e ? [e.dataset.status, e.textContent.trim()] : null")


@harness.needs_display
class TwoSessionBuses(unittest.TestCase):
    """Two logins of one user (an X11 and a Wayland session, a program started
    with another DBUS_SESSION_BUS_ADDRESS): one HOME, two private buses."""

    def test_the_second_korvane_is_refused_the_open_project_and_writes_none_of_it(self):
        first_box, second_box = harness.Sandbox(), harness.Sandbox()
        try:
            home = first_box.home
            same_user = dict(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                             XDG_DATA_HOME=os.path.join(home, ".local/share"),
                             XDG_CACHE_HOME=os.path.join(home, ".cache"))
            project = os.path.join(home, "Korvane", "default")
            log = os.path.join("anchors", "korvane.log")
            with first_box.session() as first:
                self.assertEqual(harness.wait_until(lambda: (page_status(first) or [None])[0] == "ready"), True,
                                 page_status(first))
                first_pid = harness.program_pid(first)
                before = project_files(project)
                self.assertIn(b"runtime bereit", before[log])
                with second_box.session(**same_user) as second:
                    status = harness.wait_until(lambda: (page_status(second) or [None])[0] != "init" and
                                                page_status(second))
                    self.assertEqual(status[0], "error", status)
                    self.assertIn("Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet "
                                  f"(pid {first_pid}, etwa in einer anderen Sitzung): {project}", status[1])
                    opened = second.call("window.__KORVANE__.invoke('open_project', {path: arguments[0]})", project)
                    self.assertIn("Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet",
                                  str(opened.get("err")), opened)
                    # Each bus has its own Korvane: neither start found the other.
                    second_pid = harness.program_pid(second)
                    self.assertEqual(name_owner_pid(first_box.env()), first_pid)
                    self.assertEqual(name_owner_pid(second_box.env()), second_pid)
                    after = project_files(project)
                # The first one's run log was neither emptied nor begun again;
                # the first may still have added lines of its own.
                self.assertTrue(after[log].startswith(before[log]), after[log][:400])
                self.assertNotIn(b"log-datei ge\xc3\xb6ffnet", after[log][len(before[log]):])
                self.assertNotIn(b"\0", after[log])
                del before[log], after[log]
                self.assertEqual(after, before)
        finally:
            second_box.close()
            first_box.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
