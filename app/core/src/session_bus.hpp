#pragma once
// A session-bus connection of the caller's own: the shared one would tie its
// calls and signals to whichever main context owns it.
#include <gio/gio.h>

#include <expected>
#include <string>

namespace qv_app_lib {

std::expected<GDBusConnection*, std::string> open_own_session_connection();

}  // namespace qv_app_lib
