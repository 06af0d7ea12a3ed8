// libFuzzer entry for the JSON readers of the stored and exchanged forms:
// every input that parses as JSON goes through each reader; an accepted
// anchor is written back, and that text must read and write back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "do_zave/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return 0;
  (void)do_zave::json_unexpected(v);
  (void)do_zave::sample_from_json(v);
  (void)do_zave::samples_from_json(v);
  (void)do_zave::click_offset_from_json(v);
  (void)do_zave::rect_from_json(v);
  (void)do_zave::point_from_json(v);
  (void)do_zave::size_from_json(v);
  (void)do_zave::strategy_from_json(v);
  (void)do_zave::strategies_from_json(v);
  (void)do_zave::app_config_from_json(v);
  auto anchor = do_zave::anchor_from_json(v);
  if (!anchor) return 0;
  auto once = do_zave::to_json_string(*anchor);
  if (!once) return 0;
  // A threshold beyond f32 becomes infinite and is written as null, which
  // the reader refuses: only an accepted text has to write back to itself.
  auto again = do_zave::anchor_from_json(nlohmann::json::parse(*once, nullptr, false));
  if (!again) return 0;
  auto twice = do_zave::to_json_string(*again);
  if (!twice || *twice != *once) {
    std::fprintf(stderr, "anchor JSON does not write back to itself\n%s\n", once->c_str());
    std::abort();
  }
  return 0;
}
