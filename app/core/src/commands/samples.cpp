// Sample and image files: add, import, crop, remove, reference lookup, data
// URLs; and the two sample commands that change the registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_capture_linux/portal_screenshot.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";
constexpr const char* kTooMany = "zu viele Samples in diesem Anchor";

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

long long unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

std::string os_error(int err) { return do_zave::IoError::from_errno(err).message(); }

// Creates `path` exclusively without following a link at it; -1 with errno.
int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first free "sample_<n>.<ext>" (0..9999), created exclusively: a name
// that anything occupies (a dangling link too) is taken, so a write never
// lands outside the directory and never replaces another file.
std::expected<std::pair<fs::path, int>, std::string> claim_sample_file(const fs::path& dir, std::string_view ext) {
  for (int n = 0; n <= 9999; ++n) {
    fs::path candidate = dir / fmt::format("sample_{}.{}", n, ext);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    int fd = create_exclusive(candidate);
    if (fd >= 0) return std::make_pair(candidate, fd);
    if (errno == EEXIST) continue;
    return std::make_pair(candidate, -errno);
  }
  return std::unexpected(std::string(kTooMany));
}

std::expected<std::string, std::string> relative_result(const fs::path& written, const fs::path& anchors) {
  auto a = anchors.lexically_normal();
  auto w = written.lexically_normal();
  auto rel = w.lexically_relative(a);
  if (rel.empty() || rel.native().starts_with("..")) return std::unexpected(std::string("strip_prefix unexpected"));
  return do_zave::utf8_lossy(rel.native());
}

// Copies `src` into the already created `fd`.
bool copy_into(const fs::path& src, int fd) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(fd, buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  int err = errno;
  ::close(in);
  errno = err;
  return ok;
}

struct CropRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The "x", "y", "w", "h" arguments, decoded in that order (the first bad one
// names the error).
Decoded<CropRect> crop_rect(const Args& a) {
  CropRect r;
  for (auto [key, field] : {std::pair{"x", &CropRect::x}, {"y", &CropRect::y}, {"w", &CropRect::w},
                            {"h", &CropRect::h}}) {
    auto v = a.u32(key);
    if (!v) return std::unexpected(v.error());
    r.*field = *v;
  }
  return r;
}

std::expected<do_zave::RgbaImage, std::string> crop_image(const do_zave::RgbaImage& img, const CropRect& r) {
  if (r.w == 0 || r.h == 0) return std::unexpected(std::string("Crop-Region ist leer"));
  std::uint32_t W = img.width, H = img.height;
  std::uint32_t x2 = W == 0 ? 0 : std::min(r.x, W - 1);
  std::uint32_t y2 = H == 0 ? 0 : std::min(r.y, H - 1);
  std::uint32_t w2 = std::min(r.w, W - x2);
  std::uint32_t h2 = std::min(r.h, H - y2);
  if (w2 == 0 || h2 == 0) return std::unexpected(std::string("Crop-Region außerhalb des Bildes"));
  do_zave::RgbaImage out(w2, h2);
  for (std::uint32_t row = 0; row < h2; ++row) {
    std::memcpy(out.pixel(0, row), img.pixel(x2, y2 + row), std::size_t(w2) * 4);
  }
  return out;
}

// The picture at `path` cropped to `r`; "<missing>: <path>" when it is no
// regular file, "<unreadable>: <reason>" when it does not decode.
std::expected<do_zave::RgbaImage, std::string> read_cropped(const fs::path& path, const CropRect& r,
                                                             std::string_view missing, std::string_view unreadable) {
  if (!is_regular(path)) return std::unexpected(fmt::format("{}: {}", missing, path.native()));
  auto img = qv_capture_linux::decode_image_by_extension(path);
  if (!img) return std::unexpected(fmt::format("{}: {}", unreadable, img.error()));
  return crop_image(*img, r);
}

// Encodes RGBA pixels in the format of the extension. JPEG has no alpha
// channel, so it gets the colour channels only.
std::expected<std::vector<std::uint8_t>, std::string> encode_image(const do_zave::RgbaImage& img,
                                                                    std::string_view ext) {
  try {
    cv::Mat rgba(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4,
                 const_cast<std::uint8_t*>(img.data.data()));
    cv::Mat bgr;
    bool no_alpha = ext == "jpg" || ext == "jpeg";
    cv::cvtColor(rgba, bgr, no_alpha ? cv::COLOR_RGBA2BGR : cv::COLOR_RGBA2BGRA);
    std::vector<std::uint8_t> buf;
    if (!cv::imencode(fmt::format(".{}", ext), bgr, buf)) {
      return std::unexpected(fmt::format("the image format {} cannot be written", ext));
    }
    return buf;
  } catch (const cv::Exception& e) {
    return std::unexpected(fmt::format("the image format {} cannot be written: {}", ext, e.err));
  }
}

// Writes the encoded crop into a fresh sample file; "speichern {}: {}" on failure.
std::expected<fs::path, std::string> save_crop(const fs::path& dir, std::string_view ext,
                                               const do_zave::RgbaImage& crop) {
  auto claimed = claim_sample_file(dir, ext);
  if (!claimed) return std::unexpected(claimed.error());
  auto [path, fd] = *claimed;
  if (fd < 0) return std::unexpected(fmt::format("speichern {}: {}", path.native(), os_error(-fd)));
  auto bytes = encode_image(crop, ext);
  if (!bytes) {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("speichern {}: {}", path.native(), bytes.error()));
  }
  bool ok = write_all(fd, bytes->data(), bytes->size());
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(fmt::format("speichern {}: {}", path.native(), os_error(err)));
  return path;
}

BodyResult add_anchor_image(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  auto source = a.str("sourcePath");
  if (!source) return std::unexpected(source.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (do_zave::contains_nul(*source) || !is_regular(*source)) {
    return std::unexpected(fmt::format("Quelldatei nicht gefunden: {}", *source));
  }
  std::string ext = extension_or_png(*source);
  fs::path anchors = project->root / "anchors";
  fs::path dir = anchors / safe_file_name(*name);
  if (auto d = do_zave::create_dir_all(dir); !d) {
    return std::unexpected(fmt::format("anchor-ordner anlegen: {}", d.error().message()));
  }
  auto claimed = claim_sample_file(dir, ext);
  if (!claimed) return std::unexpected(claimed.error());
  auto [path, fd] = *claimed;
  if (fd < 0) return std::unexpected(fmt::format("kopieren nach {}: {}", path.native(), os_error(-fd)));
  bool ok = copy_into(*source, fd);
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("kopieren nach {}: {}", path.native(), os_error(err)));
  auto rel = relative_result(path, anchors);
  if (!rel) return std::unexpected(rel.error());
  return json_string(*rel);
}

BodyResult import_capture(CommandContext& c, const Args& a) {
  auto source = a.str("sourcePath");
  if (!source) return std::unexpected(source.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  if (do_zave::contains_nul(*source) || !is_regular(*source)) {
    return std::unexpected(fmt::format("Quelldatei nicht gefunden: {}", *source));
  }
  fs::path anchors = project->root / "anchors";
  fs::path dir = anchors / "captures";
  if (auto d = do_zave::create_dir_all(dir); !d) {
    return std::unexpected(fmt::format("captures-ordner anlegen: {}", d.error().message()));
  }
  std::string ext = extension_or_png(*source);
  long long secs = unix_seconds();
  // Two imports in one second must not overwrite each other: the second gets
  // "import_<s>_1.<ext>" and so on.
  fs::path target;
  int fd = -1;
  for (int n = 0; n < 10000; ++n) {
    target = dir / (n == 0 ? fmt::format("import_{}.{}", secs, ext) : fmt::format("import_{}_{}.{}", secs, n, ext));
    fd = create_exclusive(target);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(fmt::format("kopieren nach {}: {}", target.native(), os_error(errno)));
  bool ok = copy_into(*source, fd);
  int err = errno;
  ::close(fd);
  if (!ok) return std::unexpected(fmt::format("kopieren nach {}: {}", target.native(), os_error(err)));
  auto rel = relative_result(target, anchors);
  if (!rel) return std::unexpected(rel.error());
  qv_log::info(kTarget, "capture importiert", {qv_log::field("path", target.native())});
  return json_string(*rel);
}

BodyResult crop_capture_to_anchor(CommandContext& c, const Args& a) {
  auto capture = a.str("captureRelativePath");
  if (!capture) return std::unexpected(capture.error());
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  auto rect = crop_rect(a);
  if (!rect) return std::unexpected(rect.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  if (!relative_path_ok(*capture)) return std::unexpected(std::string("ungültiger Capture-Pfad"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  fs::path anchors = project->root / "anchors";
  auto crop = read_cropped(anchors / *capture, *rect, "Capture nicht gefunden", "öffnen capture");
  if (!crop) return std::unexpected(crop.error());
  fs::path dir = anchors / safe_file_name(*name);
  if (auto d = do_zave::create_dir_all(dir); !d) {
    return std::unexpected(fmt::format("anchor-ordner anlegen: {}", d.error().message()));
  }
  auto saved = save_crop(dir, "png", *crop);
  if (!saved) return std::unexpected(saved.error());
  auto rel = relative_result(*saved, anchors);
  if (!rel) return std::unexpected(rel.error());
  qv_log::info(kTarget, "crop-sample gespeichert",
               {qv_log::field("anchor", *name), qv_log::field("path", saved->native())});
  return json_string(*rel);
}

BodyResult crop_sample_in_place(CommandContext& c, const Args& a) {
  auto sample = a.str("sampleRelativePath");
  if (!sample) return std::unexpected(sample.error());
  auto rect = crop_rect(a);
  if (!rect) return std::unexpected(rect.error());
  if (!relative_path_ok(*sample)) return std::unexpected(std::string("ungültiger Sample-Pfad"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  fs::path anchors = project->root / "anchors";
  fs::path source = anchors / *sample;
  auto crop = read_cropped(source, *rect, "Sample nicht gefunden", "öffnen sample");
  if (!crop) return std::unexpected(crop.error());
  if (!source.has_parent_path()) return std::unexpected(std::string("Sample hat kein Eltern-Verzeichnis"));
  std::string ext = extension_or_png(source);
  auto saved = save_crop(source.parent_path(), ext, *crop);
  if (!saved) return std::unexpected(saved.error());
  auto rel = relative_result(*saved, anchors);
  if (!rel) return std::unexpected(rel.error());
  qv_log::info(kTarget, "sample gecroppt (copy-on-write)",
               {qv_log::field("from", source.native()), qv_log::field("to", saved->native()),
                qv_log::field("new_size", fmt::format("{}x{}", crop->width, crop->height))});
  return json_string(*rel);
}

BodyResult remove_anchor_image(CommandContext& c, const Args& a) {
  auto rel = a.str("relativePath");
  if (!rel) return std::unexpected(rel.error());
  if (!relative_path_ok(*rel)) return std::unexpected(std::string("ungültiger Pfad"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  fs::path path = project->root / "anchors" / *rel;
  if (is_regular(path) && ::unlink(path.c_str()) != 0) {
    return std::unexpected(fmt::format("löschen: {}", os_error(errno)));
  }
  return json_null();
}

BodyResult get_anchor_reference_full(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string candidate = safe_file_name(*name) + "/reference_full.png";
  if (is_regular(project->root / "anchors" / candidate)) return json_string(candidate);
  return json_null();
}

BodyResult read_image_data_url(CommandContext& c, const Args& a) {
  auto path = a.str("path");
  if (!path) return std::unexpected(path.error());
  fs::path file;
  if (!path->empty() && path->front() == '/') {
    file = *path;
  } else {
    auto project = project_or_error(*c.state);
    if (!project) return std::unexpected(project.error());
    file = project->root / "anchors" / *path;
  }
  if (do_zave::contains_nul(*path)) {
    return std::unexpected(fmt::format("öffnen {}: file name contained an unexpected NUL byte", *path));
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("öffnen {}: {}", file.native(), os_error(errno)));
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("öffnen {}: {}", file.native(), os_error(err)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return json_string(fmt::format("data:{};base64,{}", mime_for(file), base64_encode(bytes)));
}

// --- registry-changing sample commands ----------------------------------------

bool path_starts_with(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi) {
    if (qi->native().empty() || qi->native() == ".") continue;
    while (pi != p.end() && (pi->native().empty() || pi->native() == ".")) ++pi;
    if (pi == p.end() || *pi != *qi) return false;
    ++pi;
  }
  return true;
}

std::optional<do_zave::Anchor> find_anchor(const qv_runtime::Runtime& rt, std::string_view name) {
  for (auto& an : rt.anchors_sorted()) {
    if (an.name == name) return an;
  }
  return std::nullopt;
}

BodyResult delete_anchor_sample(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  auto sample = a.str("sampleFile");
  if (!sample) return std::unexpected(sample.error());
  if (!relative_path_ok(*sample)) return std::unexpected(std::string("ungültiger Sample-Pfad"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto anchor = find_anchor(*rt, *name);
  if (!anchor) return std::unexpected(fmt::format("Anchor '{}' nicht gefunden", *name));
  bool member = std::any_of(anchor->samples.begin(), anchor->samples.end(),
                            [&](const do_zave::Sample& s) { return paths_equal(s.path, *sample); });
  if (!member) return std::unexpected(fmt::format("Sample '{}' ist kein Sample von '{}'", *sample, *name));
  fs::path anchors = project->root / "anchors";
  fs::path dir = anchors / safe_file_name(*name);
  fs::path file = anchors / *sample;
  if (!path_starts_with(file, dir)) {
    return std::unexpected(fmt::format("Sample-Datei liegt außerhalb des Anchor-Verzeichnisses '{}'", dir.native()));
  }
  retain_samples_except_path(anchor->samples, *sample);
  std::uint64_t remaining = anchor->samples.size();
  auto toml = do_zave::anchors_toml_path(*project);
  if (remaining > 0) {
    rt->upsert_anchor(*anchor);
    if (auto w = write_anchors_toml(toml, *rt); !w) return std::unexpected(fmt::format("persist anchors: {}", w.error()));
    // Another anchor may name the same file (two names, one directory).
    bool still_used = false;
    for (const auto& other : rt->anchors_sorted()) {
      for (const auto& s : other.samples) {
        if (paths_equal(s.path, *sample)) still_used = true;
      }
    }
    if (!still_used && is_regular(file) && ::unlink(file.c_str()) != 0) {
      qv_log::warn(kTarget, "sample-datei löschen fehlgeschlagen",
                   {qv_log::field("error", os_error(errno)), qv_log::field("path", file.native())});
    }
    qv_log::info(kTarget, "sample gelöscht",
                 {qv_log::field("anchor", *name), qv_log::field("sample", *sample), qv_log::field("remaining", remaining)});
    return json_of(do_zave::SampleDeleteResult{false, remaining});
  }
  (void)rt->remove_anchor(*name);
  if (auto w = write_anchors_toml(toml, *rt); !w) return std::unexpected(fmt::format("persist anchors: {}", w.error()));
  if (auto t = trash_anchor_dir_if_unshared(*rt, *project, *name); !t) return std::unexpected(t.error());
  qv_log::info(kTarget, "letztes sample gelöscht — anchor komplett entfernt (in trash)", {qv_log::field("anchor", *name)});
  return json_of(do_zave::SampleDeleteResult{true, 0});
}

BodyResult extract_sample_as_anchor(CommandContext& c, const Args& a) {
  auto source_name = a.str("sourceAnchor");
  if (!source_name) return std::unexpected(source_name.error());
  auto sample = a.str("sampleRelativePath");
  if (!sample) return std::unexpected(sample.error());
  auto new_raw = a.str("newAnchorName");
  if (!new_raw) return std::unexpected(new_raw.error());
  std::string new_name = trim_ws(*new_raw);
  if (new_name.empty()) return std::unexpected(std::string("Neuer Anchor-Name darf nicht leer sein"));
  if (!relative_path_ok(*sample)) return std::unexpected(std::string("ungültiger Sample-Pfad"));
  if (new_name == *source_name) return std::unexpected(std::string("Neuer Name muss sich vom Quell-Anchor unterscheiden"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto source = find_anchor(*rt, *source_name);
  if (!source) return std::unexpected(fmt::format("Quell-Anchor '{}' nicht gefunden", *source_name));
  bool member = std::any_of(source->samples.begin(), source->samples.end(),
                            [&](const do_zave::Sample& s) { return paths_equal(s.path, *sample); });
  if (!member) return std::unexpected(fmt::format("Sample '{}' ist kein Sample von '{}'", *sample, *source_name));
  if (find_anchor(*rt, new_name)) return std::unexpected(fmt::format("Anchor '{}' existiert bereits", new_name));
  fs::path anchors = project->root / "anchors";
  fs::path src_file = anchors / *sample;
  if (!is_regular(src_file)) return std::unexpected(fmt::format("Sample-Datei nicht gefunden: {}", src_file.native()));
  std::string ext = extension_or_png(src_file);
  std::string dir_name = safe_file_name(new_name);
  fs::path dir = anchors / dir_name;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    return std::unexpected(
        fmt::format("Ein Anchor-Verzeichnis '{}' existiert bereits — bitte einen anderen Namen wählen.", dir_name));
  }
  if (auto d = do_zave::create_dir_all(dir); !d) {
    return std::unexpected(fmt::format("anchor-ordner anlegen: {}", d.error().message()));
  }
  fs::path target = dir / fmt::format("sample_0.{}", ext);
  int fd = create_exclusive(target);
  if (fd < 0) return std::unexpected(fmt::format("kopieren nach {}: {}", target.native(), os_error(errno)));
  bool ok = copy_into(src_file, fd);
  int err = errno;
  ::close(fd);
  if (!ok) {
    // Leave no half directory behind that would block the name.
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
    return std::unexpected(fmt::format("kopieren nach {}: {}", target.native(), os_error(err)));
  }
  auto rel = relative_result(target, anchors);
  if (!rel) return std::unexpected(rel.error());
  retain_samples_except_path(source->samples, *sample);
  rt->upsert_anchor(*source);
  do_zave::Anchor created = do_zave::new_anchor(new_name, fs::path(*rel));
  rt->upsert_anchor(created);
  if (auto w = write_anchors_toml(do_zave::anchors_toml_path(*project), *rt); !w) {
    return std::unexpected(fmt::format("persist anchors: {}", w.error()));
  }
  qv_log::info(kTarget, "sample extracted as anchor",
               {qv_log::field("source", *source_name), qv_log::field("target", new_name)});
  return json_of(created);
}

}  // namespace

void add_sample_commands(std::vector<CommandSpec>& t) {
  t.push_back({"add_anchor_image", Lane::Serial, add_anchor_image});
  t.push_back({"remove_anchor_image", Lane::Serial, remove_anchor_image});
  t.push_back({"delete_anchor_sample", Lane::Serial, delete_anchor_sample});
  t.push_back({"extract_sample_as_anchor", Lane::Serial, extract_sample_as_anchor});
  t.push_back({"crop_sample_in_place", Lane::Serial, crop_sample_in_place});
  t.push_back({"crop_capture_to_anchor", Lane::Serial, crop_capture_to_anchor});
  t.push_back({"import_capture", Lane::Serial, import_capture});
  t.push_back({"get_anchor_reference_full", Lane::Serial, get_anchor_reference_full});
  t.push_back({"read_image_data_url", Lane::Serial, read_image_data_url});
}

}  // namespace qv_app_lib
