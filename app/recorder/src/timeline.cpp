#include "do_zave/beneath.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "do_zave/files.hpp"

namespace qv_app_lib::recorder {

namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

std::string button_text(MouseButton b) { return std::string(qv_runtime::mouse_button_name(b)); }

}  // namespace

std::uint64_t event_offset_ms(const TimelineEvent& event) {
  return std::visit([](const auto& e) { return e.offset_ms; }, event);
}

void set_event_offset_ms(TimelineEvent& event, std::uint64_t offset_ms) {
  std::visit([offset_ms](auto& e) { e.offset_ms = offset_ms; }, event);
}

std::expected<RecordingSession, do_zave::IoError> RecordingSession::create(const std::filesystem::path& recordings_dir,
                                                                           std::string anchor_prefix,
                                                                           qv_runtime::ClockHandle clock,
                                                                           std::optional<std::int64_t> unix_seconds) {
  std::int64_t secs = 0;
  if (unix_seconds) {
    secs = *unix_seconds;
  } else {
    secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  if (secs < 0) secs = 0;
  const std::string base = std::to_string(secs);

  // recordings/ is reached beneath the project folder: a link there would
  // put the session's frames elsewhere.
  auto tree = do_zave::Beneath::open(recordings_dir.parent_path());
  if (!tree) return std::unexpected(tree.error());
  auto recordings = tree->dir(recordings_dir.filename(), true);
  if (!recordings) return std::unexpected(recordings.error());
  // mkdir itself decides: an existing directory belongs to an earlier recording.
  std::string id = base;
  for (std::uint32_t n = 2;; ++n) {
    if (::mkdirat(recordings->get(), id.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return std::unexpected(do_zave::IoError::from_errno(errno));
    if (n == UINT32_MAX) return std::unexpected(do_zave::IoError::from_errno(EEXIST));
    id = base + "_" + std::to_string(n);
  }

  RecordingSession s;
  s.session_id = id;
  s.dir = recordings_dir / id;
  s.anchor_prefix = std::move(anchor_prefix);
  s.clock = clock ? std::move(clock) : qv_runtime::real_clock();
  s.started = s.clock->now();
  return s;
}

std::uint64_t RecordingSession::elapsed_ms() const {
  const auto now = clock ? clock->now() : std::chrono::steady_clock::now();
  const auto d = now - started;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void RecordingSession::push_event(TimelineEvent event) {
  set_event_offset_ms(event, elapsed_ms());
  events.push_back(std::move(event));
}

bool RecordingSession::pointer_changed(bool available) {
  const bool open = !pointer_gaps.empty() && !pointer_gaps.back().to_ms;
  if (available == !open) return false;
  if (available) {
    pointer_gaps.back().to_ms = elapsed_ms();
  } else {
    pointer_gaps.push_back(PointerGap{elapsed_ms(), std::nullopt});
  }
  return true;
}

nlohmann::ordered_json timeline_event_to_json(const TimelineEvent& event) {
  using J = nlohmann::ordered_json;
  return std::visit(Overloaded{
                        [](const ClickEvent& e) {
                          J j;
                          j["kind"] = "click";
                          j["offset_ms"] = e.offset_ms;
                          j["button"] = button_text(e.button);
                          j["screenshot"] = e.screenshot;
                          j["late_screenshot"] = optional_text(e.late_screenshot);
                          j["x"] = e.x;
                          j["y"] = e.y;
                          return j;
                        },
                        [](const DragEvent& e) {
                          J j;
                          j["kind"] = "drag";
                          j["offset_ms"] = e.offset_ms;
                          j["button"] = button_text(e.button);
                          j["screenshot"] = e.screenshot;
                          j["late_screenshot"] = optional_text(e.late_screenshot);
                          j["from_x"] = e.from_x;
                          j["from_y"] = e.from_y;
                          j["to_x"] = e.to_x;
                          j["to_y"] = e.to_y;
                          return j;
                        },
                        [](const ScrollEvent& e) {
                          J j;
                          j["kind"] = "scroll";
                          j["offset_ms"] = e.offset_ms;
                          j["dx"] = e.dx;
                          j["dy"] = e.dy;
                          j["x"] = e.x;
                          j["y"] = e.y;
                          j["screenshot"] = optional_text(e.screenshot);
                          return j;
                        },
                        [](const KeyDownEvent& e) {
                          J j;
                          j["kind"] = "key_down";
                          j["offset_ms"] = e.offset_ms;
                          j["code"] = e.code;
                          return j;
                        },
                        [](const KeyUpEvent& e) {
                          J j;
                          j["kind"] = "key_up";
                          j["offset_ms"] = e.offset_ms;
                          j["code"] = e.code;
                          return j;
                        },
                    },
                    event);
}

nlohmann::json recording_summary_to_json(const RecordingSummary& s) {
  nlohmann::json j;
  j["event_count"] = s.event_count;
  j["anchor_names"] = s.anchor_names;
  j["script"] = s.script;
  j["session_id"] = s.session_id;
  j["dedup_groups"] = s.dedup_groups;
  j["clicks_with_cursor_free_crop"] = s.clicks_with_cursor_free_crop;
  j["clicks_with_cursor_in_crop"] = s.clicks_with_cursor_in_crop;
  return j;
}

std::string timeline_json_text(const std::vector<TimelineEvent>& events) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& e : events) arr.push_back(timeline_event_to_json(e));
  return arr.dump(2);
}

std::expected<std::filesystem::path, do_zave::IoError> write_timeline_json(const RecordingSession& session) {
  std::string text;
  try {
    text = timeline_json_text(session.events);
  } catch (const std::exception& e) {
    return std::unexpected(do_zave::IoError::custom(e.what()));
  }
  const std::filesystem::path path = session.dir / "timeline.json";
  if (auto r = do_zave::write_file_atomic(path, text); !r) return std::unexpected(r.error());
  return path;
}

}  // namespace qv_app_lib::recorder
