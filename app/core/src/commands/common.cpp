// Locations, names, path rules and the anchors-file rewrite shared by the
// command families.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "do_zave/anchors_file.hpp"
#include "do_zave/files.hpp"
#include "do_zave/utf8.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
}  // namespace

// --- locations -------------------------------------------------------------

std::optional<fs::path> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return fs::path(*h);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr && pw.pw_dir != nullptr &&
      *pw.pw_dir != '\0') {
    return fs::path(pw.pw_dir);
  }
  return std::nullopt;
}

fs::path config_dir() {
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = home_dir()) return *h / ".config";
  return fs::path(".");
}

std::optional<fs::path> data_dir() {
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) return fs::path(*x);
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

fs::path recents_file_path() { return config_dir() / "korvane" / "recents.toml"; }

fs::path default_project_dir() { return home_dir().value_or(fs::path(".")) / "Korvane" / "default"; }

std::optional<fs::path> portal_token_path() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / "korvane" / "portal_restore_token";
}

std::optional<fs::path> screencast_token_path() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / "korvane" / "screencast_restore_token";
}

// --- names -----------------------------------------------------------------

std::string sanitize_name_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    auto c = do_zave::utf8_next(name, i);
    char32_t cp = c.cp;
    bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                cp == '_';
    out.push_back(keep ? static_cast<char>(cp) : '_');
    i += c.len;
  }
  return out;
}

std::string safe_file_name(std::string_view name) {
  std::string s = sanitize_name_chars(name);
  return s.empty() ? std::string("anchor") : s;
}

std::string anchor_dir_name(std::string_view name) {
  std::string dir = safe_file_name(name);
  return dir == kCapturesDir ? dir + "_1" : dir;
}

VoidText check_name(std::string_view name) {
  if (do_zave::contains_nul(name)) return std::unexpected(std::string(kNulName));
  return {};
}

namespace {
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
}  // namespace

std::string trim_ws(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto c = do_zave::utf8_next(text, start);
    if (!c.valid || !is_white_space(c.cp)) break;
    start += c.len;
  }
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    auto c = do_zave::utf8_next(text, i);
    i += c.len;
    if (!c.valid || !is_white_space(c.cp)) end = i;
  }
  return std::string(text.substr(start, end - start));
}

bool relative_path_ok(std::string_view path) {
  if (do_zave::contains_nul(path)) return false;
  if (path.find("..") != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return false;
  return true;
}

std::optional<std::string> path_extension(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!do_zave::is_valid_utf8(ext)) return std::nullopt;
  for (auto& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

std::string extension_or_png(const fs::path& path) {
  auto e = path_extension(path);
  if (!e) return "png";
  return *e;
}

std::string mime_for(const fs::path& path) {
  auto e = path_extension(path);
  if (!e) return "application/octet-stream";
  if (*e == "png") return "image/png";
  if (*e == "jpg" || *e == "jpeg") return "image/jpeg";
  if (*e == "gif") return "image/gif";
  if (*e == "webp") return "image/webp";
  if (*e == "bmp") return "image/bmp";
  return "application/octet-stream";
}

bool is_image_extension(std::string_view e) {
  static constexpr std::string_view kImages[] = {"png", "jpg",  "jpeg", "webp", "bmp", "gif",
                                                 "tif", "tiff", "pbm",  "pgm",  "ppm", "pnm"};
  return std::find(std::begin(kImages), std::end(kImages), e) != std::end(kImages);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}
}  // namespace

bool paths_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

void retain_samples_except_path(std::vector<do_zave::Sample>& samples, const fs::path& path) {
  std::erase_if(samples, [&](const do_zave::Sample& s) { return paths_equal(s.path, path); });
}

// --- files beneath the project ----------------------------------------------

std::expected<do_zave::Beneath, std::string> project_tree(const fs::path& root) {
  auto tree = do_zave::Beneath::open(root);
  if (!tree) return std::unexpected(fmt::format("{}: {}", root.native(), tree.error().message()));
  return std::move(*tree);
}

bool exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string step_error(std::string_view step, const do_zave::IoError& e) {
  if (do_zave::is_link_refusal(e)) return e.message();
  return fmt::format("{}: {}", step, e.message());
}

std::expected<AnchorsDir, do_zave::IoError> open_anchors_dir(const fs::path& root, const fs::path& rel, bool create) {
  auto tree = do_zave::Beneath::open(root);
  if (!tree) return std::unexpected(tree.error());
  auto fd = tree->dir(fs::path("anchors") / rel, create);
  if (!fd) return std::unexpected(fd.error());
  return AnchorsDir{rel.empty() ? root / "anchors" : root / "anchors" / rel, std::move(*fd)};
}

std::optional<NewFile> claim_new_file(const AnchorsDir& dir, const std::function<std::string(int)>& name_of,
                                      int count) {
  for (int n = 0; n < count; ++n) {
    std::string name = name_of(n);
    if (exists_at(dir.fd.get(), name)) continue;
    do_zave::UniqueFd fd{
        ::openat(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (!fd && errno == EEXIST) continue;
    NewFile f{dir.path / name, name, std::move(fd), 0};
    if (!f.fd) f.error = errno;
    return f;
  }
  return std::nullopt;
}

namespace {
bool write_all(int fd, const char* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes the file; on failure removes it and answers the OS text of `err`.
VoidText finish_new_file(NewFile& file, const AnchorsDir& dir, bool ok, int err) {
  if (::close(file.fd.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return {};
  ::unlinkat(dir.fd.get(), file.name.c_str(), 0);
  return std::unexpected(do_zave::IoError::from_errno(err).message());
}
}  // namespace

void discard_new_file(NewFile& file, const AnchorsDir& dir) {
  file.fd = do_zave::UniqueFd();
  ::unlinkat(dir.fd.get(), file.name.c_str(), 0);
}

VoidText fill_new_file(NewFile& file, const AnchorsDir& dir, std::string_view bytes) {
  bool ok = write_all(file.fd.get(), bytes.data(), bytes.size());
  return finish_new_file(file, dir, ok, errno);
}

VoidText copy_into_new_file(NewFile& file, const AnchorsDir& dir, int src_fd) {
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(src_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (!write_all(file.fd.get(), buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  return finish_new_file(file, dir, ok, errno);
}

std::expected<std::string, std::string> relative_result(const fs::path& written, const fs::path& anchors) {
  auto rel = written.lexically_normal().lexically_relative(anchors.lexically_normal());
  if (rel.empty() || rel.native().starts_with("..")) return std::unexpected(std::string("strip_prefix unexpected"));
  return do_zave::utf8_lossy(rel.native());
}

// --- anchors file ------------------------------------------------------------

VoidText write_anchors_toml(const fs::path& path, const qv_runtime::Runtime& runtime) {
  return write_anchors_toml(path, runtime.anchors_sorted());
}

VoidText write_anchors_toml(const fs::path& path, std::vector<do_zave::Anchor> anchors) {
  auto by_name = [](const do_zave::Anchor& a, const do_zave::Anchor& b) { return a.name < b.name; };
  if (!std::is_sorted(anchors.begin(), anchors.end(), by_name)) std::sort(anchors.begin(), anchors.end(), by_name);
  do_zave::AnchorFile file{do_zave::anchors_to_defs(std::move(anchors))};
  auto text = do_zave::anchor_file_to_toml_string(file);
  if (!text) return std::unexpected(std::string("toml serialize"));
  // The anchors folder is reached without following a link: a shared project
  // whose anchors/ points elsewhere never gets a file written there. The
  // project folder itself is never made here: missing, it was moved or
  // removed, and a new one at its path would be no project.
  fs::path dir = path.parent_path();
  auto tree = do_zave::Beneath::open(dir.parent_path());
  if (!tree) return std::unexpected(tree.error().message());
  if (auto dirfd = tree->dir(dir.filename(), true); !dirfd) return std::unexpected(dirfd.error().message());
  // Temporary file and rename: a crash never leaves a torn anchors file. The
  // cause (disk full, no permission) is kept after the step's name.
  auto w = tree->write_atomic(dir.filename() / path.filename(), *text);
  if (!w) return std::unexpected(step_error("toml write", w.error()));
  return {};
}

VoidText persist_anchors(const qv_runtime::Runtime& rt, const do_zave::Project& project) {
  auto w = write_anchors_toml(do_zave::anchors_toml_path(project), rt);
  if (!w) return std::unexpected(fmt::format("persist anchors: {}", w.error()));
  return {};
}

VoidText commit_anchors(qv_runtime::Runtime& rt, const do_zave::Project& project,
                        const std::vector<std::string>& touched, const std::function<VoidText()>& change) {
  std::vector<std::pair<std::string, std::optional<do_zave::Anchor>>> before;
  for (const auto& name : touched) before.emplace_back(name, find_anchor(rt, name));
  auto put_back = [&] {
    for (const auto& [name, old] : before) {
      if (old) {
        rt.upsert_anchor(*old);
      } else {
        (void)rt.remove_anchor(name);
      }
    }
  };
  if (auto changed = change(); !changed) {
    put_back();
    return changed;
  }
  if (auto p = persist_anchors(rt, project); !p) {
    put_back();
    return p;
  }
  return {};
}

std::string trash_base_name(std::string_view dir_name) {
  // "<dir>_<seconds>" must fit a file name: a long directory name is cut and
  // keeps a hash of the whole, so two long names never share an entry.
  constexpr std::size_t kKeep = kMaxDirName - 1 - 20;  // room for "_" and any second count
  if (dir_name.size() <= kKeep) return std::string(dir_name);
  std::uint32_t h = 2166136261u;
  for (unsigned char ch : dir_name) h = (h ^ ch) * 16777619u;
  return fmt::format("{}-{:08x}", dir_name.substr(0, kKeep - 9), h);
}

std::expected<std::optional<TrashedDir>, std::string> move_anchor_to_trash(const fs::path& root,
                                                                           std::string_view name) {
  std::string dir_name = anchor_dir_name(name);
  auto tree = project_tree(root);
  if (!tree) return std::unexpected(fmt::format("in trash verschieben: {}", tree.error()));
  // Only a real directory below anchors/ moves; a link there is left alone.
  auto anchors = tree->dir("anchors");
  if (!anchors && do_zave::is_link_refusal(anchors.error())) {
    return std::unexpected(fmt::format("in trash verschieben: {}", anchors.error().message()));
  }
  struct stat st {};
  if (!anchors || ::fstatat(anchors->get(), dir_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto trash = tree->dir(fs::path(".trash") / "anchors", true);
  if (!trash) return std::unexpected(fmt::format("trash-ordner anlegen: {}", trash.error().message()));
  std::string dest_name = fmt::format("{}_{}", trash_base_name(dir_name), secs);
  if (::renameat(anchors->get(), dir_name.c_str(), trash->get(), dest_name.c_str()) != 0) {
    return std::unexpected(fmt::format("in trash verschieben: {}", do_zave::IoError::from_errno(errno).message()));
  }
  fs::path dest = root / ".trash" / "anchors" / dest_name;
  qv_log::info(kTarget, "anchor in trash verschoben",
               {qv_log::field("name", name), qv_log::field("trash", dest.native())});
  return TrashedDir{dir_name, dest_name};
}

void undo_trash_move(const fs::path& root, const TrashedDir& moved, bool into_trash) {
  auto tree = project_tree(root);
  if (!tree) return;
  auto anchors = tree->dir("anchors");
  auto trash = tree->dir(fs::path(".trash") / "anchors");
  int r = -1;
  if (anchors && trash) {
    r = into_trash ? ::renameat(anchors->get(), moved.dir.c_str(), trash->get(), moved.entry.c_str())
                   : ::renameat(trash->get(), moved.entry.c_str(), anchors->get(), moved.dir.c_str());
  }
  if (r != 0) {
    qv_log::warn(kTarget, "anchor-ordner nicht zurückgelegt",
                 {qv_log::field("dir", moved.dir), qv_log::field("trash", moved.entry)});
  }
}

}  // namespace qv_app_lib
