/*
 * Sends a presentation to the old binary reader or to the PresentationML converter by its first
 * eight bytes, after turning away empty files. The open, the size check and the byte read all use
 * the same descriptor.
 */
#include "convert/jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cfb/cfb.h"
#include "ppt/ppt.h"
#include "pptx/deck.h"
#include "util/file.h"
#include "util/link.h"
#include "util/path.h"

namespace kiv::convert {

Result<std::string> pptx_job(const std::string& path, const std::string& token) {
    char head[8];
    std::size_t got = 0;
    auto file = util::open_regular(path);
    if (!file) return fail("pptx: " + file.error());
    if (file->status().st_size == 0) {
        const std::string ext = util::lower_extension(path);
        // The extension comes lowered, so a name like "empty.PPS" still reports as ppt.
        const bool old = ext == "ppt" || ext == "pps" || ext == "pot";
        return fail(std::string(old ? "ppt" : "pptx") + ": the file is empty (0 bytes)");
    }
    // Reads until eight bytes arrive, retrying when interrupted by a signal. End of file or an
    // error stops the loop early.
    while (got < sizeof head) {
        ssize_t n = ::read(file->get(), head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file shorter than eight bytes fails the count check and goes to the pptx converter,
    // whatever its name.
    if (got == sizeof head && cfb::has_signature(std::string_view(head, got)))
        return ppt::convert_ppt(path);
    return pptx::convert_pptx(path, util::zipentry_link(token, path));
}

}  // namespace kiv::convert
