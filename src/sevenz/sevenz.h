// The 7z reader: the signature header, the (possibly packed) property-coded header with its
// folders of coders and substreams, and the decoding reader of one folder.
//
// Every count and size in the header is checked before anything is allocated for it: the header
// is at most 64 MiB, counts must fit the header bytes left, dictionaries never exceed the data
// they decode nor 256 MiB. Encrypted archives are reported, never decrypted. Only single-input,
// single-output coders are decoded (copy, delta, ARM64, LZMA2, LZMA, x86, deflate).
//
// Thread safety: all functions are pure; a SevenzArchive is a value and the Source may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sevenz/reader.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::sevenz {

struct Coder {
    std::string method;  // the id bytes, 0 to 15 of them
    std::string props;
    std::uint64_t inputs = 1;
    std::uint64_t outputs = 1;
};

struct SevenzFolder {
    std::vector<Coder> coders;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bind_pairs;  // (input, output)
    std::vector<std::uint64_t> packed_streams;                        // input indexes
    std::vector<std::uint64_t> unpack_sizes;                          // one per coder output
    std::optional<std::uint32_t> crc;
};

struct SevenzFile {
    bool has_stream = false;
    std::uint64_t folder = 0;
    std::uint64_t offset = 0;  // where the file starts in its folder's output
    std::string name;
    std::optional<std::uint32_t> crc;
    std::uint64_t size = 0;
    bool is_dir = false;
};

struct SevenzArchive {
    std::uint64_t pack_pos = 0;  // after the 32-byte signature header
    std::vector<std::uint64_t> pack_sizes;
    std::vector<SevenzFolder> folders;
    std::vector<std::uint64_t> files_per_folder;
    std::vector<std::uint64_t> stream_sizes;
    std::vector<std::optional<std::uint32_t>> stream_crcs;
    std::vector<SevenzFile> files;
};

inline constexpr std::uint64_t k_max_header = 64ull << 20;
inline constexpr std::uint64_t k_max_count = 1ull << 20;

// Reads the archive's header. Errors are "7z: ..." texts.
Result<SevenzArchive> sevenz_read_archive(std::shared_ptr<const zip::Source> source);

// A reader of the folder's unpacked output, at most sevenz_folder_size bytes long.
Result<std::unique_ptr<Reader>> sevenz_folder_decoder(std::shared_ptr<const zip::Source> source,
                                                      const SevenzArchive& archive,
                                                      std::uint64_t folder);

// The unpack size of the folder's main output (the lowest output no bind pair names), 0 when
// every output is bound.
std::uint64_t sevenz_folder_size(const SevenzFolder& folder);

// The dictionary to allocate: min(unpack, declared), at least 4096; over 256 MiB is an error.
Result<std::uint32_t> lzma_dictionary_size(std::uint64_t unpack_size, std::uint64_t declared);

// "PPMd", "Deflate64", "BZip2", "BCJ2", the names of the zstd, Brotli, LZ4 and branch-filter
// ids that other tools write, else the id bytes as lower-case hex.
std::string sevenz_method_name(std::string_view id);

// Names every file stored without a name after the archive (`archive_name` without its folder
// and extension, "[Content]" when nothing is left), as 7z tools show them, and keeps those names
// apart from every other name in the archive ("data", "data_1", "data_2" ...), so that each
// entry can be fetched by its name.
void name_unnamed_files(SevenzArchive& archive, std::string_view archive_name);

}  // namespace kiv::sevenz
