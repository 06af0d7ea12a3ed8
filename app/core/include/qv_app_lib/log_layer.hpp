#pragma once
// The log layer: every admitted record becomes one numbered LogLine in the
// ring the page polls and, while a project's run log is open, one line in it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv_app_lib/state.hpp"
#include "qv_log/log.hpp"

namespace qv_app_lib {

inline constexpr std::size_t kLogRingCapacity = 1000;

// "message name=value …"; a field follows the text with one blank.
std::string render_record(const qv_log::Record& record);

// The level padded to five characters: "INFO ", "ERROR".
std::string padded_level(qv_log::Level level);

class UiLogLayer final : public qv_log::Sink {
 public:
  UiLogLayer(std::shared_ptr<LogRing> ring, std::shared_ptr<LogFile> file);
  void write(const qv_log::Record& record) override;

 private:
  std::shared_ptr<LogRing> ring_;
  std::shared_ptr<LogFile> file_;
};

std::vector<LogLine> get_log_lines(const AppState& state, std::uint64_t since);
void clear_logs(AppState& state);

}  // namespace qv_app_lib
