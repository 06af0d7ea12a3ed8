"""A demonstration recorded by the real korvane replays as it was recorded.

On the real headless GNOME desktop (tests/desktop/with-gnome-desktop, German
keyboard layout): two programs of tests/desktop/task_programs.py side by
side, a form (two text fields, buttons, a list of 40 rows, a slider) and a
calculator. The user's keyboard and mouse are umockdev devices that the real
program's hotkey listener reads (the test holds their testbed and writes
their events); the same input goes to the desktop through mutter's own
RemoteDesktop, as a real device's would. The task: text with umlauts in two
fields, a button, a sum in the calculator, a row of the list, the list
scrolled by three wheel notches, a row further down, the slider dragged.

F8 starts and stops the recording (the portal's ScreenCast dialog answered
by korvane-desktop-share). The stop finds anchors.toml blocked (a folder in
its place): the page says what failed, nothing is kept, and once the folder
is gone its „Erneut verarbeiten“ gives the result. The generated script is
then run through the page's run_script (input through the RemoteDesktop
portal, its dialog answered by korvane-desktop-grant) on the programs put
back as they started: every click must reach its target and every letter
arrive as typed. KORVANE_RECORD_REPLAYS (default 1) sets how many replays.

Screenshots of the page go to KORVANE_E2E_SHOTS when it is set.
"""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import webdriver  # noqa: E402
import desktop_page  # noqa: E402
from desktop_page import OUTCOMES, STATUS, LineReader, overview_off  # noqa: E402
from test_script_hide_desktop import DesktopRun, png_rows  # noqa: E402

REPLAYS = int(os.environ.get("KORVANE_RECORD_REPLAYS", "1"))
SCREEN = (1280, 720)
MARKERS = {"form": b"\xff\x00\xff", "calc": b"\x00\xff\xff"}

EV_SYN, EV_KEY, EV_REL, EV_MSC, EV_REP = 0, 1, 2, 4, 0x14
SYN_REPORT, MSC_SCAN = 0, 4
REL_X, REL_Y, REL_WHEEL = 0, 1, 8
BTN_LEFT = 0x110
KEY_F8, KEY_SHIFT = 66, 42

# The German (QWERTZ) keys of the texts typed: evdev code and Shift.
KEYS = {" ": (57, False), "-": (53, False), "ß": (12, False), "ü": (26, False), "ö": (39, False), "ä": (40, False)}
for _c, _code in zip("qwertzuiop", range(16, 26)):
    KEYS[_c] = (_code, False)
for _c, _code in zip("asdfghjkl", range(30, 39)):
    KEYS[_c] = (_code, False)
for _c, _code in zip("yxcvbnm", range(44, 51)):
    KEYS[_c] = (_code, False)
for _c in list(KEYS):
    if _c.isalpha():
        KEYS[_c.upper()] = (KEYS[_c][0], True)

NAME, ORT = "Jörg Müller", "Köln-Süd"


def on_desktop():
    if not desktop_page.on_desktop("KORVANE_DESKTOP_GRANT", "KORVANE_DESKTOP_SHARE", "KORVANE_TASK_PROGRAMS"):
        return False
    try:
        import gi

        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev  # noqa: F401
    except (ImportError, ValueError):
        return False
    return True


# ---- the user's devices, as umockdev stand-ins -------------------------------------


def bits(n, on):
    b = bytearray(n)
    for bit in on:
        b[bit // 8] |= 1 << (bit % 8)
    return b.hex().upper()


def ioctl_record(number, name, ev, keys, rel):
    raw = name.encode() + b"\0"
    return (
        f"@DEV /dev/input/event{number}\n"
        "EVIOCGVERSION 0 01000100\n"
        f"EVIOCGNAME {len(raw)} {(raw + bytes(256 - len(raw))).hex().upper()}\n"
        f"EVIOCGBIT(0) 8 {bits(8, [EV_SYN] + ev)}\n"
        f"EVIOCGBIT(1) 96 {bits(96, keys)}\n"
        f"EVIOCGBIT(2) 8 {bits(8, rel)}\n"
        f"EVIOCGBIT(3) 8 {bits(8, [])}\n"
        f"EVIOCGKEY 96 {bits(96, [])}\n"
    )


def sysfs(number, name):
    return (
        f"P: /devices/virtual/input/input{number}/event{number}\nN: input/event{number}\n"
        f"E: DEVNAME=/dev/input/event{number}\nE: SUBSYSTEM=input\nE: MAJOR=13\nE: MINOR={64 + number}\n"
        f"A: dev=13:{64 + number}\n\nP: /devices/virtual/input/input{number}\nE: SUBSYSTEM=input\n"
        f'E: NAME="{name}"\nA: name={name}\n'
    )


class Devices:
    """A keyboard (Esc to F12) and a mouse (buttons, REL_X/Y, wheel) in a
    testbed of this process, which the program reads under umockdev's preload."""

    def __init__(self, workdir):
        import gi

        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev

        self.bed = UMockdev.Testbed.new()
        self.fds = {}
        for number, name, ev, keys, rel in [
            (3, "Mock AT Keyboard", [EV_KEY, EV_MSC, EV_REP], list(range(1, 89)), []),
            (5, "Mock USB Optical Mouse", [EV_KEY, EV_REL, EV_MSC], [BTN_LEFT, BTN_LEFT + 1, BTN_LEFT + 2],
             [REL_X, REL_Y, REL_WHEEL]),
        ]:
            record = os.path.join(workdir, f"event{number}.ioctl")
            with open(record, "w") as f:
                f.write(ioctl_record(number, name, ev, keys, rel))
            node = f"/dev/input/event{number}"
            # The ioctl answers before the node: the reader opens it as soon as it appears.
            self.bed.load_ioctl(node, record)
            self.bed.add_from_string(sysfs(number, name))
            self.fds[number] = self.bed.get_dev_fd(node)

    @property
    def root(self):
        return self.bed.get_root_dir()

    def send(self, number, events):
        now = time.time()
        data = b"".join(
            struct.pack("qqHHi", int(now), int((now % 1) * 1e6), t, c, v) for t, c, v in events + [(EV_SYN, SYN_REPORT, 0)]
        )
        os.write(self.fds[number], data)

    def key(self, code, value):
        self.send(3, [(EV_MSC, MSC_SCAN, code), (EV_KEY, code, value)])

    def rel(self, dx, dy):
        self.send(5, [(EV_REL, REL_X, dx), (EV_REL, REL_Y, dy)])

    def button(self, value):
        self.send(5, [(EV_KEY, BTN_LEFT, value)])

    def wheel(self, value):
        self.send(5, [(EV_REL, REL_WHEEL, value)])


class Mutter:
    """The desktop's own input, through mutter's RemoteDesktop (linked to a
    ScreenCast stream of the monitor, which absolute motion needs)."""

    def __init__(self):
        from gi.repository import Gio, GLib

        self.GLib = GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        rd = "org.gnome.Mutter.RemoteDesktop"
        self.session = self.call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", None)[0]
        sid = self.call(rd, self.session, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (rd + ".Session", "SessionId")))[0]
        sc = "org.gnome.Mutter.ScreenCast"
        cast = self.call(sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession",
                         GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", sid)},)))[0]
        self.stream = self.call(sc, cast, sc + ".Session", "RecordMonitor", GLib.Variant("(sa{sv})", ("", {})))[0]
        self.call(rd, self.session, rd + ".Session", "Start", None)

    def call(self, dest, path, iface, method, params):
        from gi.repository import Gio

        r = self.bus.call_sync(dest, path, iface, method, params, None, Gio.DBusCallFlags.NONE, 10000, None)
        return r.unpack() if r is not None else ()

    def session_call(self, method, signature, *args):
        self.call("org.gnome.Mutter.RemoteDesktop", self.session, "org.gnome.Mutter.RemoteDesktop.Session", method,
                  self.GLib.Variant(signature, args))

    def move(self, x, y):
        self.session_call("NotifyPointerMotionAbsolute", "(sdd)", self.stream, float(x), float(y))

    def button(self, pressed):
        self.session_call("NotifyPointerButton", "(ib)", BTN_LEFT, pressed)

    def key(self, code, pressed):
        self.session_call("NotifyKeyboardKeycode", "(ub)", code, pressed)

    def wheel_down(self, notches):
        self.session_call("NotifyPointerAxisDiscrete", "(ui)", 0, notches)

    def stop(self):
        try:
            self.call("org.gnome.Mutter.RemoteDesktop", self.session, "org.gnome.Mutter.RemoteDesktop.Session", "Stop",
                      None)
        except Exception:
            pass


class User:
    """One pair of hands on both: each action reaches mutter (what the desktop
    does) and the mock devices (what the program's listener records). The
    mock devices move by relative steps from where the pointer is."""

    def __init__(self, devices, mutter):
        self.dev = devices
        self.mutter = mutter
        self.x, self.y = SCREEN[0] // 2, SCREEN[1] // 2

    def move(self, x, y, steps=8):
        x, y = int(round(x)), int(round(y))
        x0, y0 = self.x, self.y
        for i in range(1, steps + 1):
            nx, ny = x0 + (x - x0) * i // steps, y0 + (y - y0) * i // steps
            self.dev.rel(nx - self.x, ny - self.y)
            self.mutter.move(nx, ny)
            self.x, self.y = nx, ny
            time.sleep(0.02)

    def press(self):
        self.dev.button(1)
        self.mutter.button(True)

    def release(self):
        self.dev.button(0)
        self.mutter.button(False)

    def key(self, code, pressed):
        self.dev.key(code, 1 if pressed else 0)
        self.mutter.key(code, pressed)

    def type(self, text):
        for ch in text:
            code, shift = KEYS[ch]
            if shift:
                self.key(KEY_SHIFT, True)
            self.key(code, True)
            time.sleep(0.03)
            self.key(code, False)
            if shift:
                self.key(KEY_SHIFT, False)
            time.sleep(0.05)

    def wheel_down(self):
        self.dev.wheel(-1)
        self.mutter.wheel_down(1)

    def f8(self):
        # The program's hotkey only: the desktop never sees it.
        self.dev.key(KEY_F8, 1)
        time.sleep(0.05)
        self.dev.key(KEY_F8, 0)


# ---- the programs the task is done in --------------------------------------------


class Program(LineReader):
    """One of task_programs.py, with the lines it printed."""

    def __init__(self, kind):
        self.kind = kind
        super().__init__(["/usr/bin/python3", os.environ["KORVANE_TASK_PROGRAMS"], kind, "1800"])

    def layout(self, name):
        """The newest box of a target, relative to the window's marker."""
        for line in reversed(self.snapshot()):
            parts = line.split(" ")
            if parts[0] == "layout" and parts[1] == name:
                return tuple(int(p) for p in parts[2:6])
        return None

    def reset(self):
        mark = len(self.snapshot())
        self.proc.send_signal(signal.SIGUSR1)
        return harness.wait_until(lambda: "reset" in self.snapshot()[mark:], None, 0.1)


def what_happened(form_lines, calc_lines):
    """What the task's input did in the two programs."""
    out = {"name": "", "ort": "", "buttons": [], "rows": [], "scale": None, "keys": [], "display": "0"}
    for line in form_lines:
        parts = line.split(" ", 2)
        if parts[0] == "text":
            out[parts[1]] = parts[2] if len(parts) > 2 else ""
        elif parts[0] == "button":
            out["buttons"].append(parts[1])
        elif parts[0] == "row":
            out["rows"].append(int(parts[1]))
        elif parts[0] == "scale":
            out["scale"] = int(parts[1])
    for line in calc_lines:
        parts = line.split(" ", 1)
        if parts[0] == "key":
            out["keys"].append(parts[1])
        elif parts[0] == "display":
            out["display"] = parts[1]
    return out


def find_marker(rows, colour):
    for y, row in enumerate(rows):
        at = row.find(colour)
        while at >= 0 and at % 3:
            at = row.find(colour, at + 1)
        if at >= 0:
            return at // 3, y
    return None


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev and the helpers")
class RecordedTaskReplaysAsRecorded(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-record-replay-")
        cls.shots = os.environ.get("KORVANE_E2E_SHOTS") or cls.dir
        cls.programs = {}
        cls.driver = cls.mutter = None
        try:
            # The form first: the shell centres it; the calculator fits to its right.
            for kind in ("form", "calc"):
                p = cls.programs[kind] = Program(kind)
                assert harness.wait_until(lambda: "mapped" in p.snapshot(), None, 0.1), f"{kind} did not come up"
            time.sleep(1)
            overview_off()
            cls.devices = Devices(cls.dir)
            cls.mutter = Mutter()
            cls.user = User(cls.devices, cls.mutter)
            env = cls.env = desktop_page.portal_env(cls.dir)
            program = os.path.join(cls.dir, "korvane-with-devices")
            with open(program, "w") as f:
                f.write("#!/bin/sh\n"
                        f'export UMOCKDEV_DIR="{cls.devices.root}"\n'
                        "export LD_PRELOAD=libumockdev-preload.so.0\n"
                        f'exec "{harness.app_binary()}" "$@"\n')
            os.chmod(program, 0o755)
            grant = subprocess.Popen([os.environ["KORVANE_DESKTOP_GRANT"]], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
            log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or cls.dir, "webdriver-record-replay.log")
            cls.driver = webdriver.Driver(env=env, log_path=log)
            cls.s = cls.driver.session(program, ["--automation"])
            cls.s.set_timeouts(60000)
            ready = harness.wait_until(lambda: cls.s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
            assert ready, cls.s.execute(STATUS)
            out, _ = grant.communicate(timeout=harness.hang_limit(90))  # past the helper's own limit: it says why
            assert grant.returncode == 0, out
        except Exception:
            cls._stop()
            raise

    @classmethod
    def _stop(cls):
        if cls.driver:
            try:
                cls.s.close()
            except Exception:
                pass
            cls.driver.stop()
        if cls.mutter:
            cls.mutter.stop()
        for p in cls.programs.values():
            p.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls._stop()

    # ---- the page ----------------------------------------------------------------

    invoke = DesktopRun.invoke
    log_since = DesktopRun.log_since
    last_seq = DesktopRun.last_seq

    def wait_log(self, seq, *starts, timeout=None):
        return harness.wait_until(
            lambda: [l["message"] for l in self.log_since(seq) if l["message"].startswith(starts)], timeout, 0.1)

    def shot(self, name):
        path = os.path.join(self.shots, f"record-replay-{name}.png")
        with open(path, "wb") as f:
            f.write(self.s.screenshot_png())
        print(f"screenshot: {path}", file=sys.stderr)

    # ---- where the targets are on the screen ---------------------------------------

    def locate_windows(self):
        rel = self.invoke("capture_screen_hidden", timeout=120)
        rows = png_rows(os.path.join(self.root, "anchors", rel), SCREEN[1] - 1, SCREEN[0])
        self.origin = {}
        for kind, colour in MARKERS.items():
            at = find_marker(rows, colour)
            self.assertIsNotNone(at, f"the {kind} window is not on the screen")
            self.origin[kind] = at
        (fx, _), (cx, _) = self.origin["form"], self.origin["calc"]
        self.assertGreater(cx, fx + 700, f"the windows overlap: {self.origin}")

    def centre(self, kind, name, fx=0.5, fy=0.5):
        box = self.programs[kind].layout(name)
        self.assertIsNotNone(box, f"{kind} has no {name}")
        ox, oy = self.origin[kind]
        return ox + box[0] + box[2] * fx, oy + box[1] + box[3] * fy

    # ---- the demonstration -----------------------------------------------------------

    def recorded_gestures(self, seq):
        return len([l for l in self.log_since(seq) if l["message"].startswith(("click recorded", "drag recorded"))])

    def click(self, kind, name, seq, fx=0.5, fy=0.5):
        before = self.recorded_gestures(seq)
        self.user.move(*self.centre(kind, name, fx, fy))
        time.sleep(0.3)  # the pointer rests on the target, as a hand's does
        self.user.press()
        time.sleep(0.08)
        self.user.release()
        # The listener has taken the click (its frame) before the hand goes on.
        self.assertTrue(harness.wait_until(lambda: self.recorded_gestures(seq) > before, None, 0.05),
                        f"the click on {name} was not recorded")
        time.sleep(0.3)

    def demonstrate(self, seq):
        form, calc = self.programs["form"], self.programs["calc"]
        self.click("form", "name", seq)
        self.user.type(NAME)
        time.sleep(0.3)
        self.click("form", "ort", seq)
        self.user.type(ORT)
        time.sleep(0.3)
        self.click("form", "Beta", seq)
        for key in ("key7", "key+", "key5", "key="):
            self.click("calc", key, seq)
        # Rows are clicked on their label's number, as a hand points at what it means.
        self.click("form", "row2", seq, fx=0.22)
        mark = len(form.snapshot())
        self.user.move(*self.centre("form", "row4"))
        time.sleep(0.3)
        for _ in range(3):
            self.user.wheel_down()
            time.sleep(0.12)
        self.assertTrue(harness.wait_until(lambda: any(l.startswith("scrolled") for l in form.snapshot()[mark:]),
                                           None, 0.1), "the list did not scroll")
        time.sleep(0.5)
        self.click("form", "row10", seq, fx=0.22)
        # The slider's knob (value 10 of 0..100) dragged to about 70.
        before = self.recorded_gestures(seq)
        self.user.move(*self.centre("form", "scale", 0.10, 0.5))
        time.sleep(0.3)
        self.user.press()
        time.sleep(0.15)
        self.user.move(*self.centre("form", "scale", 0.70, 0.5), steps=16)
        time.sleep(0.2)
        self.user.release()
        self.assertTrue(harness.wait_until(lambda: self.recorded_gestures(seq) > before, None, 0.05),
                        "the drag was not recorded")
        time.sleep(0.5)

    # ---- the test ------------------------------------------------------------------------

    def test_a_demonstration_on_two_programs_replays_as_recorded(self):
        self.root = os.path.join(self.dir, "projekt")
        self.invoke("create_project", {"path": self.root, "name": "projekt"})
        self.locate_windows()
        form, calc = self.programs["form"], self.programs["calc"]

        # Armed as the page arms it after its countdown; the window hides.
        seq = self.last_seq()
        share = subprocess.Popen([os.environ["KORVANE_DESKTOP_SHARE"]], env=self.env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        self.invoke("start_recording_session", {"anchorPrefix": "aufgabe"})
        source = self.wait_log(seq, "recording: ScreencastCapture als primäre Quelle aktiv",
                               "recording: ScreencastCapture nicht verfügbar")
        if share.poll() is None:
            share.kill()
        share.communicate()
        self.assertEqual(source, ["recording: ScreencastCapture als primäre Quelle aktiv"],
                         "\n".join(l["message"] for l in self.log_since(seq)))
        # The program put the pointer at the screen's centre, where the hand's count starts.
        self.user.x, self.user.y = SCREEN[0] // 2, SCREEN[1] // 2
        self.user.f8()
        self.assertTrue(self.wait_log(seq, "recording gestartet"), "F8 did not start the recording")
        form_mark, calc_mark = len(form.snapshot()), len(calc.snapshot())
        self.demonstrate(seq)
        recorded = what_happened(form.snapshot()[form_mark:], calc.snapshot()[calc_mark:])
        self.assertEqual((recorded["name"], recorded["ort"], recorded["buttons"], recorded["rows"], recorded["display"]),
                         (NAME, ORT, ["Beta"], [2, 10], "12"), recorded)
        self.assertGreater(recorded["scale"], 40, recorded)

        # The stop finds anchors.toml blocked: nothing is kept, the page says so.
        blocked = os.path.join(self.root, "anchors", "anchors.toml")
        if os.path.isfile(blocked):
            os.remove(blocked)
        os.makedirs(os.path.join(blocked, "x"))
        self.s.execute("document.querySelector('[data-tab=recorder]').click();")
        stopped = time.monotonic()
        self.user.f8()
        self.assertTrue(self.wait_log(seq, "recording: anchors.toml schreiben fehlgeschlagen"),
                        "\n".join(l["message"] for l in self.log_since(seq)))
        print(f"F8 to the failed write: {time.monotonic() - stopped:.2f} s "
              f"({len([l for l in self.log_since(seq) if l['message'].startswith('process_session: click/drag')])} "
              "clicks and drags)", file=sys.stderr)
        button = harness.wait_until(lambda: self.s.execute(
            "return !!document.querySelector('[data-pane=recorder] [data-action=reprocess]')"), None, 0.1)
        error = self.s.execute("return document.querySelector('[data-pane=recorder] [data-role=error]')?.textContent")
        self.shot("kept-recording")
        self.assertTrue(button, error)
        self.assertIn("Erneut verarbeiten", error)
        self.assertFalse(os.listdir(os.path.join(self.root, "scripts")) if os.path.isdir(
            os.path.join(self.root, "scripts")) else [], "a script was kept of a failed processing")

        shutil.rmtree(blocked)
        seq = self.last_seq()
        reprocessed = time.monotonic()
        self.s.execute("document.querySelector('[data-pane=recorder] [data-action=reprocess]').click();")
        self.assertTrue(self.wait_log(seq, "recording beendet"), "\n".join(l["message"] for l in self.log_since(seq)))
        print(f"„Erneut verarbeiten“ to the result: {time.monotonic() - reprocessed:.2f} s", file=sys.stderr)
        done = harness.wait_until(lambda: self.s.execute(
            "return document.querySelector('[data-pane=recorder] .qv-recorder')?.dataset.state === 'done'"), None, 0.1)
        self.shot("done")
        self.assertTrue(done, "the page shows no result")
        notices = self.s.execute(
            "return [...document.querySelectorAll('[data-pane=recorder] [data-role=notice]')].map(n => n.textContent)")
        print("result notices: " + json.dumps(notices, ensure_ascii=False), file=sys.stderr)
        scripts = [f for f in os.listdir(os.path.join(self.root, "scripts")) if f.startswith("recording_")]
        self.assertEqual(len(scripts), 1, scripts)
        with open(os.path.join(self.root, "scripts", scripts[0]), encoding="utf-8") as f:
            script = f.read()
        print(script, file=sys.stderr)

        for replay in range(1, REPLAYS + 1):
            with self.subTest(replay=replay):
                self.assertTrue(form.reset() and calc.reset(), "the programs were not put back")
                form_mark, calc_mark = len(form.snapshot()), len(calc.snapshot())
                seq = self.last_seq()
                started = time.monotonic()
                self.invoke("run_script", {"script": script})
                ended = self.wait_log(seq, *OUTCOMES, timeout=harness.hang_limit() * 3)
                took = time.monotonic() - started
                lines = "\n".join(f'{l["level"]} {l["message"]}' for l in self.log_since(seq))
                self.assertEqual(ended, ["skript-lauf beendet"], lines)
                self.assertTrue(harness.wait_until(lambda: not self.invoke("get_script_run")["active"], None, 0.1))
                replayed = what_happened(form.snapshot()[form_mark:], calc.snapshot()[calc_mark:])
                print(f"replay {replay}: {took:.1f} s, {json.dumps(replayed, ensure_ascii=False)}", file=sys.stderr)
                for key in ("name", "ort", "buttons", "rows", "keys", "display"):
                    self.assertEqual(replayed[key], recorded[key], f"replay {replay}: {key}\n{lines}")
                self.assertIsNotNone(replayed["scale"], f"replay {replay}: the slider was not moved\n{lines}")
                self.assertLessEqual(abs(replayed["scale"] - recorded["scale"]), 4, (replayed, recorded))


if __name__ == "__main__":
    unittest.main(verbosity=2)
