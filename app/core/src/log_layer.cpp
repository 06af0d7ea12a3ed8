#include "qv_app_lib/log_layer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace qv_app_lib {

std::string render_record(const qv_log::Record& record) {
  std::string out = record.message;
  for (const auto& f : record.fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

std::string padded_level(qv_log::Level level) { return fmt::format("{:<5}", qv_log::level_name(level)); }

UiLogLayer::UiLogLayer(std::shared_ptr<LogRing> ring, std::shared_ptr<LogFile> file)
    : ring_(std::move(ring)), file_(std::move(file)) {}

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// A kept run line longer than this (a failure with a long error text) is cut.
constexpr std::size_t kMaxKeptLine = 4096;

// A script run's start and its outcome: the lines a bounded run log keeps
// whatever it drops.
bool run_milestone(const qv_log::Record& record) {
  return record.target == "qv_app_lib::commands" &&
         (record.message.starts_with("skript-lauf ") || record.message == "skript fehlgeschlagen");
}

std::string file_line(std::chrono::system_clock::time_point now, qv_log::Level level, std::string_view text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03} {} {}\n", local.tm_hour, local.tm_min, local.tm_sec, ms,
                     padded_level(level), text);
}

bool pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool pread_all(int fd, char* into, std::size_t len, std::uint64_t at) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, into, len, static_cast<off_t>(at));
    if (n <= 0) return false;
    into += n;
    len -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The line ends in [from, to).
std::optional<std::uint64_t> count_lines(int fd, std::uint64_t from, std::uint64_t to) {
  std::string buf(kChunk, '\0');
  std::uint64_t lines = 0;
  for (std::uint64_t at = from; at < to;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - at));
    if (!pread_all(fd, buf.data(), len, at)) return std::nullopt;
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + len, '\n'));
    at += len;
  }
  return lines;
}

// The start of the first line that begins at or after `at` (`end` when none does).
std::optional<std::uint64_t> next_line_start(int fd, std::uint64_t at, std::uint64_t end) {
  if (at == 0) return at;
  std::string buf(kChunk, '\0');
  for (std::uint64_t from = at - 1; from < end;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - from));
    if (!pread_all(fd, buf.data(), len, from)) return std::nullopt;
    if (const void* nl = std::memchr(buf.data(), '\n', len)) {
      return from + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    from += len;
  }
  return end;
}

// Moves `len` bytes from `from` to `to` within the file; the ranges may overlap.
bool move_bytes(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t len) {
  if (from == to || len == 0) return true;
  std::string buf(kChunk, '\0');
  for (std::uint64_t done = 0; done < len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, len - done));
    // Upwards from the end, downwards from the start: nothing is read after it was overwritten.
    const std::uint64_t off = to > from ? len - done - n : done;
    if (!pread_all(fd, buf.data(), n, from + off) || !pwrite_all(fd, std::string_view(buf.data(), n), to + off)) {
      return false;
    }
    done += n;
  }
  return true;
}

// Drops the older lines after the head down to the newest tail_keep bytes;
// the run lines among them join those kept from earlier drops, and the note
// before the newest part says how much has gone in all.
bool drop_older_lines(LogFile& f, std::chrono::system_clock::time_point now) {
  const int fd = f.fd;
  const std::uint64_t from = std::max(f.tail_start, f.size > f.tail_keep ? f.size - f.tail_keep : 0);
  const auto cut = next_line_start(fd, from, f.size);
  if (!cut) return false;
  const auto lines = count_lines(fd, f.tail_start, *cut);
  if (!lines) return false;
  std::string block;
  std::uint64_t at = f.kept_end;
  if (f.kept_end == 0) {
    at = f.head_end;
    block = file_line(now, qv_log::Level::Warn,
                      "log-datei gekürzt — aus dem ausgelassenen Teil folgen nur Start und Ergebnis der Skript-Läufe");
  }
  std::uint64_t kept_lines = 0;
  std::uint64_t kept_bytes = 0;
  for (const auto& [offset, length] : f.milestones) {
    if (offset >= *cut) continue;
    ++kept_lines;
    kept_bytes += length;
    const bool cut_short = length > kMaxKeptLine;
    std::string line(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxKeptLine)), '\0');
    if (!pread_all(fd, line.data(), line.size(), offset)) return false;
    if (cut_short) {
      // Cut before a character's first byte, so the line stays UTF-8.
      std::size_t end = line.size() - std::string_view("…\n").size();
      while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
      line.resize(end);
      line += "…\n";
    }
    block += line;
  }
  const std::uint64_t kept_end = at + block.size();
  f.dropped_lines += *lines - kept_lines;
  f.dropped_bytes += *cut - f.tail_start - kept_bytes;
  block += file_line(now, qv_log::Level::Warn,
                     fmt::format("log-datei gekürzt — ältere Zeilen bis hier ausgelassen (Start und Ergebnis der "
                                 "Skript-Läufe stehen oben) dropped_lines={} dropped_bytes={}",
                                 f.dropped_lines, f.dropped_bytes));
  const std::uint64_t tail_start = at + block.size();
  const std::uint64_t tail_len = f.size - *cut;
  // The newest part first: where it moves up, the note would overwrite it.
  if (!move_bytes(fd, *cut, tail_start, tail_len) || !pwrite_all(fd, block, at)) return false;
  if (::ftruncate(fd, static_cast<off_t>(tail_start + tail_len)) != 0) return false;
  std::erase_if(f.milestones, [&](const auto& m) { return m.first < *cut; });
  for (auto& m : f.milestones) m.first = m.first - *cut + tail_start;
  f.size = tail_start + tail_len;
  f.kept_end = kept_end;
  f.tail_start = tail_start;
  return true;
}

// Where the next line goes after a write or a move that failed: the file's end.
void resync_size(LogFile& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) == 0) f.size = static_cast<std::uint64_t>(st.st_size);
}

// Appends one line to the open run log and keeps it within its bound. A
// failed write is lost without a report.
void append_line(LogFile& f, std::string_view line, bool milestone, std::chrono::system_clock::time_point now) {
  if (!pwrite_all(f.fd, line, f.size)) {
    resync_size(f);
    return;
  }
  if (milestone && f.head_end != 0) f.milestones.emplace_back(f.size, line.size());
  f.size += line.size();
  if (f.head_end == 0) {
    if (f.size >= f.head_limit) f.head_end = f.tail_start = f.size;
    return;
  }
  if (f.size - f.tail_start <= f.tail_limit) return;
  if (!drop_older_lines(f, now)) {
    // The file is not what the positions say: start again from its end.
    resync_size(f);
    f.tail_start = f.size;
    f.milestones.clear();
  }
}

}  // namespace

void UiLogLayer::write(const qv_log::Record& record) {
  std::string text = render_record(record);
  std::string level(qv_log::level_name(record.level));
  auto now = std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  std::uint64_t ts_ms = since_epoch.count() < 0
                            ? 0
                            : static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  {
    std::lock_guard lock(file_->mutex);
    if (file_->fd >= 0) append_line(*file_, file_line(now, record.level, text), run_milestone(record), now);
  }

  std::lock_guard lock(ring_->mutex);
  std::uint64_t seq = ++ring_->seq;
  ring_->lines.push_back(LogLine{seq, std::move(level), std::move(text), ts_ms});
  while (ring_->lines.size() > kLogRingCapacity) ring_->lines.pop_front();
}

std::vector<LogLine> get_log_lines(const AppState& state, std::uint64_t since) {
  std::vector<LogLine> out;
  std::lock_guard lock(state.log_ring->mutex);
  for (const auto& l : state.log_ring->lines) {
    if (l.seq > since) out.push_back(l);
  }
  return out;
}

void clear_logs(AppState& state) {
  std::lock_guard lock(state.log_ring->mutex);
  state.log_ring->lines.clear();
}

}  // namespace qv_app_lib
