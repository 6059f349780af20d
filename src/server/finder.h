// Handing a file to the desktop instead of reading it: show it in the file manager, or let the
// desktop's archive tool unpack an archive beside itself. The viewer itself never writes next to
// a document.
//
// The programs are started by absolute path with an argument vector (never a shell, never a
// PATH lookup that a user's PATH could redirect), their standard streams on the null device.
// A call waits at most DesktopTools::wait: a program still running then has taken the request
// (an archive tool runs until the unpacking ends) and a detached thread reaps it, so no request
// thread is held by a long extraction.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::server {

struct ArchiveTool {
    std::string name;                // "file-roller", named in error texts
    std::string path;                // absolute
    std::vector<std::string> flags;  // the arguments before the archive's path
};

struct DesktopTools {
    std::string gdbus;  // absolute paths; a missing program fails to start with the OS error
    std::string gio;
    std::vector<ArchiveTool> archive_tools;  // the installed ones, first choice first
    std::chrono::milliseconds wait{2000};
};

// The programs as installed: each looked up in the folder named by the test hook
// KIV_TOOLS_DIR when that is set, else in /usr/local/bin, /usr/bin and /bin. A missing gdbus or
// gio keeps the path in the first folder (its start fails); missing archive tools are left out.
DesktopTools installed_desktop_tools();

// The file manager's org.freedesktop.FileManager1.ShowItems over D-Bus with the percent-encoded
// file URI; when that fails, the file's folder opened with `gio open`, or, where GIO's folder
// handler is KIV itself, launched through GIO with the next handler that is not. Errors:
// "reveal: not an absolute path: {}", "reveal: {os error}", "reveal: gio open exited with {}",
// "reveal: no file manager is installed", "reveal: {GIO launch error}".
Result<void> reveal_in_finder(std::string_view path, const DesktopTools& tools);
Result<void> reveal_in_finder(std::string_view path);

// An archive (kind zip: zip, tar, gz, xz, 7z ...) handed to the first installed of file-roller,
// ark and engrampa. Errors: "extract: not a file: {}", "extract: {detect error}",
// "extract: not an archive", "extract: no archive tool is installed (file-roller, ark or
// engrampa)", "extract: {os error}", "extract: {tool} exited with {}".
Result<void> extract_archive(std::string_view path, const DesktopTools& tools);
Result<void> extract_archive(std::string_view path);

}  // namespace kiv::server
