#include "legacy/legacy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cfb/cfb.h"
#include "kind/kind.h"
#include "legacy/odt.h"
#include "legacy/rtf.h"
#include "legacy/word.h"
#include "legacy/writer.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::legacy {
namespace {

bool is_folder(std::string_view path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    return c && ::stat(c->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    return c && ::stat(c->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> read_file_capped(std::string_view path, std::string_view label,
                                     std::uint64_t limit) {
    auto c = util::to_c_path(path);
    if (!c) return fail(fmt::format("{}: stat: {}", label, c.error()));
    auto file = util::open_regular(*c);
    if (!file) {
        // The status of a path that cannot even be opened still tells the better story.
        struct stat st {};
        if (::stat(c->c_str(), &st) != 0)
            return fail(fmt::format("{}: stat: {}", label, util::os_error_text(errno)));
        return fail(fmt::format("{}: read: {}", label, file.error()));
    }
    const int fd = file->get();
    const struct stat st = file->status();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit)
        return fail(
            fmt::format("{}: file is {} bytes, over the {} byte limit", label, size, limit));
    std::string out;
    out.resize(size);
    std::uint64_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("{}: read: {}", label, util::os_error_text(errno)));
        }
        if (n == 0) break;  // shrank meanwhile: the fingerprint check reports it
        got += static_cast<std::uint64_t>(n);
    }
    out.resize(got);
    return out;
}

std::string empty_file_text(std::string_view path) {
    const std::string ext = util::lower_extension(path);
    const std::string_view area = ext == "rtf" || ext == "odt" ? std::string_view(ext) : "doc";
    return fmt::format("{}: the file is empty (0 bytes)", area);
}

Result<std::string> convert_legacy_doc(std::string_view path) {
    if (is_folder(path)) {
        std::string inner = std::string(path) + "/TXT.rtf";
        if (!is_regular_file(inner)) return fail("rtfd: package has no TXT.rtf");
        auto bytes = read_file_capped(inner, "rtfd", k_output_limit);
        if (!bytes) return fail(std::move(bytes.error()));
        return rtf_to_html(*bytes);
    }

    std::array<unsigned char, 8> head{};
    auto got = kind::read_head(path, head);
    if (!got) return fail(fmt::format("doc: read: {}", got.error()));
    std::string_view h(reinterpret_cast<const char*>(head.data()), *got);
    // Nothing to recognise, and nothing for the full converter to do either.
    if (h.empty()) return fail(empty_file_text(path));

    if (h.size() == 8 && h == cfb::k_signature) {
        auto bytes = read_file_capped(path, "doc", k_output_limit);
        if (!bytes) return fail(std::move(bytes.error()));
        return convert_word(*bytes);
    }
    if (h.size() >= 5 && h.substr(0, 5) == "{\\rtf") {
        auto bytes = read_file_capped(path, "rtf", k_output_limit);
        if (!bytes) return fail(std::move(bytes.error()));
        return rtf_to_html(*bytes);
    }
    if (h.size() >= 2 && h.substr(0, 2) == "PK") return convert_odt(path);

    std::string ext = util::lower_extension(path);
    if (ext == "rtf") return fail("rtf: not an RTF file (no {\\rtf header)");
    if (ext == "odt") return fail("odt: not an OpenDocument file (not a zip)");
    if (ext == "doc") return fail("doc: not a Word 97-2003 file (no OLE2 header)");
    return fail(fmt::format(
        "doc: .{} needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it", ext));
}

}  // namespace kiv::legacy
