"""The anchor workflow in the real korvane window: WebKitWebDriver drives the
page, the real core writes the project, and every step is checked on disk
(anchors.toml, the sample files, the trash) in the sandbox's HOME."""

import glob
import json
import os
import struct
import sys
import time
import tomllib
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from page_session import PageTestCase, harness, needs_display  # noqa: E402

STATUS = "(document.querySelector('[data-testid=status]')?.textContent || '')"


def write_png(path, w, h, rgb):
    """A plain RGB PNG of one colour with a dark 2-pixel frame."""
    rows = []
    for y in range(h):
        row = bytearray([0])
        for x in range(w):
            edge = x < 2 or y < 2 or x >= w - 2 or y >= h - 2
            row += bytes((20, 20, 20) if edge else rgb)
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", raw))
        f.write(chunk(b"IEND", b""))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def anchor(name, samples, threshold=0.85):
    return {
        "name": name,
        "samples": [{"path": p, "click_offset": {"frac_x": fx, "frac_y": fy}} for p, fx, fy in samples],
        "search_region": None,
        "threshold": threshold,
        "strategies": ["GrayscaleNcc", "EqualizedNcc", "EdgeBased"],
        "prefilter": False,
    }


@needs_display
class AnchorWorkflowOnDisk(PageTestCase):
    log_prefix = "korvane-anchors-e2e-"

    @classmethod
    def session_env(cls, sandbox):
        cls.dialog_script = os.path.join(sandbox.dir, "dialogs.txt")
        open(cls.dialog_script, "w").close()
        return {"QV_TEST_DIALOG_SCRIPT": cls.dialog_script}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = cls.s
        ok = harness.wait_until(lambda: "Runtime bereit" in s.execute("return " + STATUS), 60, 0.1)
        if not ok:
            raise RuntimeError("runtime not ready: " + s.execute("return " + STATUS))
        cls.root = s.call("window.__KORVANE__.invoke('current_project').then((p) => p.root)")["ok"]
        cls.anchors_dir = os.path.join(cls.root, "anchors")
        # the fixture: files written here, the anchors stored through the real core
        fixture = [
            anchor("drei", [(f"drei/sample_{i}.png", fx, fy) for i, (fx, fy) in enumerate([(0.1, 0.2), (0.3, 0.4), (0.7, 0.8)])]),
            anchor("umbenennen", [("umbenennen/sample_0.png", 0.5, 0.5)]),
            anchor("weg", [("weg/sample_0.png", 0.5, 0.5)]),
        ]
        colours = [(200, 60, 60), (60, 160, 60), (60, 80, 200)]
        for a in fixture:
            for i, smp in enumerate(a["samples"]):
                write_png(os.path.join(cls.anchors_dir, smp["path"]), 20 + 4 * i, 20 + 4 * i, colours[i])
            r = s.call("window.__KORVANE__.invoke('save_anchor', {anchor: arguments[0]})", a)
            if "ok" not in r:
                raise RuntimeError(f"fixture {a['name']}: {r}")
        harness.reload_page(s)
        harness.wait_until(lambda: s.execute("return document.querySelectorAll('[data-anchor]').length") == 3, None, 0.1)

    # ---- helpers ----

    def stored(self):
        """anchors.toml as the core wrote it: name → list of (path, frac_x, frac_y)."""
        path = os.path.join(self.anchors_dir, "anchors.toml")
        with open(path, "rb") as f:
            doc = tomllib.load(f)
        return {
            a["name"]: [(smp["path"], smp["click_offset"]["frac_x"], smp["click_offset"]["frac_y"]) for smp in a.get("samples", [])]
            for a in doc.get("anchors", [])
        }

    def wait_stored(self, predicate, timeout=None):
        """Polls anchors.toml until the predicate holds; returns the last reading."""
        last = {}

        def check():
            nonlocal last
            try:
                last = self.stored()
            except (OSError, tomllib.TOMLDecodeError):
                return False
            return predicate(last)

        ok = harness.wait_until(check, timeout, 0.05)
        self.assertTrue(ok, f"anchors.toml: {last}")
        return last

    def select(self, name):
        self.click(f"[data-anchor={json.dumps(name)}]")
        self.assertTrue(self.wait_js(f"document.querySelector('[data-testid=anchor-name]')?.value === {json.dumps(name)}"))

    def drag_in_cropper(self, x1, y1, x2, y2):
        """Draws a selection from (x1, y1) to (x2, y2), in CSS pixels of the shown image."""
        self.assertTrue(self.wait_js("(() => { const i = document.querySelector('.qv-cropper .frame img');"
                                     " return !!i && i.complete && i.naturalWidth > 0; })()", 10))
        self.s.execute(
            "const img = document.querySelector('.qv-cropper .frame img'); const r = img.getBoundingClientRect();"
            "const at = (x, y) => ({clientX: r.left + x, clientY: r.top + y, button: 0, bubbles: true, cancelable: true});"
            "img.closest('.frame').dispatchEvent(new MouseEvent('mousedown', at(arguments[0], arguments[1])));"
            "window.dispatchEvent(new MouseEvent('mousemove', at(arguments[2], arguments[3])));"
            "window.dispatchEvent(new MouseEvent('mouseup', at(arguments[2], arguments[3])));",
            x1, y1, x2, y2,
        )

    def assert_click_points(self, got, want):
        self.assertEqual([p for p, _, _ in got], [p for p, _, _ in want])
        for (_, gx, gy), (_, wx, wy) in zip(got, want):
            self.assertAlmostEqual(gx, wx, places=5)
            self.assertAlmostEqual(gy, wy, places=5)

    def key(self, key, ctrl=False):
        self.s.execute(
            "window.dispatchEvent(new KeyboardEvent('keydown', {key: arguments[0], ctrlKey: arguments[1], bubbles: true, cancelable: true}));",
            key,
            ctrl,
        )

    def new_anchor_named(self, name, png_name, colour):
        """Opens a new anchor, names it (focus, type, blur) and lets the next file dialog answer a 64×64 PNG."""
        source = os.path.join(self.sandbox.dir, png_name)
        write_png(source, 64, 64, colour)
        with open(self.dialog_script, "w") as f:
            f.write(source + "\n")
        self.click(".qv-anchor-list .add")
        self.assertTrue(self.wait_js("document.querySelector('.qv-anchor-editor')?.dataset.new === 'true'"))
        self.s.execute(
            "const el = document.querySelector('[data-testid=anchor-name]'); el.focus(); el.value = arguments[0];"
            "el.dispatchEvent(new Event('input', {bubbles: true})); el.blur();",
            name,
        )

    # ---- steps ----

    def test_1_import_a_png_and_cut_10x10_becomes_sample_0_on_disk(self):
        self.new_anchor_named("knopf", "quelle.png", (240, 200, 40))
        self.click(".strip .tile.add")
        self.assertTrue(self.wait_js("document.querySelector('.qv-cropper .title')?.textContent === 'Capture · 64×64 px'"))
        imported = self.s.execute("return document.querySelector('.qv-anchor-editor').dataset.cropper")
        self.assertRegex(imported, r"^new:captures/import_\d+(_\d+)?\.png$")
        self.assertTrue(os.path.isfile(os.path.join(self.anchors_dir, imported.split(":", 1)[1])))
        self.drag_in_cropper(5, 7, 15, 17)
        self.assertEqual(self.s.execute("return document.querySelector('[data-readout]').textContent"), "Auswahl: 10 × 10 px")
        self.click("[data-crop-save]")
        sample = os.path.join(self.anchors_dir, "knopf", "sample_0.png")
        self.assertTrue(harness.wait_until(lambda: os.path.isfile(sample)), sample)
        # the sample file is there; the autosave (500 ms) puts the anchor into anchors.toml
        toml = self.wait_stored(lambda d: "knopf" in d)
        self.assertEqual(toml["knopf"], [("knopf/sample_0.png", 0.5, 0.5)])
        self.assertEqual(png_size(sample), (10, 10))
        # the first store rebuilds the editor under its name, which also closes the cropper
        self.s.execute("document.querySelector('[data-crop-done]')?.click();")
        self.assertTrue(self.wait_js("!document.querySelector('.qv-cropper')"))
        self.assertTrue(self.wait_js("document.querySelector('.qv-anchor-editor h2')?.textContent === 'Anchor: knopf'"))

    def test_2_rename_and_blur_moves_the_directory_and_anchors_toml_follows(self):
        self.select("umbenennen")
        self.s.execute(
            "const el = document.querySelector('[data-testid=anchor-name]'); el.focus(); el.value = 'umbenannt';"
            "el.dispatchEvent(new Event('input', {bubbles: true}));"
        )
        # held while the field has the focus
        time.sleep(0.8)
        self.assertIn("umbenennen", self.stored())
        self.s.execute("document.querySelector('[data-testid=anchor-name]').blur();")
        toml = self.wait_stored(lambda d: "umbenannt" in d and "umbenennen" not in d)
        self.assertEqual(toml["umbenannt"], [("umbenannt/sample_0.png", 0.5, 0.5)])
        self.assertTrue(os.path.isfile(os.path.join(self.anchors_dir, "umbenannt", "sample_0.png")))
        # The old folder goes only after anchors.toml names the new one (a kill
        # in between must leave every named sample in place): wait for it.
        old = os.path.join(self.anchors_dir, "umbenennen")
        self.assertTrue(harness.wait_until(lambda: not os.path.exists(old)), "the old folder is still there")
        self.assertTrue(self.wait_js("document.querySelector('.qv-anchor-editor h2')?.textContent === 'Anchor: umbenannt'"))

    def test_3_delete_and_ctrl_z_within_6_s_restores_it_on_disk(self):
        self.s.execute("window.confirm = () => true;")
        self.click("[data-anchor=weg] .del")
        self.wait_stored(lambda d: "weg" not in d)
        weg = os.path.join(self.anchors_dir, "weg")
        self.assertTrue(harness.wait_until(lambda: not os.path.exists(weg)), "the directory was not moved")
        self.key("z", ctrl=True)
        toml = self.wait_stored(lambda d: "weg" in d)
        self.assertEqual(toml["weg"], [("weg/sample_0.png", 0.5, 0.5)])
        # anchors.toml names it first, then its folder comes back from the trash
        sample = os.path.join(self.anchors_dir, "weg", "sample_0.png")
        self.assertTrue(harness.wait_until(lambda: os.path.isfile(sample)), "the folder did not come back")

    def test_4_delete_without_undo_leaves_it_in_the_trash(self):
        self.s.execute("window.confirm = () => true;")
        self.assertTrue(self.wait_js("!!document.querySelector('[data-anchor=weg]')"))
        self.click("[data-anchor=weg] .del")
        self.wait_stored(lambda d: "weg" not in d)
        # the 6 s to undo, and the offer gone from the page (its timer may run late here)
        time.sleep(6.3)
        self.assertTrue(self.wait_js("!document.querySelector('.toast[role=alert]')"), "the undo offer stayed")
        self.key("z", ctrl=True)
        time.sleep(1.0)
        self.assertNotIn("weg", self.stored())
        trashed = glob.glob(os.path.join(self.root, ".trash", "anchors", "weg_*", "sample_0.png"))
        self.assertTrue(trashed, os.listdir(os.path.join(self.root, ".trash", "anchors")))

    def test_5_recrop_of_sample_2_of_3_keeps_its_place_and_click_point(self):
        self.select("drei")
        before = self.stored()["drei"]
        self.click('.tile[data-sample="drei/sample_1.png"] .badge.edit')
        self.assertTrue(self.wait_js("document.querySelector('.qv-cropper .title')?.textContent === 'Capture · 24×24 px'"))
        self.drag_in_cropper(2, 2, 14, 12)
        self.click("[data-crop-save]")
        toml = self.wait_stored(lambda d: [p for p, _, _ in d["drei"]][1] != "drei/sample_1.png")
        got = toml["drei"]
        self.assertEqual(len(got), 3)
        new_path = got[1][0]
        self.assert_click_points(got, [before[0], (new_path, 0.3, 0.4), before[2]])
        self.assertEqual(png_size(os.path.join(self.anchors_dir, new_path)), (12, 10))
        old = os.path.join(self.anchors_dir, "drei", "sample_1.png")
        self.assertTrue(harness.wait_until(lambda: not os.path.exists(old)), "the old file is still there")
        self.assertTrue(self.wait_js("!document.querySelector('.qv-cropper')"))
        shot = os.path.join(os.environ.get("KORVANE_E2E_SHOTS", self.log_dir), "korvane-anchor-editor.png")
        self.s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));")
        with open(shot, "wb") as f:
            f.write(self.s.screenshot_png())
        print(f"screenshot: {shot}", file=sys.stderr)

    def test_6_a_new_anchor_under_a_stored_name_is_refused_before_anything_is_written(self):
        drei = os.path.join(self.anchors_dir, "drei")
        files_before = sorted(os.listdir(drei))
        stored_before = self.stored()["drei"]
        self.new_anchor_named("drei", "zweite.png", (40, 200, 240))
        # every way to a first sample: the add tile, the canvas button, the capture buttons
        self.s.execute("document.querySelector('.strip .tile.add').click(); document.querySelector('.canvas .btn.primary').click();")
        if self.wait_js("!!document.querySelector('.qv-cropper')", 3):
            self.drag_in_cropper(5, 7, 15, 17)
            self.click("[data-crop-save]")
            time.sleep(1.0)
        self.assertEqual(sorted(os.listdir(drei)), files_before)
        # "Bild hinzufügen…" is disabled while the name is taken and says why
        self.assertTrue(self.s.execute("return document.querySelector('.canvas .btn.primary').disabled"))
        self.assertEqual(self.s.execute("return document.querySelector('.canvas .btn.primary').title"), "Anchor 'drei' existiert bereits")
        self.assertTrue(self.s.execute("return document.querySelector('[data-capture-countdown]').disabled"))
        self.assertEqual(self.stored()["drei"], stored_before)
        # the refusal stands where the name is typed
        self.assertEqual(self.s.execute("return document.querySelector('[data-testid=name-error]')?.textContent"), "Anchor 'drei' existiert bereits")
        self.s.execute("window.confirm = () => true; document.querySelector('.qv-cropper [data-crop-done]')?.click();")
        self.click(".qv-anchor-editor .actions .btn")
        self.assertTrue(self.wait_js("!document.querySelector('.qv-anchor-editor')"))

    def test_9_no_console_errors(self):
        self.assertEqual([l for l in self.console_lines() if " ERROR " in l], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
