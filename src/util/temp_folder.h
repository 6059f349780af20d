// The per-user temporary folder, shared by the single-instance socket, the stream fallback and the
// converters' work folders. Safe from any thread.
#pragma once

#include <string>

#include "util/result.h"

namespace kiv::util {

// $TMPDIR when set and not empty, else $XDG_RUNTIME_DIR, else "/tmp/kiv-<uid>" made with mode
// 0700 and checked as private_folder does (a folder another user planted there would see our
// sockets, streams and conversions). A relative value is taken from the working folder.
// Error: "temporary folder {}: {}".
Result<std::string> temp_folder();

// Makes `dir` with mode 0700 when missing; refuses anything but a real folder owned by this
// user; takes group and other access away from one that has them.
// Error: "temporary folder {}: {}" ("not a folder", "owned by another user", the system's text).
Result<std::string> private_folder(std::string dir);

}  // namespace kiv::util
