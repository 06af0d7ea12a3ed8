"""End-to-end tests of the window shell: WebKitWebDriver drives the real
window of the program under Xvfb (see harness.py for the set-up)."""

import json
import os
import subprocess
import time
import unittest

import harness

KIND = os.environ.get("KORVANE_E2E_KIND", "korvane")  # "korvane" or "test-app"

# Texts that must survive the trip as bound arguments, byte for byte.
TRICKY = {
    "quotes": "a'b\"c`d${x}",
    "markup": "</script><script>window.__pwned=1</script>",
    "escapes": "back\\slash \n newline \u2028 \u2029 \t",
    "umlauts": "Größe · Überprüfung ✓ 😀",
    "nested": [1, 2.5, None, True, {"k": "v"}],
}


def needs_display(cls):
    return unittest.skipUnless(harness.have_display(), "needs a display and WebKitWebDriver (tests/with-test-env)")(cls)


class SessionCase(unittest.TestCase):
    """One program and one WebDriver session shared by the tests of a class."""

    scheme = 0
    extra_env = {}

    @classmethod
    def setUpClass(cls):
        cls.sandbox = harness.Sandbox(scheme=cls.scheme)
        cls._cm = cls.sandbox.session(**cls.session_env())
        try:
            cls.s = cls._cm.__enter__()
        except Exception:
            cls.sandbox.close()
            raise

    @classmethod
    def session_env(cls):
        return dict(cls.extra_env)

    @classmethod
    def tearDownClass(cls):
        try:
            cls._cm.__exit__(None, None, None)
        finally:
            cls.sandbox.close()

    def call(self, expression, *args, timeout=30):
        return self.s.call(expression, *args, timeout=timeout)

    def invoke(self, cmd, args=None):
        return self.call("window.__KORVANE__.invoke(args[0], args[1])", cmd, args if args is not None else {})

    def shell(self, op, args=None):
        return self.call("window.__KORVANE__.shell(args[0], args[1])", op, args if args is not None else {})


@needs_display
class PageAndBridge(SessionCase):
    @classmethod
    def session_env(cls):
        cls.dialog_dir = None
        return {}

    def test_entry_page(self):
        self.assertEqual(self.s.title(), "Korvane")
        self.assertTrue(self.s.url().startswith("korvane://app/"))
        page = self.s.execute(
            "return {lang: document.documentElement.lang,"
            " app: !!document.getElementById('app'),"
            " modules: document.querySelectorAll('script[type=module]').length,"
            " styles: document.querySelectorAll('link[rel=stylesheet]').length,"
            " charset: document.characterSet};"
        )
        self.assertEqual(page, {"lang": "de", "app": True, "modules": 1, "styles": 1, "charset": "UTF-8"})

    def test_commands_answer_with_result_or_error_text(self):
        default = {"ok": {"screen_width": 1920, "screen_height": 1080, "recorder_crop_radius": 100}}
        if KIND == "korvane":
            # The real page bootstraps at mount, which takes the screen size from
            # a screenshot (the fake portal's is 64×48) once it has one.
            detected = {"ok": {"screen_width": 64, "screen_height": 48, "recorder_crop_radius": 100}}
            self.assertIn(self.invoke("get_config"), (default, detected))
        else:
            self.assertEqual(self.invoke("get_config"), default)
        self.assertEqual(self.invoke("nope"), {"err": "Command nope not found"})
        # Arguments that cannot be sent at all reject with a text, not an exception object.
        self.assertEqual(
            self.call("(() => { const a = {}; a.self = a; return window.__KORVANE__.invoke('get_config', a); })()"),
            {"err": "JSON.stringify cannot serialize cyclic structures."},
        )

    def test_unlisted_shell_operations_are_refused(self):
        for op in ("window.close", "window.setTitle", "window.create", "webview.create", "window.startDragging"):
            self.assertEqual(self.shell(op, {"title": "x"}), {"err": f"shell operation `{op}` is not allowed"}, op)
        self.assertEqual(self.s.title(), "Korvane")
        self.assertEqual(self.shell("window.title"), {"ok": "Korvane"})

    def test_app_name_and_version(self):
        self.assertEqual(self.call("window.__KORVANE__.app.getName()"), {"ok": "Korvane"})
        self.assertEqual(self.call("window.__KORVANE__.app.getVersion()"), {"ok": "0.1.0"})

    def test_hide_show_focus(self):
        self.assertEqual(self.call("window.__KORVANE__.window.hide()"), {"ok": None})
        self.assertEqual(self.shell("window.isVisible"), {"ok": False})
        self.assertEqual(self.call("window.__KORVANE__.window.show()"), {"ok": None})
        self.assertEqual(self.shell("window.isVisible"), {"ok": True})
        self.assertEqual(self.call("window.__KORVANE__.window.setFocus()"), {"ok": None})
        self.assertEqual(self.shell("window.setFullscreen", {}), {
            "err": "invalid args `fullscreen` for shell operation `window.setFullscreen`: expected a boolean"})

    def test_event_from_worker_thread_reaches_listener(self):
        script = """
            const done = arguments[arguments.length - 1];
            const K = window.__KORVANE__;
            const got = [];
            const un = K.listen('qv-test-event', (e) => got.push(e));
            K.shell('test.emitFromThread', {event: 'qv-test-event', payload: arguments[0]})
              .then(() => new Promise((r) => { const t = setInterval(() => { if (got.length) { clearInterval(t); r(); } }, 10); }))
              .then(() => { un(); return K.shell('test.emitFromThread', {event: 'qv-test-event', payload: 'late'}); })
              .then(() => new Promise((r) => setTimeout(r, 300)))
              .then(() => done({got, pwned: !!window.__pwned}), (e) => done({err: String(e)}));
        """
        result = self.s.execute_async(script, TRICKY)
        self.assertEqual(result, {"got": [{"event": "qv-test-event", "payload": TRICKY}], "pwned": False})

    def test_events_arrive_in_order_while_hidden(self):
        script = """
            const done = arguments[arguments.length - 1];
            const K = window.__KORVANE__;
            const got = [];
            const un = K.listen('qv-order', (e) => got.push(e.payload));
            K.window.hide()
              .then(() => Promise.all([0, 1, 2, 3, 4, 5, 6, 7, 8, 9].map((i) =>
                  K.shell('test.emitFromThread', {event: 'qv-order', payload: i}))))
              .then(() => new Promise((r) => { const t = setInterval(() => { if (got.length >= 10) { clearInterval(t); r(); } }, 10); }))
              .then(() => K.window.show())
              .then(() => { un(); done(got.length); }, (e) => done(String(e)));
        """
        self.assertEqual(self.s.execute_async(script), 10)

    def test_navigation_and_new_windows_stay_refused(self):
        self.s.execute("window.__marker = 'still here';")
        for target in ("file:///etc/passwd", "https://example.org/", "korvane://elsewhere/index.html", "about:blank"):
            self.s.execute("location.href = arguments[0];", target)
            time.sleep(0.3)
            self.assertEqual(self.s.execute("return window.__marker || null;"), "still here", target)
            self.assertTrue(self.s.url().startswith("korvane://app/"), target)
        opened = self.s.execute(
            "return [window.open('https://example.org/'), window.open('korvane://app/index.html')].map((w) => w === null);"
        )
        self.assertEqual(opened, [True, True])
        self.assertTrue(self.s.url().startswith("korvane://app/"))

    def test_content_security_policy_blocks_injected_scripts(self):
        result = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            const img = document.createElement('img');
            img.setAttribute('onerror', 'window.__handlerRan = true');
            img.src = 'korvane://app/does-not-exist.png';
            document.body.appendChild(img);
            let evalBlocked = false;
            try { eval('1'); } catch (e) { evalBlocked = true; }
            fetch('https://example.org/').then(() => 'fetched', () => 'blocked').then((net) =>
              setTimeout(() => done({inline: !!window.__inlineRan, handler: !!window.__handlerRan, evalBlocked, net}), 300));
            """
        )
        self.assertEqual(result, {"inline": False, "handler": False, "evalBlocked": True, "net": "blocked"})

    def test_every_file_of_the_front_end_is_served_unchanged(self):
        expected = harness.sha256_of_dist()
        self.assertIn("/index.html", expected)
        result = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const hex = (b) => Array.from(new Uint8Array(b)).map((x) => x.toString(16).padStart(2, '0')).join('');
            Promise.all(arguments[0].map((p) => fetch(p).then(async (r) =>
                [p, r.status, r.headers.get('content-type'), hex(await crypto.subtle.digest('SHA-256', await r.arrayBuffer()))])))
              .then(done, (e) => done(String(e)));
            """,
            sorted(expected),
            timeout=60,
        )
        self.assertIsInstance(result, list, result)
        served = {p: sha for p, status, _, sha in result if status == 200}
        self.assertEqual(served, expected)
        types = {p: t for p, _, t, _ in result}
        for path, mime in types.items():
            if path.endswith(".js"):
                self.assertEqual(mime, "text/javascript", path)
            elif path.endswith(".css"):
                self.assertEqual(mime, "text/css", path)
            elif path.endswith(".html"):
                self.assertEqual(mime, "text/html", path)
        self.assertEqual(
            self.call("fetch('/no-such-file.js').then((r) => r.status)"),
            {"ok": 404},
        )

    def test_window_geometry_and_minimum(self):
        pid = self.s.execute("return 0;")  # session is alive
        rect = self.s.window_rect()
        self.assertEqual((rect["width"], rect["height"]), (1280, 800))
        self.assertEqual(self.shell("window.innerSize"), {"ok": {"width": 1280, "height": 800}})
        self.assertEqual(self.call("window.__KORVANE__.window.setSize(500, 400)"), {"ok": None})
        size = harness.wait_until(
            lambda: (lambda r: r if r == {"ok": {"width": 960, "height": 640}} else None)(self.shell("window.innerSize")),
            5,
        )
        self.assertEqual(size, {"ok": {"width": 960, "height": 640}})
        self.assertEqual(self.call("window.__KORVANE__.window.setSize(1280, 800)"), {"ok": None})
        harness.wait_until(lambda: self.shell("window.innerSize") == {"ok": {"width": 1280, "height": 800}}, 5)
        del pid


@needs_display
@unittest.skipUnless(KIND == "korvane", "needs the application core")
class CoreInTheWindow(SessionCase):
    """The real application core behind the bridge, on an empty HOME."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.boot = cls.s.call("window.__KORVANE__.invoke('bootstrap')", timeout=60)

    def test_first_start_builds_the_runtime_through_the_portal(self):
        self.assertIn("ok", self.boot, self.boot)
        self.assertTrue(self.boot["ok"]["project"]["root"].startswith(self.sandbox.home), self.boot)
        self.assertEqual(self.invoke("runtime_status"), {"ok": {"ready": True, "anchor_count": 0}})
        self.assertIn("org.freedesktop.portal.RemoteDesktop.Start", self.sandbox.portal_calls())

    def test_core_errors_reach_the_page_unchanged(self):
        self.assertEqual(self.invoke("read_script", {"name": "../x"}), {"err": "ungültiger Skript-Name"})
        answer = self.invoke("open_project", {})
        self.assertIn("err", answer)
        self.assertTrue(answer["err"].startswith("invalid args `path` for command `open_project`"), answer)
        self.assertEqual(self.invoke("nope"), {"err": "Command nope not found"})

    def test_page_stays_responsive_while_a_portal_waits(self):
        self.sandbox.portal_control("screenshot hold")
        try:
            self.s.execute(
                "window.__capture = window.__KORVANE__.invoke('capture_screen_hidden')"
                ".then((v) => ({ok: v}), (e) => ({err: e}));"
                "window.__capture.then((r) => { window.__captured = r; });"
            )
            self.assertTrue(harness.wait_until(
                lambda: "org.freedesktop.portal.Screenshot.Screenshot" in self.sandbox.portal_calls(), 10))
            timed = self.call(
                "(async () => { const t0 = performance.now(); const c = await window.__KORVANE__.invoke('get_config');"
                " return {ms: performance.now() - t0, c, pending: window.__captured === undefined}; })()"
            )
            self.assertIn("ok", timed, timed)
            self.assertTrue(timed["ok"]["pending"], "the capture finished before the portal answered")
            self.assertLess(timed["ok"]["ms"], 1000)
            self.assertEqual(timed["ok"]["c"]["recorder_crop_radius"], 100)
        finally:
            self.sandbox.portal_control("screenshot release")
        captured = self.call("window.__capture", timeout=30)
        self.assertIn("ok", captured["ok"], captured)
        self.assertTrue(captured["ok"]["ok"].endswith(".png"), captured)
        self.assertTrue(harness.wait_until(lambda: self.shell("window.isVisible") == {"ok": True}, 5))


@needs_display
class ScriptedDialogs(SessionCase):
    @classmethod
    def session_env(cls):
        cls.answers = os.path.join(harness.tempfile.gettempdir(), f"korvane-dialogs-{os.getpid()}")
        cls.dialog_log = cls.answers + ".log"
        with open(cls.answers, "w") as f:
            f.write("/tmp/bild.png\n-\n/tmp/projekt\n/tmp/export.rhai\n")
        return {"QV_TEST_DIALOG_SCRIPT": cls.answers, "QV_TEST_DIALOG_LOG": cls.dialog_log}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for p in (cls.answers, cls.dialog_log):
            if os.path.exists(p):
                os.remove(p)

    def test_dialogs_answer_from_the_script_in_order(self):
        K = "window.__KORVANE__.dialog"
        filters = [{"name": "Bilder", "extensions": ["png", "jpg", "jpeg", "webp", "bmp", "gif"]}]
        self.assertEqual(self.call(f"{K}.open(args[0])", {"title": "Bild", "filters": filters}), {"ok": "/tmp/bild.png"})
        self.assertEqual(self.call(f"{K}.open({{multiple: true}})"), {"ok": None})
        self.assertEqual(self.call(f"{K}.open({{directory: true, multiple: true}})"), {"ok": ["/tmp/projekt"]})
        self.assertEqual(self.call(f"{K}.save({{defaultPath: 'automation.rhai'}})"), {"ok": "/tmp/export.rhai"})
        self.assertEqual(self.call(f"{K}.save({{}})"), {"ok": None})
        self.assertEqual(self.call(f"{K}.message('Löschen fehlgeschlagen: x', {{kind: 'error'}})"), {"ok": None})
        self.assertEqual(self.call(f"{K}.open({{title: 5}})"), {"err": "invalid dialog option `title`: expected a string"})
        with open(self.dialog_log) as f:
            log = [json.loads(line) for line in f]
        self.assertEqual([e["kind"] for e in log], ["open", "open", "open", "save", "save", "message"])
        self.assertEqual(log[0]["filters"], filters)
        self.assertEqual(log[3]["defaultPath"], "automation.rhai")
        self.assertEqual(log[5]["message"], "Löschen fehlgeschlagen: x")


@needs_display
@unittest.skipUnless(KIND == "test-app", "uses the stand-in core's test commands")
class RepliesFromTheCore(SessionCase):
    def test_every_call_is_answered_exactly_once(self):
        self.assertEqual(self.invoke("throw"), {"err": "command throw failed: boom"})
        self.assertEqual(self.invoke("drop"), {"err": "command drop ended without an answer"})
        self.assertEqual(self.invoke("twice"), {"ok": "first"})
        self.assertEqual(self.invoke("fail", {"text": "kein Projekt geöffnet"}), {"err": "kein Projekt geöffnet"})
        self.assertEqual(self.invoke("echo", {"a": TRICKY}), {"ok": {"a": TRICKY}})

    def test_slow_replies_from_other_threads_do_not_block_the_page(self):
        result = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const K = window.__KORVANE__;
            const order = [];
            const slow = K.invoke('slow', {ms: 800}).then((v) => order.push(v));
            const t0 = performance.now();
            K.invoke('get_config').then(() => order.push('config:' + (performance.now() - t0 < 500)))
              .then(() => slow).then(() => done(order));
            """
        )
        self.assertEqual(result, ["config:true", "slow done"])

    def test_window_operations_from_a_worker_thread(self):
        self.assertEqual(self.invoke("window_from_thread", {"op": "hide"}), {"ok": None})
        self.assertEqual(self.shell("window.isVisible"), {"ok": False})
        self.assertEqual(self.invoke("window_from_thread", {"op": "show"}), {"ok": None})
        self.assertEqual(self.shell("window.isVisible"), {"ok": True})
        self.assertEqual(self.invoke("window_from_thread", {"op": "focus"}), {"ok": None})

    def test_cursor_position_from_a_worker_thread(self):
        subprocess.run(["xdotool", "mousemove", "321", "123"], check=True)
        self.assertEqual(self.invoke("cursor_from_thread"), {"ok": [321, 123]})


@needs_display
class ColourScheme(SessionCase):
    scheme = 1

    def dark(self):
        return self.s.execute("return matchMedia('(prefers-color-scheme: dark)').matches;")

    def test_follows_the_settings_portal(self):
        self.assertTrue(harness.wait_until(self.dark, 5))
        self.sandbox.portal_control("scheme 2")
        self.assertTrue(harness.wait_until(lambda: not self.dark(), 5))
        self.sandbox.portal_control("scheme 1")
        self.assertTrue(harness.wait_until(self.dark, 5))
        self.assertIn("org.freedesktop.portal.Settings.ReadOne", self.sandbox.portal_calls())


@needs_display
class Storage(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        sandbox = harness.Sandbox()
        try:
            with sandbox.session() as s:
                self.assertIsNone(s.execute("return localStorage.getItem('korvane_e2e');"))
                s.execute("localStorage.setItem('korvane_e2e', 'bleibt');")
            with sandbox.session() as s:
                self.assertEqual(s.execute("return localStorage.getItem('korvane_e2e');"), "bleibt")
            self.assertTrue(os.path.isdir(os.path.join(sandbox.home, ".local/share/korvane")))
        finally:
            sandbox.close()


@needs_display
class WindowWithoutPage(unittest.TestCase):
    """The program started as a user starts it (no automation)."""

    def setUp(self):
        self.sandbox = harness.Sandbox()
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.sandbox.close()

    def start(self, **env):
        self.proc = subprocess.Popen(
            [harness.app_binary()], env=self.sandbox.env(**env), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        # Mapped as X reports it; a loaded machine may take long to get there.
        wins = harness.wait_until(lambda: harness.windows_of(self.proc.pid), 60)
        self.assertTrue(wins, "no window appeared")
        self.assertEqual(len(wins), 1, "more than one window")
        return wins[0]

    def test_background_before_the_page_paints_and_size_hints(self):
        wid = self.start(QV_TEST_HOLD_PAGE="1")
        self.assertTrue(harness.wait_until(lambda: harness.geometry(wid)[2:] == (1280, 800), 30))
        self.assertEqual(harness.min_size_hint(wid), (960, 640))

        def background_share():
            try:
                w, h, rgb = harness.capture_rgb(wid)
            except subprocess.CalledProcessError:
                return None
            pixels = [rgb[i:i + 3] for i in range(0, len(rgb), 3 * 97)]
            return (w, h), sum(1 for p in pixels if p == bytes((0x1E, 0x29, 0x3B))) / len(pixels)

        def drawn():
            shot = background_share()
            return shot if shot and shot[1] > 0.99 else None

        # The window draws once it has been mapped: look until it has (or the
        # time is up), at its own contents, which other tests' windows on the
        # shared display may cover.
        with harness.own_contents(wid):
            shot = harness.wait_until(drawn, 30, interval=0.25) or background_share()
        self.assertIsNotNone(shot, "the window could not be captured")
        size, share = shot
        self.assertEqual(size, (1280, 800))
        self.assertGreater(share, 0.99, f"only {share:.3f} of the window shows #1e293b")
        # Resizing below the minimum by the X server: the window puts itself
        # back to at least 960x640. (xdotool has waited for the server to
        # resize, so the size read next is the server's 500x400 until the
        # window answers.)
        subprocess.run(["xdotool", "windowsize", str(wid), "500", "400"], check=True)

        def at_least_minimum():
            _, _, cw, ch = harness.geometry(wid)
            return cw >= 960 and ch >= 640

        self.assertTrue(harness.wait_until(at_least_minimum, 30), f"the window stayed at {harness.geometry(wid)[2:]}")

    def test_closing_the_window_ends_the_process(self):
        wid = self.start()
        if os.environ.get("KORVANE_E2E_SCREENSHOT"):
            time.sleep(3)
            harness.save_png(wid, os.environ["KORVANE_E2E_SCREENSHOT"])
        harness.close_window(wid)
        # waitpid with a generous limit: tearing down WebKit's processes is
        # slow on a loaded machine.
        self.assertEqual(self.proc.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
