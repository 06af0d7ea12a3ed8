#include "do_zave/beneath.hpp"
#include "qv_app_lib/recorder/stop.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "qv_app_lib/recorder/extract.hpp"
#include "qv_app_lib/recorder/notices.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib::recorder {

namespace {

constexpr const char* kTarget = "qv_app_lib::capture_hotkey";
using qv_log::field;

void show_main_window(RecorderHost& host) {
  (void)host.app().window_show();
  (void)host.app().window_set_focus();
}

bool is_stop_key(const TimelineEvent& e, std::uint64_t cutoff) {
  std::uint16_t code = 0;
  if (const auto* d = std::get_if<KeyDownEvent>(&e)) {
    code = d->code;
  } else if (const auto* u = std::get_if<KeyUpEvent>(&e)) {
    code = u->code;
  } else {
    return false;
  }
  return (code == 66 || code == 67) && event_offset_ms(e) >= cutoff;
}

// The folders below anchors/ that this recording made for its anchors (each
// name was chosen where no folder stood), removed when they are not kept.
void remove_new_anchor_dirs(const std::filesystem::path& root, const std::vector<do_zave::Anchor>& anchors) {
  auto tree = do_zave::Beneath::open(root);
  if (!tree) return;
  for (const auto& a : anchors) {
    const std::string dir = sanitize_anchor_dir_name(a.name);
    if (auto r = tree->remove_tree(std::filesystem::path("anchors") / dir); !r) {
      qv_log::warn(kTarget, "recording: anchor-ordner nicht entfernt",
                   {field("error", r.error().message()), field("dir", dir)});
    }
  }
}

}  // namespace

void trim_stop_keys(std::vector<TimelineEvent>& events) {
  if (events.empty()) return;
  const std::uint64_t last = event_offset_ms(events.back());
  const std::uint64_t cutoff = last >= 700 ? last - 700 : 0;
  while (!events.empty() && is_stop_key(events.back(), cutoff)) events.pop_back();
}

void stop_recording(RecorderHost& host, std::atomic<bool>& handled) {
  qv_log::info(kTarget, "stop_recording: entry");
  host.notify_desktop("Korvane — Aufnahme beendet", "Aufnahme gestoppt. Sie wird jetzt verarbeitet…");
  // Late screenshot threads of the last click store their names meanwhile.
  host.clock().sleep_for(std::chrono::milliseconds(350));
  // Asked before the stream is dropped: after that nobody can tell.
  const std::optional<std::string> share_ended = host.screencast_ended();
  host.drop_screencast();

  auto taken = host.take_recording();
  if (!taken) {
    qv_log::warn(kTarget, "stop_recording: keine aktive Session — Abort");
    handled.store(true);
    return;
  }
  RecordingSession session = std::move(*taken);
  qv_log::info(kTarget, "stop_recording: session entnommen", {field("events", session.events.size())});

  trim_stop_keys(session.events);
  if (auto w = write_timeline_json(session); !w) {
    qv_log::warn(kTarget, "recording: timeline.json schreiben fehlgeschlagen", {field("error", w.error().message())});
  }

  const auto project = host.project();
  if (!project) {
    qv_log::warn(kTarget, "recording: kein Projekt geöffnet — Stop ohne Post-Processing");
    show_main_window(host);
    host.app().emit("recording-done", nlohmann::json{{"error", "no project"}});
    handled.store(true);
    return;
  }

  auto runtime = host.runtime();
  std::vector<std::string> existing;
  if (runtime) {
    for (const auto& a : runtime->all_anchors()) existing.push_back(a.name);
  }
  const std::uint32_t radius = host.recorder_crop_radius();

  auto processed = process_session(session, project->root / "anchors", existing, radius);
  if (!processed) {
    qv_log::error(kTarget, "recording: post-processing fehlgeschlagen", {field("error", processed.error().chain())});
    show_main_window(host);
    host.app().emit("recording-done", nlohmann::json{{"error", processed.error().message}});
    handled.store(true);
    return;
  }
  const std::string script_filename = fmt::format("recording_{}.rhai", session.session_id);

  if (!runtime) {
    qv_log::warn(kTarget, "recording: Runtime nicht verfügbar — Anchors nicht registriert");
  } else {
    // The file first, the registry after: anchors that anchors.toml does not
    // hold would be gone after a restart, so a failed write registers none,
    // takes their new folders away again and is the recording's result.
    std::vector<do_zave::Anchor> all = runtime->all_anchors();
    for (const auto& a : processed->anchors) {
      std::erase_if(all, [&](const do_zave::Anchor& old) { return old.name == a.name; });
      all.push_back(a);
    }
    if (auto w = host.write_anchors_toml(do_zave::anchors_toml_path(*project), std::move(all)); !w) {
      qv_log::error(kTarget, "recording: anchors.toml schreiben fehlgeschlagen", {field("error", w.error())});
      remove_new_anchor_dirs(project->root, processed->anchors);
      show_main_window(host);
      host.app().emit("recording-done", nlohmann::json{{"error", fmt::format("persist anchors: {}", w.error())}});
      handled.store(true);
      return;
    }
    for (const auto& a : processed->anchors) runtime->upsert_anchor(a);
  }

  const auto scripts_dir = project->root / "scripts";
  const auto script_path = scripts_dir / script_filename;
  std::optional<std::string> write_error;
  // scripts/ is reached beneath the project root: never a write through a link.
  auto tree = do_zave::Beneath::open(project->root);
  auto d = tree ? tree->dir("scripts", true) : std::unexpected(tree.error());
  if (!d) {
    qv_log::warn(kTarget, "recording: scripts_dir anlegen fehlgeschlagen", {field("error", d.error().message())});
  }
  auto w = d ? tree->write_atomic(std::filesystem::path("scripts") / script_filename, processed->summary.script)
             : std::unexpected(d.error());
  if (!w) {
    write_error = w.error().message();
    qv_log::warn(kTarget, "recording: skript schreiben fehlgeschlagen",
                 {field("error", *write_error), field("path", script_path.string())});
  } else {
    qv_log::info(kTarget, "recording: skript geschrieben", {field("path", script_path.string())});
  }

  show_main_window(host);
  qv_log::info(kTarget, "recording beendet",
               {field("session_id", processed->summary.session_id), field("events", processed->summary.event_count),
                field("anchors", processed->summary.anchor_names.size())});
  if (write_error) {
    // The page would otherwise offer a script file that does not exist.
    host.app().emit("recording-done", nlohmann::json{{"error", fmt::format("skript schreiben {}: {}",
                                                                           script_path.string(), *write_error)}});
  } else {
    nlohmann::json done{{"result", recording_summary_to_json(processed->summary)},
                        {"script_filename", script_filename}};
    // What the user must know about the result: clicks taken from screenshots
    // after the share ended, or clicks missing while no pointer device was
    // readable (all of them, or from/until when).
    if (share_ended) {
      done["screencast_ended"] = *share_ended;
      if (session.share_ended_before_start) done["screencast_ended_before_start"] = true;
    }
    const auto& gaps = session.pointer_gaps;
    if (gaps.size() == 1 && gaps[0].from_ms == 0 && !gaps[0].to_ms) {
      done["without_clicks"] = true;
    } else if (!gaps.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& g : gaps) {
        list.push_back({{"from_ms", g.from_ms}, {"to_ms", g.to_ms ? nlohmann::json(*g.to_ms) : nlohmann::json()}});
      }
      done["pointer_gaps"] = std::move(list);
    }
    if (session.f8_lost) done["f8_lost"] = true;
    // Steps that will not replay as they were recorded.
    auto notices = session_notices(session);
    notices.insert(notices.end(), processed->notices.begin(), processed->notices.end());
    if (!notices.empty()) {
      done["step_notices"] = step_notices_to_json(std::move(notices), session.events,
                                                  processed->script_inputs.anchor_by_event);
    }
    host.app().emit("recording-done", done);
  }
  handled.store(true);
}

}  // namespace qv_app_lib::recorder
