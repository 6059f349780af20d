// Opening a document for reading. Between a caller's stat and its open the name may come to mean
// something else: a named pipe would block open() (and the converter thread with it) until a
// writer comes, a device would hand out bytes for ever. So every reader opens through here:
// without blocking, and judged on the descriptor it got, not on the name.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace kiv::util {

// The text for a name that is not a regular file (a pipe, a socket, a device).
inline constexpr std::string_view k_not_regular_text = "not a regular file";

// An open descriptor, closed with its holder.
class FileFd {
  public:
    FileFd() = default;
    explicit FileFd(int fd) : fd_(fd) {}
    FileFd(FileFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_) {}
    FileFd& operator=(FileFd&& o) noexcept;
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    ~FileFd();

    int get() const { return fd_; }
    // Hands the descriptor over; the holder no longer closes it.
    int release() { return std::exchange(fd_, -1); }
    // The status taken right after the open.
    const struct stat& status() const { return st_; }

  private:
    friend Result<FileFd> open_regular_at(int dir_fd, std::string_view name, bool no_follow);
    int fd_ = -1;
    struct stat st_ {};
};

// Opens `path` read-only, close-on-exec, without blocking and without making it the controlling
// terminal, then refuses what is not a regular file. Errors (the caller puts its "area: " in
// front): k_nul_path_text, the OS error text of the open or fstat, os_error_text(EISDIR) for a
// folder, k_not_regular_text for anything else. The descriptor stays non-blocking, which changes
// nothing for a regular file.
Result<FileFd> open_regular(std::string_view path);

// The same for `name` relative to the folder descriptor `dir_fd` (AT_FDCWD: the working
// folder); with `no_follow` a link as the last component is refused (the OS error of O_NOFOLLOW).
Result<FileFd> open_regular_at(int dir_fd, std::string_view name, bool no_follow);

// The error number with which the system refuses to open `path` for reading (EACCES or EPERM),
// else 0: it opens, or fails for another reason (missing, say). For a folder that is the right to
// list it. A path whose status reads may still be refused here (its own mode closed to us). The
// descriptor is closed at once; call it only for a regular file or a folder (opening a device
// may do something).
int read_refusal(std::string_view path);

// The place that closes an absolute `path` to us when its status read is refused: the deepest
// folder on the way whose status reads but which may not be searched (entered). The path itself
// when no such folder is found (a link on the way leads elsewhere, say): a path that stats but
// does not open is closed itself. Costs a status read a component; call it only once refused.
std::string closed_place(std::string_view path);

// True when `path` names a regular file of no bytes (links followed): a reader whose format has
// a structure to find says the file is empty rather than what it found missing.
bool is_empty_regular_file(std::string_view path);

}  // namespace kiv::util
