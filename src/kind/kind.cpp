/*
 * Classifies a path into a FileKind and maps extensions to kind names and Content-Types.
 * detect_kind ties the rest together: it stats the path, asks kind_from_extension for a kind, and
 * only when the name gives none reads up to 8192 bytes through read_head, tests them against magic
 * prefixes with starts and falls back to looks_binary. kind_from_extension and mime_type both pick
 * a small constant table by the extension's length and scan it, so their matches are exact and
 * case sensitive. No function here keeps state between calls.
 */
#include "kind/kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::kind {
namespace {

// True when the sample begins with every byte of magic; a shorter sample, including an empty one,
// never matches, so memcmp never reads past the sample.
bool starts(std::span<const unsigned char> s, std::initializer_list<unsigned char> magic) {
    if (s.size() < magic.size()) return false;
    return std::memcmp(s.data(), magic.begin(), magic.size()) == 0;
}

}  // namespace

std::string_view kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::dir:
            return "dir";
        case FileKind::text:
            return "text";
        case FileKind::markdown:
            return "markdown";
        case FileKind::pdf:
            return "pdf";
        case FileKind::image:
            return "image";
        case FileKind::video:
            return "video";
        case FileKind::audio:
            return "audio";
        case FileKind::sheet:
            return "sheet";
        case FileKind::csv:
            return "csv";
        case FileKind::docx:
            return "docx";
        case FileKind::pptx:
            return "pptx";
        case FileKind::doc:
            return "doc";
        case FileKind::zip:
            return "zip";
        case FileKind::iwork:
            return "iwork";
        case FileKind::binary:
            return "binary";
    }
    // Reached only for a value outside the enumerators, such as a number cast to FileKind, which
    // is then named like binary.
    return "binary";
}

// Compares the lower-cased extension with a fixed list; heic, heif, avif and ico are image kinds
// in kind_from_extension yet answer false here.
bool is_web_image(std::string_view path) {
    std::string ext = util::lower_extension(path);
    for (std::string_view e : {"png", "jpg", "jpeg", "gif", "bmp", "svg", "tif", "tiff", "webp"})
        if (ext == e) return true;
    return false;
}

// Exact, case-sensitive match, so "MD" gives nothing and callers pass lower-cased text. For
// example "tsv" has size 3, selects k3 and is found as csv; "mdxx" has size 4, is missing from k4
// and gives nothing.
std::optional<FileKind> kind_from_extension(std::string_view ext) {
    using K = FileKind;
    struct Entry {
        std::string_view ext;
        K kind;
    };
    // Grouped by length so a lookup compares only names that can match.
    static constexpr Entry k2[] = {
        {"md", K::markdown}, {"gz", K::zip}, {"xz", K::zip}, {"7z", K::zip}};
    static constexpr Entry k3[] = {
        {"mdx", K::markdown}, {"pdf", K::pdf},   {"png", K::image}, {"jpg", K::image},
        {"gif", K::image},    {"bmp", K::image}, {"ico", K::image}, {"svg", K::image},
        {"tif", K::image},    {"mp4", K::video}, {"mov", K::video}, {"m4v", K::video},
        {"mp3", K::audio},    {"wav", K::audio}, {"m4a", K::audio}, {"aac", K::audio},
        {"ogg", K::audio},    {"xls", K::sheet}, {"xlt", K::sheet}, {"ods", K::sheet},
        {"ots", K::sheet},    {"csv", K::csv},   {"tsv", K::csv},   {"ppt", K::pptx},
        {"pps", K::pptx},     {"pot", K::pptx},  {"doc", K::doc},   {"rtf", K::doc},
        {"odt", K::doc},      {"zip", K::zip},   {"jar", K::zip},   {"apk", K::zip},
        {"whl", K::zip},      {"ipa", K::zip},   {"xpi", K::zip},   {"tar", K::zip},
        {"tgz", K::zip},      {"taz", K::zip},   {"txz", K::zip},   {"key", K::iwork},
        {"kth", K::iwork}};
    static constexpr Entry k4[] = {{"jpeg", K::image}, {"tiff", K::image}, {"webp", K::image},
                                   {"heic", K::image}, {"heif", K::image}, {"avif", K::image},
                                   {"webm", K::video}, {"flac", K::audio}, {"xlsx", K::sheet},
                                   {"xlsm", K::sheet}, {"xltx", K::sheet}, {"xltm", K::sheet},
                                   {"xlsb", K::sheet}, {"docx", K::docx},  {"pptx", K::pptx},
                                   {"pptm", K::pptx},  {"ppsx", K::pptx},  {"potx", K::pptx},
                                   {"rtfd", K::doc},   {"epub", K::zip},   {"gzip", K::zip}};
    static constexpr Entry k5[] = {{"pages", K::iwork}, {"nupkg", K::zip}};
    static constexpr Entry k6[] = {{"wordml", K::doc}};
    static constexpr Entry k7[] = {{"numbers", K::iwork}};
    static constexpr Entry k8[] = {{"markdown", K::markdown}, {"template", K::iwork}};
    static constexpr Entry k10[] = {{"webarchive", K::doc}};
    static constexpr Entry k11[] = {{"nmbtemplate", K::iwork}};
    std::span<const Entry> table;
    switch (ext.size()) {
        case 2:
            table = k2;
            break;
        case 3:
            table = k3;
            break;
        case 4:
            table = k4;
            break;
        case 5:
            table = k5;
            break;
        case 6:
            table = k6;
            break;
        case 7:
            table = k7;
            break;
        case 8:
            table = k8;
            break;
        case 10:
            table = k10;
            break;
        case 11:
            table = k11;
            break;
        default:
            // Lengths 0, 1, 9 and anything above 11 have no table, so they are unknown without any
            // scan.
            return std::nullopt;
    }
    for (const Entry& e : table)
        if (e.ext == ext) return e.kind;
    return std::nullopt;
}

// Same length-bucketed scan as kind_from_extension but over its own, smaller table: tsv, mdx and
// markdown have kinds yet fall to application/octet-stream, while csv, txt and log share the UTF-8
// plain-text type.
std::string_view mime_type(std::string_view ext) {
    struct Entry {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr std::string_view k_text = "text/plain; charset=utf-8";
    static constexpr Entry k2[] = {{"md", k_text}};
    static constexpr Entry k3[] = {{"txt", k_text},         {"csv", k_text},
                                   {"log", k_text},         {"pdf", "application/pdf"},
                                   {"png", "image/png"},    {"jpg", "image/jpeg"},
                                   {"gif", "image/gif"},    {"bmp", "image/bmp"},
                                   {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
                                   {"tif", "image/tiff"},   {"mp4", "video/mp4"},
                                   {"m4v", "video/mp4"},    {"mov", "video/quicktime"},
                                   {"mp3", "audio/mpeg"},   {"wav", "audio/wav"},
                                   {"m4a", "audio/mp4"},    {"aac", "audio/mp4"},
                                   {"ogg", "audio/ogg"}};
    static constexpr Entry k4[] = {
        {"json", "application/json"}, {"jpeg", "image/jpeg"}, {"tiff", "image/tiff"},
        {"webp", "image/webp"},       {"heic", "image/heic"}, {"heif", "image/heic"},
        {"avif", "image/avif"},       {"webm", "video/webm"}, {"flac", "audio/flac"}};
    std::span<const Entry> table;
    switch (ext.size()) {
        case 2:
            table = k2;
            break;
        case 3:
            table = k3;
            break;
        case 4:
            table = k4;
            break;
        default:
            return "application/octet-stream";
    }
    for (const Entry& e : table)
        if (e.ext == ext) return e.type;
    return "application/octet-stream";
}

// An empty sample counts as text, which is also what detect_kind sees for a file it never opens. A
// byte-order mark excuses the whole sample, since UTF-16 text is full of NULs; a lone FF followed
// by 00 is not a mark and counts as binary.
bool looks_binary(std::span<const unsigned char> sample) {
    if (sample.empty()) return false;
    if (sample.size() >= 2 &&
        ((sample[0] == 0xFF && sample[1] == 0xFE) || (sample[0] == 0xFE && sample[1] == 0xFF)))
        return false;
    // memchr is the word-at-a-time (or wider) zero-byte scan.
    return std::memchr(sample.data(), 0, sample.size()) != nullptr;
}

// Takes the descriptor out of the handle with release, so every return path closes it by hand. The
// loop continues because a read may return fewer bytes than asked: it retries on EINTR, stops on
// zero (end of file) and returns the partial count, so a 10-byte file read into 64 bytes gives 10.
Result<std::size_t> read_head(std::string_view path, std::span<unsigned char> buffer) {
    auto file = util::open_regular(path);
    if (!file) return fail(std::move(file.error()));
    int fd = file->release();
    std::size_t total = 0;
    while (total < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + total, buffer.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int err = errno;
            ::close(fd);
            return fail(util::os_error_text(err));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

// The name is checked before any read, so photo.JPG holding other bytes is still an image and a
// pipe with a known extension is never touched. A failed stat returns its errno text unchanged.
Result<FileKind> detect_kind(std::string_view path) {
    auto c_path = util::to_c_path(path);
    if (!c_path) return fail(c_path.error());
    struct stat st;
    if (::stat(c_path->c_str(), &st) != 0) return fail(util::os_error_text(errno));
    std::string ext = util::lower_extension(path);
    auto by_ext = kind_from_extension(ext);
    // A folder keeps its extension kind only for doc and iwork packages such as Notes.rtfd or
    // Report.pages; a folder named src.zip is dir.
    if (S_ISDIR(st.st_mode)) {
        if (by_ext && (*by_ext == FileKind::doc || *by_ext == FileKind::iwork)) return *by_ext;
        return FileKind::dir;
    }
    if (by_ext) return *by_ext;

    unsigned char sample[8192] = {};
    // n stays 0 for anything that is not a regular file, so the checks below see an empty span,
    // none matches and the result is text.
    std::size_t n = 0;
    // Pipes, sockets and devices are never opened: reading one could block or have effects.
    if (S_ISREG(st.st_mode)) {
        auto got = read_head(path, sample);
        if (!got) return fail(got.error());
        n = *got;
    }
    std::span<const unsigned char> s(sample, n);
    if (starts(s, {'%', 'P', 'D', 'F'})) return FileKind::pdf;
    if (starts(s, {0x89, 0x50, 0x4E, 0x47})) return FileKind::image;
    if (starts(s, {0xFF, 0xD8, 0xFF})) return FileKind::image;
    if (starts(s, {'G', 'I', 'F', '8'})) return FileKind::image;
    if (starts(s, {0x50, 0x4B, 0x03, 0x04})) return FileKind::zip;
    if (starts(s, {0x1F, 0x8B})) return FileKind::zip;
    if (starts(s, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return FileKind::zip;
    if (starts(s, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return FileKind::zip;
    // The tar marker sits at byte 257, so 257 + 5 = 262 bytes must have been read; a 261-byte file
    // reaching only "usta" fails this and, being full of NULs, comes out binary.
    if (n >= 262 && std::memcmp(sample + 257, "ustar", 5) == 0) return FileKind::zip;
    return looks_binary(s) ? FileKind::binary : FileKind::text;
}

}  // namespace kiv::kind
