#pragma once
// The portal input's pointer check, read from the RemoteDesktop session's
// own monitor streams: their cursor metadata through PipeWire, with no frame
// copied out.

#include "qv_input_linux/portal.hpp"

namespace qv_app_lib {

qv_input_linux::portal::PointerWatchFactory stream_pointer_watch();

}  // namespace qv_app_lib
