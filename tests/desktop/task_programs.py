# The programs of the recorder's desktop test: `form` (two text fields, three
# buttons, a list of 40 rows in a scrolled pane, a slider) and `calc` (a
# small calculator), each its own process and window. Each prints what a
# user's input did, line by line on stdout:
#   mapped
#   layout NAME X Y W H   (a target's box, relative to the window's marker)
#   text FIELD VALUE | button NAME | row N | scale V | key K | display V
#   reset                 (after SIGUSR1 put everything back as it started)
# and paints a marker (12 x 12 of one colour no other pixel has) in the top
# left corner of its content, so the test finds the window on the screen.
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

MARKERS = {"form": "#ff00ff", "calc": "#00ffff"}


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


class Program:
    def __init__(self, kind):
        self.kind = kind
        self.window = Gtk.Window(title=f"korvane-task-{kind}")
        self.window.connect("destroy", Gtk.main_quit)
        self.targets = {}
        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        self.window.add(outer)
        # A plain box in one colour of the window's own style (no cairo needed).
        self.marker = Gtk.Box()
        self.marker.set_name(f"marker-{kind}")
        self.marker.set_size_request(12, 12)
        self.marker.set_halign(Gtk.Align.START)
        css = Gtk.CssProvider()
        css.load_from_data(f"#marker-{kind} {{ background-color: {MARKERS[kind]}; }}".encode())
        self.marker.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        outer.pack_start(self.marker, False, False, 0)
        # The targets sit below the top of the screen, where the shell shows its banners.
        spacer = Gtk.Box()
        spacer.set_size_request(-1, 200)
        outer.pack_start(spacer, False, False, 0)
        body = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10, margin=16)
        outer.pack_start(body, True, True, 0)
        (self.build_form if kind == "form" else self.build_calc)(body)
        self.window.connect("map-event", lambda *_: GLib.timeout_add(300, self.mapped))
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, self.reset)
        self.window.show_all()

    def target(self, name, widget):
        self.targets[name] = widget
        return widget

    def layout(self, names=None):
        for name in names or self.targets:
            w = self.targets[name]
            x, y = w.translate_coordinates(self.marker, 0, 0)
            a = w.get_allocation()
            say("layout", name, x, y, a.width, a.height)

    def mapped(self):
        say("mapped")
        self.layout()
        return False

    # ---- form ----------------------------------------------------------------

    def build_form(self, body):
        self.window.set_default_size(800, 660)
        grid = Gtk.Grid(column_spacing=12, row_spacing=8)
        body.pack_start(grid, False, False, 0)
        self.entries = {}
        for row, (field, label) in enumerate([("name", "Name"), ("ort", "Ort")]):
            grid.attach(Gtk.Label(label=label, xalign=0), 0, row, 1, 1)
            entry = self.target(field, Gtk.Entry(width_chars=28))
            entry.connect("changed", lambda e, f=field: say("text", f, e.get_text()))
            grid.attach(entry, 1, row, 1, 1)
            self.entries[field] = entry
        buttons = Gtk.Box(spacing=8)
        body.pack_start(buttons, False, False, 0)
        for name in ("Alpha", "Beta", "Gamma"):
            b = self.target(name, Gtk.Button(label=name))
            b.connect("clicked", lambda _b, n=name: say("button", n))
            buttons.pack_start(b, False, False, 0)
        lower = Gtk.Box(spacing=24)
        body.pack_start(lower, True, True, 0)
        self.scroller = self.target("list", Gtk.ScrolledWindow())
        self.scroller.set_size_request(260, 200)
        self.scroller.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
        self.listbox = Gtk.ListBox()
        self.listbox.set_activate_on_single_click(True)
        self.rows = []
        for n in range(1, 41):
            row = Gtk.ListBoxRow()
            row.add(Gtk.Label(label=f"Zeile {n}", xalign=0, margin=6))
            self.rows.append(row)
            self.listbox.add(row)
            self.targets[f"row{n}"] = row
        self.listbox.connect("row-activated", lambda _l, r: say("row", self.rows.index(r) + 1))
        self.scroller.add(self.listbox)
        lower.pack_start(self.scroller, False, False, 0)
        self.scroller.get_vadjustment().connect("value-changed", self.scrolled)
        slider_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        lower.pack_start(slider_box, True, True, 0)
        slider_box.pack_start(Gtk.Label(label="Lautstärke", xalign=0), False, False, 0)
        self.scale = self.target("scale", Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1))
        self.scale.set_size_request(320, -1)
        self.scale.set_draw_value(False)
        self.scale.set_value(10)
        self.scale.connect("value-changed", lambda s: say("scale", int(s.get_value())))
        slider_box.pack_start(self.scale, False, False, 0)

    def scrolled(self, adj):
        # Where the rows are now: reported once the scrolling has settled.
        if getattr(self, "pending_scroll", None):
            GLib.source_remove(self.pending_scroll)
        self.pending_scroll = GLib.timeout_add(150, self.report_rows)

    def report_rows(self):
        self.pending_scroll = None
        say("scrolled", int(self.scroller.get_vadjustment().get_value()))
        self.layout([f"row{n}" for n in range(1, 41)])
        return False

    # ---- calc ----------------------------------------------------------------

    def build_calc(self, body):
        self.window.set_default_size(220, 420)
        self.display = Gtk.Label(label="0", xalign=1)
        body.pack_start(self.display, False, False, 0)
        grid = Gtk.Grid(column_spacing=4, row_spacing=4, column_homogeneous=True)
        body.pack_start(grid, False, False, 0)
        keys = ["7", "8", "9", "+", "4", "5", "6", "-", "1", "2", "3", "=", "0", "C"]
        for i, k in enumerate(keys):
            b = self.target(f"key{k}", Gtk.Button(label=k))
            b.set_size_request(44, 40)
            b.connect("clicked", lambda _b, key=k: self.press(key))
            grid.attach(b, i % 4, i // 4, 1, 1)
        self.entry = ""

    def press(self, key):
        say("key", key)
        if key == "C":
            self.entry = ""
        elif key == "=":
            try:
                total = 0
                for part in self.entry.replace("-", "+-").split("+"):
                    total += int(part) if part not in ("", "-") else 0
                self.entry = str(total)
            except ValueError:
                self.entry = "Fehler"
        else:
            self.entry += key
        self.display.set_text(self.entry or "0")
        say("display", self.entry or "0")

    # ---- both ----------------------------------------------------------------

    def reset(self):
        if self.kind == "form":
            for e in self.entries.values():
                e.set_text("")
            self.listbox.unselect_all()
            self.scroller.get_vadjustment().set_value(0)
            self.scale.set_value(10)
        else:
            self.entry = ""
            self.display.set_text("0")
        GLib.timeout_add(400, lambda: say("reset") or False)
        return GLib.SOURCE_CONTINUE


Program(sys.argv[1])
GLib.timeout_add_seconds(int(sys.argv[2]) if len(sys.argv) > 2 else 1800, Gtk.main_quit)
Gtk.main()
