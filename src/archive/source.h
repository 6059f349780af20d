// Where an archive is read from (a file, or a nested archive held in memory) and what kind of
// archive it is, told from its first 512 bytes and, failing that, from its name.
//
// Thread safety: sources are values; shared bytes are immutable and may be read by any number
// of readers at once, each from its own position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "sevenz/reader.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::archive {

enum class ArchiveKind { Zip, Tar, Gz, Xz, SevenZ };

using SharedBytes = std::shared_ptr<const std::string>;

struct ArchiveSource {
    // The last component of an outer file's path, or the name of a nested level ("lib/b.tar"),
    // as its bytes.
    std::string name;
    // The file's path, or the whole nested archive.
    std::variant<std::string, SharedBytes> origin;
};

// The source for the file at `path`, named after its last component.
ArchiveSource file_archive_source(std::string_view path);

// The bytes of the source for positioned reads. Error: "archive: open: {system's text}".
Result<std::shared_ptr<const zip::Source>> archive_source_data(const ArchiveSource& source);

// A seekable reader at offset 0 (8 KiB buffer). Error as archive_source_data.
Result<std::unique_ptr<sevenz::SourceReader>> open_archive_source(const ArchiveSource& source);

// The kind, from the magic bytes, then a valid tar header, then the name. Errors:
// "archive: open: ...", "archive: read: ...", "archive: bzip2 is not supported",
// "archive: zstd is not supported", "archive: not a recognised archive (zip, tar, gz, xz or 7z)".
Result<ArchiveKind> detect_archive_kind(const ArchiveSource& source);

// How many first bytes of an archive tell its kind.
inline constexpr std::size_t k_kind_head_bytes = 512;

// detect_archive_kind of a source named `name` whose first bytes (k_kind_head_bytes, or all of a
// shorter one) are `head`; the same errors but those of opening and reading.
Result<ArchiveKind> archive_kind_of(std::string_view head, std::string_view name);

// Asked with the first k_kind_head_bytes of an entry being read (all of a shorter one) before
// the rest of it is read: an error ends the reading with its text.
using HeadCheck = std::function<Result<void>(std::string_view head)>;

// The source name's text after its last "/", ASCII letters lower-cased.
std::string lower_base_name(std::string_view name);

}  // namespace kiv::archive
