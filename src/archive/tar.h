// The tar reader: POSIX ustar headers with pax extended records and GNU long names, member by
// member, from a seekable source (member data is skipped by seeking) or from a decompressed
// stream (skipped by reading, under a 4 GiB cap). Header blocks are bounded (400,000 per
// archive) and metadata records are held in memory only up to 1 MiB.
//
// Thread safety: a TarState and its reader belong to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sevenz/reader.h"
#include "util/result.h"

namespace kiv::archive {

struct TarEntry {
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;
    char typeflag = 0;
};

inline constexpr std::uint64_t k_stream_cap = 4ull << 30;
inline constexpr std::uint64_t k_max_tar_headers = 400000;
inline constexpr std::uint64_t k_max_tar_metadata = 1ull << 20;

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

    static TarState over(sevenz::SourceReader& r) { return TarState{&r, nullptr}; }
    static TarState over_stream(sevenz::Reader& r) { return TarState{nullptr, &r}; }
};

// The next member, nothing at the end of the archive, or a "tar: ..." error text.
Result<std::optional<TarEntry>> next_tar_entry(TarState& state);
Result<std::optional<TarEntry>> next_tar_entry_in_stream(TarState& state);

// The current member's data, at most `size` bytes (pass the size of the member just returned).
Result<std::string> read_tar_entry_data(TarState& state, std::uint64_t size);

// A 512-byte block that is a tar header with a valid (signed or unsigned) checksum.
bool tar_header_checksum_ok(std::span<const char> block);

// The member name held in the header (ustar prefix joined with "/").
std::string tar_entry_name(std::span<const char> header);

// Reads pax records ("LEN KEY=VALUE\n") into the pending name and size.
void apply_pax_records(std::string_view data, std::optional<std::string>& name,
                       std::optional<std::uint64_t>& size);

// A size (12 bytes) or checksum (8 bytes) field in octal or base-256 form; nothing when malformed.
std::optional<std::uint64_t> tar_number(std::span<const char> field, bool is_size);

}  // namespace kiv::archive
