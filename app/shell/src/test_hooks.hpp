#pragma once
// Whether this build carries the shell's end-to-end test seams (scripted
// dialogs, a held page, events from a worker thread, console messages on
// standard output); the optimised build does not.

namespace qv_shell {

#ifdef KORVANE_TEST_HOOKS
inline constexpr bool kTestHooks = true;
#else
inline constexpr bool kTestHooks = false;
#endif

}  // namespace qv_shell
