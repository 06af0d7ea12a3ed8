#pragma once
// Start-up milestones for the shell benchmark (QV_SHELL_TRACE_STARTUP=1): one
// line on standard error per milestone with the monotonic time.

#include <cstdint>

namespace qv_shell {

std::uint64_t monotonic_ns();

void trace_startup(const char* what);

}  // namespace qv_shell
