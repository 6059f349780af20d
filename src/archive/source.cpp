/*
 * Turns a file path or in-memory bytes into an ArchiveSource, opens its bytes for positioned or
 * seekable reading, and tells the archive kind. detect_archive_kind reads up to k_kind_head_bytes
 * from a freshly opened reader, then archive_kind_of judges them: fixed magic prefixes first, then
 * a valid tar header in a full block, and only then the source name's suffix or extension.
 */
#include "archive/source.h"

#include <algorithm>
#include <cstring>

#include "archive/tar.h"
#include "util/path.h"

namespace kiv::archive {

// Example: "a/b/" strips to "a/b" and yields "b"; "///" strips to "/" and then yields an empty
// name.
ArchiveSource file_archive_source(std::string_view path) {
    // The last normal component; "/" and "a/b/" have none after their last slash.
    std::string_view last = path;
    while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
    if (auto slash = last.rfind('/'); slash != std::string_view::npos)
        last = last.substr(slash + 1);
    if (last == "." || last == ".." || last == "/") last = {};
    return ArchiveSource{std::string(last), std::string(path)};
}

Result<std::shared_ptr<const zip::Source>> archive_source_data(const ArchiveSource& source) {
    // Shared in-memory bytes open no file; only the path case can fail, with its text prefixed by
    // "archive: open: ".
    if (const auto* bytes = std::get_if<SharedBytes>(&source.origin))
        return zip::memory_source(*bytes);
    auto src = zip::open_file_source(std::get<std::string>(source.origin));
    if (!src) return fail("archive: open: " + src.error());
    return *src;
}

Result<std::unique_ptr<sevenz::SourceReader>> open_archive_source(const ArchiveSource& source) {
    auto data = archive_source_data(source);
    if (!data) return fail(std::move(data.error()));
    return std::make_unique<sevenz::SourceReader>(std::move(*data));
}

// Only ASCII A–Z are lowered, so multibyte names keep their other bytes unchanged.
std::string lower_base_name(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<ArchiveKind> detect_archive_kind(const ArchiveSource& source) {
    char head[k_kind_head_bytes] = {};
    std::size_t n = 0;
    {
        auto reader = open_archive_source(source);
        if (!reader) return fail(std::move(reader.error()));
        auto got = sevenz::read_full(**reader, std::span<char>(head, sizeof head));
        if (!got) return fail("archive: read: " + got.error());
        n = *got;
    }
    return archive_kind_of(std::string_view(head, n), source.name);
}

Result<ArchiveKind> archive_kind_of(std::string_view head_bytes, std::string_view name) {
    const char* head = head_bytes.data();
    // A longer head is judged only on its first k_kind_head_bytes.
    const std::size_t n = std::min(head_bytes.size(), k_kind_head_bytes);
    auto starts = [&](std::string_view magic) {
        return n >= magic.size() && std::memcmp(head, magic.data(), magic.size()) == 0;
    };
    using namespace std::string_view_literals;
    if (starts("7z\xbc\xaf\x27\x1c"sv)) return ArchiveKind::SevenZ;
    if (starts("\x1f\x8b"sv)) return ArchiveKind::Gz;
    if (starts("\xfd"
               "7zXZ\x00"sv))
        return ArchiveKind::Xz;
    // Bzip2 and zstd are named so they get their own error instead of falling through to the name
    // check.
    if (starts("BZh"sv)) return fail("archive: bzip2 is not supported");
    if (starts("\x28\xb5\x2f\xfd"sv)) return fail("archive: zstd is not supported");
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv)) return ArchiveKind::Zip;
    // A tar header is tried only on a full block, since the checksum test rejects anything under
    // 512 bytes.
    if (n == k_kind_head_bytes &&
        tar_header_checksum_ok(std::span<const char>(head, k_kind_head_bytes)))
        return ArchiveKind::Tar;

    // Reached only when no magic matched: "Backup.TAR" lowers to "backup.tar" and is taken as tar
    // even though its header failed.
    std::string base = lower_base_name(name);
    if (base.ends_with(".tar")) return ArchiveKind::Tar;
    static constexpr std::string_view k_zip_exts[] = {
        "zip", "jar",  "apk",  "whl",  "ipa",  "xpi",   "key",   "odt",
        "ods", "epub", "docx", "xlsx", "pptx", "nupkg", "pages", "numbers"};
    std::string ext = util::lower_extension(base);
    for (std::string_view z : k_zip_exts)
        if (ext == z) return ArchiveKind::Zip;
    return fail("archive: not a recognised archive (zip, tar, gz, xz or 7z)");
}

}  // namespace kiv::archive
