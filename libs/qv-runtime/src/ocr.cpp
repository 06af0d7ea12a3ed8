#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"
#include "do_zave/files.hpp"
#include "image_io.hpp"
#include "qv_log/log.hpp"
#include "qv_runtime/runtime.hpp"
#include "text_util.hpp"

extern char** environ;

namespace qv_runtime {
namespace {

constexpr std::string_view kTarget = "qv_runtime";
// How often the wait for tesseract looks at the run's Stop.
constexpr int kStopPollMs = 10;

// Numbers the OCR temporary files of this process.
std::atomic<std::uint64_t> g_ocr_counter{0};

std::string os_error_text(int code) { return do_zave::IoError::from_errno(code).message(); }

struct HitArea {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

// The hit box clipped to a frame of W x H pixels.
HitArea hit_area(const MatchHit& hit, std::uint32_t fw, std::uint32_t fh) {
  HitArea a;
  a.left = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hit.x, 0, fw));
  a.top = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hit.y, 0, fh));
  a.width = std::min(fw - a.left, hit.w);
  a.height = std::min(fh - a.top, hit.h);
  return a;
}

// Writes all bytes; false with errno set on failure.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string s = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return fmt::format("unix_wait_status({})", status);
}

struct ChildOutput {
  std::string out;
  std::string err;
  int status = 0;
};

// Runs the program with stdin from /dev/null and both output pipes drained
// together, so a child filling one pipe cannot block on the other. Returns the
// errno of a failed start.
std::expected<ChildOutput, int> run_collect(const char* program, std::vector<std::string> args,
                                            const std::atomic<bool>& stop, bool& stopped) {
  stopped = false;
  if (const int bad = detail::check_spawn_args(args)) return std::unexpected(bad);
  detail::make_children_waitable();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return std::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return std::unexpected(rc);
  }
  ChildOutput result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    // A Stop ends the recognition at once: the child is killed, then reaped.
    if (stop.load(std::memory_order_relaxed)) {
      ::kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    if (::poll(fds, 2, kStopPollMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A child may close its output and go on: the wait for its end looks at the Stop too.
  while (!stopped) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      result.status = status;
      return result;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(errno);
    if (stop.load(std::memory_order_relaxed)) {
      ::kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
  }
  const auto status = detail::wait_child(pid);
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::filesystem::path temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? std::filesystem::path(t) : std::filesystem::path("/tmp");
}

}  // namespace

std::string sanitize_ocr_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t c = detail::decode_utf8(name, i, len, valid);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

CoreError tesseract_spawn_error(int error_code) {
  if (error_code == ENOENT) {
    return CoreError::other(
        "read_text: tesseract ist nicht installiert — bitte das Paket 'tesseract-ocr' (plus Sprachdaten) "
        "installieren.");
  }
  return CoreError::other(fmt::format("read_text: tesseract konnte nicht gestartet werden: {}",
                                      os_error_text(error_code)));
}

VoidResult Runtime::screenshot() const {
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  qv_log::info(kTarget, "screenshot",
               {qv_log::field("display", frame->screen_id),
                qv_log::Field{"size", fmt::format("Size {{ w: {}, h: {} }}", frame->size.w, frame->size.h)},
                qv_log::Field{"dpi", detail::f32_debug(frame->dpi)}});
  return {};
}

CoreResult<RgbaImage> Runtime::crop_found(std::string_view name, std::string empty_region_error) const {
  auto hit = find(name);
  if (!hit) return std::unexpected(std::move(hit.error()));
  auto frame = capture_screen0();
  if (!frame) return std::unexpected(std::move(frame.error()));
  const HitArea area = hit_area(*hit, frame->image.width, frame->image.height);
  if (area.empty()) return std::unexpected(CoreError::match(std::move(empty_region_error)));
  return detail::crop(frame->image, area.left, area.top, area.width, area.height);
}

CoreResult<std::string> Runtime::screenshot_region(std::string_view name, std::string_view path) const {
  const std::filesystem::path target = (!path.empty() && path.front() == '/')
                                           ? std::filesystem::path(path)
                                           : anchors_dir_ / std::filesystem::path(path);
  // The OS would cut the name at the NUL and write another file.
  if (do_zave::contains_nul(path)) {
    return std::unexpected(
        CoreError::match(fmt::format("save {}: file name contained an unexpected NUL byte", target.string())));
  }
  auto cropped = crop_found(name, fmt::format("screenshot_region: empty region for anchor '{}'", name));
  if (!cropped) return std::unexpected(std::move(cropped.error()));
  const RgbaImage& image = *cropped;
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(CoreError::match(fmt::format("create_dir_all: {}", os_error_text(ec.value()))));
  }
  auto png = detail::encode_png(image);
  if (!png) return std::unexpected(CoreError::match(fmt::format("save {}: {}", target.string(), png.error())));
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || !write_all(fd, *png)) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(CoreError::match(fmt::format("save {}: {}", target.string(), os_error_text(e))));
  }
  if (::close(fd) != 0) {
    return std::unexpected(CoreError::match(fmt::format("save {}: {}", target.string(), os_error_text(errno))));
  }
  return detail::utf8_lossy(target.string());
}

CoreResult<std::string> Runtime::read_text(std::string_view name, std::string_view lang) const {
  if (lang.empty()) {
    return std::unexpected(CoreError::other("read_text: leeres Sprachkürzel — gib z. B. \"deu\" oder \"eng\" an."));
  }
  for (char c : lang) {
    if (!((c >= 'a' && c <= 'z') || c == '+')) {
      return std::unexpected(CoreError::other(fmt::format(
          "read_text: ungültiges Sprachkürzel '{}' — erlaubt sind nur Kleinbuchstaben und '+' (z. B. \"deu\", "
          "\"eng\" oder \"deu+eng\").",
          lang)));
    }
  }
  auto cropped = crop_found(name, fmt::format("read_text: leere Region für Anchor '{}'", name));
  if (!cropped) return std::unexpected(std::move(cropped.error()));
  const RgbaImage& image = *cropped;
  const std::uint64_t n = g_ocr_counter.fetch_add(1);
  const std::filesystem::path tmp = temp_dir() /
                                    fmt::format("korvane_ocr_{}_{}_{}.png", ::getpid(), sanitize_ocr_name(name), n);
  const auto write_error = [&](const std::string& why) {
    return std::unexpected(
        CoreError::match(fmt::format("read_text: Tempbild {} konnte nicht geschrieben werden: {}", tmp.string(), why)));
  };
  auto png = detail::encode_png(image);
  if (!png) return write_error(png.error());
  // Created exclusively and never through a link: the name is predictable
  // and the directory is usually shared.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return write_error(os_error_text(errno));
  const bool written = write_all(fd, *png);
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    const int e = written ? errno : write_errno;
    ::unlink(tmp.c_str());
    return write_error(os_error_text(e));
  }

  bool stopped = false;
  auto child = run_collect("tesseract", {tmp.string(), "stdout", "-l", std::string(lang)}, *abort_requested_, stopped);
  ::unlink(tmp.c_str());
  if (stopped) return std::unexpected(stop_error("read_text"));
  if (!child) return std::unexpected(tesseract_spawn_error(child.error()));
  if (!WIFEXITED(child->status) || WEXITSTATUS(child->status) != 0) {
    const std::string err = detail::utf8_lossy(child->err);
    return std::unexpected(CoreError::other(fmt::format("read_text: tesseract endete mit {} — {}",
                                                        exit_status_text(child->status),
                                                        detail::trim_unicode_white_space(err))));
  }
  const std::string out = detail::utf8_lossy(child->out);
  return std::string(detail::trim_end_unicode_white_space(out));
}

}  // namespace qv_runtime
