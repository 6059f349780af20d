// The tar reader: POSIX ustar headers with pax extended records and GNU long names, sparse files
// (old GNU headers, pax sparse 0.0, 0.1 and 1.0) given back whole, member by member, from a
// seekable source (member data is skipped by seeking) or from a decompressed stream (skipped by
// reading, under a 4 GiB cap). Header blocks are bounded (400,000 per archive) and metadata records
// are held in memory only up to 1 MiB.
//
// Thread safety: a TarState and its reader belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/source.h"
#include "sevenz/reader.h"
#include "util/result.h"

namespace kiv::archive {

// Names are the archive's bytes, as a Latin-1 or other system wrote them, not always UTF-8: two
// members whose names differ in such a byte are two files, each found by its own bytes.
struct TarEntry {
    std::string name;
    std::uint64_t size = 0;  // of the file as extracted (a sparse file's holes included)
    bool is_dir = false;
    char typeflag = 0;
    std::uint64_t stored = 0;  // data bytes the member takes in the archive
    // A hard link ('1') without data of its own: the name of the member it stands for, whose
    // bytes are its bytes. Nothing for every other member.
    std::optional<std::string> link;
};

// One stretch of data of a sparse file; the bytes between stretches are zeros.
struct SparseChunk {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// How the current member's data is stored: as it is, as the data stretches of a sparse file
// whose map came with the header (GNU 'S' headers, pax sparse 0.0 and 0.1), or with that map
// written in front of the data (pax sparse 1.0).
enum class TarLayout : std::uint8_t { plain, sparse, sparse_map_in_data };

inline constexpr std::uint64_t k_stream_cap = 4ull << 30;
inline constexpr std::uint64_t k_max_tar_headers = 400000;
inline constexpr std::uint64_t k_max_tar_metadata = 1ull << 20;
// A sparse map is held in memory only up to this many stretches.
inline constexpr std::size_t k_max_sparse_chunks = 65536;

// Counts what the inner reader produces; once the count has reached the cap every read fails
// with "decompressed over {cap} bytes, stopped".
class CappedReader final : public sevenz::Reader {
  public:
    CappedReader(std::unique_ptr<sevenz::Reader> inner, std::uint64_t cap)
        : inner_(std::move(inner)), cap_(cap) {}
    Result<std::size_t> read(std::span<char> out) override;
    std::uint64_t produced() const { return produced_; }

  private:
    std::unique_ptr<sevenz::Reader> inner_;
    std::uint64_t produced_ = 0;
    std::uint64_t cap_;
};

// One pass over an archive. `seekable` set: the seekable variant; else `stream` is read forward.
struct TarState {
    sevenz::SourceReader* seekable = nullptr;
    sevenz::Reader* stream = nullptr;
    std::uint64_t pending_skip = 0;
    std::uint64_t remaining = 0;
    std::uint64_t headers = 0;
    // The current member's layout; for the sparse layouts its map (read with the data for
    // sparse_map_in_data) and its size as extracted.
    TarLayout layout = TarLayout::plain;
    std::vector<SparseChunk> sparse;
    bool sparse_overflow = false;  // the map had more than k_max_sparse_chunks stretches
    std::uint64_t sparse_size = 0;

    static TarState over(sevenz::SourceReader& r) {
        TarState s;
        s.seekable = &r;
        return s;
    }
    static TarState over_stream(sevenz::Reader& r) {
        TarState s;
        s.stream = &r;
        return s;
    }
};

// The next member, nothing at the end of the archive, or a "tar: ..." error text.
Result<std::optional<TarEntry>> next_tar_entry(TarState& state);
Result<std::optional<TarEntry>> next_tar_entry_in_stream(TarState& state);

// The current member's data, at most `size` bytes (pass the size of the member just returned);
// a sparse file comes back whole, its holes filled with zeros. `check`, when set, is asked with
// the first bytes before the rest is read.
Result<std::string> read_tar_entry_data(TarState& state, std::uint64_t size,
                                        const HeadCheck& check = {});

// A 512-byte block that is a tar header with a valid (signed or unsigned) checksum.
bool tar_header_checksum_ok(std::span<const char> block);

// The member name held in the header (ustar prefix joined with "/"), as its bytes.
std::string tar_entry_name(std::span<const char> header);

// The link name held in the header (the name a hard or symbolic link points to), as its bytes.
std::string tar_link_name(std::span<const char> header);

// Whether two member names leave the same file on disk when extracted: writers spell one path
// as "a/b", "./a/b" or "a//b", and a hard link may name its target in another spelling than
// the target's own header.
bool same_tar_path(std::string_view a, std::string_view b);

// What pax records say about the next member.
struct PaxRecords {
    std::optional<std::string> path;
    std::optional<std::string> linkpath;  // also set by a GNU 'K' long link name
    std::optional<std::uint64_t> size;
    // GNU sparse files: the format version, the real name and size, and the map of the 0.x
    // forms ("offset,size,offset,size..."; the repeated offset and numbytes records of 0.0 are
    // gathered into it in order).
    std::optional<std::string> sparse_major, sparse_minor, sparse_name;
    std::optional<std::uint64_t> sparse_size, sparse_realsize;
    std::optional<std::string> sparse_map;
};

// Reads pax records ("LEN KEY=VALUE\n") into `records`; later records win.
void apply_pax_records(std::string_view data, PaxRecords& records);

// A size (12 bytes) or checksum (8 bytes) field in octal or base-256 form; nothing when malformed.
std::optional<std::uint64_t> tar_number(std::span<const char> field, bool is_size);

}  // namespace kiv::archive
