// Anchor records: list, save, delete (to the trash), rename, restore, merge.
// Every change goes to the registry, then the whole anchors file is
// rewritten from it; a failed write puts the registry back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

std::string first_component(const fs::path& p) {
  for (const auto& c : p) {
    if (!c.native().empty() && c.native() != ".") return c.native();
  }
  return {};
}

// The sample path with its first component `old_dir` replaced by `new_dir`;
// other paths (absolute ones, those into other directories) stay.
fs::path reroot(const fs::path& path, const std::string& old_dir, const std::string& new_dir) {
  if (path.is_absolute() || first_component(path) != old_dir) return path;
  fs::path out(new_dir);
  bool first = true;
  for (const auto& comp : path) {
    if (first && !comp.native().empty() && comp.native() != ".") {
      first = false;
      continue;
    }
    if (!first) out /= comp;
  }
  return out;
}

int open_subdir(int dirfd, const std::string& name) {
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Byte copy of the regular file `name` (used where the file system has no hard links).
bool copy_file_at(int from_dir, int to_dir, const std::string& name) {
  do_zave::UniqueFd in{::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (!in) return false;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EPERM;
    return false;
  }
  do_zave::UniqueFd out{
      ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777)};
  if (!out) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Fills the new, empty directory `to` with the entries of `from`: hard links
// where the file system has them (a byte copy of regular files elsewhere),
// subdirectories recursively; a link inside is linked as the link itself,
// never followed. `step` runs after each entry. -errno on failure.
int link_tree(int from, int to, const std::function<void()>& step) {
  auto names = do_zave::list_dir_at(from);
  if (!names) return -names.error();
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to, name.c_str(), st.st_mode & 07777) != 0) return -errno;
      do_zave::UniqueFd sub_from{open_subdir(from, name)};
      do_zave::UniqueFd sub_to{open_subdir(to, name)};
      if (!sub_from || !sub_to) return -errno;
      if (int r = link_tree(sub_from.get(), sub_to.get(), step); r != 0) return r;
    } else if (::linkat(from, name.c_str(), to, name.c_str(), 0) != 0) {
      int err = errno;
      bool no_links = err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS || err == EXDEV;
      if (!no_links || !copy_file_at(from, to, name)) return -(no_links ? errno : err);
    }
    step();
  }
  return 0;
}

bool is_dir_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

using FileIds = std::set<std::pair<dev_t, ino_t>>;

// Adds the identity of every entry but a directory below `dir`.
void collect_files(int dir, FileIds& out) {
  auto names = do_zave::list_dir_at(dir);
  if (!names) return;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      do_zave::UniqueFd sub{open_subdir(dir, name)};
      if (sub) collect_files(sub.get(), out);
    } else {
      out.insert({st.st_dev, st.st_ino});
    }
  }
}

// Whether every entry but a directory below `dir` is one of `known`;
// `files` counts them. Anything unreadable answers false.
bool only_known_files(int dir, const FileIds& known, std::size_t& files) {
  auto names = do_zave::list_dir_at(dir);
  if (!names) return false;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      do_zave::UniqueFd sub{open_subdir(dir, name)};
      if (!sub || !only_known_files(sub.get(), known, files)) return false;
    } else {
      if (!known.contains({st.st_dev, st.st_ino})) return false;
      ++files;
    }
  }
  return true;
}

// The directories below anchors/ that registered anchors use: their own
// and those their samples point into.
std::set<std::string> used_dirs(const qv_runtime::Runtime& rt) {
  std::set<std::string> out;
  for (const auto& a : rt.anchors_sorted()) {
    out.insert(anchor_dir_name(a.name));
    for (const auto& s : a.samples) {
      if (!s.path.is_absolute()) out.insert(first_component(s.path));
    }
  }
  return out;
}

// The files of the directories in `used`, to recognise their hard links.
FileIds used_files(int anchors, const std::set<std::string>& used) {
  FileIds known;
  for (const auto& dir : used) {
    do_zave::UniqueFd d{open_subdir(anchors, dir)};
    if (d) collect_files(d.get(), known);
  }
  return known;
}

// What a rename killed after its links and before its removals leaves: a
// directory no anchor uses whose files are all hard links of files of the
// anchors' directories. Nothing is lost by removing it; a directory holding
// any other file is never one. An empty one counts only with `allow_empty`
// (at project open: a kill at the start of the links or the end of the
// removals leaves one; while the project is open, an empty folder may be
// the user's and is in the rename's way).
bool is_rename_leftover(int anchors, const std::string& dir, const std::set<std::string>& used, const FileIds& known,
                        bool allow_empty) {
  if (used.contains(dir) || dir == kCapturesDir || !is_dir_at(anchors, dir)) return false;
  do_zave::UniqueFd d{open_subdir(anchors, dir)};
  std::size_t files = 0;
  return d && only_known_files(d.get(), known, files) && (files > 0 || allow_empty);
}

bool remove_leftover(int anchors, const fs::path& anchors_path, const std::string& dir) {
  int r = do_zave::remove_tree_at(anchors, dir);
  if (r != 0) {
    qv_log::warn(kTarget, "übrig gebliebener anchor-ordner nicht entfernt",
                 {qv_log::field("error", do_zave::IoError::from_errno(-r).message()),
                  qv_log::field("dir", (anchors_path / dir).native())});
    return false;
  }
  qv_log::info(kTarget, "übrig gebliebener anchor-ordner entfernt",
               {qv_log::field("dir", (anchors_path / dir).native())});
  return true;
}

// Whether `text` has more than `max` characters; stops counting there.
bool longer_than(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += do_zave::utf8_next(text, i).len) {
    if (++count > max) return true;
  }
  return false;
}

// NUL in the record's name or a sample path is refused like a NUL name.
VoidText check_record(const do_zave::Anchor& a) {
  if (auto n = check_name(a.name); !n) return n;
  for (const auto& s : a.samples) {
    if (auto n = check_name(s.path.native()); !n) return n;
  }
  return {};
}

}  // namespace

std::optional<do_zave::Anchor> find_anchor(const qv_runtime::Runtime& rt, std::string_view name) {
  for (auto& a : rt.anchors_sorted()) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

// Whether an anchor other than `except` keeps files in directory `dir`: its
// name sanitises to it (two names can share a directory) or a sample of it
// points there (after a merge). Such a directory is never moved for `except`.
bool directory_shared(const qv_runtime::Runtime& rt, std::string_view except, std::string_view dir) {
  for (const auto& a : rt.anchors_sorted()) {
    if (a.name == except) continue;
    if (anchor_dir_name(a.name) == dir) return true;
    for (const auto& s : a.samples) {
      if (!s.path.is_absolute() && first_component(s.path) == dir) return true;
    }
  }
  return false;
}

namespace {

// Moves the anchor's directory to the trash unless another anchor still uses it.
std::expected<std::optional<TrashedDir>, std::string> trash_if_unshared(
    const qv_runtime::Runtime& rt, const do_zave::Project& project, std::string_view name) {
  if (directory_shared(rt, name, anchor_dir_name(name))) {
    qv_log::info(kTarget, "anchor-ordner bleibt (von anderem Anchor benutzt)",
                 {qv_log::field("name", name), qv_log::field("dir", anchor_dir_name(name))});
    return std::nullopt;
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
  if (auto n = check_record(*anchor); !n) return std::unexpected(n.error());
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto done = commit_anchors(*rt, *project, {anchor->name}, [&]() -> VoidText {
    rt->upsert_anchor(*anchor);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return json_null();
}

BodyResult delete_anchor(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  if (!find_anchor(*rt, *name)) return std::unexpected(fmt::format("kein Anchor mit Namen '{}'", *name));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (auto done = remove_anchor_to_trash(*rt, *project, *name); !done) return std::unexpected(done.error());
  return json_null();
}

BodyResult rename_anchor(CommandContext& c, const Args& a) {
  auto old_name = a.str("oldName");
  if (!old_name) return std::unexpected(old_name.error());
  auto new_raw = a.str("newName");
  if (!new_raw) return std::unexpected(new_raw.error());
  for (const auto* n : {&*old_name, &*new_raw}) {
    if (auto ok = check_name(*n); !ok) return std::unexpected(ok.error());
  }
  std::string new_name = trim_ws(*new_raw);
  if (new_name.empty()) return std::unexpected(std::string("Neuer Name darf nicht leer sein"));
  // Each character gives one byte of the directory name: a longer name could
  // never have a directory, so it is refused before any work.
  if (longer_than(new_name, kMaxDirName)) {
    return std::unexpected(fmt::format("Neuer Name ist zu lang (höchstens {} Zeichen)", kMaxDirName));
  }
  if (new_name == *old_name) return std::unexpected(std::string("alter und neuer Name sind identisch"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto found = find_anchor(*rt, *old_name);
  if (!found) return std::unexpected(fmt::format("Anchor '{}' nicht gefunden", *old_name));
  if (find_anchor(*rt, new_name)) return std::unexpected(fmt::format("Anchor '{}' existiert bereits", new_name));

  std::string old_dir = anchor_dir_name(*old_name);
  std::string new_dir = anchor_dir_name(new_name);
  fs::path new_path = project->root / "anchors" / new_dir;
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("ordner umbenennen: {}", tree.error()));
  auto anchors = tree->dir("anchors", true);
  if (!anchors) return std::unexpected(fmt::format("ordner umbenennen: {}", anchors.error().message()));
  const auto& step_hook = c.state->services.file_step;
  auto step = [&](std::string_view what) {
    if (step_hook) step_hook(what);
  };
  // A directory that another anchor also uses stays where it is; the renamed
  // anchor then keeps pointing into it.
  bool shared = directory_shared(*rt, *old_name, old_dir);
  struct stat old_st {};
  if (::fstatat(anchors->get(), old_dir.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(old_st.st_mode)) {
    return std::unexpected(fmt::format("ordner umbenennen: {}",
                                       do_zave::link_refused(project->root / "anchors" / old_dir).message()));
  }
  bool move_dir = !shared && old_dir != new_dir && S_ISDIR(old_st.st_mode);
  // The move is link, write, remove: the new directory gets the files first,
  // anchors.toml then names it, and only then the old one goes. A kill at any
  // point leaves every path the file names on disk (a plain rename followed
  // by the write would leave the old file naming a directory that is gone).
  if (move_dir) {
    // A copy left by a rename that was killed is removed, not in the way.
    if (exists_at(anchors->get(), new_dir)) {
      auto used = used_dirs(*rt);
      bool leftover = is_rename_leftover(anchors->get(), new_dir, used, used_files(anchors->get(), used), false);
      if (!leftover || !remove_leftover(anchors->get(), project->root / "anchors", new_dir)) {
        return std::unexpected(fmt::format("Zielordner '{}' existiert bereits", new_path.native()));
      }
    }
    if (::mkdirat(anchors->get(), new_dir.c_str(), old_st.st_mode & 07777) != 0) {
      return std::unexpected(fmt::format("ordner umbenennen: {}", do_zave::IoError::from_errno(errno).message()));
    }
    do_zave::UniqueFd from{open_subdir(anchors->get(), old_dir)};
    do_zave::UniqueFd to{open_subdir(anchors->get(), new_dir)};
    int r = from && to ? link_tree(from.get(), to.get(), [&] { step("linked"); }) : -errno;
    if (r != 0) {
      (void)do_zave::remove_tree_at(anchors->get(), new_dir, [] {});
      return std::unexpected(fmt::format("ordner umbenennen: {}", do_zave::IoError::from_errno(-r).message()));
    }
    // The new entries reach the disk before the anchors file names them.
    ::fsync(to.get());
  }
  do_zave::Anchor record = *found;
  if (!shared) {
    for (auto& s : record.samples) s.path = reroot(s.path, old_dir, new_dir);
  }
  record.name = new_name;
  auto done = commit_anchors(*rt, *project, {*old_name, new_name}, [&]() -> VoidText {
    (void)rt->remove_anchor(*old_name);
    rt->upsert_anchor(record);
    return {};
  });
  if (!done) {
    // The old file still names the old directory: the linked copy goes.
    if (move_dir) (void)do_zave::remove_tree_at(anchors->get(), new_dir);
    return std::unexpected(done.error());
  }
  step("written");
  if (move_dir) {
    if (int r = do_zave::remove_tree_at(anchors->get(), old_dir, [&] { step("removed"); }); r != 0) {
      qv_log::warn(kTarget, "alter anchor-ordner nicht entfernt",
                   {qv_log::field("error", do_zave::IoError::from_errno(-r).message()),
                    qv_log::field("dir", (project->root / "anchors" / old_dir).native())});
    }
  }
  qv_log::info(kTarget, "anchor umbenannt", {qv_log::field("old", *old_name), qv_log::field("new", new_name)});
  return json_of(record);
}

// The trash entry "<dir>_<digits>" with the greatest name (directories only,
// links are no candidates).
std::optional<std::string> restore_candidate(int trash, const std::string& dir) {
  auto names = do_zave::list_dir_at(trash);
  if (!names) return std::nullopt;
  std::optional<std::string> best;
  for (const auto& name : *names) {
    if (!is_dir_at(trash, name) || !do_zave::is_valid_utf8(name)) continue;
    if (name.size() <= dir.size() + 1 || name.compare(0, dir.size(), dir) != 0 || name[dir.size()] != '_') continue;
    std::string digits = name.substr(dir.size() + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    if (!best || name > *best) best = name;
  }
  return best;
}

BodyResult restore_anchor(CommandContext& c, const Args& a) {
  auto name = a.str("name");
  if (!name) return std::unexpected(name.error());
  auto anchor = a.anchor("anchor");
  if (!anchor) return std::unexpected(anchor.error());
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  if (auto n = check_record(*anchor); !n) return std::unexpected(n.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string dir = anchor_dir_name(*name);
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("aus trash holen: {}", tree.error()));
  auto trash = tree->dir(fs::path(".trash") / "anchors");
  std::optional<std::string> src = trash ? restore_candidate(trash->get(), trash_base_name(dir)) : std::nullopt;
  std::optional<TrashedDir> restored;
  if (src) {
    auto anchors = tree->dir("anchors", true);
    if (!anchors) return std::unexpected(fmt::format("aus trash holen: {}", anchors.error().message()));
    if (!exists_at(anchors->get(), dir)) {
      if (::renameat(trash->get(), src->c_str(), anchors->get(), dir.c_str()) != 0) {
        return std::unexpected(fmt::format("aus trash holen: {}", do_zave::IoError::from_errno(errno).message()));
      }
      restored = TrashedDir{dir, *src};
      qv_log::info(kTarget, "anchor aus trash wiederhergestellt",
                   {qv_log::field("name", *name),
                    qv_log::field("src", (project->root / ".trash" / "anchors" / *src).native())});
    }
  }
  // A failure after the move puts the directory back into the trash.
  auto undo = [&](std::string error) -> BodyResult {
    if (restored) undo_trash_move(project->root, *restored, true);
    return std::unexpected(std::move(error));
  };
  auto rt = runtime_or_error(*c.state);
  if (!rt) return undo(rt.error());
  auto done = commit_anchors(*rt, *project, {anchor->name}, [&]() -> VoidText {
    rt->upsert_anchor(*anchor);
    return {};
  });
  if (!done) return undo(done.error());
  return json_null();
}

BodyResult merge_anchor_into(CommandContext& c, const Args& a) {
  auto source = a.str("sourceAnchor");
  if (!source) return std::unexpected(source.error());
  auto target = a.str("targetAnchor");
  if (!target) return std::unexpected(target.error());
  for (const auto* n : {&*source, &*target}) {
    if (auto ok = check_name(*n); !ok) return std::unexpected(ok.error());
  }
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
  auto done = commit_anchors(*rt, *project, {*source, *target}, [&]() -> VoidText {
    rt->upsert_anchor(merged);
    if (!rt->remove_anchor(*source)) {
      return std::unexpected(fmt::format("Konnte '{}' nicht aus Registry entfernen", *source));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  qv_log::info(kTarget, "anchor merged", {qv_log::field("source", *source), qv_log::field("target", *target)});
  return json_of(merged);
}

}  // namespace

VoidText remove_anchor_to_trash(qv_runtime::Runtime& rt, const do_zave::Project& project, const std::string& name) {
  // The trash move is the step that can fail on the disk: it goes first, and
  // comes back when the file cannot be written, so a failed delete leaves the
  // anchor listed, in anchors.toml and with its folder.
  auto moved = trash_if_unshared(rt, project, name);
  if (!moved) return std::unexpected(moved.error());
  auto done = commit_anchors(rt, project, {name}, [&]() -> VoidText {
    (void)rt.remove_anchor(name);
    return {};
  });
  if (!done && *moved) undo_trash_move(project.root, **moved);
  return done;
}

void remove_rename_leftovers(const qv_runtime::Runtime& rt, const do_zave::Project& project) {
  // Only the project's own registry says which directories are in use.
  if (!paths_equal(rt.anchors_dir(), project.root / "anchors")) return;
  auto tree = project_tree(project.root);
  if (!tree) return;
  auto anchors = tree->dir("anchors");
  if (!anchors) return;
  auto names = do_zave::list_dir_at(anchors->get());
  if (!names) return;
  auto used = used_dirs(rt);
  FileIds known;
  bool known_read = false;
  for (const auto& name : *names) {
    if (used.contains(name) || name == kCapturesDir || !is_dir_at(anchors->get(), name)) continue;
    if (!known_read) {
      known = used_files(anchors->get(), used);
      known_read = true;
    }
    if (is_rename_leftover(anchors->get(), name, used, known, true)) {
      (void)remove_leftover(anchors->get(), project.root / "anchors", name);
    }
  }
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
