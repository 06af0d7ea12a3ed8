#pragma once
// What the tests of shell commands and stops read of the processes a shell
// started: the pid it wrote to a file, and whether that process still runs.

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qv_runtime::testing {

// The pid a shell wrote into `file` with its line end (so not half written).
inline std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || in.eof()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Running (not a zombie): the process can still do harm. A process reaped
// between the open and the read fails the read (ESRCH): getline takes that
// as a failed read, where a stream buffer iterator would throw.
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (name) state ...": the name may hold anything, ") " too.
  const auto end = stat.rfind(") ");
  if (end == std::string::npos || end + 2 >= stat.size()) return false;
  const char state = stat[end + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace qv_runtime::testing
