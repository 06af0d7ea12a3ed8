// Reads the keyboard layout the desktop has set, where it can be read, so
// the user is warned that typing sends German keys.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "qv_app_lib/commands.hpp"

namespace qv_app_lib {

namespace {

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::optional<std::string> gnome_keyboard_layout() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.input-sources", TRUE);
  if (schema == nullptr) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
  GVariant* sources = g_settings_get_value(settings, "sources");
  std::optional<std::string> layout;
  GVariantIter it;
  g_variant_iter_init(&it, sources);
  const char* type = nullptr;
  const char* id = nullptr;
  // The first source is the one a new session starts with.
  while (!layout && g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
    if (std::string_view(type) == "xkb") layout = id;
  }
  g_variant_unref(sources);
  g_object_unref(settings);
  return layout;
}

std::optional<std::string> sway_keyboard_layout(const std::string& socket_path) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::optional<std::string> layout;
  // i3/sway IPC: magic, payload length, message type (100 = GET_INPUTS).
  char request[14] = {'i', '3', '-', 'i', 'p', 'c'};
  std::uint32_t len = 0, type = 100;
  std::memcpy(request + 6, &len, 4);
  std::memcpy(request + 10, &type, 4);
  char header[14];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, request, sizeof request) &&
      read_all(fd, header, sizeof header) && std::memcmp(header, "i3-ipc", 6) == 0) {
    std::uint32_t size = 0;
    std::memcpy(&size, header + 6, 4);
    std::string payload(size <= (1u << 20) ? size : 0, '\0');
    if (!payload.empty() && read_all(fd, payload.data(), payload.size())) {
      auto inputs = nlohmann::json::parse(payload, nullptr, false);
      if (inputs.is_array()) {
        for (const auto& in : inputs) {
          if (in.is_object() && in.value("type", "") == "keyboard" && in.contains("xkb_active_layout_name") &&
              in["xkb_active_layout_name"].is_string()) {
            layout = in["xkb_active_layout_name"].get<std::string>();
            break;
          }
        }
      }
    }
  }
  ::close(fd);
  return layout;
}

namespace {

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "pc+de(nodeadkeys)+inet(evdev)" → the layout of group `group`: the
// symbols after "pc", in order, without the ones that only add keys.
std::optional<std::string> layout_from_symbols(std::string_view symbols, int group) {
  int index = 0;
  for (const auto& part : split(symbols, '+')) {
    std::string name = part.substr(0, part.find_first_of("(:"));
    if (name.empty() || name == "pc" || name == "inet" || name == "group" || name == "level3" || name == "compose" ||
        name == "ctrl" || name == "altwin" || name == "capslock" || name == "terminate") {
      continue;
    }
    if (index++ == group) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> x11_keyboard_layout(const char* display) {
  Display* d = XOpenDisplay(display);
  if (!d) return std::nullopt;
  int group = 0;
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) group = state.group;
  std::optional<std::string> layout;
  // What setxkbmap and the desktops set: rules, model, layout(s), variant(s), options.
  const Atom names = XInternAtom(d, "_XKB_RULES_NAMES", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (names != None &&
      XGetWindowProperty(d, DefaultRootWindow(d), names, 0, 1024, False, XA_STRING, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8) {
    const auto fields = split(std::string_view(reinterpret_cast<const char*>(data), count), '\0');
    if (fields.size() > 2 && !fields[2].empty()) {
      const auto layouts = split(fields[2], ',');
      const std::size_t g = static_cast<std::size_t>(group) < layouts.size() ? static_cast<std::size_t>(group) : 0;
      if (!layouts[g].empty()) layout = layouts[g];
    }
  }
  if (data != nullptr) XFree(data);
  if (!layout) {
    // No rules names on the root window: the keymap's own symbols name.
    if (XkbDescPtr desc = XkbGetKeyboard(d, XkbNamesMask, XkbUseCoreKbd)) {
      if (desc->names && desc->names->symbols != None) {
        if (char* sym = XGetAtomName(d, desc->names->symbols)) {
          layout = layout_from_symbols(sym, group);
          XFree(sym);
        }
      }
      XkbFreeKeyboard(desc, 0, True);
    }
  }
  XCloseDisplay(d);
  return layout;
}

std::optional<std::string> kde_keyboard_layout(const std::filesystem::path& kxkbrc) {
  std::ifstream in(kxkbrc);
  if (!in) return std::nullopt;
  bool in_layout = false;
  bool use = false;
  std::string list;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view l = trimmed(line);
    if (l.starts_with('[')) {
      in_layout = l == "[Layout]";
      continue;
    }
    if (!in_layout) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trimmed(l.substr(0, eq));
    const std::string_view value = trimmed(l.substr(eq + 1));
    if (key == "Use") use = value == "true";
    if (key == "LayoutList") list = value;
  }
  // Without its own layouts KDE keeps the system's (the X server's) one.
  if (!use || list.empty()) return std::nullopt;
  std::string first = split(list, ',')[0];
  if (first.empty()) return std::nullopt;
  return first;
}

std::optional<std::string> desktop_keyboard_layout() {
  if (const char* sock = std::getenv("SWAYSOCK"); sock != nullptr && *sock != '\0') {
    if (auto l = sway_keyboard_layout(sock)) return l;
  }
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string_view desktop = env ? env : "";
  if (desktop.find("GNOME") != std::string_view::npos) {
    // GNOME's default is an empty list: the session's XKB state then holds it.
    if (auto l = gnome_keyboard_layout()) return l;
  } else if (desktop.find("KDE") != std::string_view::npos) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path dir = config && *config ? std::filesystem::path(config)
                                : home && *home   ? std::filesystem::path(home) / ".config"
                                                  : std::filesystem::path();
    if (!dir.empty()) {
      if (auto l = kde_keyboard_layout(dir / "kxkbrc")) return l;
    }
  }
  // X11, and the X server of a Wayland session (Xwayland) as the last word.
  return x11_keyboard_layout(nullptr);
}

bool is_german_layout(std::string_view layout) {
  // xkb ids ("de", "de+nodeadkeys", "ch+de") or sway's layout names ("German", "German (no dead keys)").
  return layout == "de" || layout.starts_with("de+") || layout.starts_with("German") || layout.starts_with("Deutsch");
}

}  // namespace qv_app_lib
