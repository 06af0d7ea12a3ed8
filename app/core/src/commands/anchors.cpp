// Anchor records: list, save, delete (to the trash), rename, restore, merge.
// Every change goes to the registry, then the whole anchors file is
// rewritten from it; a failed write puts the registry back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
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

// A rename marks the directories it makes and the one it is about to remove
// with this file, so what a kill left can be told from the user's own
// folders: only a marked directory is ever removed as a leftover.
constexpr const char* kRenameMark = ".korvane-rename";
// A new directory is made and marked under a name of this prefix, then
// renamed into place, and an old one is renamed to such a name before it is
// removed: a kill never leaves an unmarked directory of ours behind.
constexpr std::string_view kScratchPrefix = ".korvane-tmp-";

std::string scratch_name() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}{}-{}", kScratchPrefix, ::getpid(), counter++);
}

bool is_marked(int anchors, const std::string& dir) {
  do_zave::UniqueFd d{open_subdir(anchors, dir)};
  struct stat st {};
  return d && ::fstatat(d.get(), kRenameMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int mark_dir(int dir) {
  do_zave::UniqueFd f{::openat(dir, kRenameMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (!f) return -errno;
  ::fsync(dir);
  return 0;
}

void unmark_dir(int anchors, const std::string& dir) {
  do_zave::UniqueFd d{open_subdir(anchors, dir)};
  if (d) ::unlinkat(d.get(), kRenameMark, 0);
}

// Makes the marked, empty directory `name` below `anchors`; -errno on failure
// (-EEXIST when something is already there).
int make_marked_dir(int anchors, const std::string& name, mode_t mode) {
  std::string tmp = scratch_name();
  if (::mkdirat(anchors, tmp.c_str(), mode) != 0) return -errno;
  do_zave::UniqueFd d{open_subdir(anchors, tmp)};
  int r = d ? mark_dir(d.get()) : -errno;
  if (r == 0 && ::renameat2(anchors, tmp.c_str(), anchors, name.c_str(), RENAME_NOREPLACE) != 0) {
    r = -errno;
    // A file system without the flag: the test and the rename are two steps.
    if (r == -EINVAL) {
      if (exists_at(anchors, name)) {
        r = -EEXIST;
      } else {
        r = ::renameat(anchors, tmp.c_str(), anchors, name.c_str()) == 0 ? 0 : -errno;
      }
    }
  }
  if (r != 0) (void)do_zave::remove_tree_at(anchors, tmp);
  return r;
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
  auto a = rt.get_anchor(name);
  if (!a) return std::nullopt;
  return std::move(*a);
}

// Whether an anchor other than `except` keeps files in directory `dir`: its
// name sanitises to it (two names can share a directory) or a sample of it
// points there (after a merge). Such a directory is never moved for `except`.
bool directory_shared(const qv_runtime::Runtime& rt, std::string_view except, std::string_view dir) {
  return rt.any_anchor([&](const do_zave::Anchor& a) {
    if (a.name == except) return false;
    if (anchor_dir_name(a.name) == dir) return true;
    for (const auto& s : a.samples) {
      if (!s.path.is_absolute() && first_component(s.path) == dir) return true;
    }
    return false;
  });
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

// The answer is built outside the runtime slot's lock: runtime_status on the
// main loop waits for that lock.
BodyResult list_anchors(CommandContext& c) {
  auto rt = c.state->runtime.get();
  if (!rt) return std::string("[]");
  return json_of(rt->anchors_sorted());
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
  if (c.state->services.file_step) c.state->services.file_step("written");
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
  if (auto done = remove_anchor_to_trash(*rt, *project, *name, c.state->services.file_step); !done)
    return std::unexpected(done.error());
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
  // Both directories carry the rename's mark while they may be left over;
  // opening the project removes the marked one no anchor uses.
  if (move_dir) {
    // A copy left by a rename that was killed is removed, not in the way.
    if (exists_at(anchors->get(), new_dir)) {
      bool leftover = is_marked(anchors->get(), new_dir) && !used_dirs(*rt).contains(new_dir);
      if (!leftover || !remove_leftover(anchors->get(), project->root / "anchors", new_dir)) {
        return std::unexpected(fmt::format("Zielordner '{}' existiert bereits", new_path.native()));
      }
    }
    if (int r = make_marked_dir(anchors->get(), new_dir, old_st.st_mode & 07777); r != 0) {
      if (r == -EEXIST || r == -ENOTEMPTY) {
        return std::unexpected(fmt::format("Zielordner '{}' existiert bereits", new_path.native()));
      }
      return std::unexpected(fmt::format("ordner umbenennen: {}", do_zave::IoError::from_errno(-r).message()));
    }
    step("marked");
    unmark_dir(anchors->get(), old_dir);
    do_zave::UniqueFd from{open_subdir(anchors->get(), old_dir)};
    do_zave::UniqueFd to{open_subdir(anchors->get(), new_dir)};
    int r = from && to ? link_tree(from.get(), to.get(), [&] { step("linked"); }) : -errno;
    // The new entries reach the disk before the anchors file names them; the
    // old directory is marked as the one to go once the file is written.
    if (r == 0) {
      ::fsync(to.get());
      r = mark_dir(from.get());
    }
    if (r != 0) {
      unmark_dir(anchors->get(), old_dir);
      (void)do_zave::remove_tree_at(anchors->get(), new_dir, [] {});
      return std::unexpected(fmt::format("ordner umbenennen: {}", do_zave::IoError::from_errno(-r).message()));
    }
    step("marked");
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
    if (move_dir) {
      unmark_dir(anchors->get(), old_dir);
      (void)do_zave::remove_tree_at(anchors->get(), new_dir);
    }
    return std::unexpected(done.error());
  }
  step("written");
  if (move_dir) {
    unmark_dir(anchors->get(), new_dir);
    step("unmarked");
    // Out of the way in one step, so that a removal cut short is still ours.
    std::string gone = scratch_name();
    int r = ::renameat(anchors->get(), old_dir.c_str(), anchors->get(), gone.c_str()) == 0 ? 0 : -errno;
    if (r == 0) {
      step("renamed");
      r = do_zave::remove_tree_at(anchors->get(), gone, [&] { step("removed"); });
    }
    if (r != 0) {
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
  auto anchors = tree->dir("anchors", true);
  if (!anchors) return std::unexpected(step_error("aus trash holen", anchors.error()));
  // A link in the folder's place would list samples read from wherever it
  // points while the anchor's own images stay in the trash.
  struct stat st {};
  if (::fstatat(anchors->get(), dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(do_zave::link_refused(project->root / "anchors" / dir).message());
  }
  bool move_back = src && !exists_at(anchors->get(), dir);
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  const auto& step_hook = c.state->services.file_step;
  // The file names the anchor first, then the folder comes back: a kill in
  // between leaves it listed with its folder in the trash, which opening the
  // project takes back (a folder moved first would be neither listed nor in
  // the trash).
  std::optional<do_zave::Anchor> before = find_anchor(*rt, anchor->name);
  auto done = commit_anchors(*rt, *project, {anchor->name}, [&]() -> VoidText {
    rt->upsert_anchor(*anchor);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  if (step_hook) step_hook("written");
  if (move_back) {
    if (::renameat(trash->get(), src->c_str(), anchors->get(), dir.c_str()) != 0) {
      std::string error = fmt::format("aus trash holen: {}", do_zave::IoError::from_errno(errno).message());
      auto undone = commit_anchors(*rt, *project, {anchor->name}, [&]() -> VoidText {
        if (before) {
          rt->upsert_anchor(*before);
        } else {
          (void)rt->remove_anchor(anchor->name);
        }
        return {};
      });
      if (!undone) qv_log::warn(kTarget, "anchors.toml nicht zurückgesetzt", {qv_log::field("error", undone.error())});
      return std::unexpected(std::move(error));
    }
    ::fsync(anchors->get());
    qv_log::info(kTarget, "anchor aus trash wiederhergestellt",
                 {qv_log::field("name", *name),
                  qv_log::field("src", (project->root / ".trash" / "anchors" / *src).native())});
  }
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

VoidText remove_anchor_to_trash(qv_runtime::Runtime& rt, const do_zave::Project& project, const std::string& name,
                                const std::function<void(std::string_view)>& step) {
  // The trash move is the step that can fail on the disk: it goes first, and
  // comes back when the file cannot be written, so a failed delete leaves the
  // anchor listed, in anchors.toml and with its folder. A kill between the
  // two leaves it listed with its folder in the trash: opening the project
  // takes the folder back.
  auto moved = trash_if_unshared(rt, project, name);
  if (!moved) return std::unexpected(moved.error());
  if (step) step("trashed");
  auto done = commit_anchors(rt, project, {name}, [&]() -> VoidText {
    (void)rt.remove_anchor(name);
    return {};
  });
  if (!done && *moved) undo_trash_move(project.root, **moved);
  if (done && step) step("written");
  return done;
}

void recover_anchor_dirs(const qv_runtime::Runtime& rt, const do_zave::Project& project) {
  // Only the project's own registry says which directories are in use.
  if (!paths_equal(rt.anchors_dir(), project.root / "anchors")) return;
  auto tree = project_tree(project.root);
  if (!tree) return;
  auto anchors = tree->dir("anchors");
  if (!anchors) return;
  const fs::path anchors_path = project.root / "anchors";
  // A listed anchor whose folder is missing while the trash holds it with
  // every sample the anchor names: a delete or restore was killed between
  // the trash move and the file write. The folder comes back.
  if (auto trash = tree->dir(fs::path(".trash") / "anchors")) {
    for (const auto& a : rt.anchors_sorted()) {
      const std::string dir = anchor_dir_name(a.name);
      if (exists_at(anchors->get(), dir) || directory_shared(rt, a.name, dir)) continue;
      std::vector<fs::path> own;
      for (const auto& s : a.samples) {
        if (!s.path.is_absolute() && first_component(s.path) == dir) own.push_back(reroot(s.path, dir, "."));
      }
      if (own.empty()) continue;
      auto src = restore_candidate(trash->get(), trash_base_name(dir));
      if (!src) continue;
      do_zave::UniqueFd entry{open_subdir(trash->get(), *src)};
      bool whole = entry && std::all_of(own.begin(), own.end(), [&](const fs::path& p) {
                     struct stat st {};
                     return ::fstatat(entry.get(), p.lexically_normal().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode);
                   });
      if (!whole || ::renameat(trash->get(), src->c_str(), anchors->get(), dir.c_str()) != 0) continue;
      qv_log::info(kTarget, "anchor aus trash wiederhergestellt",
                   {qv_log::field("name", a.name),
                    qv_log::field("src", (project.root / ".trash" / "anchors" / *src).native())});
    }
  }
  // What a killed rename left: its marked directories. The one no anchor
  // uses goes, the other loses the mark; nothing unmarked is touched.
  auto names = do_zave::list_dir_at(anchors->get());
  if (!names) return;
  auto used = used_dirs(rt);
  for (const auto& name : *names) {
    bool scratch = std::string_view(name).starts_with(kScratchPrefix);
    if (name == kCapturesDir || !is_dir_at(anchors->get(), name) || !(scratch || is_marked(anchors->get(), name))) {
      continue;
    }
    if (used.contains(name) && !scratch) {
      unmark_dir(anchors->get(), name);
    } else {
      (void)remove_leftover(anchors->get(), anchors_path, name);
    }
  }
}

void add_anchor_commands(std::vector<CommandSpec>& t) {
  // Off the main loop: thousands of anchors take a while to answer.
  t.push_back({"list_anchors", Lane::Quick, [](CommandContext& c, const Args&) { return list_anchors(c); }});
  t.push_back({"save_anchor", Lane::Serial, save_anchor});
  t.push_back({"delete_anchor", Lane::Serial, delete_anchor});
  t.push_back({"rename_anchor", Lane::Serial, rename_anchor});
  t.push_back({"restore_anchor", Lane::Serial, restore_anchor});
  t.push_back({"merge_anchor_into", Lane::Serial, merge_anchor_into});
}

}  // namespace qv_app_lib
