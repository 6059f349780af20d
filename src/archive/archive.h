// The front of the archive reader: listings (the ArchiveListing JSON) and entry bytes of zip,
// tar, gz, xz and 7z archives, also of archives nested inside archives ("a.zip!/lib/b.tar!/c").
//
// Bounds: 64 MiB per entry served, 256 MiB per nested level held in memory, 8 nested levels,
// 100,000 listed rows. Nested levels are resolved in a loop, never by recursion.
//
// Thread safety: every function may be called from any number of threads at once. The only
// shared state is the process-wide cache of nested archives (at most 4 entries of at most
// 32 MiB each), whose lock is never held while an archive is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/source.h"
#include "archive/tar.h"
#include "util/result.h"
#include "zip/zip.h"

namespace kiv::archive {

inline constexpr std::uint64_t k_entry_limit = 64ull << 20;
inline constexpr std::uint64_t k_nested_limit = 256ull << 20;
inline constexpr std::uint64_t k_nested_cache_max_bytes = 32ull << 20;
inline constexpr std::size_t k_nested_cache_entries = 4;
inline constexpr std::size_t k_max_nesting = 8;
inline constexpr std::uint64_t k_max_listed = 100000;

// An address inside an archive ("a.zip!/lib/b.tar!/c.txt") joins its levels with "!/". A name
// may hold "!/" itself (a member under a folder whose name ends in "!"), so the archives say
// where a level ends: at the first "!/" whose text before it names a member of that level that
// holds bytes, else nowhere, the rest being one name of that level. Every address of nested
// archives reads as it did when levels were split at every "!/"; the nesting limit is met when
// a ninth level is reached.

// {"entries":[[name,size,packed,is_dir],...],"truncated":bool} of the archive at `path`, or of
// the nested archive at the address `inner` (empty: the file itself). A name that is not UTF-8
// is given as text and then, as a fifth element, as its bytes percent-encoded.
Result<std::string> list_archive(const std::string& path, const std::string& inner);

// The listing of one archive source (the levels already resolved).
Result<std::string> list_archive_source(const ArchiveSource& source);

// The bytes of the entry at the address `entry` (no "!/": an entry of the file itself).
Result<std::string> read_archive_entry(const std::string& path, const std::string& entry);

// The exact form of an address, which names every level itself, so that no member is taken for
// a level whatever the names hold: the names of the nested archives and then the entry's (or,
// for a listing, the archive's), joined by "!/", every "!" inside a name doubled. So "!/" always
// ends a level and "!!" is a "!" of the name; a "!" before anything else stands for itself. The
// page asks with this form; the joined form above stays for the addresses that exist already.
std::string exact_address(const std::vector<std::string>& names);
// The names of an exact address, at least one (the empty address is one empty name).
std::vector<std::string> split_exact_address(std::string_view text);

// As list_archive and read_archive_entry, the levels named by an exact address: the empty
// address lists the file itself; an address of one name is an entry of the file itself.
Result<std::string> list_archive_exact(const std::string& path, const std::string& address);
Result<std::string> read_archive_entry_exact(const std::string& path, const std::string& address);

// The source of the innermost of `levels` (each one name) inside the file at `path`.
Result<ArchiveSource> resolve_nested_archive(const std::string& path,
                                             const std::vector<std::string>& levels);

// `text` split at every "!/".
std::vector<std::string> split_levels(std::string_view text);

struct ListingWriter {
    std::string json = "{\"entries\":[";
    std::uint64_t rows = 0;
    bool truncated = false;
};

// Appends a row; false (and truncated set) once k_max_listed rows are written.
bool push_listing_entry(ListingWriter& w, std::string_view name, std::uint64_t size,
                        std::uint64_t packed, bool is_dir);
// Closes the text with the truncated flag.
std::string finish_listing(ListingWriter& w);

Result<std::string> list_zip_entries(const zip::Archive& archive);
Result<void> list_tar_entries(TarState& state, ListingWriter& w);

// How many nested levels were read out of their parent archives since the process started
// (cache hits read none); for tests and diagnostics.
std::uint64_t nested_levels_read();

}  // namespace kiv::archive
