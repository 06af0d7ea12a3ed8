"""A script run's first look at the screen must not see Korvane's own window.

On the real headless GNOME desktop (tests/desktop/with-gnome-desktop): a
fullscreen window shows a known picture, the real korvane window stands on
top of it, and an anchor is cut from the picture where the window covers it.
A script whose first line clicks that anchor, run through the real program's
run_script, must find it every time: the run hides the window first and
starts the script only once the window is off the screen.

The program runs once under umockdev-run with one mock keyboard (its hotkey
listener watches F9), and once with no input device at all: the run hides the
window all the same, and the page's Stop, a second start of the program, the
run's outcome and the bounds of run_shell and read_file are checked there.
Pointer and keys go to the uinput stand-in of test builds.
Skips without the desktop, WebKitWebDriver or umockdev-run.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "app", "shell", "tests", "e2e"))

import harness  # noqa: E402
import webdriver  # noqa: E402

STATUS = "return (document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"
SCREEN = (1280, 720)
ANCHOR = "muster"
# Under Korvane's window (which the desktop opens maximized here), clear of the
# top bar and the shell's start-up notification; high up, so that checking a
# screenshot decodes few rows.
CUT = {"x": 580, "y": 180, "w": 120, "h": 60}
RUNS = int(os.environ.get("KORVANE_SCRIPT_RUNS", "6"))
# Runs of the program without any input device (the rest of its checks follow them).
RUNS_NO_DEVICE = int(os.environ.get("KORVANE_SCRIPT_RUNS_NO_DEVICE", "3"))
BLOCK = 8  # the picture's squares, in pixels

# One keyboard with F9 for the program's hotkey listener (umockdev's formats).
KEYBOARD_SYSFS = """P: /devices/virtual/input/input0/event0
N: input/event0
E: DEVNAME=/dev/input/event0
E: SUBSYSTEM=input
E: MAJOR=13
E: MINOR=64
A: dev=13:64

P: /devices/virtual/input/input0
E: SUBSYSTEM=input
E: NAME="Mock AT Keyboard"
A: name=Mock AT Keyboard
"""


def keyboard_ioctl():
    def bits(n, on):
        b = bytearray(n)
        for bit in on:
            b[bit // 8] |= 1 << (bit % 8)
        return b.hex().upper()

    ev_syn, ev_key, ev_msc, ev_rep = 0, 1, 4, 0x14
    key_esc, key_f12 = 1, 88  # every key from Esc to F12: letters, F8, F9
    name = b"Mock AT Keyboard\0"
    return (
        "@DEV /dev/input/event0\n"
        "EVIOCGVERSION 0 01000100\n"
        f"EVIOCGNAME {len(name)} {(name + bytes(256 - len(name))).hex().upper()}\n"
        f"EVIOCGBIT(0) 8 {bits(8, [ev_syn, ev_key, ev_msc, ev_rep])}\n"
        f"EVIOCGBIT(1) 96 {bits(96, range(key_esc, key_f12 + 1))}\n"
        f"EVIOCGBIT(2) 8 {bits(8, [])}\n"
        f"EVIOCGBIT(3) 8 {bits(8, [])}\n"
    )


def pattern_rows():
    """The picture: squares of seeded random colours, as rows of RGB bytes."""
    rng = random.Random(24)
    w, h = SCREEN
    rows = []
    for _ in range(h // BLOCK):
        row = b"".join(bytes(rng.randrange(256) for _ in range(3)) * BLOCK for _ in range(w // BLOCK))
        rows.extend([row] * BLOCK)
    return rows


def write_png(path, rows, width):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def png_rows(path, last_row, columns):
    """Rows 0..last_row of an 8-bit RGB or RGBA PNG, each as RGB bytes of its first `columns` pixels."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + n]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    width, _, depth, color, _, _, interlace = header
    assert depth == 8 and color in (2, 6) and interlace == 0, header
    bpp = 4 if color == 6 else 3
    stride = width * bpp
    raw = zlib.decompressobj().decompress(idat, (last_row + 1) * (stride + 1))
    used = columns * bpp  # filters look left and up only: the rest of a row is not needed
    prev, out = bytearray(used), []
    for y in range(last_row + 1):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1 : y * (stride + 1) + 1 + used])
        for i in range(used):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        out.append(bytes(line) if bpp == 3 else bytes(v for i, v in enumerate(line) if i % 4 != 3))
    return out


def on_desktop():
    return (
        bool(os.environ.get("KORVANE_GNOME_DESKTOP"))
        and shutil.which("WebKitWebDriver") is not None
        and shutil.which("umockdev-run") is not None
        and bool(os.environ.get("KORVANE_PATTERN_WINDOW"))
    )


class DesktopRun:
    """One korvane on the desktop over the picture window (`program` says how it starts)."""

    @classmethod
    def program(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-script-hide-")
        cls.rows = pattern_rows()
        picture = os.path.join(cls.dir, "muster.png")
        write_png(picture, cls.rows, SCREEN[0])
        cls.pattern = subprocess.Popen(
            [os.environ["KORVANE_PATTERN_WINDOW"], picture], stdout=subprocess.PIPE, text=True
        )
        cls.driver = None
        try:
            assert cls.pattern.stdout.readline().strip() == "shown", "the picture window did not come up"
            program = cls.program()
            env = cls.env = harness.gnome_desktop_env(cls.dir)
            log = os.path.join(os.environ.get("KORVANE_E2E_LOGDIR") or cls.dir, "webdriver-script-hide.log")
            cls.driver = webdriver.Driver(env=env, log_path=log)
            cls.s = cls.driver.session(program, ["--automation"])
            cls.s.set_timeouts(60000)
            harness.wait_until(
                lambda: cls.s.execute("return !!window.__KORVANE__ && document.readyState === 'complete'")
            )
        except Exception:
            cls._stop()
            raise

    @classmethod
    def _stop(cls):
        if cls.driver:
            cls.driver.stop()
        cls.pattern.terminate()
        cls.pattern.wait(10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.close()
        finally:
            cls._stop()

    def invoke(self, cmd, args=None, timeout=60):
        r = self.s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, args or {}, timeout=timeout)
        self.assertIn("ok", r, f"{cmd}: {r}")
        return r["ok"]

    def cut_of(self, rows):
        x, y, w, h = CUT["x"], CUT["y"], CUT["w"], CUT["h"]
        return [r[3 * x : 3 * (x + w)] for r in rows[y : y + h]]

    def capture(self, command="capture_screen"):
        """A screenshot's path in the project. One the portal did not answer within the program's
        limit (a desktop too busy to paint in time) is taken again, until the hang limit."""
        answers = []

        def take():
            r = self.s.call("window.__KORVANE__.invoke(arguments[0], {})", command, timeout=60)
            answers.append(r)
            if "ok" not in r and "nicht innerhalb von" not in str(r.get("err")):
                self.fail(f"{command}: {r}")
            return r.get("ok")

        rel = harness.wait_until(take, None, 0.5)
        self.assertTrue(rel, f"{command}: {answers[-1]}")
        return rel

    def picture_visible_at_cut(self, command="capture_screen"):
        """Whether a screenshot (taken with the window shown, or hidden) has the picture at the cut."""
        rel = self.capture(command)
        rows = png_rows(os.path.join(self.root, "anchors", rel), CUT["y"] + CUT["h"] - 1, CUT["x"] + CUT["w"])
        return self.cut_of(rows) == self.cut_of(self.rows)

    def log_since(self, seq):
        return self.invoke("get_log_lines", {"since": seq})

    def make_project_with_anchor_under_window(self):
        status = harness.wait_until(lambda: self.s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
        self.assertTrue(status, self.s.execute(STATUS))
        self.root = os.path.join(self.dir, "projekt")
        self.invoke("create_project", {"path": self.root, "name": "projekt"})
        sample_dir = os.path.join(self.root, "anchors", ANCHOR)
        os.makedirs(sample_dir, exist_ok=True)
        write_png(os.path.join(sample_dir, "sample_1.png"), self.cut_of(self.rows), CUT["w"])
        self.invoke(
            "save_anchor",
            {
                "anchor": {
                    "name": ANCHOR,
                    "samples": [{"path": f"{ANCHOR}/sample_1.png", "click_offset": {"frac_x": 0.5, "frac_y": 0.5}}],
                    "search_region": None,
                    "threshold": 0.85,
                    "strategies": ["GrayscaleNcc"],
                    "prefilter": False,
                }
            },
        )
        # The shell starts in its overview, which shows every window small.
        subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell", "-m",
             "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"],
            check=True, stdout=subprocess.DEVNULL,
        )
        # The picture is at the cut whenever Korvane's window is away.
        self.assertTrue(self.picture_visible_at_cut("capture_screen_hidden"), "the picture is not at the cut")

    def last_seq(self):
        return max([line["seq"] for line in self.log_since(0)], default=0)

    def wait_for_outcome(self, seq, timeout=None):
        """The outcome lines of the run started after `seq`, once the run has ended: the log line
        comes before the run lets go (its notification, the window shown again), and a run
        started in between is refused."""
        lines = harness.wait_until(
            lambda: [
                line["message"]
                for line in self.log_since(seq)
                if line["message"].startswith(
                    ("skript-lauf beendet", "skript fehlgeschlagen", "skript-lauf per F9", "skript-lauf per Stopp")
                )
            ],
            timeout,
            0.1,
        )
        if lines:
            self.assertTrue(
                harness.wait_until(lambda: not self.invoke("get_script_run")["active"], None, 0.1), "the run stays active"
            )
        return lines

    def clicks_find_the_anchor_under_the_window(self, expect_f9, runs):
        for run in range(runs):
            # The window is back on top of the picture before each run (after the previous one ended).
            covered = harness.wait_until(lambda: not self.picture_visible_at_cut(), None, 0.2)
            self.assertTrue(covered, f"run {run}: Korvane's window does not cover the cut")

            seq = self.last_seq()
            self.invoke("run_script", {"script": f'click("{ANCHOR}");'})
            ended = self.wait_for_outcome(seq)
            self.assertTrue(ended, f"run {run}: no outcome in the log")
            lines = [f'{line["level"]} {line["message"]}' for line in self.log_since(seq)]
            self.assertEqual(ended, ["skript-lauf beendet"], f"run {run}: " + "\n".join(lines))
            self.assertEqual(
                not any("F9 nicht verfügbar" in line for line in lines), expect_f9, "\n".join(lines)
            )


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev-run")
class ScriptRunOnGnomeDesktop(DesktopRun, unittest.TestCase):
    @classmethod
    def program(cls):
        with open(os.path.join(cls.dir, "keyboard.umockdev"), "w") as f:
            f.write(KEYBOARD_SYSFS)
        with open(os.path.join(cls.dir, "keyboard.ioctl"), "w") as f:
            f.write(keyboard_ioctl())
        program = os.path.join(cls.dir, "korvane-with-keyboard")
        with open(program, "w") as f:
            f.write(
                "#!/bin/sh\n"
                f'exec umockdev-run -d "{cls.dir}/keyboard.umockdev" '
                f'-i /dev/input/event0="{cls.dir}/keyboard.ioctl" -- "{harness.app_binary()}" "$@"\n'
            )
        os.chmod(program, 0o755)
        return program

    def test_first_click_of_each_run_finds_the_anchor_under_the_window(self):
        self.make_project_with_anchor_under_window()
        self.clicks_find_the_anchor_under_the_window(expect_f9=True, runs=RUNS)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def korvane_pids(driver_pid):
    """The program's processes started by this test's WebKitWebDriver."""
    binary = os.path.realpath(harness.app_binary())
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != binary:
                continue
            p = int(entry)
            while p > 1 and p != driver_pid:
                p = parent_of(p)
            if p == driver_pid:
                pids.append(int(entry))
        except OSError:
            pass
    return pids


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop, WebKitWebDriver, umockdev-run")
class ScriptRunWithoutInputDevices(DesktopRun, unittest.TestCase):
    """No input device at all (no F9): the window still leaves the screen, and
    the page's Stop, a second start of the program and the outcome work."""

    @classmethod
    def program(cls):
        return harness.app_binary()

    def test_hidden_run_stop_second_start_outcome_and_bounds(self):
        self.make_project_with_anchor_under_window()
        self.clicks_find_the_anchor_under_the_window(expect_f9=False, runs=RUNS_NO_DEVICE)

        seq = self.last_seq()
        self.invoke("run_script", {"script": "loop { sleep_ms(100); }"})
        refused = self.s.call("window.__KORVANE__.invoke('run_script', {script: '1'})")
        self.assertIn("läuft bereits ein Skript", str(refused.get("err")))
        self.assertTrue(harness.wait_until(lambda: self.picture_visible_at_cut(), None, 0.2), "the window stayed on screen")
        # Starting korvane again shows the running instance instead of a second one
        # (once the run has put up its way back, right after the window's settle time).
        owned = harness.wait_until(
            lambda: "true" in subprocess.run(
                ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                 "org.freedesktop.DBus.NameHasOwner", "org.korvane.Korvane"],
                capture_output=True, text=True, env=self.env,
            ).stdout,
            None,
            0.2,
        )
        self.assertTrue(owned, "the run holds no bus name for a second start")
        second = subprocess.run([harness.app_binary()], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("its window is shown", second.stderr)
        self.assertTrue(harness.wait_until(lambda: not self.picture_visible_at_cut(), None, 0.2), "the window did not come back")
        stop = harness.wait_until(
            lambda: self.s.execute("return !!document.querySelector('.qv-script-runner [data-action=stop]')"), None, 0.1
        )
        self.assertTrue(stop, "no Stop in the page")
        self.s.execute("document.querySelector('[data-tab=script]').click()")
        if os.environ.get("KORVANE_E2E_SHOTS"):
            with open(os.path.join(os.environ["KORVANE_E2E_SHOTS"], "run-shown-by-second-start.png"), "wb") as f:
                f.write(self.s.screenshot_png())
        clicked = time.monotonic()
        self.s.execute("document.querySelector('.qv-script-runner [data-action=stop]').click()")
        ended = self.wait_for_outcome(seq)
        took = time.monotonic() - clicked
        self.assertEqual(ended, ["skript-lauf per Stopp-Knopf abgebrochen"])
        print(f"Stop ended the run {took:.2f} s after the click", file=sys.stderr)
        self.assertEqual(self.invoke("get_script_run")["outcome"], "aborted")

        # A syntax error ends the run as failed, with its line.
        seq = self.last_seq()
        self.invoke("run_script", {"script": "let a = 1;\nlet b = (a + ;"})
        ended = self.wait_for_outcome(seq)
        self.assertEqual(len(ended), 1, ended)
        self.assertTrue(ended[0].startswith("skript fehlgeschlagen error=Syntax error"), ended)
        run = harness.wait_until(lambda: (lambda r: r if not r["active"] else None)(self.invoke("get_script_run")), None, 0.1)
        self.assertEqual((run["outcome"], run["line"]), ("failed", 2), run)
        if os.environ.get("KORVANE_E2E_SHOTS"):
            with open(os.path.join(os.environ["KORVANE_E2E_SHOTS"], "run-failed.png"), "wb") as f:
                f.write(self.s.screenshot_png())

        # Endless output and /dev/zero end with a clear error; memory grows by the bound at most plus 200 MB.
        pids = korvane_pids(self.driver.proc.pid)
        self.assertEqual(len(pids), 1, pids)
        before = peak_rss(pids[0])
        for script, error in [
            ('run_shell("head -c 8000000000 /dev/zero");', "output larger than 64 MiB"),
            ('read_file("/dev/zero");', "not a regular file"),
        ]:
            self.invoke("run_script", {"script": script})
            run = harness.wait_until(
                lambda: (lambda r: r if not r["active"] and r["outcome"] == "failed" and error in r["error"] else None)(
                    self.invoke("get_script_run")
                ),
                None,
                0.2,
            )
            self.assertTrue(run, self.invoke("get_script_run"))
        grown = peak_rss(pids[0]) - before
        print(f"peak memory grew by {grown >> 20} MiB (bound 64 MiB)", file=sys.stderr)
        self.assertLess(grown, (64 << 20) + 200 * 1000 * 1000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
