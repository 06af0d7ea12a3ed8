// Anchor records: list, save, delete (to the trash), rename, restore, merge.
// Every change goes to the registry first, then the whole anchors file is
// rewritten from it.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

VoidText persist(const qv_runtime::Runtime& rt, const do_zave::Project& project) {
  auto w = write_anchors_toml(do_zave::anchors_toml_path(project), rt);
  if (!w) return std::unexpected(fmt::format("persist anchors: {}", w.error()));
  return {};
}

std::optional<do_zave::Anchor> find_anchor(const qv_runtime::Runtime& rt, std::string_view name) {
  for (auto& a : rt.anchors_sorted()) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

std::string first_component(const fs::path& p) {
  for (const auto& c : p) {
    if (!c.native().empty() && c.native() != ".") return c.native();
  }
  return {};
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Whether an anchor other than `except` keeps files in directory `dir`: its
// name sanitises to it (two names can share a directory) or a sample of it
// points there (after a merge). Such a directory is never moved for `except`.
bool directory_shared(const qv_runtime::Runtime& rt, std::string_view except, std::string_view dir) {
  for (const auto& a : rt.anchors_sorted()) {
    if (a.name == except) continue;
    if (safe_file_name(a.name) == dir) return true;
    for (const auto& s : a.samples) {
      if (!s.path.is_absolute() && first_component(s.path) == dir) return true;
    }
  }
  return false;
}

namespace {

// Moves the anchor's directory to the trash unless another anchor still uses it.
VoidText trash_if_unshared(const qv_runtime::Runtime& rt, const do_zave::Project& project, std::string_view name) {
  if (directory_shared(rt, name, safe_file_name(name))) {
    qv_log::info(kTarget, "anchor-ordner bleibt (von anderem Anchor benutzt)",
                 {qv_log::field("name", name), qv_log::field("dir", safe_file_name(name))});
    return {};
  }
  return move_anchor_to_trash(project.root, name);
}

BodyResult list_anchors(CommandContext& c) {
  std::lock_guard lock(c.state->runtime.mutex);
  if (!c.state->runtime.value) return std::string("[]");
  return json_of(c.state->runtime.value->anchors_sorted());
}

BodyResult save_anchor(CommandContext& c, const Args& a) {
  auto anchor = a.anchor("anchor");
  if (!anchor) return std::unexpected(anchor.error());
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  rt->upsert_anchor(*anchor);
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (auto p = persist(*rt, *project); !p) return std::unexpected(p.error());
  return json_null();
}

BodyResult delete_anchor(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  if (!rt->remove_anchor(*name)) return std::unexpected(fmt::format("kein Anchor mit Namen '{}'", *name));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (auto p = persist(*rt, *project); !p) return std::unexpected(p.error());
  if (auto t = trash_if_unshared(*rt, *project, *name); !t) return std::unexpected(t.error());
  return json_null();
}

BodyResult rename_anchor(CommandContext& c, const Args& a) {
  auto old_name = a.str("oldName");
  if (!old_name) return std::unexpected(old_name.error());
  auto new_raw = a.str("newName");
  if (!new_raw) return std::unexpected(new_raw.error());
  std::string new_name = trim_ws(*new_raw);
  if (new_name.empty()) return std::unexpected(std::string("Neuer Name darf nicht leer sein"));
  if (new_name == *old_name) return std::unexpected(std::string("alter und neuer Name sind identisch"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto found = find_anchor(*rt, *old_name);
  if (!found) return std::unexpected(fmt::format("Anchor '{}' nicht gefunden", *old_name));
  if (find_anchor(*rt, new_name)) return std::unexpected(fmt::format("Anchor '{}' existiert bereits", new_name));

  std::string old_dir = safe_file_name(*old_name);
  std::string new_dir = safe_file_name(new_name);
  fs::path anchors = project->root / "anchors";
  fs::path old_path = anchors / old_dir;
  fs::path new_path = anchors / new_dir;
  std::error_code ec;
  bool moved_dir = false;
  // A directory that another anchor also uses stays where it is; the renamed
  // anchor then keeps pointing into it.
  bool shared = directory_shared(*rt, *old_name, old_dir);
  if (!shared && fs::is_directory(old_path, ec) && !paths_equal(old_path, new_path)) {
    if (exists_following_links(new_path) || fs::is_symlink(fs::symlink_status(new_path, ec))) {
      return std::unexpected(fmt::format("Zielordner '{}' existiert bereits", new_path.native()));
    }
    if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
      return std::unexpected(fmt::format("ordner umbenennen: {}", do_zave::IoError::from_errno(errno).message()));
    }
    moved_dir = true;
  }
  do_zave::Anchor record = *found;
  if (!shared || moved_dir) {
    for (auto& s : record.samples) {
      if (s.path.is_absolute() || first_component(s.path) != old_dir) continue;
      fs::path rest;
      bool first = true;
      for (const auto& comp : s.path) {
        if (first && !comp.native().empty() && comp.native() != ".") {
          first = false;
          continue;
        }
        if (!first) rest /= comp;
      }
      s.path = fs::path(new_dir) / rest;
      if (rest.empty()) s.path = fs::path(new_dir);
    }
  }
  record.name = new_name;
  (void)rt->remove_anchor(*old_name);
  rt->upsert_anchor(record);
  if (auto p = persist(*rt, *project); !p) return std::unexpected(p.error());
  qv_log::info(kTarget, "anchor umbenannt", {qv_log::field("old", *old_name), qv_log::field("new", new_name)});
  return json_of(record);
}

// The trash entry "<dir>_<digits>" with the greatest name.
std::optional<fs::path> restore_candidate(const fs::path& root, const std::string& dir) {
  fs::path trash = root / ".trash" / "anchors";
  std::error_code ec;
  if (!fs::is_directory(trash, ec)) return std::nullopt;
  fs::directory_iterator it(trash, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string name = it->path().filename().native();
    if (!do_zave::is_valid_utf8(name)) continue;
    if (name.size() <= dir.size() + 1 || name.compare(0, dir.size(), dir) != 0 || name[dir.size()] != '_') continue;
    std::string digits = name.substr(dir.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    if (!best || it->path().native() > best->native()) best = it->path();
  }
  return best;
}

BodyResult restore_anchor(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  auto anchor = a.anchor("anchor");
  if (!anchor) return std::unexpected(anchor.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string dir = safe_file_name(*name);
  if (auto src = restore_candidate(project->root, dir)) {
    fs::path target = project->root / "anchors" / dir;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (::rename(src->c_str(), target.c_str()) != 0) {
        return std::unexpected(fmt::format("aus trash holen: {}", do_zave::IoError::from_errno(errno).message()));
      }
      qv_log::info(kTarget, "anchor aus trash wiederhergestellt",
                   {qv_log::field("name", *name), qv_log::field("src", src->native())});
    }
  }
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  rt->upsert_anchor(*anchor);
  if (auto p = persist(*rt, *project); !p) return std::unexpected(p.error());
  return json_null();
}

BodyResult merge_anchor_into(CommandContext& c, const Args& a) {
  auto source = a.str("sourceAnchor");
  if (!source) return std::unexpected(source.error());
  auto target = a.str("targetAnchor");
  if (!target) return std::unexpected(target.error());
  if (*source == *target) return std::unexpected(std::string("Quell- und Ziel-Anchor müssen unterschiedlich sein"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto src = find_anchor(*rt, *source);
  if (!src) return std::unexpected(fmt::format("Quell-Anchor '{}' nicht gefunden", *source));
  auto dst = find_anchor(*rt, *target);
  if (!dst) return std::unexpected(fmt::format("Ziel-Anchor '{}' nicht gefunden", *target));
  do_zave::Anchor merged = *dst;
  for (const auto& s : src->samples) {
    bool present = std::any_of(merged.samples.begin(), merged.samples.end(),
                               [&](const do_zave::Sample& m) { return paths_equal(m.path, s.path); });
    if (!present) merged.samples.push_back(s);
  }
  rt->upsert_anchor(merged);
  if (!rt->remove_anchor(*source)) {
    return std::unexpected(fmt::format("Konnte '{}' nicht aus Registry entfernen", *source));
  }
  if (auto p = persist(*rt, *project); !p) return std::unexpected(p.error());
  qv_log::info(kTarget, "anchor merged", {qv_log::field("source", *source), qv_log::field("target", *target)});
  return json_of(merged);
}

}  // namespace

VoidText trash_anchor_dir_if_unshared(const qv_runtime::Runtime& rt, const do_zave::Project& project,
                                      std::string_view name) {
  return trash_if_unshared(rt, project, name);
}

void add_anchor_commands(std::vector<CommandSpec>& t) {
  t.push_back({"list_anchors", Lane::Inline, [](CommandContext& c, const Args&) { return list_anchors(c); }});
  t.push_back({"save_anchor", Lane::Serial, save_anchor});
  t.push_back({"delete_anchor", Lane::Serial, delete_anchor});
  t.push_back({"rename_anchor", Lane::Serial, rename_anchor});
  t.push_back({"restore_anchor", Lane::Serial, restore_anchor});
  t.push_back({"merge_anchor_into", Lane::Serial, merge_anchor_into});
}

}  // namespace qv_app_lib
