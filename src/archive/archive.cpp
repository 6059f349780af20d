#include "archive/archive.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <unordered_map>

#include "archive/compressed.h"
#include "archive/extract.h"
#include "sevenz/sevenz.h"
#include "util/encode.h"
#include "util/path.h"
#include "util/sync.h"

namespace kiv::archive {
namespace {

std::atomic<std::uint64_t> g_levels_read{0};

struct CacheEntry {
    __int128 mtime_ns = 0;
    __int128 ctime_ns = 0;
    std::int64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::string path;
    std::string inner;
    SharedBytes bytes;
    std::uint64_t last_use = 0;

    bool same_key(const CacheEntry& o) const {
        return mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && dev == o.dev && ino == o.ino &&
               size == o.size && inner == o.inner && util::paths_equal(path, o.path);
    }
};

struct NestedArchiveCache {
    util::Mutex lock;
    std::vector<CacheEntry> entries;
    std::uint64_t tick = 0;
};

NestedArchiveCache& nested_cache() {
    // Never destroyed: the process leaves without static destructors.
    static NestedArchiveCache* cache = new NestedArchiveCache;
    return *cache;
}

struct StatKey {
    CacheEntry key;
    std::uint64_t nlink = 0;
};

Result<StatKey> stat_key(const std::string& path) {
    auto c_path = util::to_c_path(path);
    if (!c_path) return fail("archive: stat: " + c_path.error());
    struct stat st {};
    if (::stat(c_path->c_str(), &st) != 0) return fail(util::io_error_text("archive: stat", errno));
    StatKey k;
    k.key.mtime_ns = __int128(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    k.key.ctime_ns = __int128(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    k.key.dev = static_cast<std::int64_t>(st.st_dev);
    k.key.ino = st.st_ino;
    k.key.size = static_cast<std::uint64_t>(st.st_size);
    k.key.path = path;
    k.nlink = st.st_nlink;
    return k;
}

std::string join_levels(const std::vector<std::string>& levels) {
    std::string out;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (i) out += "!/";
        out += levels[i];
    }
    return out;
}

// A name that is not UTF-8 (tar members and gzip names are the archive's bytes) is listed as
// text, then as its bytes, percent-encoded, as folder listings give such names: the page asks
// for the entry by those bytes, and two names that differ only there stay two entries.
void append_row(std::string& out, std::string_view name, std::uint64_t size, std::uint64_t packed,
                bool is_dir) {
    out += '[';
    const bool exact = !util::is_valid_utf8(name);
    util::append_json_string(out, exact ? util::lossy_utf8(name) : name);
    out += fmt::format(",{},{},{}", size, packed, is_dir ? "true" : "false");
    if (exact) {
        // (Percent-encoded bytes need no JSON escape.)
        out += ",\"";
        out += util::percent_encode(name);
        out += '"';
    }
    out += ']';
}

}  // namespace

std::uint64_t nested_levels_read() {
    return g_levels_read.load();
}

std::vector<std::string> split_levels(std::string_view text) {
    std::vector<std::string> out;
    for (;;) {
        std::size_t at = text.find("!/");
        if (at == std::string_view::npos) {
            out.emplace_back(text);
            return out;
        }
        out.emplace_back(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
}

Result<ArchiveSource> resolve_nested_archive(const std::string& path,
                                             const std::vector<std::string>& levels) {
    ArchiveSource outer = file_archive_source(path);
    if (levels.empty()) return outer;
    if (levels.size() > k_max_nesting)
        return fail(fmt::format("archive: nested more than {} levels deep", k_max_nesting));
    auto before = stat_key(path);
    if (!before) return fail(std::move(before.error()));
    CacheEntry key = before->key;
    key.inner = join_levels(levels);

    NestedArchiveCache& cache = nested_cache();
    {
        auto guard = cache.lock.lock();
        if (!guard.poisoned()) {
            std::uint64_t tick = ++cache.tick;
            for (auto& e : cache.entries)
                if (e.same_key(key)) {
                    e.last_use = tick;
                    return ArchiveSource{levels.back(), e.bytes};
                }
        }
    }

    // Each level is read from the one before it; only the current level stays in memory.
    ArchiveSource current = outer;
    for (const std::string& level : levels) {
        auto bytes = extract_archive_entry(current, level, k_nested_limit);
        if (!bytes) return fail(std::move(bytes.error()));
        g_levels_read.fetch_add(1);
        current = ArchiveSource{level, std::make_shared<const std::string>(std::move(*bytes))};
    }

    auto after = stat_key(path);
    if (!after || after->nlink == 0 || after->key.dev != key.dev || after->key.ino != key.ino ||
        after->key.size != key.size || after->key.mtime_ns != key.mtime_ns ||
        after->key.ctime_ns != key.ctime_ns)
        return fail("archive: file changed while resolving nested archive");

    SharedBytes bytes = std::get<SharedBytes>(current.origin);
    if (bytes->size() > k_nested_cache_max_bytes) return current;
    // Evicted buffers are freed after the lock is released (declared before the guard).
    std::vector<SharedBytes> evicted;
    auto guard = cache.lock.lock();
    if (guard.poisoned()) return current;
    std::uint64_t tick = ++cache.tick;
    while (cache.entries.size() > k_nested_cache_entries - 1) {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < cache.entries.size(); ++i)
            if (cache.entries[i].last_use < cache.entries[oldest].last_use) oldest = i;
        evicted.push_back(std::move(cache.entries[oldest].bytes));
        if (oldest != cache.entries.size() - 1)
            cache.entries[oldest] = std::move(cache.entries.back());
        cache.entries.pop_back();
    }
    key.bytes = bytes;
    key.last_use = tick;
    cache.entries.push_back(std::move(key));
    return current;
}

bool push_listing_entry(ListingWriter& w, std::string_view name, std::uint64_t size,
                        std::uint64_t packed, bool is_dir) {
    if (w.rows >= k_max_listed) {
        w.truncated = true;
        return false;
    }
    if (w.rows > 0) w.json += ',';
    append_row(w.json, name, size, packed, is_dir);
    ++w.rows;
    return true;
}

std::string finish_listing(ListingWriter& w) {
    w.json += fmt::format("],\"truncated\":{}}}", w.truncated ? "true" : "false");
    return std::move(w.json);
}

Result<std::string> list_zip_entries(const zip::Archive& archive) {
    std::string out = "{\"entries\":[";
    std::size_t n = std::min<std::size_t>(archive.size(), k_max_listed);
    // The central directory alone is listed: an entry whose local header disagrees with it (or
    // that cannot be read for another reason) says so when it is opened, and the others stay
    // reachable, as other zip tools list them.
    for (std::size_t i = 0; i < n; ++i) {
        const zip::Entry& e = archive.entry(i);
        if (i) out += ',';
        bool is_dir =
            !e.raw_name.empty() && (e.raw_name.back() == '/' || e.raw_name.back() == '\\');
        append_row(out, e.name, e.uncompressed_size, e.compressed_size, is_dir);
    }
    out += fmt::format("],\"truncated\":{}}}", archive.size() > k_max_listed ? "true" : "false");
    return out;
}

namespace {

// Where each listed row's name stands in the listing text, and its size, so that a hard link is
// listed with the size of the member it names: the last row of that name before it (a link to a
// later or missing member keeps 0, and says why when it is opened). Names are hashed only when a
// link asks for one, so an archive without links pays a few stores a row. A name is compared as
// written, which keeps its bytes: the quoted name when it is UTF-8, else its quoted bytes (the
// row's last member).
class ListedNames {
  public:
    // The row just written at `row_start` of `json`. A row that ends with a string gives its
    // name's bytes there (percent-encoded, so without a quote of their own).
    void add(const std::string& json, std::size_t row_start, std::uint64_t size) {
        const bool exact = json[json.size() - 2] == '"';
        std::size_t name =
            exact ? json.rfind('"', json.size() - 3) : row_start + (json[row_start] == ',' ? 2 : 1);
        rows_.push_back({name, size, exact});
    }

    std::optional<std::uint64_t> size_of(const std::string& json, std::string_view name) {
        for (; indexed_ < rows_.size(); ++indexed_)
            index_.insert_or_assign(key_hash(quoted_at(json, indexed_), rows_[indexed_].exact),
                                    indexed_);
        const bool exact = !util::is_valid_utf8(name);
        quoted_.clear();
        util::append_json_string(quoted_, exact ? util::percent_encode(name) : std::string(name));
        auto it = index_.find(key_hash(quoted_, exact));
        if (it == index_.end() || rows_[it->second].exact != exact ||
            quoted_at(json, it->second) != quoted_)
            return std::nullopt;
        return rows_[it->second].size;
    }

  private:
    struct Row {
        std::size_t name;  // where the row's quoted name (or bytes) starts in the listing text
        std::uint64_t size;
        bool exact;
    };
    static std::size_t key_hash(std::string_view quoted, bool exact) {
        return std::hash<std::string_view>{}(quoted) ^ std::size_t(exact);
    }
    // The quoted name of a row, up to the quote that is not escaped.
    std::string_view quoted_at(const std::string& json, std::size_t row) const {
        std::size_t begin = rows_[row].name, at = begin + 1;
        while (at < json.size() && json[at] != '"') at += json[at] == '\\' ? 2 : 1;
        return std::string_view(json).substr(begin, at + 1 - begin);
    }
    std::vector<Row> rows_;
    std::unordered_map<std::size_t, std::size_t> index_;  // key hash of a name -> last row
    std::size_t indexed_ = 0;
    std::string quoted_;
};

}  // namespace

// The size of the member a hard link names, listed before it. Writers spell a target with or
// without a leading "./" whatever its own header says; both spellings are looked up (opening
// the link compares whole paths).
std::uint64_t linked_size(ListedNames& names, const std::string& json, std::string_view link) {
    if (auto size = names.size_of(json, link)) return *size;
    std::string_view bare = link;
    while (bare.starts_with("./")) bare.remove_prefix(2);
    if (bare != link)
        if (auto size = names.size_of(json, bare)) return *size;
    return names.size_of(json, "./" + std::string(bare)).value_or(0);
}

Result<void> list_tar_entries(TarState& state, ListingWriter& w) {
    ListedNames names;
    for (;;) {
        auto e = next_tar_entry(state);
        if (!e) {
            // Rows already listed stay; the rest of a damaged archive is cut off.
            if (w.rows > 0) {
                w.truncated = true;
                return {};
            }
            return fail(std::move(e.error()));
        }
        if (!*e) return {};
        const TarEntry& m = **e;
        if (m.typeflag == 'V') continue;
        std::uint64_t size = m.size;
        if (m.link) size = linked_size(names, w.json, *m.link);
        const std::size_t row_start = w.json.size();
        if (!push_listing_entry(w, m.name, size, m.stored, m.is_dir)) return {};
        names.add(w.json, row_start, size);
    }
}

Result<std::string> list_archive(const std::string& path, const std::string& inner) {
    std::vector<std::string> levels;
    if (!inner.empty()) levels = split_levels(inner);
    auto source = resolve_nested_archive(path, levels);
    if (!source) return fail(std::move(source.error()));
    return list_archive_source(*source);
}

Result<std::string> list_archive_source(const ArchiveSource& src) {
    const ArchiveSource* source = &src;
    ListingWriter w;
    auto kind = detect_archive_kind(*source);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case ArchiveKind::Zip: {
            auto data = archive_source_data(*source);
            if (!data) return fail(std::move(data.error()));
            if ((*data)->size() == 0) return fail(std::string(zip::k_empty_file_text));
            auto zip = zip::Archive::open(*data);
            if (!zip) return fail("zip: not a valid archive: " + zip.error());
            return list_zip_entries(*zip);
        }
        case ArchiveKind::Tar: {
            auto reader = open_archive_source(*source);
            if (!reader) return fail(std::move(reader.error()));
            TarState state = TarState::over(**reader);
            if (auto r = list_tar_entries(state, w); !r) return fail(std::move(r.error()));
            break;
        }
        case ArchiveKind::Gz:
        case ArchiveKind::Xz: {
            auto stream = open_compressed_stream(*source, /*verify=*/false);
            if (!stream) return fail(std::move(stream.error()));
            if (auto* tar = std::get_if<TarStream>(&*stream)) {
                TarState state = TarState::over_stream(*tar->reader);
                if (auto r = list_tar_entries(state, w); !r) return fail(std::move(r.error()));
                break;
            }
            auto& single = std::get<SingleFile>(*stream);
            std::uint64_t packed = 0;
            if (const auto* bytes = std::get_if<SharedBytes>(&source->origin)) {
                packed = (*bytes)->size();
            } else {
                auto st = stat_key(std::get<std::string>(source->origin));
                if (!st) return fail(std::move(st.error()));
                packed = st->key.size;
            }
            push_listing_entry(w, single.name, single.size.value_or(0), packed, false);
            break;
        }
        case ArchiveKind::SevenZ: {
            auto data = archive_source_data(*source);
            if (!data) return fail(std::move(data.error()));
            auto a = sevenz::sevenz_read_archive(*data);
            if (!a) return fail(std::move(a.error()));
            sevenz::name_unnamed_files(*a, source->name);
            for (const auto& f : a->files)
                if (!push_listing_entry(w, f.name, f.size, 0, f.is_dir)) break;
            break;
        }
    }
    return finish_listing(w);
}

Result<std::string> read_archive_entry(const std::string& path, const std::string& entry) {
    std::vector<std::string> levels = split_levels(entry);
    std::string name = std::move(levels.back());
    levels.pop_back();
    auto source = resolve_nested_archive(path, levels);
    if (!source) return fail(std::move(source.error()));
    return extract_archive_entry(*source, name, k_entry_limit);
}

}  // namespace kiv::archive
