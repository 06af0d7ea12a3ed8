#pragma once
// Everything the window needs before its main loop starts: product name and
// version, the window "main", and the embedded front end.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv_shell/assets.hpp"

namespace qv_shell {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text;  // as written, e.g. "0.1.0"
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build" part; nullopt for
// anything else (leading zeros included).
std::optional<Version> parse_version(std::string_view text);

struct WindowConfig {
  std::string label = "main";
  std::string page = "/index.html";
  std::string title = "Korvane";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  // #1e293b, fully opaque: what the window shows before the page paints.
  std::array<std::uint8_t, 4> background{0x1e, 0x29, 0x3b, 0xff};
  bool resizable = true;
  bool decorated = true;
  bool file_drop = false;  // files dropped from other programs are not taken
  bool zoom_hotkeys = false;
};

inline constexpr int kIconSize = 32;

struct ShellContext {
  std::string product_name;
  Version version;
  std::string package_name;
  std::string identifier;
  WindowConfig window;
  // kIconSize² RGBA pixels, row by row (8192 bytes).
  std::vector<std::uint8_t> icon_rgba;
  AssetTable assets;
};

// Builds the context around the embedded assets. Throws when the version text
// is malformed (a build fault).
ShellContext generate_app_context(AssetTable assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it. When the thread cannot be started or the construction fails, writes the
// reason to standard error and ends the process with status 101.
ShellContext build_context_or_exit(std::string resource_prefix);

// The window icon: a rounded square in the product's accent gradient.
std::vector<std::uint8_t> make_window_icon();

}  // namespace qv_shell
