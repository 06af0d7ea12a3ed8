#include "qv_app_lib/log_layer.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>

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
    if (file_->fd >= 0) {
      std::time_t secs = std::chrono::system_clock::to_time_t(now);
      std::tm local{};
      localtime_r(&secs, &local);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
      if (ms < 0) ms += 1000;
      std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {} {}\n", local.tm_hour, local.tm_min, local.tm_sec, ms,
                                     padded_level(record.level), text);
      const char* p = line.data();
      std::size_t left = line.size();
      while (left > 0) {
        ssize_t n = ::write(file_->fd, p, left);
        if (n <= 0) break;  // a lost line is not reported
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    }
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
