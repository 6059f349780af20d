// /api/ls lists one folder (folders first) and /api/files walks a folder tree breadth first for
// the names of all its files. Both answers are JSON texts shared by reference count: listings
// live in the LsCache keyed by the folder's fingerprint, the last search in the FilesCache for
// a few seconds.
#pragma once

#include <dirent.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_cache.h"
#include "util/result.h"
#include "util/sync.h"

namespace kiv::server {

inline constexpr std::size_t k_ls_max_entries = 10'000;
inline constexpr std::size_t k_files_max = 200'000;
inline constexpr std::chrono::milliseconds k_files_time_limit{1500};
inline constexpr std::chrono::seconds k_files_reuse{5};

// The single-entry cache of the last folder search. Thread-safe through `lock`; a poisoned lock
// means the entry is neither reused nor replaced.
struct FilesCache {
    struct Entry {
        std::string root;  // as received
        std::chrono::steady_clock::time_point created;
        std::optional<timespec> mtime;  // the root's modification time
        util::SharedText json;
    };
    util::Mutex lock;
    std::optional<Entry> entry;
};

// One folder version's listing. Its names and types belong to that version; its sizes do not (a
// file growing inside a folder leaves the folder as it was), so each answer takes every entry's
// size again and a listing whose sizes moved is written anew from this one.
struct LsListing {
    std::string text;                          // the answer
    std::shared_ptr<const std::string> names;  // the entries' names as the system gave them, in
                                               // listed order, each ended by a NUL
    std::vector<std::uint32_t> size_at;        // where each entry's size begins in `text`
    std::vector<std::uint64_t> sizes;          // the sizes written there
};

// Folder listings by the folder's version.
using LsCache = util::FileCache<util::FileFingerprint, const LsListing>;
inline constexpr util::CacheLimits k_ls_cache_limits{8, 4ull << 20};

// The folder that api_ls lists for a path: the path when it is a folder, else its parent.
std::string listed_folder(std::string_view path);

// {"dir":..,"v":..,"parent":..,"entries":[[name,is_dir,size],...],"truncated":b}, each size as
// it is now (an unchanged folder is read from the cache, its entries' sizes are not). Errors:
// "stat {}: {}" (the folder), "ls: {os error}" (the folder cannot be opened, or reading it
// fails part way).
Result<util::SharedText> api_ls(LsCache& cache, std::string_view path);

// {"root":..,"files":[relative paths],"truncated":b}. Error: "files: {root}: {os error}". A
// folder whose read fails part way gives the entries read before the failure. Folders are
// walked by their names' bytes; only the answer turns them into text.
Result<util::SharedText> api_files(FilesCache& cache, std::string_view root);

struct ListingEntry {
    std::string name;  // lossy UTF-8
    bool is_dir = false;
};

// The folder reader behind both routes is ::readdir; tests put a failing one in its place (a
// failing disk, a dropped network mount). nullptr restores ::readdir. Not for use while
// requests run.
using ReadDirFn = struct dirent* (*)(DIR*);
void set_read_dir_for_tests(ReadDirFn fn);

// Full Unicode lower-casing (simple mappings, plus U+0130), for name ordering.
std::string fold_name(std::string_view name);

// Folders before files, then lower-cased names byte by byte, a prefix first. Equal lower-cased
// names compare equal (a stable sort keeps their read order).
bool ls_order(const ListingEntry& a, const ListingEntry& b);

}  // namespace kiv::server
