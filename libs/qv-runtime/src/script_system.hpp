#pragma once
// System bodies of the script API: external programs, environment, random
// numbers and the clock. Failures are the full texts the script sees.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace qv_runtime::script_api {

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int status);

// The most output run_shell captures, stdout and stderr together: the
// script's own string limit. At the bound the command is ended.
inline constexpr std::size_t kMaxShellOutputBytes = std::size_t(64) << 20;

// sh -c: stdout on success; "run_shell spawn: {}",
// "shell command failed (status {}): {stderr}", or the output-bound error.
// When `stop` is set, or at the output bound, everything the command
// started is ended at once, also what left its process group or session;
// after a normal end a background job of the command runs on until it ends
// by itself or the program ends.
std::expected<std::string, std::string> run_shell_command(std::string_view command,
                                                          const std::atomic<bool>* stop = nullptr);
// xdg-open URL, waiting: "xdg-open spawn: {}", "xdg-open exit {}"; a Stop
// ends the wait (not the opener).
std::expected<void, std::string> open_url_with(std::string_view url, const std::atomic<bool>* stop = nullptr);
// notify-send without waiting; a start failure only logs a warning.
void send_notification(std::string_view title, std::string_view body);

// Empty for an unset variable, a non-UTF-8 value or an unusable name.
std::string env_var_value(std::string_view name);
// Uniform over [min(a,b), max(a,b)].
std::int64_t random_between(std::int64_t a, std::int64_t b);
std::int64_t now_timestamp_ms();

// Formats the broken-down local time with strftime-style specifiers; fails
// on an unknown specifier or a lone trailing '%'.
struct LocalTime {
  std::tm tm{};
  std::int64_t epoch_seconds = 0;
  std::uint32_t nanos = 0;
  long utc_offset_seconds = 0;
};
LocalTime local_now();
std::expected<std::string, std::monostate> format_local_time(const LocalTime& t, std::string_view format);
// "now_str: ungültiges Datumsformat '{}'" on failure.
std::expected<std::string, std::string> now_string(std::string_view format);

}  // namespace qv_runtime::script_api
