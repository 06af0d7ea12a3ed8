#pragma once
// What every program the runtime starts has in common: arguments that reach
// the program whole, and a status that can really be waited for.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace qv_runtime::detail {

// EINVAL when an argument holds a NUL byte: the program would see it cut
// there (run_shell("exit 0\0; exit 1") would run "exit 0"). 0 otherwise.
int check_spawn_args(const std::vector<std::string>& args);

// A process started with SIGCHLD ignored (or with SA_NOCLDWAIT), as children
// of some launchers are, has its children reaped by the kernel: waitpid then
// fails and their status is lost. Puts the default disposition back, so the
// children started after this call can be waited for. Call before spawning.
void make_children_waitable();

// The wait status of the child, or the errno of a failed waitpid.
std::expected<int, int> wait_child(pid_t pid);

}  // namespace qv_runtime::detail
