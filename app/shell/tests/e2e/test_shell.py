"""End-to-end tests of the window shell: WebKitWebDriver drives the real
window of the program under Xvfb (see harness.py for the set-up)."""

import contextlib
import json
import os
import shutil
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


needs_display = harness.needs_display


class SessionCase(harness.SessionTestCase):
    """One program and one WebDriver session shared by the tests of a class."""

    def call(self, expression, *args, timeout=None):
        return self.s.call(expression, *args, timeout=timeout)

    def invoke(self, cmd, args=None):
        return self.call("window.__KORVANE__.invoke(args[0], args[1])", cmd, args if args is not None else {})

    def shell(self, op, args=None):
        return self.call("window.__KORVANE__.shell(args[0], args[1])", op, args if args is not None else {})


@needs_display
class PageAndBridge(SessionCase):
    @classmethod
    def session_env(cls, sandbox):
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

    def test_deeply_nested_messages_are_refused_and_the_program_lives_on(self):
        too_deep = "message to the back end nested deeper than 128 levels"
        # Through the bridge: JSON.stringify still writes 12 000 levels.
        self.assertEqual(
            self.call("(() => { let a = []; for (let i = 0; i < 12000; i++) a = [a];"
                      " return window.__KORVANE__.invoke('get_config', a); })()"),
            {"err": too_deep},
        )
        # Raw messages past the bridge, 100 000 levels deep, for a command, an
        # unknown name, a shell operation and a message without a name; each
        # is answered once, with the refusal.
        answers = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const deep = '['.repeat(100000) + ']'.repeat(100000);
            const texts = [
              '{"cmd":"get_config","args":' + deep + '}',
              '{"cmd":"read_script","args":{"name":' + deep + '}}',
              '{"cmd":"no_such_command","args":' + deep + '}',
              '{"op":"window.show","args":' + deep + '}',
              '{"args":' + deep + '}',
            ];
            const handler = window.webkit.messageHandlers.korvane;
            Promise.all(texts.map((t) => handler.postMessage(t).then((a) => JSON.parse(a), (e) => ({rejected: String(e)}))))
              .then(done);
            """,
            timeout=60,
        )
        self.assertEqual(answers, [{"err": too_deep}] * 5)
        self.assertEqual(self.invoke("nope"), {"err": "Command nope not found"})
        self.assertIn("ok", self.invoke("get_config"))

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
            // A worker from a blob would run code the page assembled itself.
            let worker = 'blocked';
            try {
              const w = new Worker(URL.createObjectURL(new Blob(['postMessage(1)'], {type: 'text/javascript'})));
              w.onmessage = () => { worker = 'ran'; };
            } catch (e) { worker = 'blocked'; }
            fetch('https://example.org/').then(() => 'fetched', () => 'blocked').then((net) =>
              setTimeout(() => done({inline: !!window.__inlineRan, handler: !!window.__handlerRan, evalBlocked, net,
                                     worker}), 300));
            """
        )
        self.assertEqual(result, {"inline": False, "handler": False, "evalBlocked": True, "net": "blocked",
                                  "worker": "blocked"})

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
        harness.wait_until(lambda: self.shell("window.innerSize") == {"ok": {"width": 1280, "height": 800}})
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
        # (and the keyboard layout, where the desktop names one, and how the
        # portal's input reaches the captured screen)
        status = self.invoke("runtime_status")
        self.assertTrue(status.get("ok", {}).get("input_geometry", "").startswith("Bildschirm "), status)
        self.assertEqual({k: v for k, v in status.get("ok", {}).items() if k not in ("keyboard_layout", "input_geometry")}, {"ready": True, "anchor_count": 0}, status)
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
        captured = self.call("window.__capture")
        self.assertIn("ok", captured["ok"], captured)
        self.assertTrue(captured["ok"]["ok"].endswith(".png"), captured)
        self.assertTrue(harness.wait_until(lambda: self.shell("window.isVisible") == {"ok": True}))


@needs_display
class ScriptedDialogs(SessionCase):
    @classmethod
    def session_env(cls, sandbox):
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

    def test_answers_given_as_text_arrive_whole_small_or_large(self):
        item = json.dumps({"name": "Knopf", "text": TRICKY["escapes"] + TRICKY["umlauts"], "nested": TRICKY["nested"]})
        # A few bytes come with the reply itself; 4 MB are fetched from the shell.
        for times in (1, 20000):
            answer = self.invoke("echo_text", {"text": item, "times": times})
            self.assertIn("ok", answer, str(answer)[:300])
            self.assertEqual(len(answer["ok"]), times)
            self.assertEqual(answer["ok"][0], json.loads(item))
            self.assertEqual(answer["ok"][-1], json.loads(item))
        self.assertEqual(self.invoke("echo_text", {"text": "\"x\"", "times": 3}), {"ok": ["x", "x", "x"]})

    def test_a_fetched_answer_is_served_once_and_only_to_the_page(self):
        result = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            const realFetch = window.fetch;
            let at = null;
            window.fetch = (url, init) => { at = String(url); return realFetch(url, init); };
            window.__KORVANE__.invoke('echo_text', {text: '"' + 'x'.repeat(70000) + '"'})
              .then((v) => realFetch(at).then((again) => done({n: v.length, len: v[0].length, at, again: again.status})),
                    (e) => done({err: String(e)}));
            """
        )
        # The bridge keeps the fetch it found at its start, so the page's own
        # replacement never saw the address.
        self.assertEqual(result["n"], 1, result)
        self.assertEqual(result["len"], 70000, result)
        self.assertIsNone(result["at"], result)
        missing = self.s.execute_async(
            """
            const done = arguments[arguments.length - 1];
            fetch('korvane://app/__shell__/answer/1').then((r) => done(r.status), (e) => done(String(e)));
            """
        )
        self.assertEqual(missing, 404)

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
        self.assertTrue(harness.wait_until(self.dark))
        self.sandbox.portal_control("scheme 2")
        self.assertTrue(harness.wait_until(lambda: not self.dark()))
        self.sandbox.portal_control("scheme 1")
        self.assertTrue(harness.wait_until(self.dark))
        self.assertIn("org.freedesktop.portal.Settings.ReadOne", self.sandbox.portal_calls())


@needs_display
@needs_display
@unittest.skipUnless(KIND == "test-app", "needs the test app's commands")
class ClosingWaitsForThePage(unittest.TestCase):
    """Closing the window gives the page's close hooks a bounded time; what
    they write before the program ends is there afterwards."""

    def close_and_wait(self, hooks_js):
        sandbox = harness.Sandbox()
        try:
            with sandbox.session() as s:
                note = os.path.join(sandbox.dir, "note.txt")
                s.execute(hooks_js, note)
                pid = harness.program_pid(s)
                wins = harness.wait_until(lambda: harness.windows_of(pid))
                self.assertTrue(wins, "no window")
                started = time.monotonic()
                harness.close_window(wins[0])
                self.assertTrue(harness.wait_until(lambda: harness.process_gone(pid), 60), "the program did not end")
                took = time.monotonic() - started
                with contextlib.suppress(FileNotFoundError), open(note) as f:
                    return f.read(), took
                return None, took
        finally:
            sandbox.close()

    def test_a_slow_save_is_written_before_the_program_ends(self):
        text, took = self.close_and_wait(
            "const K = window.__KORVANE__, path = arguments[0];"
            "K.onClose(() => { throw new Error('one failing hook'); });"
            "K.onClose(() => K.invoke('slow', {ms: 600}).then(() => K.invoke('write_note', {path, text: 'gespeichert'})));"
        )
        self.assertEqual(text, "gespeichert")
        self.assertGreaterEqual(took, 0.6)

    def test_a_hook_that_never_ends_does_not_keep_the_window(self):
        text, _ = self.close_and_wait("window.__KORVANE__.onClose(() => new Promise(() => {}));")
        self.assertIsNone(text)

    def test_a_removed_hook_is_not_run(self):
        text, _ = self.close_and_wait(
            "const K = window.__KORVANE__, path = arguments[0];"
            "const off = K.onClose(() => K.invoke('write_note', {path, text: 'nein'})); off();"
        )
        self.assertIsNone(text)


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
        self.assertTrue(harness.wait_until(lambda: harness.geometry(wid)[2:] == (1280, 800)))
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

        self.assertTrue(harness.wait_until(at_least_minimum), f"the window stayed at {harness.geometry(wid)[2:]}")

    def test_closing_the_window_ends_the_process(self):
        wid = self.start()
        if os.environ.get("KORVANE_E2E_SCREENSHOT"):
            time.sleep(3)
            harness.save_png(wid, os.environ["KORVANE_E2E_SCREENSHOT"])
        harness.close_window(wid)
        # waitpid with a generous limit: tearing down WebKit's processes is
        # slow on a loaded machine.
        self.assertEqual(self.proc.wait(timeout=60), 0)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"), "needs Xvfb and xdotool")
class SmallScreens(unittest.TestCase):
    """The window opens on screens smaller than its configured 1280x800, each a
    real Xvfb of that size (no window manager, so no title bar is drawn; the
    shell leaves room for one)."""

    CASES = [
        # screen, expected content size
        ((1280, 720), (1280, 680)),  # the test desktop's size
        ((1366, 768), (1280, 728)),  # a common laptop
        ((1024, 600), (1024, 640)),  # too low for the minimum: the minimum height holds
        ((800, 600), (960, 640)),  # smaller than the minimum both ways
        ((1920, 1080), (1280, 800)),  # large enough: as configured
    ]

    def test_the_window_fits_the_work_area_keeping_its_minimum(self):
        for (sw, sh), expected in self.CASES:
            with self.subTest(screen=f"{sw}x{sh}"):
                with xvfb(sw, sh) as display, contextlib.closing(harness.Sandbox()) as box:
                    proc = subprocess.Popen(
                        [harness.app_binary()], env=box.env(DISPLAY=display, QV_TEST_HOLD_PAGE="1"),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    )
                    try:
                        env = dict(os.environ, DISPLAY=display)
                        wins = harness.wait_until(lambda: harness.windows_of(proc.pid, env=env), 60)
                        self.assertEqual(len(wins or []), 1, "no window appeared")
                        harness.wait_until(lambda: harness.geometry(wins[0], env)[2:] == expected)
                        x, y, w, h = harness.geometry(wins[0], env)
                        self.assertEqual((w, h), expected)
                        if (sw, sh) >= expected:
                            self.assertLessEqual(y + h, sh, "the window runs below the screen")
                            self.assertLessEqual(x + w, sw, "the window runs past the screen")
                    finally:
                        proc.kill()
                        proc.wait()


@contextlib.contextmanager
def xvfb(width, height):
    r, w = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(w)
    try:
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield f":{number}"
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
