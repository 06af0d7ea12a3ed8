// libFuzzer entry for the TOML readers: every input is read as anchors.toml,
// project.toml and recents.toml. What a reader accepts is written back, and
// that text must read again and write back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "do_zave/anchors_file.hpp"
#include "do_zave/project.hpp"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\n--- text ---\n%s\n", what, text.c_str());
  std::abort();
}

// write(read(text)) must read and write back to itself.
template <typename Read, typename Write>
void round_trip(const char* what, Read read, Write write, const auto& value) {
  auto once = write(value);
  if (!once) return;  // e.g. a path the writer refuses
  auto again = read(*once);
  if (!again) fail(what, *once);
  auto twice = write(*again);
  if (!twice || *twice != *once) fail(what, *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = do_zave::parse_anchor_toml(text)) {
    round_trip(
        "anchors.toml does not read back", [](std::string_view t) { return do_zave::parse_anchor_toml(t); },
        [](const do_zave::AnchorFile& f) { return do_zave::anchor_file_to_toml_string(f); }, *file);
  }
  if (auto meta = do_zave::project_meta_from_toml(text)) {
    round_trip(
        "project.toml does not read back", [](std::string_view t) { return do_zave::project_meta_from_toml(t); },
        [](const do_zave::ProjectMeta& m) { return do_zave::project_meta_to_toml_string(m); }, *meta);
  }
  if (auto recents = do_zave::recent_projects_from_toml(text)) {
    round_trip(
        "recents.toml does not read back", [](std::string_view t) { return do_zave::recent_projects_from_toml(t); },
        [](const do_zave::RecentProjects& r) { return do_zave::recent_projects_to_toml_string(r); }, *recents);
  }
  return 0;
}
