#pragma once
// The front end compiled into the binary: a table from request path to the
// stored bytes, read from the GResource bundle the build links in.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <glib.h>

namespace qv_shell {

// The MIME type the scheme handler announces for a path, by its extension.
// Unknown extensions get "application/octet-stream".
std::string_view mime_type_for(std::string_view path);

// A shared, immutable byte buffer (a GBytes reference).
class AssetBytes {
 public:
  AssetBytes() = default;
  explicit AssetBytes(GBytes* adopted) : bytes_(adopted) {}
  AssetBytes(const AssetBytes& other) : bytes_(other.bytes_ ? g_bytes_ref(other.bytes_) : nullptr) {}
  AssetBytes(AssetBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, nullptr)) {}
  AssetBytes& operator=(AssetBytes other) noexcept {
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~AssetBytes() {
    if (bytes_) g_bytes_unref(bytes_);
  }
  GBytes* get() const { return bytes_; }
  std::string_view view() const;

 private:
  GBytes* bytes_ = nullptr;
};

struct Asset {
  AssetBytes bytes;  // decompressed
  std::string_view mime;
};

class AssetTable {
 public:
  AssetTable() = default;

  // Every file below `prefix` (e.g. "/korvane/app") in the registered
  // resources; request paths are relative to it ("/index.html"). Fails when
  // the bundle has no "/index.html".
  static std::expected<AssetTable, std::string> from_resources(std::string prefix);

  // The asset for a request path; "/" means "/index.html". Only paths that
  // are in the table are served (no resolution of "." or "..").
  std::optional<Asset> find(std::string_view path) const;

  // Request paths in the table, sorted.
  std::map<std::string, std::size_t> sizes() const;
  std::size_t size() const { return paths_.size(); }

 private:
  std::string prefix_;
  std::map<std::string, std::size_t, std::less<>> paths_;  // request path → decompressed size
};

}  // namespace qv_shell
