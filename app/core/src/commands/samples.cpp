// Sample and image files: add, import, crop, remove, reference lookup, data
// URLs; and the two sample commands that change the registry. Every file they
// write or delete lies beneath the project's anchors/ with no link followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "do_zave/json.hpp"
#include "qv_app_lib/commands.hpp"
#include "qv_image/decode.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

namespace {
constexpr const char* kTarget = "qv_app_lib::commands";
constexpr const char* kTooMany = "zu viele Samples in diesem Anchor";
// The most a data URL carries: the page shows pictures, not disk images.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t(64) << 20;

long long unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

std::string os_error(int err) { return do_zave::IoError::from_errno(err).message(); }

// The free "sample_<n>.<ext>" in an anchor's directory.
std::expected<NewFile, std::string> claim_sample_file(const AnchorsDir& dir, std::string_view ext) {
  auto f = claim_new_file(dir, [&](int n) { return fmt::format("sample_{}.{}", n, ext); });
  if (!f) return std::unexpected(std::string(kTooMany));
  return std::move(*f);
}

// The anchor's directory below anchors/, made when missing; "anchor-ordner anlegen: {}".
std::expected<AnchorsDir, std::string> anchor_dir(const fs::path& root, std::string_view name) {
  auto dir = open_anchors_dir(root, anchor_dir_name(name), true);
  if (!dir) return std::unexpected(step_error("anchor-ordner anlegen", dir.error()));
  return std::move(*dir);
}

// Copies the open source into a new file of `dir` and answers the path
// relative to anchors/; "kopieren nach {}: {}" when the copy fails.
std::expected<std::string, std::string> copy_to(std::expected<NewFile, std::string> claimed, const AnchorsDir& dir,
                                                int src_fd, const fs::path& anchors) {
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->error != 0) {
    return std::unexpected(fmt::format("kopieren nach {}: {}", claimed->path.native(), os_error(claimed->error)));
  }
  if (auto w = copy_into_new_file(*claimed, dir, src_fd); !w) {
    return std::unexpected(fmt::format("kopieren nach {}: {}", claimed->path.native(), w.error()));
  }
  return relative_result(claimed->path, anchors);
}

// A source the user picked in a file dialog: any regular file, opened so
// that a FIFO or device is refused at once.
std::expected<do_zave::UniqueFd, std::string> open_source(const std::string& source) {
  auto fd = do_zave::open_regular_file(source);
  if (!fd) return std::unexpected(fmt::format("Quelldatei nicht gefunden: {}", source));
  return std::move(*fd);
}

// A picture whose header claims more pixels than Korvane decodes could never
// be cropped or matched: the import refuses it from its header alone.
// Anything else (no picture, a header that cannot be read) is copied as it is.
VoidText refuse_oversized(int fd, const std::string& source) {
  auto format = qv_image::format_of_path(source);
  if (!format) return {};
  // The header lies at the start; metadata before it rarely takes a MiB.
  std::string head(std::size_t(1) << 20, '\0');
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return {};
  head.resize(static_cast<std::size_t>(n));
  auto size = qv_image::header_size(qv_image::bytes_of(head), *format);
  if (!size || qv_image::within_bound(*size)) return {};
  auto refusal = qv_image::read_image_size(qv_image::bytes_of(head), *format);
  return std::unexpected(fmt::format("Bild {} wird nicht übernommen: {}", source, refusal.error()));
}

struct CropRect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The "x", "y", "w", "h" arguments, decoded in that order (the first bad one
// names the error).
Decoded<CropRect> crop_rect(const Args& a) {
  CropRect r;
  for (auto [key, field] :
       {std::pair{"x", &CropRect::x}, {"y", &CropRect::y}, {"w", &CropRect::w}, {"h", &CropRect::h}}) {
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

// The picture anchors/<rel> cropped to `r`; "<missing>: <path>" when it is no
// regular file, "<unreadable>: <reason>" when it does not decode, the link
// refusal when a link lies on the way.
std::expected<do_zave::RgbaImage, std::string> read_cropped(const fs::path& root, const std::string& rel,
                                                            const CropRect& r, std::string_view missing,
                                                            std::string_view unreadable) {
  fs::path path = root / "anchors" / rel;
  auto tree = project_tree(root);
  if (!tree) return std::unexpected(fmt::format("{}: {}", unreadable, tree.error()));
  auto fd = tree->open_regular(fs::path("anchors") / rel);
  if (!fd) {
    if (do_zave::is_link_refusal(fd.error())) return std::unexpected(fd.error().message());
    return std::unexpected(fmt::format("{}: {}", missing, path.native()));
  }
  // The bytes of the file just opened are decoded: a second open by path
  // could meet a link, a FIFO or another file.
  auto bytes = do_zave::read_fd_bounded(fd->get(), do_zave::kMaxSampleBytes);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", unreadable, bytes.error().message()));
  auto format = qv_image::format_of_path(path);
  if (!format) return std::unexpected(fmt::format("{}: {}", unreadable, format.error()));
  auto img = qv_image::decode_to_rgba(qv_image::bytes_of(*bytes), *format);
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

// Writes the encoded crop into a fresh sample file of `dir` and answers its
// path relative to anchors/; "speichern {}: {}" on failure.
std::expected<fs::path, std::string> save_crop(const AnchorsDir& dir, std::string_view ext,
                                               const do_zave::RgbaImage& crop) {
  auto claimed = claim_sample_file(dir, ext);
  if (!claimed) return std::unexpected(claimed.error());
  const fs::path& path = claimed->path;
  if (claimed->error != 0)
    return std::unexpected(fmt::format("speichern {}: {}", path.native(), os_error(claimed->error)));
  auto bytes = encode_image(crop, ext);
  if (!bytes) {
    discard_new_file(*claimed, dir);
    return std::unexpected(fmt::format("speichern {}: {}", path.native(), bytes.error()));
  }
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto w = fill_new_file(*claimed, dir, data); !w) {
    return std::unexpected(fmt::format("speichern {}: {}", path.native(), w.error()));
  }
  return path;
}

BodyResult add_anchor_image(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  auto source = a.str("sourcePath");
  if (!source) return std::unexpected(source.error());
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto src = open_source(*source);
  if (!src) return std::unexpected(src.error());
  if (auto ok = refuse_oversized(src->get(), *source); !ok) return std::unexpected(ok.error());
  std::string ext = extension_or_png(*source);
  auto dir = anchor_dir(project->root, *name);
  if (!dir) return std::unexpected(dir.error());
  auto rel = copy_to(claim_sample_file(*dir, ext), *dir, src->get(), project->root / "anchors");
  if (!rel) return std::unexpected(rel.error());
  return json_string(*rel);
}

BodyResult import_capture(CommandContext& c, const Args& a) {
  auto source = a.str("sourcePath");
  if (!source) return std::unexpected(source.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto src = open_source(*source);
  if (!src) return std::unexpected(src.error());
  if (auto ok = refuse_oversized(src->get(), *source); !ok) return std::unexpected(ok.error());
  auto dir = open_anchors_dir(project->root, kCapturesDir, true);
  if (!dir) return std::unexpected(step_error("captures-ordner anlegen", dir.error()));
  std::string ext = extension_or_png(*source);
  long long secs = unix_seconds();
  // Two imports in one second must not overwrite each other: the second gets
  // "import_<s>_1.<ext>" and so on.
  auto claimed = claim_new_file(*dir, [&](int n) {
    return n == 0 ? fmt::format("import_{}.{}", secs, ext) : fmt::format("import_{}_{}.{}", secs, n, ext);
  });
  if (!claimed) {
    return std::unexpected(fmt::format(
        "kopieren nach {}: {}", (dir->path / fmt::format("import_{}.{}", secs, ext)).native(), os_error(EEXIST)));
  }
  fs::path target = claimed->path;
  auto rel = copy_to(std::move(*claimed), *dir, src->get(), project->root / "anchors");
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
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  if (!relative_path_ok(*capture)) return std::unexpected(std::string("ungültiger Capture-Pfad"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto crop = read_cropped(project->root, *capture, *rect, "Capture nicht gefunden", "öffnen capture");
  if (!crop) return std::unexpected(crop.error());
  auto dir = anchor_dir(project->root, *name);
  if (!dir) return std::unexpected(dir.error());
  auto saved = save_crop(*dir, "png", *crop);
  if (!saved) return std::unexpected(saved.error());
  auto rel = relative_result(*saved, project->root / "anchors");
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
  auto crop = read_cropped(project->root, *sample, *rect, "Sample nicht gefunden", "öffnen sample");
  if (!crop) return std::unexpected(crop.error());
  if (!source.has_parent_path()) return std::unexpected(std::string("Sample hat kein Eltern-Verzeichnis"));
  std::string ext = extension_or_png(source);
  auto dir = open_anchors_dir(project->root, fs::path(*sample).parent_path(), false);
  if (!dir) {
    return std::unexpected(step_error(fmt::format("speichern {}", source.parent_path().native()), dir.error()));
  }
  auto saved = save_crop(*dir, ext, *crop);
  if (!saved) return std::unexpected(saved.error());
  auto rel = relative_result(*saved, anchors);
  if (!rel) return std::unexpected(rel.error());
  qv_log::info(kTarget, "sample gecroppt (copy-on-write)",
               {qv_log::field("from", source.native()), qv_log::field("to", saved->native()),
                qv_log::field("new_size", fmt::format("{}x{}", crop->width, crop->height))});
  return json_string(*rel);
}

// Only a picture inside an anchor's directory may go: never anchors.toml, the
// run log, the project's captures or anything that is no image.
bool removable_image(const fs::path& rel) {
  std::vector<std::string> parts;
  for (const auto& c : rel) {
    if (!c.native().empty() && c.native() != ".") parts.push_back(c.native());
  }
  if (parts.size() < 2 || parts.front() == kCapturesDir) return false;
  auto ext = path_extension(parts.back());
  return ext && is_image_extension(*ext);
}

BodyResult remove_anchor_image(CommandContext& c, const Args& a) {
  auto rel = a.str("relativePath");
  if (!rel) return std::unexpected(rel.error());
  if (!relative_path_ok(*rel)) return std::unexpected(std::string("ungültiger Pfad"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(fmt::format("löschen: {}", tree.error()));
  // Nothing there, or a directory: nothing is removed and nothing refused.
  auto parent = tree->parent(fs::path("anchors") / *rel);
  if (!parent) {
    if (parent.error().code == ENOENT || parent.error().code == ENOTDIR) return json_null();
    return std::unexpected(step_error("löschen", parent.error()));
  }
  auto& [dirfd, leaf] = *parent;
  struct stat st {};
  if (::fstatat(dirfd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return json_null();
  if (S_ISLNK(st.st_mode)) return std::unexpected(do_zave::link_refused(project->root / "anchors" / *rel).message());
  if (!removable_image(*rel)) {
    return std::unexpected(fmt::format("löschen verweigert: '{}' ist kein Bild in einem Anchor-Ordner", *rel));
  }
  if (S_ISREG(st.st_mode) && ::unlinkat(dirfd.get(), leaf.c_str(), 0) != 0) {
    return std::unexpected(fmt::format("löschen: {}", os_error(errno)));
  }
  return json_null();
}

BodyResult get_anchor_reference_full(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  if (trim_ws(*name).empty()) return std::unexpected(std::string("anchor_name darf nicht leer sein"));
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  std::string candidate = anchor_dir_name(*name) + "/reference_full.png";
  struct stat st {};
  if (::stat((project->root / "anchors" / candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return json_string(candidate);
  }
  return json_null();
}

// The page gets a picture only when it can show it: its content is the
// format its name says, whole (no cut-off data, no bad checksum) and no
// larger than Korvane decodes. A file of no picture type goes as it is.
VoidText check_showable(const fs::path& file, const std::string& bytes) {
  auto format = qv_image::format_of_path(file);
  if (!format || mime_for(file).rfind("image/", 0) != 0) return {};
  const auto data = qv_image::bytes_of(bytes);
  // The decoder has no reader for GIF: its header is what can be checked.
  if (*format == qv_image::Format::Gif) {
    if (auto size = qv_image::read_image_size(data, *format); !size) {
      return std::unexpected(fmt::format("Bild {} kann nicht angezeigt werden: {}", file.native(), size.error()));
    }
    return {};
  }
  if (auto img = qv_image::decode_to_rgba(data, *format); !img) {
    return std::unexpected(fmt::format("Bild {} kann nicht angezeigt werden: {}", file.native(), img.error()));
  }
  return {};
}

BodyResult read_image_data_url(CommandContext& c, const Args& a) {
  auto path = a.str("path");
  if (!path) return std::unexpected(path.error());
  fs::path file;
  fs::path anchors;
  if (!path->empty() && path->front() == '/') {
    file = *path;
  } else {
    auto project = project_or_error(*c.state);
    if (!project) return std::unexpected(project.error());
    anchors = project->root / "anchors";
    file = anchors / *path;
  }
  if (do_zave::contains_nul(*path)) {
    return std::unexpected(fmt::format("öffnen {}: file name contained an unexpected NUL byte", *path));
  }
  // Regular files only, and bounded: /dev/zero or a FIFO would hold the
  // command lane for good. A sample of the project is read as the runtime
  // reads it: beneath anchors/, no link followed.
  auto bytes = anchors.empty() ? do_zave::read_regular_file(file, kMaxImageBytes)
                               : do_zave::read_sample_file(anchors, *path);
  if (!bytes) return std::unexpected(fmt::format("öffnen {}: {}", file.native(), bytes.error().message()));
  if (auto shown = check_showable(file, *bytes); !shown) return std::unexpected(shown.error());
  return json_string(fmt::format("data:{};base64,{}", mime_for(file), base64_encode(*bytes)));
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

bool has_sample(const do_zave::Anchor& anchor, const fs::path& path) {
  return std::any_of(anchor.samples.begin(), anchor.samples.end(),
                     [&](const do_zave::Sample& s) { return paths_equal(s.path, path); });
}

BodyResult delete_anchor_sample(CommandContext& c, const Args& a) {
  auto name = a.str("anchorName");
  if (!name) return std::unexpected(name.error());
  auto sample = a.str("sampleFile");
  if (!sample) return std::unexpected(sample.error());
  if (!relative_path_ok(*sample)) return std::unexpected(std::string("ungültiger Sample-Pfad"));
  if (auto n = check_name(*name); !n) return std::unexpected(n.error());
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto anchor = find_anchor(*rt, *name);
  if (!anchor) return std::unexpected(fmt::format("Anchor '{}' nicht gefunden", *name));
  if (!has_sample(*anchor, *sample)) {
    return std::unexpected(fmt::format("Sample '{}' ist kein Sample von '{}'", *sample, *name));
  }
  fs::path anchors = project->root / "anchors";
  fs::path dir = anchors / anchor_dir_name(*name);
  fs::path file = anchors / *sample;
  if (!path_starts_with(file, dir)) {
    return std::unexpected(fmt::format("Sample-Datei liegt außerhalb des Anchor-Verzeichnisses '{}'", dir.native()));
  }
  // The file's directory, reached with no link followed, before anything
  // changes: a link on the way is refused and the anchor stays as it was.
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(tree.error());
  auto parent = tree->parent(fs::path("anchors") / *sample);
  if (!parent && do_zave::is_link_refusal(parent.error())) return std::unexpected(parent.error().message());
  retain_samples_except_path(anchor->samples, *sample);
  std::uint64_t remaining = anchor->samples.size();
  if (remaining > 0) {
    auto done = commit_anchors(*rt, *project, {*name}, [&]() -> VoidText {
      rt->upsert_anchor(*anchor);
      return {};
    });
    if (!done) return std::unexpected(done.error());
    // Another anchor may name the same file (two names, one directory).
    bool still_used = false;
    for (const auto& other : rt->anchors_sorted()) still_used |= has_sample(other, *sample);
    struct stat st {};
    if (!still_used && parent &&
        ::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0) {
      qv_log::warn(kTarget, "sample-datei löschen fehlgeschlagen",
                   {qv_log::field("error", os_error(errno)), qv_log::field("path", file.native())});
    }
    qv_log::info(kTarget, "sample gelöscht",
                 {qv_log::field("anchor", *name), qv_log::field("sample", *sample),
                  qv_log::field("remaining", remaining)});
    return json_of(do_zave::SampleDeleteResult{false, remaining});
  }
  if (auto done = remove_anchor_to_trash(*rt, *project, *name); !done) return std::unexpected(done.error());
  qv_log::info(kTarget, "letztes sample gelöscht — anchor komplett entfernt (in trash)",
               {qv_log::field("anchor", *name)});
  return json_of(do_zave::SampleDeleteResult{true, 0});
}

BodyResult extract_sample_as_anchor(CommandContext& c, const Args& a) {
  auto source_name = a.str("sourceAnchor");
  if (!source_name) return std::unexpected(source_name.error());
  auto sample = a.str("sampleRelativePath");
  if (!sample) return std::unexpected(sample.error());
  auto new_raw = a.str("newAnchorName");
  if (!new_raw) return std::unexpected(new_raw.error());
  for (const auto* n : {&*source_name, &*new_raw}) {
    if (auto ok = check_name(*n); !ok) return std::unexpected(ok.error());
  }
  std::string new_name = trim_ws(*new_raw);
  if (new_name.empty()) return std::unexpected(std::string("Neuer Anchor-Name darf nicht leer sein"));
  if (!relative_path_ok(*sample)) return std::unexpected(std::string("ungültiger Sample-Pfad"));
  if (new_name == *source_name)
    return std::unexpected(std::string("Neuer Name muss sich vom Quell-Anchor unterscheiden"));
  auto rt = runtime_or_error(*c.state);
  if (!rt) return std::unexpected(rt.error());
  auto project = project_or_error(*c.state);
  if (!project) return std::unexpected(project.error());
  auto source = find_anchor(*rt, *source_name);
  if (!source) return std::unexpected(fmt::format("Quell-Anchor '{}' nicht gefunden", *source_name));
  if (!has_sample(*source, *sample)) {
    return std::unexpected(fmt::format("Sample '{}' ist kein Sample von '{}'", *sample, *source_name));
  }
  if (find_anchor(*rt, new_name)) return std::unexpected(fmt::format("Anchor '{}' existiert bereits", new_name));
  fs::path anchors = project->root / "anchors";
  fs::path src_file = anchors / *sample;
  auto tree = project_tree(project->root);
  if (!tree) return std::unexpected(tree.error());
  auto src = tree->open_regular(fs::path("anchors") / *sample);
  if (!src) {
    if (do_zave::is_link_refusal(src.error())) return std::unexpected(src.error().message());
    return std::unexpected(fmt::format("Sample-Datei nicht gefunden: {}", src_file.native()));
  }
  std::string ext = extension_or_png(src_file);
  std::string dir_name = anchor_dir_name(new_name);
  auto anchors_fd = tree->dir("anchors");
  if (!anchors_fd) return std::unexpected(step_error("anchor-ordner anlegen", anchors_fd.error()));
  if (exists_at(anchors_fd->get(), dir_name)) {
    return std::unexpected(
        fmt::format("Ein Anchor-Verzeichnis '{}' existiert bereits — bitte einen anderen Namen wählen.", dir_name));
  }
  auto dir = anchor_dir(project->root, new_name);
  if (!dir) return std::unexpected(dir.error());
  std::string file_name = fmt::format("sample_0.{}", ext);
  auto claimed = claim_new_file(
      *dir, [&](int) { return file_name; }, 1);
  auto rel = copy_to(claimed ? std::move(*claimed) : NewFile{dir->path / file_name, file_name, {}, EEXIST}, *dir,
                     src->get(), anchors);
  if (!rel) {
    // Leave no empty directory behind that would block the name.
    ::unlinkat(anchors_fd->get(), dir_name.c_str(), AT_REMOVEDIR);
    return std::unexpected(rel.error());
  }
  retain_samples_except_path(source->samples, *sample);
  do_zave::Anchor created = do_zave::new_anchor(new_name, fs::path(*rel));
  auto done = commit_anchors(*rt, *project, {*source_name, new_name}, [&]() -> VoidText {
    rt->upsert_anchor(*source);
    rt->upsert_anchor(created);
    return {};
  });
  if (!done) {
    // The copy is named by no anchor now: it goes with its directory.
    (void)do_zave::remove_tree_at(anchors_fd->get(), dir_name);
    return std::unexpected(done.error());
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
