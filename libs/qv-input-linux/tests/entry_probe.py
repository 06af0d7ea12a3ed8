# A window with one GTK entry holding the keyboard focus, printing what a real
# client sees: "mapped", "focus in|out T", "key N T" for every key press
# (evdev code, monotonic microseconds) and "text ..." whenever the entry's
# text changes, so a test can read back exactly what was typed. SIGUSR1
# empties the entry.
import signal
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib

window = Gtk.Window(title="korvane-entry-probe")
window.set_default_size(600, 120)
entry = Gtk.Entry()
window.add(entry)
def now():
    return GLib.get_monotonic_time()
def on_key(_w, event):
    print("key %d %d" % (event.hardware_keycode - 8, now()), flush=True)
    return False
window.connect("key-press-event", on_key)
window.connect("focus-in-event", lambda *_: print("focus in %d" % now(), flush=True))
window.connect("focus-out-event", lambda *_: print("focus out %d" % now(), flush=True))
window.connect("map-event", lambda *_: print("mapped", flush=True))
entry.connect("changed", lambda e: print("text " + e.get_text(), flush=True))
window.connect("destroy", Gtk.main_quit)
def clear():
    entry.set_text("")
    return GLib.SOURCE_CONTINUE
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, clear)
window.show_all()
entry.grab_focus()
GLib.timeout_add_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 60, Gtk.main_quit)
Gtk.main()
