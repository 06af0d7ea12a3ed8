# Sets the monitors of the headless GNOME test desktop through mutter's
# DisplayConfig (method 1: temporary, without the "Keep these settings?"
# dialog) and prints the layout it then has.
#
#   monitors.py show
#   monitors.py apply "X,Y,SCALE[,primary] X,Y,SCALE ..."   one entry per monitor, in mutter's order
#
# With `scale-monitor-framebuffer` (a fractional scale) positions are in
# logical pixels, otherwise in physical ones.
import sys
import gi
from gi.repository import Gio, GLib

PATH = "/org/gnome/Mutter/DisplayConfig"
IFACE = "org.gnome.Mutter.DisplayConfig"


def call(method, args=None):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync("org.gnome.Mutter.DisplayConfig", PATH, IFACE, method, args, None,
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def state():
    serial, monitors, logical, props = call("GetCurrentState")
    return serial, monitors, logical, props


def show():
    _serial, monitors, logical, props = state()
    print("layout-mode %s" % props.get("layout-mode", "?"))
    for (connector, _v, _p, _s), modes, _mprops in monitors:
        current = [m for m in modes if m[6].get("is-current")]
        m = current[0] if current else modes[0]
        print("monitor %s %dx%d scales %s" % (connector, m[1], m[2], ",".join("%g" % s for s in m[5])))
    for x, y, scale, _t, primary, mons, _p in logical:
        print("logical %d %d %g %s %s" % (x, y, scale, "primary" if primary else "-", mons[0][0]))


def apply(layout):
    serial, monitors, _logical, _props = state()
    entries = layout.split()
    if len(entries) != len(monitors):
        sys.exit("%d entries for %d monitors" % (len(entries), len(monitors)))
    logical = []
    for entry, ((connector, _v, _p, _s), modes, _mp) in zip(entries, monitors):
        fields = entry.split(",")
        x, y, scale = int(fields[0]), int(fields[1]), float(fields[2])
        primary = len(fields) > 3 and fields[3] == "primary"
        current = [m for m in modes if m[6].get("is-current")] or modes
        mode = current[0]
        # The scale mutter supports nearest to the one asked for.
        scale = min(mode[5], key=lambda s: abs(s - scale))
        logical.append((x, y, scale, 0, primary, [(connector, mode[0], {})]))
    args = GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (serial, 1, logical, {}))
    call("ApplyMonitorsConfig", args)
    show()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "apply":
        apply(sys.argv[2])
    else:
        show()
