#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/paths.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/path.h"

namespace kiv::server {

namespace {

// A C.UTF-8 locale object of our own: towlower_l through it is independent of whatever the
// process locale is (GTK may change that while request threads run).
locale_t utf8_ctype() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

using util::append_utf8;

// Decodes one code point of valid UTF-8 at `i` (names are already lossy UTF-8).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    unsigned char b = s[i];
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

std::string name_text(const char* name) {
    return util::lossy_utf8(name);
}

std::atomic<ReadDirFn> g_read_dir{nullptr};

// The next entry, or null at the end of the folder and after a failed read (errno tells them
// apart: 0 or ENOENT is the end). A folder stream does not move past a failed read (EIO from a
// failing disk, ESTALE from a dropped mount): asking again gives the same error for ever.
dirent* read_dir(DIR* d) {
    ReadDirFn fn = g_read_dir.load(std::memory_order_relaxed);
    errno = 0;
    return fn ? fn(d) : ::readdir(d);
}

bool read_failed() {
    return errno != 0 && errno != ENOENT;
}

// The type of a folder entry without following links; nothing when it cannot be read.
std::optional<bool> entry_is_dir(int dir_fd, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

bool is_dot_or_dotdot(const char* n) {
    return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0));
}

// Opens a folder for reading; nothing with errno set on failure.
DIR* open_folder(std::string_view path) {
    auto c = util::to_c_path(path);
    if (!c) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open(c->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d) ::closedir(d);
    }
};

bool fold_less(std::string_view a, std::string_view b) {
    // Byte order over the common length, then the shorter first: std::string_view's compare.
    return a < b;
}

}  // namespace

std::string fold_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    locale_t loc = utf8_ctype();
    for (std::size_t i = 0; i < name.size();) {
        unsigned char b = name[i];
        if (b < 0x80) {
            out += char(b >= 'A' && b <= 'Z' ? b + 32 : b);
            ++i;
            continue;
        }
        char32_t c = next_code_point(name, i);
        if (c == 0x130) {  // İ lower-cases to i and a combining dot
            out += "i\xCC\x87";
            continue;
        }
        if (loc) c = char32_t(towlower_l(wint_t(c), loc));
        append_utf8(out, c);
    }
    return out;
}

bool ls_order(const ListingEntry& a, const ListingEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return fold_less(fold_name(a.name), fold_name(b.name));
}

namespace {

std::size_t decimal_digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The text of a listing, shared with the listing that holds it.
util::SharedText listing_text(std::shared_ptr<const LsListing> listing) {
    const std::string* text = &listing->text;
    return util::SharedText(std::move(listing), text);
}

std::uint64_t listing_cost(const LsListing& l) {
    return l.text.size() + l.names->size() +
           l.sizes.size() * (sizeof(l.sizes[0]) + sizeof(l.size_at[0]));
}

// Each entry's size as it is now. The listing itself when none moved (one status query per
// entry, the same one a first listing takes), else a new listing whose text has the new sizes.
Result<std::shared_ptr<const LsListing>> with_sizes_now(std::string_view folder,
                                                        std::shared_ptr<const LsListing> listing) {
    auto c = util::to_c_path(folder);
    if (!c) return fail("ls: " + c.error());
    UniqueFd dir(::open(c->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    if (dir.get() < 0) return fail("ls: " + util::os_error_text(errno));
    const std::size_t n = listing->sizes.size();
    std::vector<std::uint64_t> now;
    const char* name = listing->names->data();
    for (std::size_t i = 0; i < n; ++i) {
        struct stat st {};
        std::uint64_t size = 0;
        if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            size = std::uint64_t(st.st_size);
        name += std::strlen(name) + 1;
        if (now.empty()) {
            if (size == listing->sizes[i]) continue;
            now.reserve(n);
            now.assign(listing->sizes.begin(), listing->sizes.begin() + std::ptrdiff_t(i));
        }
        now.push_back(size);
    }
    if (now.empty()) return listing;

    auto fresh = std::make_shared<LsListing>();
    fresh->names = listing->names;
    fresh->size_at.reserve(n);
    const std::string& old = listing->text;
    std::string& out = fresh->text;
    out.reserve(old.size() + 16);
    std::size_t from = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = listing->size_at[i];
        out.append(old, from, at - from);
        fresh->size_at.push_back(std::uint32_t(out.size()));
        fmt::format_to(std::back_inserter(out), "{}", now[i]);
        from = at + decimal_digits(listing->sizes[i]);
    }
    out.append(old, from, std::string::npos);
    fresh->sizes = std::move(now);
    return std::shared_ptr<const LsListing>(std::move(fresh));
}

}  // namespace

std::string listed_folder(std::string_view path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    if (c && ::stat(c->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::string(path);
    PathSplit split = split_path(path);
    return std::string(split.parent ? *split.parent : path);
}

Result<util::SharedText> api_ls(LsCache& cache, std::string_view path) {
    const std::string folder = listed_folder(path);
    auto fp = util::stat_fingerprint(folder);
    if (!fp) return fail(fp.error());
    // The names belong to this version of the folder; the sizes are taken again every time.
    if (auto hit = cache.lookup(*fp)) {
        auto now = with_sizes_now(folder, hit);
        if (!now) return fail(now.error());
        if (*now != hit) cache.insert(*fp, *now, listing_cost(**now));
        return listing_text(std::move(*now));
    }
    const std::string stamp = util::version_stamp(*fp);

    DIR* d = open_folder(folder);
    if (!d) return fail("ls: " + util::os_error_text(errno));
    DirCloser closer{d};
    const int dir_fd = ::dirfd(d);

    struct Item {
        ListingEntry entry;
        std::string raw;
        std::string key;
        std::uint64_t size;
    };
    std::vector<Item> items;
    bool truncated = false;
    for (;;) {
        dirent* e = read_dir(d);
        if (!e) {
            if (read_failed()) return fail("ls: " + util::os_error_text(errno));
            break;
        }
        if (is_dot_or_dotdot(e->d_name)) continue;
        if (items.size() == k_ls_max_entries) {
            truncated = true;
            break;
        }
        Item it;
        it.raw = e->d_name;
        it.entry.name = name_text(e->d_name);
        struct stat st {};
        if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            it.entry.is_dir = S_ISDIR(st.st_mode);
            it.size = std::uint64_t(st.st_size);
        } else {
            it.size = 0;
        }
        it.key = fold_name(it.entry.name);
        items.push_back(std::move(it));
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
        return fold_less(a.key, b.key);
    });

    auto listing = std::make_shared<LsListing>();
    auto names = std::make_shared<std::string>();
    std::size_t name_bytes = 0;
    for (const Item& it : items) name_bytes += it.raw.size() + 1;
    names->reserve(name_bytes);
    listing->size_at.reserve(items.size());
    listing->sizes.reserve(items.size());

    PathSplit split = split_path(folder);
    std::string& out = listing->text;
    out.reserve(96 + items.size() * 40);
    out += "{\"dir\":";
    util::append_json_string(out, util::lossy_utf8(folder));
    out += ",\"v\":";
    util::append_json_string(out, stamp);
    out += ",\"parent\":";
    util::append_json_string(out, util::lossy_utf8(split.parent.value_or("")));
    out += ",\"entries\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '[';
        util::append_json_string(out, items[i].entry.name);
        out += items[i].entry.is_dir ? ",true," : ",false,";
        listing->size_at.push_back(std::uint32_t(out.size()));
        listing->sizes.push_back(items[i].size);
        fmt::format_to(std::back_inserter(out), "{}", items[i].size);
        // A name that is not UTF-8 is listed as text, then as its bytes, percent-encoded.
        if (!util::is_valid_utf8(items[i].raw)) {
            out += ',';
            util::append_json_string(out, util::percent_encode(items[i].raw));
        }
        out += ']';
        names->append(items[i].raw);
        names->push_back('\0');
    }
    out += truncated ? "],\"truncated\":true" : "],\"truncated\":false";
    util::append_exact_member(out, "xdir", folder);
    util::append_exact_member(out, "xparent", split.parent.value_or(""));
    out += '}';
    listing->names = std::move(names);

    std::shared_ptr<const LsListing> done = std::move(listing);
    cache.insert(std::move(*fp), done, listing_cost(*done));
    return listing_text(std::move(done));
}

namespace {

// Folders the search never enters.
bool skipped_folder(std::string_view name) {
    static constexpr std::array<std::string_view, 8> names{
        "Pods",      "target",      "zig-out",     "Library",
        "zig-cache", "__pycache__", "DerivedData", "node_modules"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// One entry as the search walk sees it: the name's bytes as the system gave them.
struct WalkEntry {
    std::string raw;
    bool is_dir = false;
};

// Reads every visible entry of an open folder: hidden names and entries whose type cannot be
// read are skipped; a failed read ends the folder with what was read before it.
std::vector<WalkEntry> read_listing(DIR* d) {
    std::vector<WalkEntry> out;
    const int dir_fd = ::dirfd(d);
    while (dirent* e = read_dir(d)) {
        if (e->d_name[0] == '.') continue;  // hidden, and "." and ".."
        auto is_dir = entry_is_dir(dir_fd, e);
        if (!is_dir) continue;
        out.push_back(WalkEntry{e->d_name, *is_dir});
    }
    return out;
}

std::optional<timespec> modification_time(std::string_view path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    if (!c || ::stat(c->c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec);
}

}  // namespace

Result<util::SharedText> api_files(FilesCache& cache, std::string_view root) {
    using Clock = std::chrono::steady_clock;
    const auto mtime = modification_time(root);
    {
        auto g = cache.lock.lock();
        if (!g.poisoned() && cache.entry && util::paths_equal(cache.entry->root, root) &&
            same_time(cache.entry->mtime, mtime)) {
            auto now = Clock::now();
            if (now < cache.entry->created || now - cache.entry->created < k_files_reuse)
                return cache.entry->json;
        }
    }

    const auto start = Clock::now();
    DIR* first = open_folder(root);
    if (!first)
        return fail(
            fmt::format("files: {}: {}", util::lossy_utf8(root), util::os_error_text(errno)));

    // Relative paths stay bytes, so that a folder whose name is not UTF-8 is entered by its own
    // name and not by its display text (which another folder may have).
    std::deque<std::string> queue{std::string()};
    std::vector<std::string> files;
    std::vector<std::pair<std::size_t, std::string>> exact;  // (index in files, bytes encoded)
    bool truncated = false;
    std::string base(root);
    if (base.empty() || base.back() != '/') base += '/';
    while (!queue.empty()) {
        std::string rel = std::move(queue.front());
        queue.pop_front();
        if (files.size() >= k_files_max || Clock::now() - start > k_files_time_limit) {
            truncated = true;
            break;
        }
        DIR* d = first ? first : open_folder(base + rel);
        first = nullptr;
        if (!d) continue;
        std::vector<WalkEntry> entries;
        {
            DirCloser closer{d};
            entries = read_listing(d);
        }
        std::vector<std::pair<std::string, WalkEntry>> keyed;
        keyed.reserve(entries.size());
        for (auto& e : entries)
            keyed.emplace_back(fold_name(name_text(e.raw.c_str())), std::move(e));
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return fold_less(a.first, b.first); });
        for (auto& [key, e] : keyed) {
            std::string path = rel.empty() ? e.raw : rel + '/' + e.raw;
            if (e.is_dir) {
                if (!skipped_folder(e.raw)) queue.push_back(std::move(path));
            } else {
                std::string text = util::lossy_utf8(path);
                if (text != path) exact.emplace_back(files.size(), util::percent_encode(path));
                files.push_back(std::move(text));
            }
        }
    }
    if (first) ::closedir(first);

    std::string out = "{\"root\":";
    util::append_json_string(out, util::lossy_utf8(root));
    out += ",\"files\":";
    out += util::json_string_array(files);
    out += truncated ? ",\"truncated\":true" : ",\"truncated\":false";
    // Paths that are not UTF-8 are listed as text above; their bytes follow, percent-encoded,
    // at the same places (null for the others), so that the page opens the very file.
    util::append_exact_member(out, "xroot", root);
    util::append_exact_items(out, "xfiles", files.size(), exact);
    out += '}';
    auto text = std::make_shared<const std::string>(std::move(out));
    {
        auto g = cache.lock.lock();
        if (!g.poisoned())
            cache.entry = FilesCache::Entry{std::string(root), Clock::now(), mtime, text};
    }
    return text;
}

void set_read_dir_for_tests(ReadDirFn fn) {
    g_read_dir.store(fn);
}

}  // namespace kiv::server
