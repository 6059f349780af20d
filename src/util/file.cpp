/*
 * Holds descriptors of files opened for reading and explains refusals by the system. open_regular
 * and open_regular_at open without blocking, then judge the descriptor by its own fstat, which is
 * stored in the FileFd (a friend) so callers read the status without another call. read_refusal
 * and closed_place turn a failed open or stat into an error number or the folder that is to blame.
 * Every name goes through to_c_path first.
 */
#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::util {

// Closes the held descriptor before taking o's and leaves o at -1 so that its destructor closes
// nothing; a self-move is skipped because it would close the descriptor it keeps.
FileFd& FileFd::operator=(FileFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        st_ = o.st_;
    }
    return *this;
}

FileFd::~FileFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileFd> open_regular(std::string_view path) {
    return open_regular_at(AT_FDCWD, path, false);
}

Result<FileFd> open_regular_at(int dir_fd, std::string_view name, bool no_follow) {
    auto c = to_c_path(name);
    if (!c) return fail(c.error());
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
    int fd;
    // Retried only while a signal interrupts the call; any other failure is returned as its OS
    // text.
    do {
        fd = ::openat(dir_fd, c->c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(os_error_text(errno));
    // Wrapped before the checks so that every failure return below closes the descriptor with
    // `file`.
    FileFd file(fd);
    if (::fstat(fd, &file.st_) != 0) return fail(os_error_text(errno));
    if (S_ISDIR(file.st_.st_mode)) return fail(os_error_text(EISDIR));
    if (!S_ISREG(file.st_.st_mode)) return fail(std::string(k_not_regular_text));
    return file;
}

int read_refusal(std::string_view path) {
    auto c = to_c_path(path);
    if (!c) return 0;
    int fd;
    do {
        fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    const int err = errno;
    return err == EACCES || err == EPERM ? err : 0;
}

std::string closed_place(std::string_view path) {
    const std::string whole(path);
    if (!path.starts_with('/')) return whole;
    auto refused = [](std::string_view p) {
        auto c = to_c_path(p);
        struct stat st {};
        if (!c || ::stat(c->c_str(), &st) == 0) return false;
        // Only a refusal counts: a component that is missing, say, does not make its folder the
        // closing place.
        return errno == EACCES || errno == EPERM;
    };
    // Down from the root: the first component whose status is refused lies in a folder that may
    // not be searched, unless that folder is searched fine (a link led the refusal elsewhere).
    for (std::size_t at = 0; at < path.size();) {
        std::size_t end = path.find('/', at + 1);
        if (end == std::string_view::npos) end = path.size();
        if (end > at + 1 && refused(path.substr(0, end))) {
            std::string_view parent = path.substr(0, at);
            while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
            const std::string folder = parent.empty() ? std::string("/") : std::string(parent);
            return refused(folder + "/.") ? folder : whole;
        }
        at = end;
    }
    return whole;
}

bool is_empty_regular_file(std::string_view path) {
    auto c_path = to_c_path(path);
    struct stat st;
    // A name to_c_path rejects, a failed stat, or anything but a regular file gives false.
    return c_path && ::stat(c_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace kiv::util
