#include "do_zave/beneath.hpp"
#include "qv_app_lib/recorder/timeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>

#include "do_zave/files.hpp"

#include <fmt/format.h>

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

// A file of the session's folder, written beneath recordings/: a link put
// in the session's place is refused, not written through.
std::expected<void, do_zave::IoError> write_in_session(const RecordingSession& session, const std::string& name,
                                                       std::string_view text) {
  auto tree = do_zave::Beneath::open(session.dir.parent_path());
  if (!tree) return std::unexpected(tree.error());
  return tree->write_atomic(session.dir.filename() / name, text);
}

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
  if (auto r = write_in_session(session, "timeline.json", text); !r) return std::unexpected(r.error());
  return path;
}

namespace {

using Json = nlohmann::json;

std::optional<std::string> text_or_null(const Json& j, const char* key) {
  const auto& v = j.at(key);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

// A number of the type's range: the library's get<> would cut 70000 to a 16-bit 4464.
template <typename T>
T number(const Json& j, const char* key) {
  const Json& v = j.at(key);
  if (!v.is_number_integer()) throw std::invalid_argument(std::string(key) + " keine ganze Zahl");
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<T>::max())) throw std::invalid_argument(std::string(key) + " zu groß");
    return static_cast<T>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < std::int64_t(std::numeric_limits<T>::min()) ||
      (i > 0 && std::uint64_t(i) > std::uint64_t(std::numeric_limits<T>::max()))) {
    throw std::invalid_argument(std::string(key) + " außerhalb des Bereichs");
  }
  return static_cast<T>(i);
}

MouseButton button_of(const Json& j) {
  const std::string b = j.at("button").get<std::string>();
  if (b == "Right") return MouseButton::Right;
  if (b == "Middle") return MouseButton::Middle;
  if (b != "Left") throw std::invalid_argument("button " + b);
  return MouseButton::Left;
}

TimelineEvent event_from_json(const Json& j) {
  const std::string kind = j.at("kind").get<std::string>();
  const std::uint64_t t = number<std::uint64_t>(j, "offset_ms");
  if (kind == "click") {
    return ClickEvent{t,
                      button_of(j),
                      j.at("screenshot").get<std::string>(),
                      text_or_null(j, "late_screenshot"),
                      number<std::int32_t>(j, "x"),
                      number<std::int32_t>(j, "y")};
  }
  if (kind == "drag") {
    return DragEvent{t,
                     button_of(j),
                     j.at("screenshot").get<std::string>(),
                     text_or_null(j, "late_screenshot"),
                     number<std::int32_t>(j, "from_x"),
                     number<std::int32_t>(j, "from_y"),
                     number<std::int32_t>(j, "to_x"),
                     number<std::int32_t>(j, "to_y")};
  }
  if (kind == "scroll") {
    return ScrollEvent{t,
                       number<std::int32_t>(j, "dx"),
                       number<std::int32_t>(j, "dy"),
                       number<std::int32_t>(j, "x"),
                       number<std::int32_t>(j, "y"),
                       text_or_null(j, "screenshot")};
  }
  if (kind == "key_down") return KeyDownEvent{t, number<std::uint16_t>(j, "code")};
  if (kind == "key_up") return KeyUpEvent{t, number<std::uint16_t>(j, "code")};
  throw std::invalid_argument("kind " + kind);
}

}  // namespace

std::expected<std::vector<TimelineEvent>, std::string> timeline_from_json_text(std::string_view text) {
  try {
    const Json arr = Json::parse(text);
    if (!arr.is_array()) return std::unexpected(std::string("timeline.json: keine Liste"));
    std::vector<TimelineEvent> out;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      try {
        out.push_back(event_from_json(arr[i]));
      } catch (const std::exception& e) {
        return std::unexpected(fmt::format("timeline.json: Eintrag {}: {}", i, e.what()));
      }
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("timeline.json: {}", e.what()));
  }
}

std::expected<void, do_zave::IoError> write_session_notes(const RecordingSession& session) {
  Json j;
  j["anchor_prefix"] = session.anchor_prefix;
  Json gaps = Json::array();
  for (const auto& g : session.pointer_gaps) {
    gaps.push_back({{"from_ms", g.from_ms}, {"to_ms", g.to_ms ? Json(*g.to_ms) : Json()}});
  }
  j["pointer_gaps"] = std::move(gaps);
  j["share_ended_before_start"] = session.share_ended_before_start;
  j["share_ended"] = session.share_ended ? Json(*session.share_ended) : Json();
  j["f8_lost"] = session.f8_lost;
  Json notes = Json::object();
  for (const auto& [frame, n] : session.click_notes) {
    notes[frame] = {{"on_korvane_window", n.on_korvane_window}, {"uncertain_point", n.uncertain_point}};
  }
  j["click_notes"] = std::move(notes);
  j["notification_clicks"] = session.notification_clicks;
  std::string text;
  try {
    text = j.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(do_zave::IoError::custom(e.what()));
  }
  return write_in_session(session, "session.json", text);
}

std::expected<RecordingSession, std::string> load_kept_recording(const std::filesystem::path& dir) {
  auto timeline = do_zave::read_sample_file(dir, "timeline.json");
  if (!timeline) return std::unexpected("timeline.json: " + timeline.error().message());
  auto events = timeline_from_json_text(*timeline);
  if (!events) return std::unexpected(events.error());
  auto notes = do_zave::read_sample_file(dir, "session.json");
  if (!notes) return std::unexpected("session.json: " + notes.error().message());
  RecordingSession s;
  s.session_id = dir.filename().string();
  s.dir = dir;
  s.events = std::move(*events);
  try {
    const Json j = Json::parse(*notes);
    s.anchor_prefix = j.at("anchor_prefix").get<std::string>();
    const Json gaps = j.value("pointer_gaps", Json::array());
    for (const auto& g : gaps) {
      const auto& to = g.at("to_ms");
      s.pointer_gaps.push_back(PointerGap{g.at("from_ms").get<std::uint64_t>(),
                                          to.is_null() ? std::nullopt : std::optional(to.get<std::uint64_t>())});
    }
    s.share_ended_before_start = j.value("share_ended_before_start", false);
    if (const auto it = j.find("share_ended"); it != j.end() && it->is_string()) s.share_ended = it->get<std::string>();
    s.f8_lost = j.value("f8_lost", false);
    const Json notes_of = j.value("click_notes", Json::object());
    for (auto it = notes_of.begin(); it != notes_of.end(); ++it) {
      s.click_notes[it.key()] = ClickNote{it.value().value("on_korvane_window", false),
                                          it.value().value("uncertain_point", false)};
    }
    s.notification_clicks = j.value("notification_clicks", std::vector<std::uint64_t>{});
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("session.json: {}", e.what()));
  }
  return s;
}

}  // namespace qv_app_lib::recorder
