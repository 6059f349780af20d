/*
 * Turns stat records into file versions and compares them, folding iWork package folders so that a
 * save inside the folder shows as a new version. stat_path does that folding, so stat_fingerprint
 * and stat_file_or_dir both see the folded record. After a failed read, look_after_failure and
 * changed_after_failure decide whether the file moved on, and changed_after_failure may wait
 * briefly for a recently modified file to settle. The remaining functions build error texts and
 * the VersionStamp.
 */
#include "util/fingerprint.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::util {
namespace {

// 128 bits so that tv_sec * 1e9 cannot overflow for any tv_sec; tv_sec 2 and tv_nsec 5 give
// 2000000005.
__int128 nanoseconds(const struct timespec& ts) {
    return static_cast<__int128>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool is_package_extension(std::string_view path) {
    static constexpr std::array<std::string_view, 6> k_exts = {
        "key", "kth", "pages", "template", "numbers", "nmbtemplate"};
    std::string ext = lower_extension(path);
    return std::find(k_exts.begin(), k_exts.end(), ext) != k_exts.end();
}

// Seconds are compared first, then nanoseconds; an equal or older `t` leaves `into` unchanged.
void newest(struct timespec& into, const struct timespec& t) {
    if (t.tv_sec > into.tv_sec || (t.tv_sec == into.tv_sec && t.tv_nsec > into.tv_nsec)) into = t;
}

// stat(2) on `path`, or the "stat {}: {}" text.
Result<struct stat> stat_path(std::string_view path) {
    auto c_path = to_c_path(path);
    if (!c_path) return fail(fmt::format("stat {}: {}", lossy_utf8(path), c_path.error()));
    struct stat st;
    if (::stat(c_path->c_str(), &st) != 0)
        return fail(fmt::format("stat {}: {}", lossy_utf8(path), os_error_text(errno)));
    // Folding here means every fingerprint of a package folder is taken from the folded record.
    fold_package_folder(path, st);
    return st;
}

}  // namespace

// The zip path is returned whether or not it exists. Only a successful stat that shows Index as a
// folder rules it out, so an absent Index or an Index that is a file both give the zip.
std::optional<std::string> package_index_zip(std::string_view path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !is_package_extension(path)) return std::nullopt;
    auto index = to_c_path(std::string(path) + "/Index");
    struct stat ist {};
    if (!index || (::stat(index->c_str(), &ist) == 0 && S_ISDIR(ist.st_mode))) return std::nullopt;
    return std::string(path) + "/Index.zip";
}

void fold_package_folder(std::string_view path, struct stat& st) {
    if (!S_ISDIR(st.st_mode) || !is_package_extension(path)) return;
    if (auto zip = package_index_zip(path, st)) {
        // The reader opens only a regular file under that name.
        struct stat zst {};
        // A missing or non-regular zip leaves the folder's own record untouched.
        if (::stat(zip->c_str(), &zst) != 0 || !S_ISREG(zst.st_mode)) return;
        st.st_size = zst.st_size;
        newest(st.st_mtim, zst.st_mtim);
        newest(st.st_ctim, zst.st_ctim);
        return;
    }
    auto index = to_c_path(std::string(path) + "/Index");
    if (!index) return;
    // `seen` counts entries across all folders; once it passes the limit, both loops stop and the
    // partial total still replaces st_size.
    std::uint64_t total = 0;
    struct timespec mtime = st.st_mtim, ctime = st.st_ctim;
    std::size_t seen = 0;
    // Breadth first without recursion; the depth is that of the .iwa files the reader takes.
    std::vector<std::pair<std::string, int>> folders{{*index, 0}};
    for (std::size_t i = 0; i < folders.size() && seen < k_package_scan_limit; ++i) {
        const std::string folder = folders[i].first;
        const int depth = folders[i].second;
        struct stat fst {};
        // A folder that cannot be stat'd or opened is skipped, and nothing under it is counted.
        if (::stat(folder.c_str(), &fst) != 0) continue;
        newest(mtime, fst.st_mtim);
        newest(ctime, fst.st_ctim);
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            // The entry that pushes `seen` past the limit is not counted.
            if (++seen > k_package_scan_limit) break;
            std::string child = folder + "/" + std::string(name);
            struct stat cst {};
            if (::stat(child.c_str(), &cst) != 0) continue;
            if (S_ISDIR(cst.st_mode)) {
                // Index is depth 0, so folders at depth 4 are read but their subfolders are never
                // queued.
                if (depth < 4) folders.emplace_back(std::move(child), depth + 1);
                continue;
            }
            // Only non-folder entries add to the size. stat follows links, so a link counts as its
            // target.
            total += static_cast<std::uint64_t>(cst.st_size);
            newest(mtime, cst.st_mtim);
            newest(ctime, cst.st_ctim);
        }
        ::closedir(dir);
    }
    // Replaces the record even when nothing was counted: an empty Index tree gives size 0.
    st.st_size = static_cast<off_t>(total);
    st.st_mtim = mtime;
    st.st_ctim = ctime;
}

// Digits are written backwards from the end of the buffer; 39 digits and a sign fit in 48 bytes.
// For -120, u is 120, the loop writes "0", "2", "1", then "-" is prepended.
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
    // A stat that fails counts as changed, just as a differing stat value does.
    if (!now || !same_stat(*now, before)) return fail(std::string(k_changed_text));
    return {};
}

AfterFailure look_after_failure(std::string_view path, const FileFingerprint& before) {
    namespace chr = std::chrono;
    using ns = chr::nanoseconds;
    if (!check_fingerprint(path, before)) return {true, {}};
    // (Writing moves the modification time; a status change alone, such as a rename into
    // place, writes nothing.)
    const __int128 settle = chr::duration_cast<ns>(k_settle_time).count();
    const __int128 now_ns =
        chr::duration_cast<ns>(chr::system_clock::now().time_since_epoch()).count();
    // With a 500 ms settle time, an mtime 200 ms ago gives still_left 300 ms; an mtime 1 s ahead
    // clamps age to 0 and gives 500 ms; one more than 2 s ahead returns zero at once.
    const __int128 age = now_ns - before.mtime_ns;
    // (A time far in the future is a clock's doing, not a writer's.)
    if (age >= settle || age < -4 * settle) return {false, {}};
    return {false, ns(static_cast<std::int64_t>(settle - std::max<__int128>(age, 0)))};
}

bool changed_after_failure(std::string_view path, const FileFingerprint& before) {
    namespace chr = std::chrono;
    using ns = chr::nanoseconds;
    // The wait is bounded whatever the clocks say.
    const auto give_up = chr::steady_clock::now() + k_settle_time;
    for (;;) {
        const AfterFailure seen = look_after_failure(path, before);
        if (seen.changed) return true;
        if (seen.still_left <= ns::zero()) return false;
        const auto now = chr::steady_clock::now();
        if (now >= give_up) return false;
        // Sleeps at most 25 ms between checks, so a change is noticed soon after it happens.
        std::this_thread::sleep_for(std::min(
            {ns(chr::milliseconds(25)), seen.still_left, chr::duration_cast<ns>(give_up - now)}));
    }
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
    // Any other type, such as one stat does not report after following links, is called "special".
    const char* word = type == S_IFSOCK                     ? "a socket"
                       : type == S_IFIFO                    ? "a fifo"
                       : type == S_IFCHR || type == S_IFBLK ? "a device"
                                                            : "special";
    return fail(fmt::format("not a regular file ({}): {}", word, lossy_utf8(path)));
}

std::string read_error_text(std::string_view context, std::string_view error, bool invalid_data) {
    // Only an exact match on the error text, together with invalid_data, becomes the changed text.
    if (invalid_data && error == k_index_out_of_date) return std::string(k_changed_text);
    return fmt::format("{}: {}", context, error);
}

std::string version_stamp(const FileFingerprint& fp) {
    // dev goes through an unsigned cast, so a negative value prints as its 64-bit two's complement
    // in hex.
    return fmt::format("{:x}.{:x}.{:x}.{}.{}", static_cast<std::uint64_t>(fp.dev), fp.ino, fp.size,
                       int128_to_string(fp.mtime_ns), int128_to_string(fp.ctime_ns));
}

std::string version_stamp(const struct stat& st) {
    // The path is left empty because the stamp never uses it.
    return version_stamp(fingerprint_from_stat({}, st));
}

}  // namespace kiv::util
