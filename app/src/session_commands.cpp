// The capture-session and recorder code replaces this file with its own
// install_session_commands; until then the table keeps its placeholders.
#include "qv_app_lib/dispatcher.hpp"

namespace qv_app_lib {

void install_session_commands(Dispatcher&) {}

}  // namespace qv_app_lib
