// Commands that act on the screen with the window out of the way, and the
// locate telemetry.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

using namespace std::chrono_literals;

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";
constexpr auto kSettle = 1500ms;
constexpr auto kAfterMove = 2500ms;

// Hide, settle, work, wait, then show and focus again — on every path, so a
// failing or throwing work never leaves the window hidden.
BodyResult hidden_window(CommandContext& c, std::chrono::milliseconds after, const char* thread_text,
                         const std::function<BodyResult()>& work) {
  // A result notification still shown must not end up in what is looked at.
  if (c.state->services.withdraw_notifications) c.state->services.withdraw_notifications();
  (void)c.app.window_hide();
  BodyResult result;
  try {
    c.state->services.sleep(kSettle);
    result = work();
    if (after.count() > 0) c.state->services.sleep(after);
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("{}: {}", thread_text, e.what()));
  } catch (...) {
    result = std::unexpected(fmt::format("{}: unknown failure", thread_text));
  }
  (void)c.app.window_show();
  (void)c.app.window_set_focus();
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const do_zave::RgbaImage& img) {
  try {
    cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
                 const_cast<std::uint8_t*>(img.data.data()));
    cv::Mat bgra;
    cv::cvtColor(rgba, bgra, cv::COLOR_RGBA2BGRA);
    std::vector<std::uint8_t> buf;
    if (!cv::imencode(".png", bgra, buf)) return std::unexpected(std::string("png encoding failed"));
    return buf;
  } catch (const cv::Exception& e) {
    return std::unexpected(std::string(e.err));
  }
}

}  // namespace

std::expected<std::string, std::string> capture_to_captures_dir(AppState& state) {
  auto project = project_or_error(state);
  if (!project) return std::unexpected(std::string(kNoProject));
  fs::path anchors = project->root / "anchors";
  auto dir = open_anchors_dir(project->root, kCapturesDir, true);
  if (!dir) {
    if (do_zave::is_link_refusal(dir.error())) return std::unexpected(dir.error().message());
    if (auto lost = project_lost(state)) return std::unexpected(*lost);
    return std::unexpected(std::string("captures-ordner anlegen"));
  }
  auto capture = capture_noting_success(state, state.services.make_capture());
  auto screens = capture->list_screens();
  if (!screens) return std::unexpected(std::string("screens enumerieren"));
  if (screens->empty()) return std::unexpected(std::string("kein Display verfügbar"));
  std::uint32_t id = screens->front().id;
  for (const auto& s : *screens) {
    if (s.primary) {
      id = s.id;
      break;
    }
  }
  auto frame = capture->capture_screen(id);
  // The cause goes to the page: no Screenshot portal, a refusal, an unreadable file.
  if (!frame) return std::unexpected(fmt::format("capture: {}", frame.error().message()));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // Two captures in one second get distinct names instead of one replacing the other.
  auto file = claim_new_file(*dir, [&](int n) {
    return n == 0 ? fmt::format("capture_{}.png", secs) : fmt::format("capture_{}_{}.png", secs, n);
  });
  fs::path path = file ? file->path : dir->path / fmt::format("capture_{}.png", secs);
  if (!file || file->error != 0) return std::unexpected(fmt::format("speichern {}", path.native()));
  auto png = encode_png(frame->image);
  bool ok = png.has_value();
  if (ok) {
    std::string_view data(reinterpret_cast<const char*>(png->data()), png->size());
    ok = fill_new_file(*file, *dir, data).has_value();
  } else {
    discard_new_file(*file, *dir);
  }
  if (!ok) return std::unexpected(fmt::format("speichern {}", path.native()));
  auto rel = relative_result(path, anchors);
  if (!rel) return std::unexpected(rel.error());
  qv_log::info(kTarget, "capture gespeichert", {qv_log::field("path", path.native())});
  return *rel;
}

void add_screen_commands(std::vector<CommandSpec>& t) {
  t.push_back({"test_anchor", Lane::Async, [](CommandContext& c, const Args& a) -> BodyResult {
                 auto name = a.str("name");
                 if (!name) return std::unexpected(name.error());
                 if (auto n = check_name(*name); !n) return std::unexpected(n.error());
                 auto rt = runtime_or_error(*c.state);
                 if (!rt) return std::unexpected(rt.error());
                 return hidden_window(c, 0ms, "test-thread", [&]() -> BodyResult {
                   auto r = rt->test_anchor(*name);
                   if (!r) return std::unexpected(r.error().message());
                   return json_of(*r);
                 });
               }});
  t.push_back({"move_to_anchor", Lane::Async, [](CommandContext& c, const Args& a) -> BodyResult {
                 auto name = a.str("name");
                 if (!name) return std::unexpected(name.error());
                 if (auto n = check_name(*name); !n) return std::unexpected(n.error());
                 auto rt = runtime_or_error(*c.state);
                 if (!rt) return std::unexpected(rt.error());
                 return hidden_window(c, kAfterMove, "move-thread", [&]() -> BodyResult {
                   auto r = rt->move_test(*name);
                   if (!r) return std::unexpected(r.error().message());
                   return json_of(*r);
                 });
               }});
  t.push_back({"capture_screen_hidden", Lane::Async, [](CommandContext& c, const Args&) -> BodyResult {
                 return hidden_window(c, 0ms, "capture-thread", [&]() -> BodyResult {
                   auto r = capture_to_captures_dir(*c.state);
                   if (!r) return std::unexpected(r.error());
                   return json_string(*r);
                 });
               }});
  t.push_back({"get_match_telemetry", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 auto rt = runtime_or_error(*c.state);
                 if (!rt) return std::unexpected(rt.error());
                 return json_of(rt->locate_stats());
               }});
  t.push_back({"get_match_events", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 auto rt = runtime_or_error(*c.state);
                 if (!rt) return std::unexpected(rt.error());
                 return json_of(rt->recent_events());
               }});
  t.push_back({"reset_match_telemetry", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 std::lock_guard lock(c.state->runtime.mutex);
                 if (c.state->runtime.value) c.state->runtime.value->reset_telemetry();
                 return json_null();
               }});
}

}  // namespace qv_app_lib
