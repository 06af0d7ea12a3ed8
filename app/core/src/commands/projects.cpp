// Bootstrap, opening and creating projects, and the recent-project list.
#include <sys/stat.h>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

bool project_toml_is_file(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / "project.toml").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string fallback_name(const fs::path& p) {
  auto comps = p;
  std::string last;
  for (const auto& c : comps) {
    if (!c.native().empty() && c.native() != "/") last = c.native();
  }
  if (last.empty()) return do_zave::utf8_lossy(p.native());
  return do_zave::utf8_lossy(last);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> detect_screen_size(const Services& sv) {
  auto frame = sv.screenshot_once();
  if (!frame) {
    // No screenshot (an X11 desktop without a Screenshot portal): the X
    // server still knows its size.
    if (sv.screen_size_fallback) {
      if (auto size = sv.screen_size_fallback()) return size;
    }
    qv_log::warn(kTarget, "auto-erkennung der bildschirmgröße fehlgeschlagen — nutze konfigurierten/Default-Wert",
                 {qv_log::field("error", frame.error().message())});
    return std::nullopt;
  }
  auto w = frame->image.width;
  auto h = frame->image.height;
  if (w == 0 || h == 0) return std::nullopt;
  return std::make_pair(w, h);
}

void remember_recent(const fs::path& root, const char* warning) {
  auto recents = load_recent_projects();
  push_recent_project(recents, root);
  if (auto saved = save_recent_projects(recents); !saved) {
    qv_log::warn(kTarget, warning, {qv_log::field("error", saved.error())});
  }
}

BodyResult bootstrap(CommandContext& c) {
  AppState& state = *c.state;
  auto recents = load_recent_projects();
  fs::path candidate = do_zave::first_existing_project(recents.paths).value_or(default_project_dir());
  const bool existing = project_toml_is_file(candidate);
  // The default project's folder is made first so that it can be claimed
  // before anything is written into it.
  if (!existing) (void)do_zave::create_dir_all(candidate);
  auto claim = claim_project_dir(state, candidate);
  if (!claim) return std::unexpected(claim.error());
  do_zave::Project project;
  if (existing) {
    auto opened = do_zave::open_project_dir(candidate);
    if (!opened) return std::unexpected(fmt::format("öffnen {}: {}", candidate.native(), opened.error().text()));
    project = std::move(*opened);
  } else {
    auto created = do_zave::create_project_dir(candidate, "Default");
    if (!created) {
      return std::unexpected(fmt::format("default anlegen {}: {}", candidate.native(), created.error().text()));
    }
    project = std::move(*created);
  }
  push_recent_project(recents, project.root);
  if (auto saved = save_recent_projects(recents); !saved) {
    qv_log::warn(kTarget, "recents.toml speichern fehlgeschlagen", {qv_log::field("error", saved.error())});
  }
  make_project_current(state, project, std::move(*claim));
  do_zave::AppConfig config = state.config.get();

  // The blocking part: screen size and runtime build (which may wait for a
  // portal dialog). This runs on a pool thread, never on the shell's.
  std::expected<do_zave::AppConfig, std::string> task;
  try {
    if (auto size = detect_screen_size(state.services);
        size && (size->first != config.screen_width || size->second != config.screen_height)) {
      qv_log::info(kTarget, "bildschirmgröße automatisch erkannt — config + kalibrierung angepasst",
                   {qv_log::field("detected_w", size->first), qv_log::field("detected_h", size->second),
                    qv_log::field("old_w", config.screen_width), qv_log::field("old_h", config.screen_height)});
      config.screen_width = size->first;
      config.screen_height = size->second;
      state.config.set(config);
    }
    auto built = init_project_runtime(state, project, config);
    if (built) {
      task = config;
    } else {
      task = std::unexpected(built.error());
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("init-thread: {}", e.what()));
  }
  if (!task) return std::unexpected(task.error());
  if (auto rt = state.runtime.get()) recover_anchor_dirs(*rt, project);

  if (!state.capture_capability.get().probed) spawn_capture_probe(c.state);

  do_zave::BootstrapResult result{project, *task, recent_projects_with_names(recents.paths)};
  return json_of(result);
}

BodyResult open_project(CommandContext& c, const Args& a) {
  auto path = a.str("path");
  if (!path) return std::unexpected(path.error());
  if (script_run_active(*c.state)) return std::unexpected(std::string(kProjectSwitchDuringRun));
  if (do_zave::contains_nul(*path)) return std::unexpected(fmt::format("öffnen: read {}/project.toml", *path));
  auto claim = claim_project_dir(*c.state, fs::path(*path));
  if (!claim) return std::unexpected(claim.error());
  auto opened = do_zave::open_project_dir(fs::path(*path));
  if (!opened) return std::unexpected(fmt::format("öffnen: {}", opened.error().text()));
  remember_recent(opened->root, "recents speichern fehlgeschlagen");
  make_project_current(*c.state, *opened, std::move(*claim));
  auto built = init_project_runtime(*c.state, *opened, c.state->config.get());
  if (!built) return std::unexpected(built.error());
  if (auto rt = c.state->runtime.get()) recover_anchor_dirs(*rt, *opened);
  qv_log::info(kTarget, "projekt geöffnet",
               {qv_log::field("name", opened->meta.name), qv_log::field("root", opened->root.native())});
  return json_of(*opened);
}

BodyResult create_project(CommandContext& c, const Args& a) {
  auto path = a.str("path");
  if (!path) return std::unexpected(path.error());
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  if (script_run_active(*c.state)) return std::unexpected(std::string(kProjectSwitchDuringRun));
  if (do_zave::contains_nul(*path)) return std::unexpected(fmt::format("anlegen: create root {}", *path));
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  fs::path root(*path);
  if (project_toml_is_file(root)) {
    return std::unexpected(fmt::format("an {} liegt bereits ein Projekt — bitte öffnen statt anlegen", *path));
  }
  (void)do_zave::create_dir_all(root);
  auto claim = claim_project_dir(*c.state, root);
  if (!claim) return std::unexpected(claim.error());
  auto created = do_zave::create_project_dir(root, *name);
  if (!created) return std::unexpected(fmt::format("anlegen: {}", created.error().text()));
  remember_recent(created->root, "recents speichern fehlgeschlagen");
  make_project_current(*c.state, *created, std::move(*claim));
  auto built = init_project_runtime(*c.state, *created, c.state->config.get());
  if (!built) return std::unexpected(built.error());
  qv_log::info(kTarget, "projekt angelegt",
               {qv_log::field("name", created->meta.name), qv_log::field("root", created->root.native())});
  return json_of(*created);
}

BodyResult reinit_runtime(CommandContext& c) {
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto built = init_project_runtime(*c.state, *project, c.state->config.get());
  if (!built) return std::unexpected(built.error());
  return json_null();
}

std::string recent_entries_json(const std::vector<do_zave::RecentEntry>& entries) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out += ',';
    first = false;
    std::string one;
    if (do_zave::write_json(one, e)) {
      out += one;
    } else {
      // A path that is not UTF-8 cannot travel as JSON text: send it lossily.
      do_zave::RecentEntry lossy{fs::path(do_zave::utf8_lossy(e.path.native())), e.name, e.exists};
      std::string again;
      (void)do_zave::write_json(again, lossy);
      out += again;
    }
  }
  out += ']';
  return out;
}

}  // namespace

do_zave::RecentProjects load_recent_projects() {
  auto text = do_zave::read_text_file(recents_file_path());
  if (!text) return {};
  auto parsed = do_zave::recent_projects_from_toml(*text);
  if (!parsed) return {};
  return *parsed;
}

VoidText save_recent_projects(const do_zave::RecentProjects& recents) {
  fs::path path = recents_file_path();
  if (auto d = do_zave::create_dir_all(path.parent_path()); !d) return std::unexpected(d.error().message());
  auto text = do_zave::recent_projects_to_toml_string(recents);
  if (!text) return std::unexpected(text.error().message);
  if (auto w = do_zave::write_file_atomic(path, *text); !w) return std::unexpected(w.error().message());
  return {};
}

void push_recent_project(do_zave::RecentProjects& recents, const fs::path& path) {
  std::erase_if(recents.paths, [&](const fs::path& p) { return paths_equal(p, path); });
  recents.paths.insert(recents.paths.begin(), path);
  if (recents.paths.size() > 10) recents.paths.resize(10);
}

std::vector<do_zave::RecentEntry> recent_projects_with_names(const std::vector<fs::path>& paths) {
  std::vector<do_zave::RecentEntry> out;
  for (const auto& p : paths) {
    do_zave::RecentEntry e;
    e.path = p;
    e.exists = project_toml_is_file(p);
    e.name = fallback_name(p);
    if (e.exists) {
      if (auto opened = do_zave::open_project_dir(p)) e.name = opened->meta.name;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void add_project_commands(std::vector<CommandSpec>& t) {
  t.push_back({"bootstrap", Lane::Async, [](CommandContext& c, const Args&) { return bootstrap(c); }});
  t.push_back({"list_recent_projects", Lane::Serial, [](CommandContext&, const Args&) -> BodyResult {
                 return recent_entries_json(recent_projects_with_names(load_recent_projects().paths));
               }});
  t.push_back({"current_project", Lane::Inline, [](CommandContext& c, const Args&) -> BodyResult {
                 auto p = c.state->project.get();
                 if (!p) return json_null();
                 return json_of(*p);
               }});
  t.push_back({"open_project", Lane::Serial, open_project});
  t.push_back({"create_project", Lane::Serial, create_project});
  t.push_back({"reinit_runtime", Lane::Serial, [](CommandContext& c, const Args&) { return reinit_runtime(c); }});
}

}  // namespace qv_app_lib
