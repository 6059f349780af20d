#include "server/raw.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kind/kind.h"
#include "server/reply.h"
#include "server/url.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::server {

RangeAsk parse_range(std::string_view value, std::uint64_t size) {
    const RangeAsk whole{};
    value = util::trim_white_space(value);
    if (value.size() < 6 || value.substr(0, 6) != "bytes=") return whole;
    std::string_view rest = util::trim_white_space(value.substr(6));
    if (rest.find(',') != std::string_view::npos) return whole;
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view start_text = util::trim_white_space(rest.substr(0, dash));
    std::string_view end_text = util::trim_white_space(rest.substr(dash + 1));
    // parse_u64 already refuses "", "+", "-", other non-digits and overflow.
    if (!start_text.empty()) {
        std::uint64_t start = 0, end = UINT64_MAX;
        if (!parse_u64(start_text, start)) return whole;
        if (!end_text.empty()) {
            if (!parse_u64(end_text, end)) return whole;
            if (end < start) return whole;
        }
        if (start >= size) return {RangeAsk::unsatisfiable};
        return {RangeAsk::range, start, std::min(end, size - 1)};
    }
    if (end_text.empty()) return whole;
    std::uint64_t n = 0;
    if (!parse_u64(end_text, n)) return whole;
    if (size == 0 || n == 0) return {RangeAsk::unsatisfiable};
    return {RangeAsk::range, n < size ? size - n : 0, size - 1};
}

std::string raw_seek_error(int err) {
    return "raw: seek: " + util::os_error_text(err);
}

std::int64_t file_size(std::string_view path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0) return -1;
    return std::int64_t(st.st_size);
}

std::string inline_disposition(std::string_view path) {
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    const std::string text = util::lossy_utf8(name);
    if (text.empty()) return "inline";
    // The quoted name is for readers that know no filename*: printable ASCII only, and never a
    // quote, a backslash (escapes are read differently by different readers) or a percent sign
    // (some readers decode it); anything else is one "_" per character.
    std::string out = "inline; filename=\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const bool plain = len == 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%';
        out += plain ? char(c) : '_';
        i += len;
    }
    // The whole name in UTF-8: every byte that is not an attribute character is written %XX.
    out += "\"; filename*=UTF-8''";
    out += util::percent_encode(text, "!#$&+-.^_`|~");
    return out;
}

Result<Response> api_raw(std::string_view path, const std::string* range_value) {
    auto c = util::to_c_path(path);
    if (!c) return fail("raw: " + c.error());
    struct stat st {};
    if (::stat(c->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail("raw: path is a directory");

    // Without blocking: a named pipe that took the file's place must not hold the thread.
    auto opened = util::open_regular(*c);
    if (!opened) {
        // A folder that took the file's place since the check above.
        if (opened.error() == util::os_error_text(EISDIR)) return fail("raw: path is a directory");
        return fail("raw: " + opened.error());
    }
    const std::uint64_t size = std::uint64_t(opened->status().st_size);
    const int fd = opened->get();
    UniqueFd file(opened->release());
    const std::string ext = util::lower_extension(path);

    RangeAsk ask;
    if (range_value) ask = parse_range(*range_value, size);

    Response r;
    switch (ask.kind) {
        case RangeAsk::whole: {
            std::optional<std::uint64_t> length;
            struct stat again {};
            if (::fstat(fd, &again) == 0) length = std::uint64_t(again.st_size);
            r.status = 200;
            r.body = FileBody{std::move(file), 0, length};
            break;
        }
        case RangeAsk::range: {
            if (::lseek(fd, off_t(ask.first), SEEK_SET) < 0) return fail(raw_seek_error(errno));
            r.status = 206;
            r.body = FileBody{std::move(file), ask.first, ask.last - ask.first + 1};
            r.add_header("Content-Range", fmt::format("bytes {}-{}/{}", ask.first, ask.last, size));
            break;
        }
        case RangeAsk::unsatisfiable:
            r = error_reply(416, fmt::format("raw: range not satisfiable for {} bytes", size));
            r.add_header("Content-Range", fmt::format("bytes */{}", size));
            break;
    }
    r.add_header("Accept-Ranges", "bytes");
    // The browser's own viewers (PDF, media) show and save the file under its own name.
    r.add_header("Content-Disposition", inline_disposition(path));
    if (ask.kind != RangeAsk::unsatisfiable)
        r.add_header("Content-Type", std::string(kind::mime_type(ext)));
    if (ext == "svg" || ext == "htm" || ext == "xml" || ext == "html")
        r.add_header("Content-Security-Policy", std::string(k_document_csp));
    return r;
}

}  // namespace kiv::server
