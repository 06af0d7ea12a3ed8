#include "script_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "do_zave/beneath.hpp"
#include "do_zave/error.hpp"
#include "do_zave/files.hpp"
#include "do_zave/utf8.hpp"

namespace qv_runtime::script_api {
namespace {

constexpr std::string_view kNulDetail = "file name contained an unexpected NUL byte";
constexpr std::string_view kUtf8Detail = "stream did not contain valid UTF-8";
constexpr std::string_view kWholeBuffer = "failed to write whole buffer";

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

UnitResult write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_detail(errno));
    }
    if (n == 0) return std::unexpected(std::string(kWholeBuffer));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void create_parent_dirs(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // a real failure shows in the open that follows
}

// Truncating write used by write_file and write_csv; the detail on failure.
UnitResult replace_file(const std::string& path, std::string_view text) {
  create_parent_dirs(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error_detail(errno));
  auto r = write_all(fd, text);
  ::close(fd);
  return r;
}

// The bytes of the open file `fd`: a regular file of at most
// kMaxScriptReadBytes, or the detail of why not.
std::expected<std::string, std::string> read_bounded(int fd) {
  const auto too_large = [] {
    return fmt::format("file larger than {} MiB (the most a script reads)", kMaxScriptReadBytes >> 20);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_detail(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file (only regular files are read)"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxScriptReadBytes) return std::unexpected(too_large());
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_detail(errno));
    }
    if (n == 0) break;
    // A file that grows while it is read stops at the bound as well.
    if (data.size() + static_cast<std::size_t>(n) > kMaxScriptReadBytes) return std::unexpected(too_large());
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::expected<std::string, std::string> read_detail(std::string_view path) {
  if (has_nul(path)) return std::unexpected(std::string(kNulDetail));
  const std::string p(path);
  // Non-blocking, so that opening a FIFO without a writer cannot hang here.
  const do_zave::UniqueFd fd{::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (!fd) return std::unexpected(os_error_detail(errno));
  auto data = read_bounded(fd.get());
  if (data && !do_zave::is_valid_utf8(*data)) return std::unexpected(std::string(kUtf8Detail));
  return data;
}

}  // namespace

std::string os_error_detail(int err) { return do_zave::IoError::from_errno(err).message(); }

TextResult read_module_text(const std::filesystem::path& project, std::string_view name) {
  if (name.empty() || has_nul(name)) return std::unexpected(std::string("not a module name"));
  std::string rel = "scripts/" + std::string(name);
  if (!rel.ends_with(".rhai")) rel += ".rhai";
  auto root = do_zave::Beneath::open(project);
  if (!root) return std::unexpected(root.error().message());
  auto fd = root->open_regular(rel);
  if (!fd) return std::unexpected(fd.error().message());
  return read_bounded(fd->get());
}

TextResult read_file_text(std::string_view path) {
  auto r = read_detail(path);
  if (!r) return std::unexpected(fmt::format("read_file {}: {}", path, r.error()));
  return r;
}

UnitResult write_file_text(std::string_view path, std::string_view text) {
  if (has_nul(path)) return std::unexpected(fmt::format("write_file {}: {}", path, kNulDetail));
  auto r = replace_file(std::string(path), text);
  if (!r) return std::unexpected(fmt::format("write_file {}: {}", path, r.error()));
  return {};
}

UnitResult append_file_text(std::string_view path, std::string_view text) {
  if (has_nul(path)) return std::unexpected(fmt::format("append_file {}: {}", path, kNulDetail));
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("append_file {}: {}", path, os_error_detail(errno)));
  auto r = write_all(fd, text);
  ::close(fd);
  if (!r) return std::unexpected(fmt::format("append_file write {}: {}", path, r.error()));
  return {};
}

bool file_exists_at(std::string_view path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, std::string> list_dir_entries(std::string_view path) {
  if (has_nul(path)) return std::unexpected(fmt::format("list_dir {}: {}", path, kNulDetail));
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("list_dir {}: {}", path, os_error_detail(errno)));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("list_dir {}: {}", path, os_error_detail(e)));
  }
  const bool ends_with_slash = !p.empty() && p.back() == '/';
  std::vector<std::string> out;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    std::string joined = p;
    if (!ends_with_slash) joined += '/';
    joined += do_zave::utf8_lossy(name);
    out.push_back(std::move(joined));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

TextResult read_csv_text(std::string_view path) {
  auto r = read_detail(path);
  if (!r) return std::unexpected(fmt::format("read_csv {}: {}", path, r.error()));
  return r;
}

std::expected<CsvTable, std::string> read_csv_file(std::string_view path, char32_t delimiter) {
  auto r = read_csv_text(path);
  if (!r) return std::unexpected(std::move(r.error()));
  return parse_csv(*r, delimiter);
}

UnitResult write_csv_file(std::string_view path, const CsvTable& rows, char32_t delimiter) {
  if (has_nul(path)) return std::unexpected(fmt::format("write_csv {}: {}", path, kNulDetail));
  const std::string text = write_csv_text(rows, delimiter);
  auto r = replace_file(std::string(path), text);
  if (!r) return std::unexpected(fmt::format("write_csv {}: {}", path, r.error()));
  return {};
}

}  // namespace qv_runtime::script_api
