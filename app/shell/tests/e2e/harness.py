"""Set-up for end-to-end tests of the real window: a private session bus, a
fresh HOME, the fake portal, WebKitWebDriver sessions and X11 helpers.

Needs a display (run inside tests/with-test-env). The program under test
and its front end come from the environment:
  KORVANE_E2E_APP    the binary (korvane or the shell's test app)
  KORVANE_E2E_DIST   the front-end build it embeds
"""

import contextlib
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import webdriver  # noqa: E402

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def app_binary():
    return os.environ["KORVANE_E2E_APP"]


def dist_dir():
    return os.environ["KORVANE_E2E_DIST"]


def gnome_desktop_env(workdir):
    """The program's environment on the headless GNOME desktop: Wayland only,
    clicks recorded by the uinput stand-in into workdir/uinput.events."""
    env = dict(os.environ)
    env.update(
        GDK_BACKEND="wayland",
        QV_INPUT_BACKEND="uinput",
        QV_TEST_UINPUT_LOG=os.path.join(workdir, "uinput.events"),
        NO_AT_BRIDGE="1",
        LANG="C.UTF-8",
    )
    env.pop("DISPLAY", None)
    return env


def start_on_gnome_desktop(workdir, log_path, program=None, timeout_ms=60000):
    """Starts korvane (or `program`) on the GNOME test desktop through
    WebKitWebDriver and waits for its page; returns (driver, session)."""
    driver = webdriver.Driver(env=gnome_desktop_env(workdir), log_path=log_path)
    try:
        s = driver.session(program or app_binary(), ["--automation"])
        s.set_timeouts(timeout_ms)
        wait_until(lambda: s.execute("return !!window.__KORVANE__ && document.readyState === 'complete'"))
    except Exception:
        driver.stop()
        raise
    return driver, s


def have_display():
    return bool(os.environ.get("DISPLAY")) and shutil.which("WebKitWebDriver") is not None


def needs_display(cls):
    return unittest.skipUnless(have_display(), "needs a display and WebKitWebDriver (tests/with-test-env)")(cls)


hang_limit = webdriver.hang_limit


def reload_page(s):
    """Reloads the page and waits for the new one: a mark set on the old one is gone."""
    s.execute("window.__qvBeforeReload = true; location.reload();")

    def new_page_ready():
        # A script sent while the old page unloads is answered "no such frame":
        # the reload is under way, not failed.
        try:
            return s.execute("return !window.__qvBeforeReload && document.readyState === 'complete'")
        except webdriver.WebDriverError as e:
            if e.error == "no such frame":
                return False
            raise

    wait_until(new_page_ready, None, 0.1)


def wait_until(predicate, timeout=None, interval=0.05):
    """Polls `predicate` until it is truthy; returns its last value. The default
    limit only catches a hang (scaled by KORVANE_TEST_TIMEOUT_FACTOR); a short
    `timeout` is for a wait that may rightly end without the event."""
    deadline = time.monotonic() + (webdriver.hang_limit() if timeout is None else timeout)
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


class Sandbox:
    """A private bus, a temporary HOME and the fake portal, for one test class."""

    def __init__(self, scheme=0):
        self.dir = tempfile.mkdtemp(prefix="korvane-e2e-")
        self.home = os.path.join(self.dir, "home")
        for sub in ("", ".config", ".local/share", ".cache"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        self._procs = []
        self.bus_address = self._start_bus()
        self.portal_log = os.path.join(self.dir, "portal.log")
        self.portal = subprocess.Popen(
            [
                "/usr/bin/python3",
                os.path.join(HERE, "fake_portal.py"),
                "--scheme",
                str(scheme),
                "--png",
                os.path.join(self.dir, "screenshot.png"),
                "--log",
                self.portal_log,
            ],
            env=self.env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self._procs.append(self.portal)
        line = self.portal.stdout.readline().strip()
        if line != "ready":
            self.close()
            raise RuntimeError(f"fake portal did not start: {line!r}")

    def _start_bus(self):
        bus_dir = os.path.join(self.dir, "bus")
        os.makedirs(bus_dir)
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG.format(dir=bus_dir))
        r, w = os.pipe()
        proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile", f"--print-address={w}"],
            pass_fds=(w,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(w)
        self._procs.append(proc)
        with os.fdopen(r) as f:
            return f.readline().strip()

    def env(self, **extra):
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
            XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
            DBUS_SESSION_BUS_ADDRESS=getattr(self, "bus_address", ""),
            QV_INPUT_BACKEND="portal",
            # The portal drives the pointer; the keyboard is a uinput device,
            # which test builds write to this file where /dev/uinput is missing.
            QV_TEST_UINPUT_LOG=os.path.join(self.dir, "uinput.events"),
            GSETTINGS_BACKEND="memory",
            GDK_BACKEND="x11",
            NO_AT_BRIDGE="1",
            LANG="C.UTF-8",
        )
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_SESSION_TYPE", None)
        env.update({k: v for k, v in extra.items() if v is not None})
        return env

    def portal_control(self, line):
        self.portal.stdin.write(line + "\n")
        self.portal.stdin.flush()
        answer = self.portal.stdout.readline().strip()
        if answer != "ok " + line:
            raise RuntimeError(f"fake portal: {answer!r}")

    def portal_calls(self):
        try:
            with open(self.portal_log) as f:
                return [l.strip() for l in f]
        except FileNotFoundError:
            return []

    @contextlib.contextmanager
    def session(self, args=("--automation",), **env):
        """A WebDriver session on a freshly started program."""
        # KORVANE_E2E_LOGDIR keeps the program's output after the test.
        log_dir = os.environ.get("KORVANE_E2E_LOGDIR") or self.dir
        os.makedirs(log_dir, exist_ok=True)
        log = os.path.join(log_dir, f"webdriver-{time.monotonic_ns()}.log")
        driver = webdriver.Driver(env=self.env(**env), log_path=log)
        try:
            s = driver.session(app_binary(), list(args))
            s.set_timeouts(int(webdriver.hang_limit() * 1000))
            # The page has loaded once the bridge answers.
            wait_until(lambda: s.execute("return !!window.__KORVANE__ && document.readyState === 'complete'"))
            try:
                yield s
            finally:
                s.close()
        except Exception:
            with open(log, "rb") as f:
                sys.stderr.write(f.read().decode(errors="replace")[-4000:])
            raise
        finally:
            driver.stop()

    def close(self):
        for p in reversed(self._procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.portal.stdin:
            with contextlib.suppress(Exception):
                self.portal.stdin.close()
        if self.portal.stdout:
            with contextlib.suppress(Exception):
                self.portal.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SessionTestCase(unittest.TestCase):
    """One program in its own sandbox and one WebDriver session, shared by the
    tests of a class (they run in name order on it)."""

    scheme = 0  # the colour scheme the fake portal reports
    log_prefix = None  # keep the program's output in a directory of this prefix

    @classmethod
    def session_env(cls, sandbox):
        """Extra environment of the program, decided once the sandbox exists."""
        return {}

    @classmethod
    def setUpClass(cls):
        if cls.log_prefix:
            # The program's output (console messages of the page included) goes to
            # the driver's log in this directory.
            cls.log_dir = tempfile.mkdtemp(prefix=cls.log_prefix)
            os.environ["KORVANE_E2E_LOGDIR"] = cls.log_dir
        cls.sandbox = Sandbox(scheme=cls.scheme)
        try:
            cls._cm = cls.sandbox.session(**cls.session_env(cls.sandbox))
            cls.s = cls._cm.__enter__()
        except Exception:
            cls.sandbox.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls._cm.__exit__(None, None, None)
        finally:
            cls.sandbox.close()


def program_pid(session):
    """The pid of the program the session's driver started."""
    pid = session.driver.proc.pid
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return None
    return children[0] if children else None


def process_gone(pid):
    """True once the process has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


# --- X11 ---------------------------------------------------------------------


def windows_of(pid, name="Korvane", env=None):
    out = subprocess.run(
        ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", f"^{name}$"],
        capture_output=True,
        text=True,
        env=env,
    ).stdout.split()
    return [int(w) for w in out]


def geometry(wid, env=None):
    """(x, y, width, height) as xwininfo reports them."""
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True, check=True, env=env).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"])


def min_size_hint(wid):
    out = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("program specified minimum size:"):
            w, h = line.split(":")[1].strip().split(" by ")
            return int(w), int(h)
    return None


def capture_rgb(wid):
    """The window's pixels as (width, height, bytes RGB)."""
    xwd = subprocess.run(["xwd", "-silent", "-id", str(wid)], capture_output=True, check=True).stdout
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
    size = subprocess.run([convert, "xwd:-", "-format", "%w %h", "info:"], input=xwd, capture_output=True, check=True)
    w, h = (int(v) for v in size.stdout.split())
    raw = subprocess.run([convert, "xwd:-", "-depth", "8", "rgb:-"], input=xwd, capture_output=True, check=True).stdout
    return w, h, raw


_x11 = None
_x_errors = []


def _xlib():
    """libX11 and libXcomposite through ctypes. X errors are collected in
    `_x_errors` instead of ending the process (Xlib's default handler exits)."""
    global _x11
    if _x11 is not None:
        return _x11
    import ctypes
    import ctypes.util

    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    comp = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xcomposite"))
    vp, ul = ctypes.c_void_p, ctypes.c_ulong
    x11.XOpenDisplay.restype = vp
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ul
    x11.XInternAtom.argtypes = [vp, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [vp, ul, ctypes.c_int, ctypes.c_long, vp]
    x11.XClearArea.argtypes = [vp, ul, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_int]
    x11.XFlush.argtypes = [vp]
    x11.XSync.argtypes = [vp, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [vp]
    comp.XCompositeRedirectWindow.argtypes = [vp, ul, ctypes.c_int]
    comp.XCompositeUnredirectWindow.argtypes = [vp, ul, ctypes.c_int]

    class ErrorEvent(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("display", vp),
            ("resourceid", ul),
            ("serial", ul),
            ("error_code", ctypes.c_ubyte),
            ("request_code", ctypes.c_ubyte),
            ("minor_code", ctypes.c_ubyte),
        ]

    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, vp, ctypes.POINTER(ErrorEvent))

    def on_error(_dpy, event):
        e = event.contents
        _x_errors.append((e.error_code, e.request_code, e.resourceid))
        return 0

    x11.korvane_error_handler = handler_type(on_error)  # kept alive with the library
    x11.XSetErrorHandler.argtypes = [handler_type]
    x11.XSetErrorHandler(x11.korvane_error_handler)
    x11.composite = comp
    _x11 = x11
    return x11


@contextlib.contextmanager
def own_contents(wid):
    """Within the block, `capture_rgb(wid)` shows what the window itself drew,
    even where other windows lie over it: the tests share one display without
    a window manager, so every window opens at (0, 0). The window is
    redirected to a pixmap of its own (Composite) and asked to draw itself
    again (an Expose for its whole area)."""
    x11 = _xlib()
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the display")
    automatic = 0  # CompositeRedirectAutomatic: the server still shows the window
    try:
        x11.composite.XCompositeRedirectWindow(dpy, wid, automatic)
        x11.XClearArea(dpy, wid, 0, 0, 0, 0, 1)
        x11.XSync(dpy, 0)
        yield
    finally:
        x11.composite.XCompositeUnredirectWindow(dpy, wid, automatic)
        x11.XCloseDisplay(dpy)  # also ends the redirection


def close_window(wid):
    """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
    import ctypes

    x11 = _xlib()

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
            ("pad", ctypes.c_long * 24),  # XEvent is larger than this member
        ]

    dpy = x11.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the display")
    try:
        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = wid
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        errors = len(_x_errors)
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
        x11.XSync(dpy, 0)
        if len(_x_errors) > errors:
            raise RuntimeError(f"closing window {wid:#x} failed: X error {_x_errors[-1]}")
    finally:
        x11.XCloseDisplay(dpy)


def save_png(wid, path):
    xwd = subprocess.run(["xwd", "-silent", "-id", str(wid)], capture_output=True, check=True).stdout
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
    subprocess.run([convert, "xwd:-", path], input=xwd, check=True)


def sha256_of_dist():
    root = dist_dir()
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            full = os.path.join(base, name)
            rel = "/" + os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out
