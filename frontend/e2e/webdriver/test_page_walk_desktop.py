"""The page where a user meets it, on the real program on the headless GNOME
desktop (a maximised window on its 1280×720 screen, the log open), driven by
WebKitWebDriver: a new anchor cut twice from one countdown capture (the first
store 500 ms after the first cut keeps the cropper open), the image count after
a deleted sample, the test and recorder buttons above the fold, the recorder's
refusal without an F8 device before its countdown, the English code reference,
the script editor's token colours and the new-project dialog in the dark
theme, and a start refused for a project another Korvane holds.

Screenshots go to KORVANE_E2E_LOGDIR when it is set. Runs under
tests/desktop/with-gnome-desktop; skips without it or WebKitWebDriver.
"""

import fcntl
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_capture_desktop import draw_cut, leave_overview, on_desktop  # noqa: E402

import harness  # noqa: E402
import webdriver  # noqa: E402

STATUS = "return (document.querySelector('[data-testid=status]')?.textContent || '').replace(/\\s+/g, ' ').trim()"
# Two cuts of GNOME's top bar (static while the test runs): "Activities" and the power icon.
CUTS = ({"x": 3, "y": 3, "w": 108, "h": 26}, {"x": 1247, "y": 7, "w": 16, "h": 16})
HOME = os.environ.get("HOME", "")

# Contrast (WCAG) of a computed colour against another, in the page.
CONTRAST_JS = """
const parse = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);
const lum = (rgb) => rgb.map((v) => v / 255)
  .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
  .reduce((s, c, i) => s + c * [0.2126, 0.7152, 0.0722][i], 0);
const ratio = (a, b) => { const [hi, lo] = [lum(parse(a)), lum(parse(b))].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
// the colour painted behind an element: the first ancestor with an opaque background
const behind = (el) => {
  for (let e = el; e; e = e.parentElement) {
    const bg = getComputedStyle(e).backgroundColor;
    const m = bg.match(/[\\d.]+/g);
    if (m && (m.length < 4 || Number(m[3]) > 0.9)) return bg;
  }
  return 'rgb(255, 255, 255)';
};
"""

# Whether an element is in sight as its pane first shows it: inside every
# scrolling box around it, inside the window and not covered.
IN_SIGHT_JS = """
const el = document.querySelector(arguments[0]);
if (!el) return arguments[0] + ' missing';
const r = el.getBoundingClientRect();
for (let box = el.parentElement; box; box = box.parentElement) {
  const st = getComputedStyle(box);
  if (!/(auto|scroll|hidden)/.test(st.overflowY + st.overflowX)) continue;
  const b = box.getBoundingClientRect();
  if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5)
    return `${arguments[0]} at ${Math.round(r.top)}-${Math.round(r.bottom)}, outside ${box.className} ${Math.round(b.top)}-${Math.round(b.bottom)}`;
}
if (r.bottom > window.innerHeight) return arguments[0] + ' below the window';
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return hit && el.contains(hit) ? null : `${arguments[0]} covered by ${hit && hit.className}`;
"""


class DesktopPage:
    """A korvane started as a user starts it on the desktop, for one test class."""

    lock_projects = False

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korvane-page-walk-")
        cls.shots = os.environ.get("KORVANE_E2E_LOGDIR")
        cls.locks = []
        cls.driver = None
        if cls.lock_projects:
            # another Korvane's lock (an flock on the project's folder) on every project it could open
            base = os.path.join(HOME, "Korvane")
            for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
                fd = os.open(os.path.join(base, name), os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                cls.locks.append(fd)
                # the program of the class before may still be ending and holding its project
                if not harness.wait_until(lambda: cls._try_lock(fd), None, 0.1):
                    cls._stop()
                    raise RuntimeError(f"{name} stays locked by another process")
        log = os.path.join(cls.shots or cls.dir, f"webdriver-page-walk-{cls.__name__}.log")
        try:
            limit_ms = int(webdriver.hang_limit() * 1000)
            cls.driver, cls.s = harness.start_on_gnome_desktop(cls.dir, log, timeout_ms=limit_ms)
        except Exception:
            cls._stop()
            raise

    @staticmethod
    def _try_lock(fd):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    @classmethod
    def _stop(cls):
        if cls.driver:
            cls.driver.stop()
        for fd in cls.locks:
            os.close(fd)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        pid = harness.program_pid(cls.s)
        try:
            cls.s.close()
        finally:
            cls._stop()
        # the next class starts its own program: this one has left the bus name and its project
        if pid and not harness.wait_until(lambda: harness.process_gone(pid)):
            os.kill(pid, 9)

    def js(self, expression):
        return self.s.execute("return " + expression)

    def wait_js(self, expression, timeout=None):
        return harness.wait_until(lambda: self.js(expression), timeout, 0.1)

    def invoke(self, cmd, args=None):
        r = self.s.call("window.__KORVANE__.invoke(arguments[0], arguments[1])", cmd, args or {})
        self.assertIn("ok", r, f"{cmd}: {r}")
        return r["ok"]

    def click(self, selector):
        self.assertTrue(self.wait_js(f"!!document.querySelector({selector!r})"), f"{selector} not shown")
        self.s.execute("document.querySelector(arguments[0]).click()", selector)

    def click_button(self, label, within="document"):
        found = self.wait_js(
            f"[...{within}.querySelectorAll('button')].some((b) => b.textContent.trim() === {label!r})"
        )
        self.assertTrue(found, f"no button {label!r}")
        self.s.execute(
            f"[...{within}.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]).click()",
            label,
        )

    def set_field(self, selector, value, event="input"):
        self.s.execute(
            "const el = document.querySelector(arguments[0]); el.value = arguments[1];"
            "el.dispatchEvent(new Event(arguments[2], {bubbles: true}));",
            selector,
            value,
            event,
        )

    def painted(self):
        self.s.call("new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)))")

    def shot(self, name):
        if self.shots:
            self.painted()
            with open(os.path.join(self.shots, name + ".png"), "wb") as f:
                f.write(self.s.screenshot_png())

    def tab(self, name):
        self.click(f"[data-tab={name}]")
        self.assertTrue(self.wait_js(f"!!document.querySelector('[data-pane={name}]:not([hidden])')"), name)

    def choose_theme(self, theme):
        self.tab("settings")
        self.click(f"[data-theme-option={theme}] input")
        self.assertTrue(self.wait_js(f"getComputedStyle(document.documentElement).colorScheme === {theme!r}"), theme)

    def in_sight(self, selector):
        return self.s.execute(IN_SIGHT_JS, selector)

    def ready(self):
        status = harness.wait_until(lambda: self.s.execute(STATUS).startswith("Runtime bereit"), None, 0.2)
        self.assertTrue(status, self.s.execute(STATUS))


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop and WebKitWebDriver")
class PageWalkOnGnomeDesktop(DesktopPage, unittest.TestCase):
    """One start; the tests run in name order on it."""

    maxDiff = None

    def setUp(self):
        self.ready()

    def root(self):
        return self.invoke("current_project")["root"]

    def stored_samples(self, name):
        for a in self.invoke("list_anchors"):
            if a["name"] == name:
                return [s["path"] for s in a["samples"]]
        return None

    def cut(self, c):
        """Draws the cut with mouse events at the cropper image's scale and keeps it."""
        draw_cut(self.s, c)
        self.assertRegex(self.js("document.querySelector('[data-readout]').textContent.trim()"), r"Auswahl: \d+ × \d+ px")
        self.click("[data-crop-save]")

    def test_1_a_new_anchor_takes_two_cuts_of_one_capture(self):
        self.assertTrue(harness.wait_until(leave_overview, 20, 0.5), "GNOME's overview stays open")
        self.click(".qv-anchor-list .add")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-testid=anchor-name]')"))
        self.set_field("[data-testid=anchor-name]", "knopf")
        self.s.execute("document.querySelector('[data-testid=anchor-name]').blur()")
        self.s.execute(
            "const f = document.querySelector('[data-countdown]');"
            "f.value = '1'; f.dispatchEvent(new Event('input', {bubbles: true})); f.blur();"
            "document.querySelector('[data-capture-countdown]').click();"
        )
        opened = self.wait_js(
            "(() => { const i = document.querySelector('.qv-cropper img');"
            " return !!(i && i.naturalWidth && i.getBoundingClientRect().width); })()"
        )
        self.assertTrue(opened, "the cropper did not open after the countdown")
        self.s.call("document.querySelector('.qv-cropper img').decode()")
        self.cut(CUTS[0])
        # the first store (500 ms after the cut) names the anchor on disk
        stored = harness.wait_until(lambda: self.stored_samples("knopf"), None, 0.1)
        self.assertEqual(len(stored or []), 1, stored)
        settled = self.wait_js("document.querySelector('[data-testid=autosave]')?.dataset.status === 'saved'")
        self.assertTrue(settled, "the autosave did not settle")
        self.painted()
        self.shot("page-walk-cropper-after-first-store")
        self.assertTrue(self.js("!!document.querySelector('.qv-cropper img')"), "the first store closed the cropper")
        self.assertTrue(self.js("!!document.querySelector('[data-saved-count]')"), "the cropper forgot its cut")

        self.cut(CUTS[1])
        two = self.wait_js("/\\b2 Samples\\b/.test(document.querySelector('[data-saved-count]')?.textContent)")
        self.assertTrue(two, self.js("document.body.innerText.slice(0, 600)"))
        self.click("[data-crop-done]")
        self.assertTrue(self.wait_js("!document.querySelector('.qv-cropper')"))
        both = harness.wait_until(lambda: len(self.stored_samples("knopf") or []) == 2, None, 0.2)
        self.assertTrue(both, self.stored_samples("knopf"))
        for path in self.stored_samples("knopf"):
            self.assertTrue(os.path.isfile(os.path.join(self.root(), "anchors", path)), path)

    def anchor_with_two_samples(self, name):
        """An anchor of two cuts of a screenshot, stored through the commands and opened in the editor."""
        capture = self.invoke("capture_screen")
        samples = []
        for c in CUTS:
            samples.append(
                self.invoke("crop_capture_to_anchor", {"captureRelativePath": capture, "anchorName": name, **c})
            )
        self.invoke(
            "save_anchor",
            {
                "anchor": {
                    "name": name,
                    "samples": [{"path": p, "click_offset": {"frac_x": 0.5, "frac_y": 0.5}} for p in samples],
                    "search_region": None,
                    "threshold": 0.85,
                    "strategies": ["GrayscaleNcc"],
                    "prefilter": False,
                }
            },
        )
        harness.reload_page(self.s)
        self.ready()
        self.click(f"[data-anchor={name}]")
        self.assertTrue(self.wait_js(f"document.querySelectorAll('.tile[data-sample^=\"{name}/\"]').length === 2"))
        return samples

    def test_2_the_list_counts_the_images_left_after_a_deleted_sample(self):
        samples = self.anchor_with_two_samples("zwei")
        meta = "document.querySelector('[data-anchor=zwei] .meta')?.textContent.trim()"
        self.assertTrue(self.wait_js(f"/^2 Bilder/.test({meta})"), self.js(meta))
        tile = f'.tile[data-sample="{samples[0]}"]'
        self.click(f"{tile} .badge.del")
        self.click_button("Löschen", "document.querySelector('[role=dialog]')")
        self.assertTrue(self.wait_js("document.body.textContent.includes('Sample gelöscht.')"))
        # at once: nothing else is saved that would read the list again
        counted = self.wait_js(f"/^1 Bild\\b/.test({meta})", 5)
        self.shot("page-walk-sample-deleted")
        self.assertTrue(counted, f"the list says {self.js(meta)!r} after the delete")
        self.assertEqual(self.stored_samples("zwei"), samples[1:])

    def test_3_test_and_record_buttons_are_above_the_fold_of_a_maximised_window(self):
        shell = "window.__KORVANE__.shell(args[0])"
        maximized = harness.wait_until(lambda: self.s.call(shell, "window.isMaximized")["ok"] is True, 20, 0.2)
        self.assertTrue(maximized, "the desktop does not keep the window maximized")
        self.assertTrue(self.js("!document.querySelector('footer.logarea').hidden"), "the log is not open")
        size = self.js("[innerWidth, innerHeight, screen.width, screen.height]")
        self.assertEqual(size[2:], [1280, 720], size)
        self.tab("anchor")
        self.click("[data-anchor=knopf]")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-pane=anchor] [data-test-btn]')"))
        self.shot("page-walk-fold-anchor")
        found = [self.in_sight("[data-pane=anchor] [data-test-btn]"), self.in_sight("[data-pane=anchor] [data-move-btn]")]
        self.tab("recorder")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-pane=recorder] [data-action=start]')"))
        self.shot("page-walk-fold-recorder")
        found.append(self.in_sight("[data-pane=recorder] [data-action=start]"))
        self.assertEqual([f for f in found if f], [], f"page {size[0]}×{size[1]} px")

    def test_4_the_recorder_refuses_before_its_countdown_without_an_f8_device(self):
        if self.invoke("get_hotkey_keys").get("f8"):
            self.skipTest("this desktop has a readable device with F8")
        self.tab("recorder")
        # every state the recorder shows from the click on
        self.s.execute(
            "const r = document.querySelector('.qv-recorder'); window.__recStates = [r.dataset.state];"
            "new MutationObserver(() => window.__recStates.push(r.dataset.state))"
            ".observe(r, {attributes: true, attributeFilter: ['data-state']});"
        )
        self.click("[data-pane=recorder] [data-action=start]")
        refused = self.wait_js("!!document.querySelector('[data-recorder-no-f8]')", 5)
        states = self.js("window.__recStates")
        self.shot("page-walk-recorder-no-f8")
        if states[-1] == "countdown":
            self.click("[data-pane=recorder] [data-action=cancel]")
        self.assertNotIn("countdown", states, "the countdown started")
        self.assertTrue(refused, f"no reason under Start (states {states})")
        reason = self.js("document.querySelector('[data-recorder-no-f8]').textContent.trim()")
        self.assertTrue(reason.startswith("„Aufnahme starten“ braucht F8"), reason)

    def test_5_the_english_code_reference_names_the_language_parameter_lang(self):
        self.tab("settings")
        self.set_field("[data-testid=language]", "en", "change")
        try:
            self.tab("reference")
            sigs = self.wait_js(
                "[...document.querySelectorAll('[data-pane=reference] td.sig code')].map((c) => c.textContent.trim())"
                ".filter((t) => t.startsWith('read_text('))"
            )
            self.shot("page-walk-reference-en")
            self.assertEqual(sigs, ["read_text(name, [lang])"])
        finally:
            self.tab("settings")
            self.set_field("[data-testid=language]", "de", "change")
            self.assertTrue(self.wait_js("document.querySelector('[data-tab=anchor]').textContent.includes('Anchor')"))

    def token_contrasts(self):
        return self.s.execute(
            CONTRAST_JS
            + "const editor = document.querySelector('[data-pane=script] .cm-editor');"
            "const bg = getComputedStyle(editor).backgroundColor;"
            "return [...editor.querySelectorAll('.cm-line span')].filter((s) => s.textContent.trim()).map((s) =>"
            " ({text: s.textContent, cls: s.className, color: getComputedStyle(s).color, bg, ratio: ratio(getComputedStyle(s).color, bg)}));"
        )

    def test_6_script_editor_tokens_read_in_both_themes(self):
        self.tab("script")
        text = (
            '// Kommentar\nlet name = "Hallo Welt";\nconst t = `Vorlage`;\n'
            'fn f(a) { let b = a.len; return b + 2.5 * 3; }\nif true && !false { click("ok"); }'
        )
        # typed as a user types (the editor closes brackets and quotes it opens itself)
        self.s.execute("document.querySelector('[data-pane=script] .cm-content').focus()")
        self.s.execute("document.execCommand('selectAll'); document.execCommand('delete');")
        self.s.execute("document.execCommand('insertText', false, arguments[0])", text)
        self.assertTrue(self.wait_js("document.querySelector('[data-pane=script] .cm-content').textContent.includes('Hallo Welt')"))
        try:
            for theme in ("dark", "light"):
                self.choose_theme(theme)
                self.tab("script")
                self.painted()
                self.shot(f"page-walk-script-{theme}")
                tokens = self.token_contrasts()
                kinds = {t["cls"] for t in tokens}
                self.assertGreaterEqual(len(kinds), 6, f"{theme}: {kinds}")
                string = [t for t in tokens if t["text"] == '"Hallo Welt"']
                self.assertTrue(string, f"{theme}: no string token in {tokens}")
                lowest = min(tokens, key=lambda t: t["ratio"])
                print(f"{theme}: {len(kinds)} kinds of token, the lowest {lowest['text']!r} at {lowest['ratio']:.2f}:1,"
                      f" the string at {string[0]['ratio']:.2f}:1", file=sys.stderr)
                low = [f"{t['text']} {t['color']} on {t['bg']} {t['ratio']:.2f}:1" for t in tokens if t["ratio"] < 4.5]
                self.assertEqual(low, [], f"{theme}: tokens below 4.5:1")
        finally:
            self.choose_theme("dark")

    def test_7_a_new_project_next_to_the_open_one_with_a_name_and_anlegen(self):
        # dark, as the test before leaves it
        self.assertEqual(self.js("getComputedStyle(document.documentElement).colorScheme"), "dark")
        self.tab("anchor")
        self.click("[data-testid=project-picker]")
        self.click_button("+ Neues Projekt anlegen…")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-testid=np-parent]')"))
        self.assertEqual(self.js("document.querySelector('[data-testid=np-parent]').value"), os.path.join(HOME, "Korvane"))
        self.set_field("[data-testid=np-name]", "Mein Workflow")
        target = os.path.join(HOME, "Korvane", "mein-workflow")
        self.assertTrue(self.wait_js(f"document.querySelector('[data-testid=np-target]')?.textContent.trim() === {target!r}"))
        contrasts = {}
        for theme in ("dark", "light"):
            # the palette as the settings set it (the modal covers the settings tab)
            self.s.execute("document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            self.painted()
            self.shot(f"page-walk-new-project-{theme}")
            contrasts[theme] = self.s.execute(
                CONTRAST_JS + "const el = document.querySelector('[data-testid=np-target]');"
                "const fg = getComputedStyle(el).color, bg = behind(el); return [fg, bg, ratio(fg, bg)];"
            )
        self.s.execute("document.documentElement.setAttribute('data-theme', 'dark')")
        self.click_button("Anlegen")
        opened = self.wait_js("document.querySelector('[data-testid=project-picker]').textContent.includes('Mein Workflow')")
        self.assertTrue(opened, self.js("document.body.innerText.slice(0, 400)"))
        self.assertTrue(os.path.isfile(os.path.join(target, "project.toml")))
        self.ready()
        print("the target folder: " + ", ".join(f"{k} {v[2]:.2f}:1" for k, v in contrasts.items()), file=sys.stderr)
        low = {k: v for k, v in contrasts.items() if v[2] < 4.5}
        self.assertEqual(low, {}, "the target folder's text below 4.5:1")


@unittest.skipUnless(on_desktop(), "needs tests/desktop/with-gnome-desktop and WebKitWebDriver")
class RefusedStartOnGnomeDesktop(DesktopPage, unittest.TestCase):
    """A start whose project another Korvane holds (after the class above made the projects)."""

    lock_projects = True

    def test_the_whole_refusal_and_a_new_project_beside_the_locked_one(self):
        if not self.locks:
            self.skipTest("no project from the walk above to lock")
        reason_js = "document.querySelector('[data-testid=start-error] [role=alert]')"
        shown = self.wait_js(f"!!{reason_js}")
        status = self.s.execute(STATUS)
        self.shot("page-walk-start-refused")
        self.assertTrue(shown, f"no refusal in the page; the status line says {status!r}")
        reason = self.js(f"{reason_js}.textContent.trim()")
        self.assertRegex(
            reason,
            r"^Das Projekt ist bereits in einer anderen Korvane-Instanz geöffnet \(pid %d, etwa in einer anderen Sitzung\): "
            r"%s/Korvane/\S+ — dort ein anderes Projekt öffnen oder Korvane beenden, dann erneut versuchen$"
            % (os.getpid(), re.escape(HOME)),
        )
        box = self.s.execute(
            "const el = arguments[0]; const r = el.getBoundingClientRect();"
            "return {top: r.top, bottom: r.bottom, left: r.left, right: r.right, h: innerHeight, w: innerWidth,"
            " clipped: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1};",
            self.s.execute(f"return {reason_js}"),
        )
        self.assertTrue(
            box["top"] >= 0 and box["bottom"] <= box["h"] and box["left"] >= 0 and box["right"] <= box["w"] and not box["clipped"],
            box,
        )
        card = "document.querySelector('[data-testid=start-error]')"
        for label in ("Anderes Projekt öffnen…", "+ Neues Projekt anlegen…"):
            seen = self.s.execute(
                f"const b = [...{card}.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);"
                "if (!b) return null; const r = b.getBoundingClientRect(); return r.bottom <= innerHeight && r.top >= 0;",
                label,
            )
            self.assertTrue(seen, f"{label!r} not in sight")
        self.click_button("+ Neues Projekt anlegen…", card)
        self.assertTrue(self.wait_js("!!document.querySelector('[data-testid=np-parent]')"))
        self.assertEqual(self.js("document.querySelector('[data-testid=np-parent]').value"), os.path.join(HOME, "Korvane"))
        self.set_field("[data-testid=np-name]", "Nach der Sperre")
        self.click_button("Anlegen")
        self.ready()
        self.assertTrue(self.wait_js("document.querySelector('[data-testid=project-picker]').textContent.includes('Nach der Sperre')"))
        self.assertTrue(self.wait_js("!document.querySelector('[data-testid=start-error]')"))
        self.assertTrue(os.path.isfile(os.path.join(HOME, "Korvane", "nach-der-sperre", "project.toml")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
