#include "convert/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cfb/cfb.h"
#include "ppt/ppt.h"
#include "pptx/deck.h"
#include "util/link.h"

namespace kiv::convert {

Result<std::string> pptx_job(const std::string& path, const std::string& token) {
    char head[8];
    std::size_t got = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        while (got < sizeof head) {
            ssize_t n = ::read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    if (got == sizeof head && cfb::has_signature(std::string_view(head, got)))
        return ppt::convert_ppt(path);
    return pptx::convert_pptx(path, util::zipentry_link(token, path));
}

}  // namespace kiv::convert
