#include "qv_app_lib/recorder/stop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "qv_app_lib/recorder/extract.hpp"
#include "qv_app_lib/recorder/notices.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib::recorder {

namespace {

constexpr const char* kTarget = "qv_app_lib::capture_hotkey";
using qv_log::field;

// The steps the page is told of: those of the pass, then the saving.
constexpr std::uint32_t kSteps = kProcessSteps + 1;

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

// One post-processing at a time: two passes writing anchors.toml side by
// side would each drop the other's new anchors from it.
std::mutex& post_processing_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// A reprocess under way; a second request meanwhile is refused.
std::atomic<bool>& reprocessing() {
  static std::atomic<bool> flag{false};
  return flag;
}

void progress(RecorderHost& host, const RecordingSession& session, std::uint32_t step, std::string_view phase,
              std::size_t done, std::size_t total) {
  host.app().emit("recording-progress", nlohmann::json{{"session_id", session.session_id},
                                                       {"step", step},
                                                       {"steps", kSteps},
                                                       {"phase", std::string(phase)},
                                                       {"done", done},
                                                       {"total", total}});
}

// What the result says of the recording beyond its summary: clicks taken
// from screenshots after the share ended, clicks missing while no pointer
// device was readable (all of them, or from/until when), the F8 keyboard
// gone, and the steps that will not replay as they were recorded.
void add_session_extras(nlohmann::json& done, const RecordingSession& session, const ProcessResult& processed) {
  if (session.share_ended) {
    done["screencast_ended"] = *session.share_ended;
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
  auto notices = session_notices(session);
  notices.insert(notices.end(), processed.notices.begin(), processed.notices.end());
  if (!notices.empty()) {
    done["step_notices"] = step_notices_to_json(std::move(notices), session.events,
                                                processed.script_inputs.anchor_by_event);
  }
}

// A failure of the post-processing that left nothing behind but the
// recording's own files: the page offers to process them again.
void fail_kept(RecorderHost& host, const RecordingSession& session, const std::string& what, const std::string& remedy,
               const std::string& cause) {
  const std::string text = fmt::format(
      "{} Übernommen wurde nichts; die Aufnahme selbst ist vollständig erhalten ({}). {} und dann „Erneut "
      "verarbeiten“ wählen. (Fehler: {})",
      what, session.dir.string(), remedy, cause);
  show_main_window(host);
  host.app().emit("recording-done",
                  nlohmann::json{{"error", text}, {"session_id", session.session_id}, {"reprocess", true}});
}

// The post-processing of a finished recording, from the frames to the
// anchors, the script and "recording-done". The anchors' folders, the
// script and anchors.toml are written in this order and taken back on a
// failure, so that nothing half is kept and the recording can be processed
// again.
void post_process(RecorderHost& host, const RecordingSession& session) {
  const auto project = host.project();
  if (!project) {
    qv_log::warn(kTarget, "recording: kein Projekt geöffnet — Stop ohne Post-Processing");
    show_main_window(host);
    host.app().emit("recording-done", nlohmann::json{{"error", "no project"}});
    return;
  }
  auto runtime = host.runtime();
  std::vector<std::string> existing;
  if (runtime) {
    for (const auto& a : runtime->all_anchors()) existing.push_back(a.name);
  }
  const std::uint32_t radius = host.recorder_crop_radius();
  const auto anchors_dir = project->root / "anchors";

  std::lock_guard lock(post_processing_mutex());
  ProcessOptions options;
  options.progress = [&](const ProcessProgress& p) { progress(host, session, p.step, p.phase, p.done, p.total); };
  auto processed = process_session(session, anchors_dir, existing, radius, options);
  if (!processed) {
    qv_log::error(kTarget, "recording: post-processing fehlgeschlagen", {field("error", processed.error().chain())});
    fail_kept(host, session,
              fmt::format("Die Anchor-Bilder der Aufnahme ließen sich nicht anlegen ({}).", processed.error().message),
              fmt::format("Bitte die Ursache beheben (meist: Schreibrecht auf den Ordner {} oder Platz auf dem "
                          "Datenträger)",
                          anchors_dir.string()),
              processed.error().chain());
    return;
  }
  progress(host, session, kSteps, "save", 0, 2);
  std::vector<std::string> new_dirs;
  for (const auto& a : processed->anchors) new_dirs.push_back(sanitize_anchor_dir_name(a.name));
  const std::string script_filename = fmt::format("recording_{}.rhai", session.session_id);
  const auto script_rel = std::filesystem::path("scripts") / script_filename;
  const auto script_path = project->root / script_rel;

  // scripts/ is reached beneath the project root: never a write through a link.
  auto tree = do_zave::Beneath::open(project->root);
  auto d = tree ? tree->dir("scripts", true) : std::unexpected(tree.error());
  if (!d) {
    qv_log::warn(kTarget, "recording: scripts_dir anlegen fehlgeschlagen", {field("error", d.error().message())});
  }
  auto w = d ? tree->write_atomic(script_rel, processed->summary.script) : std::unexpected(d.error());
  if (!w) {
    qv_log::warn(kTarget, "recording: skript schreiben fehlgeschlagen",
                 {field("error", w.error().message()), field("path", script_path.string())});
    remove_anchor_dirs(anchors_dir, new_dirs);
    fail_kept(host, session,
              fmt::format("Das Skript der Aufnahme ließ sich nicht speichern: {} ist nicht beschreibbar.",
                          script_path.string()),
              "Bitte Schreibrecht auf den Ordner scripts/ des Projekts herstellen oder Platz auf dem Datenträger "
              "schaffen",
              w.error().message());
    return;
  }
  qv_log::info(kTarget, "recording: skript geschrieben", {field("path", script_path.string())});
  progress(host, session, kSteps, "save", 1, 2);

  if (!runtime) {
    qv_log::warn(kTarget, "recording: Runtime nicht verfügbar — Anchors nicht registriert");
  } else {
    // The file first, the registry after: anchors that anchors.toml does not
    // hold would be gone after a restart.
    std::vector<do_zave::Anchor> all = runtime->all_anchors();
    for (const auto& a : processed->anchors) {
      std::erase_if(all, [&](const do_zave::Anchor& old) { return old.name == a.name; });
      all.push_back(a);
    }
    const auto toml = do_zave::anchors_toml_path(*project);
    if (auto t = host.write_anchors_toml(toml, std::move(all)); !t) {
      qv_log::error(kTarget, "recording: anchors.toml schreiben fehlgeschlagen", {field("error", t.error())});
      remove_anchor_dirs(anchors_dir, new_dirs);
      if (auto at = tree->parent(script_rel)) (void)::unlinkat(at->first.get(), at->second.c_str(), 0);
      fail_kept(host, session,
                fmt::format("Die Anchors der Aufnahme ließen sich nicht speichern: {} ist nicht beschreibbar.",
                            toml.string()),
                "Bitte Schreibrecht auf die Datei (und den Ordner anchors/) herstellen oder Platz auf dem "
                "Datenträger schaffen",
                t.error());
      return;
    }
    for (const auto& a : processed->anchors) runtime->upsert_anchor(a);
  }
  progress(host, session, kSteps, "save", 2, 2);

  show_main_window(host);
  qv_log::info(kTarget, "recording beendet",
               {field("session_id", processed->summary.session_id), field("events", processed->summary.event_count),
                field("anchors", processed->summary.anchor_names.size())});
  nlohmann::json done{{"result", recording_summary_to_json(processed->summary)}, {"script_filename", script_filename}};
  add_session_extras(done, session, *processed);
  host.app().emit("recording-done", done);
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
  session.share_ended = share_ended;

  trim_stop_keys(session.events);
  if (auto w = write_timeline_json(session); !w) {
    qv_log::warn(kTarget, "recording: timeline.json schreiben fehlgeschlagen", {field("error", w.error().message())});
  }
  // With the timeline, what processes the recording again if this pass fails.
  if (auto w = write_session_notes(session); !w) {
    qv_log::warn(kTarget, "recording: session.json schreiben fehlgeschlagen", {field("error", w.error().message())});
  }
  // The recording is over: the window comes back and shows the progress.
  if (host.project()) show_main_window(host);
  post_process(host, session);
  handled.store(true);
}

std::expected<void, std::string> reprocess_recording(RecorderHost& host, const std::string& session_id) {
  const auto project = host.project();
  if (!project) return std::unexpected(std::string("kein Projekt geöffnet"));
  if (session_id.empty() || session_id == "." || session_id == ".." || session_id.find('/') != std::string::npos ||
      session_id.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("keine Aufnahme: {}", session_id));
  }
  const auto dir = project->root / "recordings" / session_id;
  const auto script = project->root / "scripts" / fmt::format("recording_{}.rhai", session_id);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(script, ec))) {
    return std::unexpected(fmt::format("Die Aufnahme {} ist bereits verarbeitet (Skript {} vorhanden).", session_id,
                                       script.string()));
  }
  auto session = load_kept_recording(dir);
  if (!session) {
    return std::unexpected(fmt::format("Die Aufnahme {} lässt sich nicht erneut verarbeiten: {}", session_id,
                                       session.error()));
  }
  if (reprocessing().exchange(true)) {
    return std::unexpected(std::string("Eine Aufnahme wird bereits verarbeitet."));
  }
  qv_log::info(kTarget, "recording: erneute verarbeitung", {field("session_id", session_id)});
  RecorderHost* h = &host;
  host.spawn([h, s = std::move(*session)] {
    struct Done {
      ~Done() { reprocessing().store(false); }
    } done;
    post_process(*h, s);
  });
  return {};
}

}  // namespace qv_app_lib::recorder
