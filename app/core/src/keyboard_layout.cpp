// Reads the keyboard layout the desktop has set, where it can be read, so
// the user is warned that typing sends German keys.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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

std::optional<std::string> desktop_keyboard_layout() {
  if (const char* sock = std::getenv("SWAYSOCK"); sock != nullptr && *sock != '\0') {
    if (auto l = sway_keyboard_layout(sock)) return l;
  }
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr && std::string_view(desktop).find("GNOME") != std::string_view::npos) {
    return gnome_keyboard_layout();
  }
  return std::nullopt;
}

bool is_german_layout(std::string_view layout) {
  // xkb ids ("de", "de+nodeadkeys", "ch+de") or sway's layout names ("German", "German (no dead keys)").
  return layout == "de" || layout.starts_with("de+") || layout.starts_with("German") || layout.starts_with("Deutsch");
}

}  // namespace qv_app_lib
