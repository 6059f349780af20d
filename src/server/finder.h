// Handing a file to the desktop instead of reading it: show it in the file manager, or let the
// desktop's archive tool unpack an archive beside itself. Both block the calling request thread
// until the started program has exited; the viewer itself never writes next to a document.
#pragma once

#include <string_view>

#include "util/result.h"

namespace kiv::server {

// The file manager's ShowItems over D-Bus, else the file's folder opened with gio. Errors:
// "reveal: not an absolute path: {}", "reveal: {os error}", "reveal: open -R exited with {}".
Result<void> reveal_in_finder(std::string_view path);

// An archive (kind zip) extracted by file-roller, ark or engrampa, whichever is installed.
// Errors: "extract: not a file: {}", "extract: {detect error}", "extract: not an archive",
// "extract: Archive Utility can't open 7z files", "extract: no archive tool is installed
// (file-roller, ark or engrampa)", "extract: open exited with {}".
Result<void> extract_archive(std::string_view path);

}  // namespace kiv::server
