#pragma once
// The on-disk form of a project's anchor list (anchors/anchors.toml) and its
// conversions to and from the registry's `Anchor` values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "do_zave/error.hpp"
#include "do_zave/serialize.hpp"
#include "do_zave/types.hpp"

namespace do_zave {

class Beneath;

// A search region written flat: x, y, w, h.
struct RectDef {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  friend bool operator==(const RectDef&, const RectDef&) = default;
};

Rect rect_from_def(const RectDef& d);
RectDef rect_to_def(const Rect& r);

// One anchor as the file holds it. `images` and `click_offset` are the older
// form of the sample list: still read, never written by `anchors_to_defs`.
struct AnchorDef {
  std::string name;
  float threshold = 0.85f;
  std::vector<MatchStrategy> strategies = default_strategies();
  bool prefilter = false;
  std::vector<std::filesystem::path> images;
  std::optional<ClickOffset> click_offset;
  std::optional<RectDef> search_region;
  std::vector<Sample> samples;
  friend bool operator==(const AnchorDef&, const AnchorDef&) = default;
};

struct AnchorFile {
  std::vector<AnchorDef> anchors;
  friend bool operator==(const AnchorFile&, const AnchorFile&) = default;
};

// Why the anchors file could not be read.
struct AnchorFileError {
  enum class Kind : std::uint8_t { Io, Parse };
  Kind kind = Kind::Io;
  IoError io;                  // Io: the read error ("stream did not contain valid UTF-8" for bad text)
  std::filesystem::path path;  // Parse: the file that was parsed
  std::string parse_error;     // Parse: the TOML reader's text ("TOML parse error at line …")

  // Io: the I/O error's message; Parse: "{path}: {parse_error}".
  std::string message() const;
};

// The registry's view of a load failure: Io stays Io, Parse becomes
// Other("anchor toml parse error in {path}: {error}").
CoreError anchor_file_error_to_core(const AnchorFileError& err);

// One definition per anchor, same order; the anchors are moved from.
std::vector<AnchorDef> anchors_to_defs(std::vector<Anchor> anchors);

// The registry's anchor for a definition: `samples` when given, otherwise one
// sample per legacy `images` path with the anchor-wide click offset.
Anchor anchor_from_def(AnchorDef def);

// The document text in the fixed layout. Fails only on a sample or image path
// that is not valid UTF-8 ("path contains invalid UTF-8 characters").
std::expected<std::string, SerializeError> anchor_file_to_toml_string(const AnchorFile& file);

// Parses document text; the error is the TOML reader's text.
std::expected<AnchorFile, std::string> parse_anchor_toml(std::string_view text);

// Reads and parses the file. No other effect.
std::expected<AnchorFile, AnchorFileError> parse_anchor_file(const std::filesystem::path& path);
// The most of an anchors file that is read (about 200 000 anchors).
inline constexpr std::uint64_t kMaxAnchorsFileBytes = std::uint64_t(64) << 20;
// The anchors file `rel` beneath `tree`: a regular file reached with no link
// followed, at most kMaxAnchorsFileBytes long; a FIFO never blocks the read.
std::expected<AnchorFile, AnchorFileError> parse_anchor_file(const Beneath& tree, const std::filesystem::path& rel);

}  // namespace do_zave
