// Gzip and xz streams: what one compressed file holds (a tar archive, read forward through the
// tar reader, or a single file), our xz container check and stream reader (over liblzma's raw
// LZMA2 decoder and our filters), and the bounded read of a decompressed entry.
//
// Thread safety: pure functions; each returned reader belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "archive/source.h"
#include "archive/tar.h"
#include "sevenz/reader.h"
#include "util/result.h"

namespace kiv::archive {

struct TarStream {
    std::unique_ptr<CappedReader> reader;  // 4 GiB cap, counting the bytes read for detection
};
struct SingleFile {
    std::string name;
    std::optional<std::uint64_t> size;
    std::unique_ptr<sevenz::Reader> reader;
};
using CompressedStream = std::variant<TarStream, SingleFile>;

// Opens a Gz or Xz source and decides what it holds. Errors: the detection texts,
// "xz: unsupported or invalid container: ...", "archive: not a valid compressed stream: {}".
// `verify` false skips gzip's CRC-32 (for listings, which serve no bytes).
Result<CompressedStream> open_compressed_stream(const ArchiveSource& source, bool verify = true);

// The single file's name from a source name: the last component without a final .gz, .gzip,
// .xz or .z (any case, when something precedes it); "data" when that component is empty.
std::string inner_file_name(std::string_view name);

// The gzip ISIZE field (the last 4 bytes), or nothing when it cannot be read.
std::optional<std::uint64_t> gzip_stored_size(const ArchiveSource& source);

// The whole output of `reader`, reading at most limit + 1 bytes. Errors:
// "archive: decompress {name}: {cause}", "archive: entry {name} exceeds the {limit} byte limit".
// `size_hint`, the size the container declares, only sizes the first allocation. `check`, when
// set, is asked with the first bytes before the rest is read.
Result<std::string> read_decompressed_limited(sevenz::Reader& reader, std::string_view name,
                                              std::uint64_t limit,
                                              std::optional<std::uint64_t> size_hint = {},
                                              const HeadCheck& check = {});

// The LZMA2 dictionary of an xz filter property byte (at most 256 MiB), or an "xz: " text.
Result<std::uint32_t> xz_lzma2_dictionary(std::uint8_t property);

// Checks that the source is exactly one xz stream (with at most 1 MiB of stream padding) and
// returns the total uncompressed size its index declares. Errors:
// "xz: unsupported or invalid container: xz: {reason}" (or the system's text for I/O).
Result<std::uint64_t> xz_check_container(const zip::Source& source);

// A reader of one xz stream's decompressed bytes; errors are "xz: {reason}" texts. `total`, the
// uncompressed size from the container check, bounds the dictionaries allocated.
std::unique_ptr<sevenz::Reader> xz_reader(std::unique_ptr<sevenz::Reader> inner,
                                          std::optional<std::uint64_t> total = std::nullopt);

}  // namespace kiv::archive
