#include <cstdio>
#include <cstdlib>

#include "qv_log/log.hpp"

namespace qv_log {

ConsoleSink::ConsoleSink(bool color) : color_(color) {}

std::shared_ptr<ConsoleSink> ConsoleSink::from_env() {
  const char* nc = std::getenv("NO_COLOR");
  bool color = !(nc != nullptr && *nc != '\0');
  return std::make_shared<ConsoleSink>(color);
}

void ConsoleSink::write(const Record& record) {
  std::string line;
  std::string_view name = level_name(record.level);
  if (color_) {
    const char* code = "32";
    switch (record.level) {
      case Level::Trace: code = "35"; break;
      case Level::Debug: code = "34"; break;
      case Level::Info: code = "32"; break;
      case Level::Warn: code = "33"; break;
      case Level::Error: code = "31"; break;
    }
    line = fmt::format("\x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", code, name, record.target,
                       format_message_with_fields(record));
  } else {
    line = fmt::format("{:>5} {}: {}\n", name, record.target, format_message_with_fields(record));
  }
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qv_log
