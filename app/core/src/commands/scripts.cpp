// Script files of the project and the script-run worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/capture_hotkey.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";
constexpr const char* kBadScriptName = "ungültiger Skript-Name";
// The most read_text_from_path takes into memory.
constexpr std::uint64_t kMaxTextBytes = std::uint64_t(64) << 20;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool bad_script_name(std::string_view name) {
  return name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos || do_zave::contains_nul(name);
}

std::string script_file_name(std::string_view name) {
  std::string t = trim_ws(name);
  if (ends_with(t, ".rhai")) return t;
  return t + ".rhai";
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string os_text(const do_zave::IoError& e) { return e.message(); }

// A recording id names one directory below recordings/: never ".", "..",
// empty, or anything with a separator or NUL.
bool recording_id_ok(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         !do_zave::contains_nul(id);
}

BodyResult list_scripts(CommandContext& c) {
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  fs::path dir = project->root / "scripts";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::string("[]");
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("read scripts_dir: {}", os_text(do_zave::IoError::from_errno(ec.value()))));
  struct Entry {
    std::string name, rel;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_regular(p)) continue;
    std::string file = p.filename().native();
    auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "rhai") continue;
    entries.push_back({do_zave::utf8_lossy(file.substr(0, dot)), do_zave::utf8_lossy(file)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    do_zave::json_append_string(out, entries[i].name);
    out += ",\"relative_path\":";
    do_zave::json_append_string(out, entries[i].rel);
    out += '}';
  }
  out += ']';
  return out;
}

BodyResult read_script(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (bad_script_name(*name)) return std::unexpected(std::string(kBadScriptName));
  std::string file = script_file_name(*name);
  fs::path path = project->root / "scripts" / file;
  // Read beneath the project root as scripts are written: a link at
  // scripts/ or at the file never shows a file from elsewhere.
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("read {}: {}", path.native(), tree.error()));
  auto text = tree->read_text(fs::path("scripts") / file, kMaxTextBytes);
  if (!text) return std::unexpected(step_error(fmt::format("read {}", path.native()), text.error()));
  return json_string(*text);
}

BodyResult save_script(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  auto content = a.str("content");
  if (!content) return std::unexpected(content.error());
  // The sanitiser would turn NUL into "_" and overwrite another script.
  if (do_zave::contains_nul(*name)) return std::unexpected(std::string(kBadScriptName));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string base = trim_ws(*name);
  while (ends_with(base, ".rhai")) base.resize(base.size() - 5);
  while (ends_with(base, ".RHAI")) base.resize(base.size() - 5);
  if (base.empty()) return std::unexpected(std::string("Skript-Name darf nicht leer sein"));
  std::string file = safe_file_name(base) + ".rhai";
  fs::path dir = project->root / "scripts";
  fs::path path = dir / file;
  // scripts/ and the file are reached beneath the project root: a shared
  // project whose scripts/ is a link never gets a file written elsewhere.
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("scripts_dir: {}", tree.error()));
  if (auto d = tree->dir("scripts", true); !d) return std::unexpected(step_error("scripts_dir", d.error()));
  if (auto w = tree->write_atomic(fs::path("scripts") / file, *content); !w) {
    return std::unexpected(step_error("write", w.error()));
  }
  qv_log::info(kTarget, "skript gespeichert", {qv_log::field("path", path.native())});
  return json_string(file);
}

BodyResult delete_script(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  if (bad_script_name(*name)) return std::unexpected(std::string(kBadScriptName));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string file = script_file_name(*name);
  std::string stem = file;
  while (ends_with(stem, ".rhai")) stem.resize(stem.size() - 5);
  constexpr std::string_view kPrefix = "recording_";
  // "recording_." would name recordings/ itself: refused before anything is removed.
  if (stem.starts_with(kPrefix) && stem.size() > kPrefix.size() && !recording_id_ok(stem.substr(kPrefix.size()))) {
    return std::unexpected(std::string(kBadScriptName));
  }
  fs::path path = project->root / "scripts" / file;
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("remove: {}", tree.error()));
  // Both folders are resolved before anything goes: a link at scripts/,
  // recordings/ or the recording's folder refuses the whole command, and no
  // file outside the project is ever removed.
  auto scripts = tree->dir("scripts");
  if (!scripts && scripts.error().code != ENOENT) return std::unexpected(step_error("remove", scripts.error()));
  std::optional<std::pair<do_zave::UniqueFd, std::string>> recording;
  fs::path rec_dir;
  if (stem.starts_with(kPrefix) && recording_id_ok(stem.substr(kPrefix.size()))) {
    std::string id = stem.substr(kPrefix.size());
    rec_dir = project->root / "recordings" / id;
    auto recordings = tree->dir("recordings");
    if (!recordings && recordings.error().code != ENOENT) {
      return std::unexpected(step_error("remove", recordings.error()));
    }
    if (recordings) {
      struct stat st {};
      if (::fstatat(recordings->get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::unexpected(do_zave::link_refused(rec_dir).message());
        if (S_ISDIR(st.st_mode)) recording.emplace(std::move(*recordings), id);
      }
    }
  }
  // The recording goes first: when it cannot be removed the command fails
  // and the script stays, so the delete can be done again.
  if (recording) {
    if (int r = do_zave::remove_tree_at(recording->first.get(), recording->second); r != 0) {
      std::string error = os_text(do_zave::IoError::from_errno(-r));
      qv_log::warn(kTarget, "recording-verzeichnis löschen fehlgeschlagen",
                   {qv_log::field("error", error), qv_log::field("dir", rec_dir.native())});
      return std::unexpected(fmt::format("remove {}: {}", rec_dir.native(), error));
    }
    qv_log::info(kTarget, "recording-verzeichnis gelöscht", {qv_log::field("dir", rec_dir.native())});
  }
  // A script that is a link is removed as the link (unlinkat never follows).
  if (scripts && is_regular(path) && ::unlinkat(scripts->get(), file.c_str(), 0) != 0) {
    return std::unexpected(fmt::format("remove: {}", os_text(do_zave::IoError::from_errno(errno))));
  }
  return json_null();
}

BodyResult export_script(CommandContext&, const Args& a) {
  auto target = a.str("targetPath");
  if (!target) return std::unexpected(target.error());
  auto content = a.str("content");
  if (!content) return std::unexpected(content.error());
  if (trim_ws(*target).empty()) return std::unexpected(std::string("Zielpfad darf nicht leer sein"));
  if (do_zave::contains_nul(*target)) {
    return std::unexpected(std::string("write: file name contained an unexpected NUL byte"));
  }
  fs::path path(*target);
  std::string file = path.filename().native();
  auto dot = file.rfind('.');
  bool has_ext = dot != std::string::npos && dot != 0;
  if (!has_ext || file.substr(dot + 1) != "rhai") path.replace_extension(".rhai");
  if (path.has_parent_path()) {
    if (auto d = do_zave::create_dir_all(path.parent_path()); !d) {
      return std::unexpected(fmt::format("parent dir: {}", os_text(d.error())));
    }
  }
  if (auto w = do_zave::write_file_atomic(path, *content); !w) {
    return std::unexpected(fmt::format("write: {}", os_text(w.error())));
  }
  qv_log::info(kTarget, "skript exportiert", {qv_log::field("path", path.native())});
  return json_string(do_zave::utf8_lossy(path.native()));
}

BodyResult read_text_from_path(CommandContext&, const Args& a) {
  auto source = a.str("sourcePath");
  if (!source) return std::unexpected(source.error());
  if (trim_ws(*source).empty()) return std::unexpected(std::string("Pfad darf nicht leer sein"));
  // Regular files only, and bounded: /dev/zero or a FIFO would hold the
  // command lane for good.
  auto bytes = do_zave::read_regular_file(fs::path(*source), kMaxTextBytes);
  if (bytes && !do_zave::is_valid_utf8(*bytes)) {
    bytes = std::unexpected(do_zave::IoError::custom("stream did not contain valid UTF-8"));
  }
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", *source, os_text(bytes.error())));
  return json_string(*bytes);
}

// What the run's notification says without F9 (see run_hidden).
constexpr std::string_view kRunBodyClickForStop = "Ohne F9: ein Klick zeigt Korvane mit Stopp.";
constexpr std::string_view kRunBodyStartForStop = "Ohne F9: Korvane neu starten zeigt Stopp.";

// Claims the one run slot; false when a run is active.
bool claim_run(AppState& state, const qv_runtime::Runtime& runtime) {
  std::lock_guard lock(state.script_run.mutex);
  ScriptRun& run = state.script_run.value;
  if (run.active) return false;
  run.active = true;
  run.id += 1;
  run.outcome = "running";
  run.error.clear();
  run.line = 0;
  run.f9 = false;
  run.stop_requested = false;
  run.stopped_by.clear();
  run.shown_for_second_start = false;
  run.notification_stop = true;
  run.runtime = runtime;
  // Cleared here, under the lock a Stop takes too, and nowhere later: a Stop
  // or F9 from now on ends this run, however early it comes.
  runtime.clear_abort();
  return true;
}

void publish_run(AppState& state, AppHandle& app) {
  std::string payload;
  {
    std::lock_guard lock(state.script_run.mutex);
    payload = script_run_json(state.script_run.value);
  }
  app.emit("qv-script-run", nlohmann::json::parse(payload));
}

struct RunOutcome {
  std::string outcome;
  std::string error;
};

// Frees the run slot with the run's end.
void end_run(AppState& state, const RunOutcome& outcome) {
  std::lock_guard lock(state.script_run.mutex);
  ScriptRun& run = state.script_run.value;
  run.active = false;
  run.outcome = outcome.outcome;
  run.error = outcome.error;
  run.line = error_line(outcome.error);
  run.runtime.reset();
}

// What the user reads of a run's error: the interpreter's own text, without
// the error kind's ("other: ") and the run's ("script error: ") prefixes.
std::string run_error_text(const do_zave::CoreError& error) {
  if (error.kind() != do_zave::CoreError::Kind::Other) return error.message();
  std::string_view text = error.text();
  constexpr std::string_view kScriptError = "script error: ";
  if (text.starts_with(kScriptError)) text.remove_prefix(kScriptError.size());
  return std::string(text);
}

BodyResult run_script(CommandContext& c, const Args& a) {
  auto script = a.str("script");
  if (!script) return std::unexpected(script.error());
  auto runtime = runtime_or_error(*c.state);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto lost = project_lost(*c.state)) return std::unexpected(*lost);
  if (!claim_run(*c.state, *runtime)) return std::unexpected(std::string(kRunAlreadyActive));
  if (auto syntax = runtime->syntax_error(*script)) {
    // A script that does not parse never hides the window: the run ends as
    // failed at once, its line marked where the script is edited.
    end_run(*c.state, {"failed", *syntax});
    qv_log::error(kTarget, "skript fehlgeschlagen", {qv_log::field("error", *syntax)});
    publish_run(*c.state, c.app);
    return json_null();
  }
  try {
    std::thread worker([state = c.state, &app = c.app, rt = std::move(*runtime), text = std::move(*script)]() mutable {
      run_script_worker(state, app, std::move(rt), std::move(text));
    });
    worker.detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(c.state->script_run.mutex);
    c.state->script_run.value.active = false;
    c.state->script_run.value.outcome = "failed";
    c.state->script_run.value.error = "failed to spawn thread";
    c.state->script_run.value.runtime.reset();
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return json_null();
}

// Everything between the listener's start and its stop; may throw, the
// caller still ends the run.
RunOutcome run_hidden(const std::shared_ptr<AppState>& state, AppHandle& app, qv_runtime::Runtime& runtime,
                      const std::string& script, bool f9, RunBeaconClose& beacon) {
  const Services& sv = state->services;
  // The previous run's result must not stand in this run's first capture.
  if (sv.withdraw_notifications) sv.withdraw_notifications();
  // The window always leaves the screen the script looks at; without F9 the
  // beacon keeps the way back (notification with Stop, a second `korvane`).
  (void)app.window_hide();
  {
    // A second start that came before this hide still gets the window.
    std::unique_lock lock(state->script_run.mutex);
    const bool wanted = state->script_run.value.shown_for_second_start;
    lock.unlock();
    if (wanted) {
      (void)app.window_show();
      (void)app.window_set_focus();
    }
  }
  bool stop_button = true;
  {
    std::lock_guard lock(state->script_run.mutex);
    stop_button = state->script_run.value.notification_stop;
  }
  if (!f9 && stop_button) {
    qv_log::warn(kTarget,
                 "F9 nicht verfügbar — Stopp über die Benachrichtigung oder durch erneutes Starten von Korvane");
  } else if (!f9) {
    qv_log::warn(kTarget,
                 "F9 nicht verfügbar und die Benachrichtigungen dieses Desktops haben keine Knöpfe — ein erneuter "
                 "Start von Korvane holt das Fenster mit Stopp zurück");
  }
  // The first key must reach the window the desktop gives the focus back to:
  // wait until the desktop has taken it off ours, at most kFocusLeaveLimit.
  const auto hidden_at = std::chrono::steady_clock::now();
  bool focus_left = !app.window_has_keyboard_focus();
  while (!focus_left && std::chrono::steady_clock::now() - hidden_at < kFocusLeaveLimit &&
         !runtime.is_abort_requested()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    focus_left = !app.window_has_keyboard_focus();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            hidden_at);
  if (!focus_left) {
    qv_log::warn(kTarget,
                 fmt::format("tastatur-fokus nach {} ms noch beim Korvane-Fenster — Lauf beginnt trotzdem",
                             kFocusLeaveLimit.count()),
                 {qv_log::field("waited_ms", static_cast<std::int64_t>(waited.count()))});
  } else {
    qv_log::debug(kTarget, "tastatur-fokus abgegeben",
                  {qv_log::field("waited_ms", static_cast<std::int64_t>(waited.count()))});
  }
  // The first capture must not see our own window: give the desktop the
  // same time to take it off the screen as the screen-acting commands do
  // (counted from the hide).
  const auto settle = waited < kHiddenWindowSettle ? kHiddenWindowSettle - waited : std::chrono::milliseconds(0);
  if (sv.sleep) {
    sv.sleep(settle);
  } else {
    std::this_thread::sleep_for(settle);
  }
  qv_log::info(kTarget, "skript-lauf gestartet");
  {
    // One notification for the whole run, withdrawn when it ends: in the
    // desktop's list, not as a banner over the screen (see start_run_beacon).
    std::string title = "Korvane — Skript gestartet";
    // Without F9 the way back, in what GNOME Shell's message list shows of a
    // body (one line, about 44 characters); a click on the notification is
    // "Korvane zeigen", its expanded view has "Stopp" too.
    std::string body = f9            ? "Das Skript wird jetzt ausgeführt. F9 bricht ab."
                       : stop_button ? std::string(kRunBodyClickForStop)
                                     : std::string(kRunBodyStartForStop);
    RunBeaconCallbacks callbacks{[state] { (void)stop_script_run(*state, "notification"); },
                                 [state, &app] {
                                   (void)app.window_show();
                                   (void)app.window_set_focus();
                                   publish_run(*state, app);
                                 }};
    if (sv.run_beacon) {
      beacon = sv.run_beacon(title, body, std::move(callbacks));
    } else {
      sv.notify(std::move(title), std::move(body));
    }
  }
  // A Stop during the settle: the user ended the run before it began.
  auto result = runtime.is_abort_requested()
                    ? qv_runtime::VoidResult(std::unexpected(do_zave::CoreError::other("abgebrochen vor dem Start")))
                    : runtime.run_script_keeping_abort(script);
  if (result) {
    if (runtime.anchor_missed()) {
      qv_log::info(kTarget, "skript-lauf beendet (mit nicht sichtbaren Anchors)");
      sv.notify(
          "Korvane — Skript beendet (mit Hinweisen)",
          "Der Lauf ist durchgelaufen, aber mindestens ein erwarteter Anchor war nicht sichtbar. Details im Log.");
    } else {
      qv_log::info(kTarget, "skript-lauf beendet");
      sv.notify("Korvane — Skript erfolgreich beendet", "Das Skript wurde vollständig und ohne Fehler ausgeführt.");
    }
    return {"finished", {}};
  }
  if (runtime.is_abort_requested()) {
    std::string by;
    {
      std::lock_guard lock(state->script_run.mutex);
      by = state->script_run.value.stopped_by;
    }
    if (by == "close") {
      // The program ends next: a notification now would only stay behind.
      qv_log::info(kTarget, "skript-lauf beim Schließen des Fensters abgebrochen");
    } else if (by == "page") {
      qv_log::info(kTarget, "skript-lauf per Stopp-Knopf abgebrochen");
      sv.notify("Korvane — Skript abgebrochen", "Das Skript wurde per Stopp im Fenster gestoppt.");
    } else if (by == "notification") {
      qv_log::info(kTarget, "skript-lauf per Benachrichtigung abgebrochen");
      sv.notify("Korvane — Skript abgebrochen", "Das Skript wurde über die Benachrichtigung gestoppt.");
    } else {
      qv_log::info(kTarget, "skript-lauf per F9 abgebrochen");
      sv.notify("Korvane — Skript abgebrochen", "Das Skript wurde per F9 gestoppt.");
    }
    return {"aborted", {}};
  }
  std::string error = run_error_text(result.error());
  qv_log::error(kTarget, "skript fehlgeschlagen", {qv_log::field("error", error)});
  sv.notify("Korvane — Skript fehlgeschlagen", fmt::format("Der Lauf wurde wegen eines Fehlers beendet: {}", error));
  return {"failed", error};
}

}  // namespace

std::int64_t error_line(std::string_view error) {
  const std::string_view key = "(line ";
  const auto at = error.rfind(key);
  if (at == std::string_view::npos) return 0;
  std::int64_t line = 0;
  for (std::size_t i = at + key.size(); i < error.size() && error[i] >= '0' && error[i] <= '9'; ++i) {
    if (line > 1'000'000'000) return 0;
    line = line * 10 + (error[i] - '0');
  }
  return line;
}

std::string script_run_json(const ScriptRun& run) {
  nlohmann::json j = {{"active", run.active},
                      {"id", run.id},
                      {"outcome", run.outcome},
                      {"error", run.error},
                      {"line", run.line},
                      {"f9", run.f9},
                      {"notification_stop", run.notification_stop}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool script_run_active(AppState& state) {
  std::lock_guard lock(state.script_run.mutex);
  return state.script_run.value.active;
}

void show_for_second_start(AppState& state, AppHandle& app) {
  {
    std::lock_guard lock(state.script_run.mutex);
    if (state.script_run.value.active) state.script_run.value.shown_for_second_start = true;
  }
  (void)app.window_show();
  (void)app.window_set_focus();
  publish_run(state, app);
}

std::expected<void, std::string> stop_script_run(AppState& state, std::string_view by) {
  std::lock_guard lock(state.script_run.mutex);
  ScriptRun& run = state.script_run.value;
  if (!run.active || !run.runtime) return std::unexpected(std::string(kNoRunActive));
  if (!run.stop_requested) {
    run.stop_requested = true;
    run.stopped_by = std::string(by);
  }
  run.runtime->request_abort();
  return {};
}

void run_script_worker(std::shared_ptr<AppState> state, AppHandle& app, qv_runtime::Runtime runtime,
                       std::string script) {
  // Callers other than run_script (tests, a hotkey start) claim the slot here.
  bool claimed_here = claim_run(*state, runtime);
  (void)claimed_here;
  const Services& sv = state->services;
  ListenerHandle listener;
  RunBeaconClose beacon;
  RunOutcome outcome;
  try {
    // F9 stops this run's own runtime, as the page's Stop does, even when the
    // runtime slot holds another one by then.
    HotkeyListener started = sv.start_hotkey_listener(
        HotkeyApp{state, app, {}, [](HotkeyApp& h) { (void)stop_script_run(*h.state, "f9"); }});
    listener = std::move(started.stop);
    {
      // Without F9 the way back depends on the notification having Stop; the
      // page says which ways there are before the window hides.
      const bool stop_button = started.f9 || !sv.notification_actions || sv.notification_actions();
      std::lock_guard lock(state->script_run.mutex);
      state->script_run.value.f9 = started.f9;
      state->script_run.value.notification_stop = stop_button;
    }
    publish_run(*state, app);
    outcome = run_hidden(state, app, runtime, script, started.f9, beacon);
  } catch (const std::exception& e) {
    outcome = {"failed", fmt::format("interner Fehler: {}", e.what())};
  } catch (...) {
    outcome = {"failed", "interner Fehler"};
  }
  if (outcome.outcome == "failed" && outcome.error.rfind("interner Fehler", 0) == 0) {
    qv_log::error(kTarget, "skript fehlgeschlagen", {qv_log::field("error", outcome.error)});
  }
  if (beacon) beacon();
  if (listener) listener->store(true);
  listener.reset();
  end_run(*state, outcome);
  (void)app.window_show();
  (void)app.window_set_focus();
  try {
    publish_run(*state, app);
  } catch (...) {
  }
}

void end_for_close(AppState& state, std::function<void()> proceed) {
  try {
    std::thread([&state, proceed = std::move(proceed)] {
      try {
        bool active = false;
        {
          std::lock_guard lock(state.script_run.mutex);
          active = state.script_run.value.active;
        }
        if (active && stop_script_run(state, "close")) {
          qv_log::info(kTarget, "fenster geschlossen — der laufende skript-lauf wird gestoppt");
          const auto until = std::chrono::steady_clock::now() + kCloseRunLimit;
          while (script_run_active(state) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (script_run_active(state)) {
            qv_log::warn(kTarget, fmt::format("skript-lauf nach {} s nicht beendet — Korvane schließt trotzdem",
                                              kCloseRunLimit.count() / 1000));
          }
        }
        if (state.services.withdraw_notifications) state.services.withdraw_notifications();
      } catch (...) {
      }
      proceed();
    }).detach();
  } catch (const std::system_error&) {
    proceed();
  }
}

void add_script_commands(std::vector<CommandSpec>& t) {
  t.push_back({"list_scripts", Lane::Serial, [](CommandContext& c, const Args&) { return list_scripts(c); }});
  t.push_back({"read_script", Lane::Serial, read_script});
  t.push_back({"save_script", Lane::Serial, save_script});
  t.push_back({"delete_script", Lane::Serial, delete_script});
  t.push_back({"export_script", Lane::Serial, export_script});
  t.push_back({"read_text_from_path", Lane::Serial, read_text_from_path});
  t.push_back({"run_script", Lane::Serial, run_script});
  t.push_back({"stop_script", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 if (auto stopped = stop_script_run(*c.state, "page"); !stopped)
                   return std::unexpected(stopped.error());
                 return json_null();
               }});
  t.push_back({"get_script_run", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 std::lock_guard lock(c.state->script_run.mutex);
                 return script_run_json(c.state->script_run.value);
               }});
}

}  // namespace qv_app_lib
