# One fullscreen window on each monitor of the test desktop that prints
# every button press in it: "press N X Y" with N the monitor's index and X, Y
# in the monitor's layout units (from the window's top left, whichever part
# of it took the press), after "monitor N X Y W H SCALE" for each monitor,
# "mapped N" once its window is shown and "configured N W H" at each of its
# size changes.
import sys
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib

display = Gdk.Display.get_default()
windows = []
for n in range(display.get_n_monitors()):
    monitor = display.get_monitor(n)
    g = monitor.get_geometry()
    print("monitor %d %d %d %d %d %d" % (n, g.x, g.y, g.width, g.height, monitor.get_scale_factor()), flush=True)
    window = Gtk.Window(title="korvane-monitor-probe-%d" % n)
    window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.POINTER_MOTION_MASK)
    window.connect("button-press-event",
                   lambda _w, e, n=n: print("press %d %.1f %.1f" % (n, e.x_root, e.y_root), flush=True))
    window.connect("configure-event",
                   lambda _w, e, n=n: print("configured %d %d %d" % (n, e.width, e.height), flush=True))
    window.connect("map-event", lambda _w, _e, n=n: print("mapped %d" % n, flush=True))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.fullscreen_on_monitor(window.get_screen(), n)
    windows.append(window)
GLib.timeout_add_seconds(int(sys.argv[1]) if len(sys.argv) > 1 else 120, Gtk.main_quit)
Gtk.main()
