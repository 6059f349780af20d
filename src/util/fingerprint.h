// File versions. Every result computed from a file is tied to the FileFingerprint taken before
// the work; the fingerprint is taken again afterwards to catch a file that changed under its
// reader. Pure functions of the file system; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::util {

// The one error text meaning "the file changed under its reader" (answered with 409).
inline constexpr std::string_view k_changed_text =
    "changed: the file changed while it was being read";
// What the line index reader says when its index no longer fits the file.
inline constexpr std::string_view k_index_out_of_date = "index out of date";

struct FileFingerprint {
    std::string path;       // as the caller gave it, not made absolute
    __int128 mtime_ns = 0;  // seconds * 1e9 + nanoseconds
    __int128 ctime_ns = 0;
    std::int64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
};

// The five stat values are equal (the path is not looked at).
bool same_stat(const FileFingerprint& a, const FileFingerprint& b);
// Paths equal component by component (paths_equal) and the five stat values equal.
bool operator==(const FileFingerprint& a, const FileFingerprint& b);
// Same path (component-wise), another version of the file.
bool is_other_version(const FileFingerprint& a, const FileFingerprint& b);

// An iWork document saved as a folder (a folder with an iWork extension) is rewritten inside,
// not in place of itself, so its own stat says nothing of a new version: its record is folded
// with what the reader takes. With an Index folder, that is the Index tree (up to four folders
// deep, at most k_package_scan_limit entries): st_size becomes the total size of the Index
// files, st_mtim and st_ctim the newest of the folder's and the tree's; any file written,
// renamed, added or removed there moves the newest status-change time. Without one, it is the
// Index.zip beside: st_size becomes its size, the times the newer of the folder's and its own,
// so that a zip written in place is a new version as a file saved in place is. Other paths (and
// a package folder holding neither) are left as they are.
inline constexpr std::size_t k_package_scan_limit = 100000;
void fold_package_folder(std::string_view path, struct stat& st);
// The Index.zip the reader takes for the package folder `path` (whose stat record is `st`),
// whether or not it exists; nothing for a folder with an Index folder and for any other path.
std::optional<std::string> package_index_zip(std::string_view path, const struct stat& st);

// Fingerprint from a stat record already taken of `path`.
FileFingerprint fingerprint_from_stat(std::string_view path, const struct stat& st);

// stat (following links), a package folder folded as above. Error: "stat {path}: {os error text}"
// with the path's invalid UTF-8 shown as U+FFFD; a path holding NUL gives "stat {path}: file name
// contained an unexpected NUL byte".
Result<FileFingerprint> stat_fingerprint(std::string_view path);

// Takes the fingerprint again; error k_changed_text when stat fails or a stat value differs.
Result<void> check_fingerprint(std::string_view path, const FileFingerprint& before);

// After a read of `path` failed on the version `before`: true when the file is no longer that
// version (the read met a file being written, such as a document an editor is saving), so the
// failure says nothing of the file and is answered as k_changed_text. A file modified in the
// last k_settle_time may be between two writes of one save: it is watched until it has been
// still that long (at most k_settle_time of waiting), and a change meanwhile counts too. A file
// that is damaged and stays so is false after that wait at most, at once when it is older.
inline constexpr std::chrono::milliseconds k_settle_time{500};
bool changed_after_failure(std::string_view path, const FileFingerprint& before);

// The same question without waiting: whether the file is no longer the version `before`, and
// when it still is, how long it must stay so to have been still for k_settle_time (zero when it
// has been: the failure is the file's own). Whoever asks watches it that long, or blocks in
// changed_after_failure.
struct AfterFailure {
    bool changed = false;
    std::chrono::nanoseconds still_left{0};
};
AfterFailure look_after_failure(std::string_view path, const FileFingerprint& before);

// The stat record of a regular file or folder. Errors: "stat {}: {}" as above;
// "not a regular file ({}): {}" with "a socket", "a fifo", "a device" or "special" and the path.
Result<struct stat> stat_file_or_dir(std::string_view path);
// The same check on a stat record already taken of `path`: the "not a regular file" error for
// anything but a regular file or folder.
Result<void> check_file_or_dir(std::string_view path, const struct stat& st);

// k_changed_text when `invalid_data` and the error text is exactly k_index_out_of_date;
// otherwise "{context}: {error}".
std::string read_error_text(std::string_view context, std::string_view error, bool invalid_data);

// The VersionStamp: dev, ino, size in lower-case hex (dev written as unsigned 64-bit), then the
// modification and status-change times in decimal nanoseconds, joined by ".". Example:
// "100000e.75bcd15.3e8.1700000000000000005.1700000100000000250".
std::string version_stamp(const FileFingerprint& fp);
std::string version_stamp(const struct stat& st);

// Decimal text of a 128-bit signed value ("-" before a negative one).
std::string int128_to_string(__int128 v);

}  // namespace kiv::util
