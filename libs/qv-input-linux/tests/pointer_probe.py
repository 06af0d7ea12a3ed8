# A fullscreen window on the test desktop that prints where the pointer
# moves inside it ("motion X Y") and the evdev code of every key pressed in it
# ("key N"), so a test can see what a real client sees.
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

window = Gtk.Window(title="korvane-pointer-probe")
window.add_events(0xFFFFFF)
def on_motion(_w, event):
    print("motion %d %d" % (round(event.x), round(event.y)), flush=True)
def on_key(_w, event):
    print("key %d" % (event.hardware_keycode - 8), flush=True)
def on_focus(_w, _e):
    print("focus", flush=True)
def on_map(_w, _e):
    print("mapped", flush=True)
window.connect("motion-notify-event", on_motion)
window.connect("map-event", on_map)
window.connect("key-press-event", on_key)
window.connect("focus-in-event", on_focus)
window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
GLib.timeout_add_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 60, Gtk.main_quit)
Gtk.main()
