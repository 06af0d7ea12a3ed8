#include "qv_shell/assets.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

namespace qv_shell {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view mime;
};

constexpr std::array<MimeEntry, 22> kMimeTypes{{
    {"html", "text/html"},   {"htm", "text/html"},         {"js", "text/javascript"},   {"mjs", "text/javascript"},
    {"css", "text/css"},     {"json", "application/json"}, {"map", "application/json"}, {"svg", "image/svg+xml"},
    {"png", "image/png"},    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
    {"webp", "image/webp"},  {"ico", "image/x-icon"},      {"bmp", "image/bmp"},        {"woff", "font/woff"},
    {"woff2", "font/woff2"}, {"ttf", "font/ttf"},          {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"txt", "text/plain"},   {"mp3", "audio/mpeg"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Walks a resource directory (path ends in "/") and records every file.
void collect(const std::string& prefix, const std::string& dir, std::map<std::string, std::size_t, std::less<>>& out) {
  GError* error = nullptr;
  char** children = g_resources_enumerate_children(dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!children) {
    g_clear_error(&error);
    return;
  }
  for (char** child = children; *child; ++child) {
    std::string path = dir + *child;
    if (!path.empty() && path.back() == '/') {
      collect(prefix, path, out);
      continue;
    }
    gsize size = 0;
    if (g_resources_get_info(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, nullptr, nullptr)) {
      out.emplace(path.substr(prefix.size()), size);
    }
  }
  g_strfreev(children);
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string ext = lower(name.substr(dot + 1));
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == ext) return entry.mime;
  }
  return "application/octet-stream";
}

std::string_view AssetBytes::view() const {
  if (!bytes_) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes_, &size));
  return {data ? data : "", size};
}

std::expected<AssetTable, std::string> AssetTable::from_resources(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  AssetTable table;
  table.prefix_ = prefix;
  collect(prefix, prefix + "/", table.paths_);
  if (!table.paths_.contains(std::string_view("/index.html"))) {
    return std::unexpected("the embedded front end has no " + prefix + "/index.html");
  }
  return table;
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = paths_.find(path);
  if (it == paths_.end()) return std::nullopt;
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data((prefix_ + it->first).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return Asset{AssetBytes(bytes), mime_type_for(it->first)};
}

std::map<std::string, std::size_t> AssetTable::sizes() const { return {paths_.begin(), paths_.end()}; }

}  // namespace qv_shell
