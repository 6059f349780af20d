// Reading one named entry of an archive of any kind completely into memory, under a byte limit
// chosen by the caller. Declared sizes are compared with the limit before anything is
// decompressed, and the bytes produced are counted again while reading.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/source.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::archive {

// The bytes of the entry whose name equals `name` byte for byte, or an error text
// ("archive: entry not found: {}", "archive: {} is a folder", "archive: entry {} is {} bytes,
// over the {} byte limit", the kind readers' own texts). `check`, when set, is asked with the
// entry's first bytes before the rest is read (a hard link's target: once it is read), and its
// error is the answer.
Result<std::string> extract_archive_entry(const ArchiveSource& source, std::string_view name,
                                          std::uint64_t limit, const HeadCheck& check = {});

// The zip entry with exactly this name, at most `limit` bytes. Errors: "zip: entry not found: {}",
// "zip: entry {} is encrypted; passwords are not supported", "zip: entry {} is {} bytes, over the
// {} byte limit", "zip: decompress: {}", "zip: entry {} exceeds the {} byte limit", "zip: {}",
// and those of `check` as above.
Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t limit, const HeadCheck& check = {});

// For each of `names`, whether the archive has a member of exactly that name that holds bytes
// (the first of that name decides, as in extract_archive_entry; a folder does not count). One
// pass over the archive at most, ended once every name is found. Errors: those of reading the
// archive's members.
Result<std::vector<bool>> archive_file_members(const ArchiveSource& source,
                                               std::span<const std::string_view> names);

}  // namespace kiv::archive
