"""A window full screen that redraws all of itself every frame (another
colour each time), as a video or an animation keeps the desktop drawing."""

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

css = Gtk.CssProvider()
window = Gtk.Window(title="busy")
window.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
window.fullscreen()
window.show_all()
frame = [0]


def tick():
    frame[0] += 1
    css.load_from_data(f"window {{ background: rgb({frame[0] % 256}, {(frame[0] * 7) % 256}, 128); }}".encode())
    return True


GLib.timeout_add(16, tick)
Gtk.main()
