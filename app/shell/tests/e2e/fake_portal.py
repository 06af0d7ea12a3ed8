#!/usr/bin/python3
"""A desktop portal for end-to-end tests of the real program, on the test's
private session bus: Settings (colour scheme), RemoteDesktop + ScreenCast
(so the runtime gets its input backend without /dev/uinput) and Screenshot
(answers with a PNG; can hold its answer like a permission dialog would).

Control lines on standard input:
  scheme N             set org.freedesktop.appearance color-scheme, announce it
  screenshot hold      keep the next Screenshot requests unanswered
  screenshot release   answer the held requests and stop holding
  remote-desktop hold     keep RemoteDesktop.Start unanswered (its dialog left open)
  remote-desktop release  answer the held ones (permission granted) and stop holding
Prints "ready" once the bus name is owned. Every call is appended to the
file given with --log as one line "Interface.Method".
"""

import argparse
import struct
import sys
import zlib

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

XML = """<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""

SESSION_XML = """<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""

PROPERTIES = {
    "org.freedesktop.portal.Settings": {"version": GLib.Variant("u", 2)},
    "org.freedesktop.portal.RemoteDesktop": {"AvailableDeviceTypes": GLib.Variant("u", 3), "version": GLib.Variant("u", 1)},
    "org.freedesktop.portal.ScreenCast": {
        "AvailableSourceTypes": GLib.Variant("u", 1),
        "AvailableCursorModes": GLib.Variant("u", 7),
        "version": GLib.Variant("u", 4),
    },
    "org.freedesktop.portal.Screenshot": {"version": GLib.Variant("u", 2)},
}


def png_bytes(width, height, rgb):
    """A solid-colour RGB PNG."""
    row = b"\x00" + bytes(rgb) * width
    raw = row * height

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


class Portal:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.scheme = args.scheme
        self.hold = False
        self.held = []  # (sender, request path)
        self.hold_remote = False
        self.held_remote = []  # (sender, request path)
        self.sessions = []
        self.png_path = args.png
        self.shots = 0
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        for iface in node.interfaces:
            conn.register_object(PATH, iface, self.on_call, self.on_get_property, None)
        self.session_iface = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def log(self, text):
        if self.args.log:
            with open(self.args.log, "a") as f:
                f.write(text + "\n")

    @staticmethod
    def request_path(sender, token):
        return f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"

    def respond(self, sender, path, code, results):
        self.conn.emit_signal(
            sender, path, "org.freedesktop.portal.Request", "Response", GLib.Variant("(ua{sv})", (code, results))
        )

    def on_get_property(self, conn, sender, path, iface, name):
        return PROPERTIES.get(iface, {}).get(name)

    def settings_value(self, ns, key):
        if ns == "org.freedesktop.appearance" and key == "color-scheme":
            return GLib.Variant("u", self.scheme)
        return None

    def on_call(self, conn, sender, path, iface, method, params, inv):
        self.log(f"{iface}.{method}")
        short = iface.rsplit(".", 1)[-1]
        if short == "Settings":
            return self.settings_call(method, params, inv)
        if method.startswith("Notify"):
            return inv.return_value(None)
        options = params.unpack()[-1] if params.n_children() else {}
        token = options.get("handle_token", "t")
        req = self.request_path(sender, token)
        if short == "Screenshot":
            inv.return_value(GLib.Variant("(o)", (req,)))
            if self.hold:
                self.held.append((sender, req))
            else:
                self.answer_screenshot(sender, req)
            return
        if method == "CreateSession":
            session = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options.get('session_handle_token', 's')}"
            self.sessions.append(conn.register_object(session, self.session_iface, self.on_session_call, None, None))
            inv.return_value(GLib.Variant("(o)", (req,)))
            self.respond(sender, req, 0, {"session_handle": GLib.Variant("s", session)})
            return
        inv.return_value(GLib.Variant("(o)", (req,)))
        if method == "Start" and short == "RemoteDesktop" and self.hold_remote:
            self.held_remote.append((sender, req))
        elif method == "Start":
            self.answer_start(sender, req)
        else:
            self.respond(sender, req, 0, {})

    def answer_start(self, sender, req):
        stream = (42, {"size": GLib.Variant("(ii)", (1280, 720)), "position": GLib.Variant("(ii)", (0, 0))})
        self.respond(
            sender,
            req,
            0,
            {"devices": GLib.Variant("u", 3), "streams": GLib.Variant("a(ua{sv})", [stream])},
        )

    def on_session_call(self, conn, sender, path, iface, method, params, inv):
        self.log(f"{iface}.{method}")
        inv.return_value(None)

    def settings_call(self, method, params, inv):
        if method == "ReadAll":
            return inv.return_value(
                GLib.Variant("(a{sa{sv}})", ({"org.freedesktop.appearance": {"color-scheme": GLib.Variant("u", self.scheme)}},))
            )
        ns, key = params.unpack()
        value = self.settings_value(ns, key)
        if value is None:
            return inv.return_dbus_error("org.freedesktop.portal.Error.NotFound", "Requested setting not found")
        if method == "Read":
            value = GLib.Variant("v", value)
        inv.return_value(GLib.Variant("(v)", (value,)))

    def answer_screenshot(self, sender, req):
        # A new file per answer, as a real portal writes one (the reader may remove it).
        self.shots += 1
        base, ext = self.png_path.rsplit(".", 1) if "." in self.png_path else (self.png_path, "png")
        path = f"{base}-{self.shots}.{ext}"
        with open(path, "wb") as f:
            f.write(png_bytes(64, 48, (0x2A, 0x7F, 0xD0)))
        self.respond(sender, req, 0, {"uri": GLib.Variant("s", "file://" + path)})

    def control(self, line):
        parts = line.split()
        if parts[:1] == ["scheme"] and len(parts) == 2:
            self.scheme = int(parts[1])
            self.conn.emit_signal(
                None,
                PATH,
                "org.freedesktop.portal.Settings",
                "SettingChanged",
                GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", self.scheme))),
            )
        elif parts == ["screenshot", "hold"]:
            self.hold = True
        elif parts == ["remote-desktop", "hold"]:
            self.hold_remote = True
        elif parts == ["remote-desktop", "release"]:
            self.hold_remote = False
            held, self.held_remote = self.held_remote, []
            for sender, req in held:
                self.answer_start(sender, req)
        elif parts == ["screenshot", "release"]:
            self.hold = False
            held, self.held = self.held, []
            for sender, req in held:
                self.answer_screenshot(sender, req)
        print("ok " + line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scheme", type=int, default=0)
    parser.add_argument("--png", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()

    loop = GLib.MainLoop()
    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    portal = Portal(conn, args)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(conn, BUS_NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)

    def on_stdin(channel, condition):
        if condition & (GLib.IO_HUP | GLib.IO_ERR):
            loop.quit()
            return False
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        portal.control(line.strip())
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
    loop.run()


if __name__ == "__main__":
    main()
