#include "util/fingerprint.h"

#include <fmt/format.h>

#include <cerrno>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::util {
namespace {

__int128 nanoseconds(const struct timespec& ts) {
    return static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// stat(2) on `path`, or the "stat {}: {}" text.
Result<struct stat> stat_path(std::string_view path) {
    auto c_path = to_c_path(path);
    if (!c_path) return fail(fmt::format("stat {}: {}", lossy_utf8(path), c_path.error()));
    struct stat st;
    if (::stat(c_path->c_str(), &st) != 0)
        return fail(fmt::format("stat {}: {}", lossy_utf8(path), os_error_text(errno)));
    return st;
}

}  // namespace

std::string int128_to_string(__int128 v) {
    bool negative = v < 0;
    // Work in unsigned so the most negative value needs no special case.
    unsigned __int128 u =
        negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u != 0);
    if (negative) *--p = '-';
    return std::string(p, buf + sizeof buf);
}

bool same_stat(const FileFingerprint& a, const FileFingerprint& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

bool operator==(const FileFingerprint& a, const FileFingerprint& b) {
    return same_stat(a, b) && paths_equal(a.path, b.path);
}

bool is_other_version(const FileFingerprint& a, const FileFingerprint& b) {
    return !same_stat(a, b) && paths_equal(a.path, b.path);
}

FileFingerprint fingerprint_from_stat(std::string_view path, const struct stat& st) {
    FileFingerprint fp;
    fp.path = std::string(path);
    fp.mtime_ns = nanoseconds(st.st_mtim);
    fp.ctime_ns = nanoseconds(st.st_ctim);
    fp.dev = static_cast<std::int64_t>(st.st_dev);
    fp.ino = static_cast<std::uint64_t>(st.st_ino);
    fp.size = static_cast<std::uint64_t>(st.st_size);
    return fp;
}

Result<FileFingerprint> stat_fingerprint(std::string_view path) {
    auto st = stat_path(path);
    if (!st) return fail(std::move(st.error()));
    return fingerprint_from_stat(path, *st);
}

Result<void> check_fingerprint(std::string_view path, const FileFingerprint& before) {
    auto now = stat_fingerprint(path);
    if (!now || !same_stat(*now, before)) return fail(std::string(k_changed_text));
    return {};
}

Result<struct stat> stat_file_or_dir(std::string_view path) {
    auto st = stat_path(path);
    if (!st) return st;
    if (auto kind = check_file_or_dir(path, *st); !kind) return fail(std::move(kind.error()));
    return st;
}

Result<void> check_file_or_dir(std::string_view path, const struct stat& st) {
    mode_t type = st.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFDIR) return {};
    const char* word = type == S_IFSOCK                     ? "a socket"
                       : type == S_IFIFO                    ? "a fifo"
                       : type == S_IFCHR || type == S_IFBLK ? "a device"
                                                            : "special";
    return fail(fmt::format("not a regular file ({}): {}", word, lossy_utf8(path)));
}

std::string read_error_text(std::string_view context, std::string_view error, bool invalid_data) {
    if (invalid_data && error == k_index_out_of_date) return std::string(k_changed_text);
    return fmt::format("{}: {}", context, error);
}

std::string version_stamp(const FileFingerprint& fp) {
    return fmt::format("{:x}.{:x}.{:x}.{}.{}", static_cast<std::uint64_t>(fp.dev), fp.ino, fp.size,
                       int128_to_string(fp.mtime_ns), int128_to_string(fp.ctime_ns));
}

std::string version_stamp(const struct stat& st) {
    return version_stamp(fingerprint_from_stat({}, st));
}

}  // namespace kiv::util
