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
    // Whether `inner` is an exact address (exact_address) or a joined one: the same text may
    // name other levels in the two forms.
    bool exact = false;
    SharedBytes bytes;
    std::uint64_t last_use = 0;
    // Not part of the key: the innermost level's name, and how many levels the inner path holds
    // (a level's name may hold "!/" itself).
    std::string name;
    std::size_t depth = 0;

    bool same_key(const CacheEntry& o) const {
        return mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns && dev == o.dev && ino == o.ino &&
               size == o.size && exact == o.exact && inner == o.inner &&
               util::paths_equal(path, o.path);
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

std::string exact_address(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += "!/";
        for (char c : names[i]) {
            out += c;
            if (c == '!') out += '!';
        }
    }
    return out;
}

std::vector<std::string> split_exact_address(std::string_view text) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '!' && i + 1 < text.size() && (text[i + 1] == '!' || text[i + 1] == '/')) {
            if (text[++i] == '/') {
                out.emplace_back();
                continue;
            }
        }
        out.back() += text[i];
    }
    return out;
}

namespace {

bool same_version(const CacheEntry& a, const StatKey& b) {
    return b.nlink != 0 && a.dev == b.key.dev && a.ino == b.key.ino && a.size == b.key.size &&
           a.mtime_ns == b.key.mtime_ns && a.ctime_ns == b.key.ctime_ns;
}

struct CacheHit {
    ArchiveSource source;
    std::size_t depth = 0;
};

std::optional<CacheHit> cache_lookup(const CacheEntry& key) {
    NestedArchiveCache& cache = nested_cache();
    auto guard = cache.lock.lock();
    if (guard.poisoned()) return std::nullopt;
    std::uint64_t tick = ++cache.tick;
    for (auto& e : cache.entries)
        if (e.same_key(key)) {
            e.last_use = tick;
            return CacheHit{ArchiveSource{e.name, e.bytes}, e.depth};
        }
    return std::nullopt;
}

void cache_insert(CacheEntry key, const ArchiveSource& level, std::size_t depth) {
    const SharedBytes& bytes = std::get<SharedBytes>(level.origin);
    if (bytes->size() > k_nested_cache_max_bytes) return;
    NestedArchiveCache& cache = nested_cache();
    // Evicted buffers are freed after the lock is released (declared before the guard).
    std::vector<SharedBytes> evicted;
    auto guard = cache.lock.lock();
    if (guard.poisoned()) return;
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
    key.name = level.name;
    key.depth = depth;
    cache.entries.push_back(std::move(key));
}

Result<ArchiveSource> read_level(const ArchiveSource& from, std::string_view level) {
    // A member that is no archive says so in its first bytes: it is refused before the rest,
    // which may be hundreds of megabytes, is inflated (with the text its whole bytes would get).
    auto bytes = extract_archive_entry(from, level, k_nested_limit,
                                       [&](std::string_view head) -> Result<void> {
                                           if (auto kind = archive_kind_of(head, level); !kind)
                                               return fail(std::move(kind.error()));
                                           return {};
                                       });
    if (!bytes) return fail(std::move(bytes.error()));
    g_levels_read.fetch_add(1);
    return ArchiveSource{std::string(level),
                         std::make_shared<const std::string>(std::move(*bytes))};
}

// The places where a level may end that are looked at, in one level (and among the cached
// addresses): each costs a look-up of the text before it, so a hostile address of thousands of
// "!/" costs no more than this many. Real addresses hold a few.
constexpr std::size_t k_max_level_ends = 64;

constexpr std::string_view k_changed_while_resolving =
    "archive: file changed while resolving nested archive";

// Where `text` (an address inside the archive `from`) ends its first level: at the first "!/"
// whose text before it names a member of `from` that holds bytes (a nested archive); nothing
// when none does, and `text` is then one name of `from` as a whole. A name may hold "!/" itself
// ("Hello!/readme.txt", under a folder whose name ends in "!"), so only the archive can tell
// where a level ends. Every address that split at each "!/" still splits there, as its levels
// name members. One pass over `from` finds which of the candidates are members.
Result<std::optional<std::pair<std::size_t, ArchiveSource>>> first_level(const ArchiveSource& from,
                                                                         std::string_view text) {
    using Found = std::optional<std::pair<std::size_t, ArchiveSource>>;
    std::vector<std::size_t> ends;
    for (std::size_t at = text.find("!/");
         at != std::string_view::npos && ends.size() < k_max_level_ends;
         at = text.find("!/", at + 1))
        ends.push_back(at);
    if (ends.empty()) return Found{};
    std::vector<std::string_view> names;
    for (std::size_t end : ends) names.push_back(text.substr(0, end));
    auto files = archive_file_members(from, names);
    if (!files) return fail(std::move(files.error()));
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (!(*files)[i]) continue;
        auto level = read_level(from, names[i]);
        if (!level) return fail(std::move(level.error()));
        return Found{std::pair{ends[i], std::move(*level)}};
    }
    return Found{};
}

struct Resolved {
    ArchiveSource source;  // the innermost archive reached
    std::string name;      // what is left of the address: a name in that archive
};

// Resolves the address `text` inside the file at `path` down to its last name, level by level
// as the archives say (first_level). With `last_is_archive`, that name is read as one more
// level and `name` is left empty. Levels read are cached under the address text that names
// them; a cached address is taken as it stands.
Result<Resolved> resolve_address(const std::string& path, std::string_view text,
                                 bool last_is_archive) {
    ArchiveSource outer = file_archive_source(path);
    const bool nested = last_is_archive || text.find("!/") != std::string_view::npos;
    if (!nested) return Resolved{std::move(outer), std::string(text)};
    auto before = stat_key(path);
    if (!before) return fail(std::move(before.error()));

    // The longest address prefix already resolved (the whole of an archive's address first).
    ArchiveSource current = outer;
    std::size_t done = 0, levels = 0;
    bool read_any = false;
    {
        CacheEntry key = before->key;
        std::vector<std::size_t> ends;
        if (last_is_archive) ends.push_back(text.size());
        for (std::size_t at = text.rfind("!/");
             at != std::string_view::npos && ends.size() < k_max_level_ends;
             at = at == 0 ? std::string_view::npos : text.rfind("!/", at - 1))
            ends.push_back(at);
        for (std::size_t end : ends) {
            key.inner = std::string(text.substr(0, end));
            if (auto hit = cache_lookup(key)) {
                current = std::move(hit->source);
                levels = hit->depth;
                done = end + 2;
                if (end == text.size()) return Resolved{std::move(current), std::string()};
                break;
            }
        }
    }

    std::string_view rest = text.substr(done);
    for (;;) {
        auto level = first_level(current, rest);
        if (!level) return fail(std::move(level.error()));
        if (!*level) break;
        if (++levels > k_max_nesting)
            return fail(fmt::format("archive: nested more than {} levels deep", k_max_nesting));
        done += (*level)->first + 2;
        rest = text.substr(done);
        current = std::move((*level)->second);
        read_any = true;
    }
    std::string name(rest);
    if (last_is_archive) {
        auto level = read_level(current, name);
        if (!level) return fail(std::move(level.error()));
        current = std::move(*level);
        name.clear();
        done = text.size() + 2;
        read_any = true;
        if (++levels > k_max_nesting)
            return fail(fmt::format("archive: nested more than {} levels deep", k_max_nesting));
    }
    if (!read_any) return Resolved{std::move(current), std::move(name)};

    auto after = stat_key(path);
    if (!after || !same_version(before->key, *after))
        return fail(std::string(k_changed_while_resolving));
    CacheEntry key = before->key;
    key.inner = std::string(text.substr(0, done - 2));
    cache_insert(std::move(key), current, levels);
    return Resolved{std::move(current), std::move(name)};
}

}  // namespace

Result<ArchiveSource> resolve_nested_archive(const std::string& path,
                                             const std::vector<std::string>& levels) {
    ArchiveSource outer = file_archive_source(path);
    if (levels.empty()) return outer;
    if (levels.size() > k_max_nesting)
        return fail(fmt::format("archive: nested more than {} levels deep", k_max_nesting));
    auto before = stat_key(path);
    if (!before) return fail(std::move(before.error()));
    CacheEntry key = before->key;
    key.inner = exact_address(levels);
    key.exact = true;
    if (auto hit = cache_lookup(key)) return std::move(hit->source);

    // Each level is read from the one before it; only the current level stays in memory.
    ArchiveSource current = outer;
    for (const std::string& level : levels) {
        auto next = read_level(current, level);
        if (!next) return fail(std::move(next.error()));
        current = std::move(*next);
    }

    auto after = stat_key(path);
    if (!after || !same_version(key, *after)) return fail(std::string(k_changed_while_resolving));
    cache_insert(std::move(key), current, levels.size());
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

// The components of a member path that name something (empty and "." ones do not), as
// same_tar_path compares them.
template <class Each>
void path_components(std::string_view path, Each each) {
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (!part.empty() && part != ".") each(part);
    }
}

// A hash of a member path that is equal for every spelling same_tar_path takes as one path.
std::size_t path_hash(std::string_view path) {
    std::size_t h = 0xcbf29ce484222325ull;
    path_components(path, [&](std::string_view part) {
        h = (h ^ std::hash<std::string_view>{}(part)) * 0x100000001b3ull;
    });
    return h;
}

// The bytes of a JSON string literal as the listing writes it (starting at its quote).
std::string unquote_json(std::string_view quoted) {
    std::string out;
    auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 1; i < quoted.size() && quoted[i] != '"'; ++i) {
        if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
            out += quoted[i];
            continue;
        }
        char c = quoted[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                std::uint32_t cp = 0;
                for (int k = 0; k < 4 && i + 1 < quoted.size(); ++k) {
                    char h = quoted[++i];
                    cp = cp * 16 + std::uint32_t(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                put(cp);
                break;
            }
            default:
                out += c;
        }
    }
    return out;
}

// Where each listed row's name stands in the listing text, its size and a hash of its path, so
// that a hard link is listed with the size of the member it names: the last row of that path
// before it, however either spells it ("d/a", "./d/a", "d//a", "d/./a"), as extracting finds
// it (a link to a later or missing member keeps 0, and says why when it is opened). Only the
// hash and the place are kept for a row; a link's candidate is read back from the listing text
// and compared whole, by its bytes: the quoted name when it is UTF-8, else its quoted bytes
// (the row's last member).
class ListedNames {
  public:
    // The row just written at `row_start` of `json`, for the member `name`. A row that ends with
    // a string gives its name's bytes there (percent-encoded, so without a quote of their own).
    void add(const std::string& json, std::size_t row_start, std::string_view name,
             std::uint64_t size) {
        const bool exact = json[json.size() - 2] == '"';
        std::size_t at =
            exact ? json.rfind('"', json.size() - 3) : row_start + (json[row_start] == ',' ? 2 : 1);
        rows_.push_back({at, size, path_hash(name), exact});
    }

    std::optional<std::uint64_t> size_of(const std::string& json, std::string_view link) {
        for (; indexed_ < rows_.size(); ++indexed_)
            index_.insert_or_assign(rows_[indexed_].hash, indexed_);
        const std::size_t hash = path_hash(link);
        auto it = index_.find(hash);
        if (it == index_.end()) return std::nullopt;
        // (Another path of the same hash: the rows before it are looked through.)
        for (std::size_t row = it->second + 1; row-- > 0;)
            if (rows_[row].hash == hash && same_tar_path(name_at(json, row), link))
                return rows_[row].size;
        return std::nullopt;
    }

  private:
    struct Row {
        std::size_t name;  // where the row's quoted name (or bytes) starts in the listing text
        std::uint64_t size;
        std::size_t hash;
        bool exact;
    };
    // The bytes of a row's name, read back from the listing text.
    std::string name_at(const std::string& json, std::size_t row) const {
        std::string_view quoted = std::string_view(json).substr(rows_[row].name);
        if (!rows_[row].exact) return unquote_json(quoted);
        return util::decode_query_bytes(quoted.substr(1, quoted.find('"', 1) - 1));
    }
    std::vector<Row> rows_;
    std::unordered_map<std::size_t, std::size_t> index_;  // path hash -> last row
    std::size_t indexed_ = 0;
};

}  // namespace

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
        if (m.link) size = names.size_of(w.json, *m.link).value_or(0);
        const std::size_t row_start = w.json.size();
        if (!push_listing_entry(w, m.name, size, m.stored, m.is_dir)) return {};
        names.add(w.json, row_start, m.name, size);
    }
}

Result<std::string> list_archive(const std::string& path, const std::string& inner) {
    if (inner.empty()) return list_archive_source(file_archive_source(path));
    auto resolved = resolve_address(path, inner, /*last_is_archive=*/true);
    if (!resolved) return fail(std::move(resolved.error()));
    return list_archive_source(resolved->source);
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
    auto resolved = resolve_address(path, entry, /*last_is_archive=*/false);
    if (!resolved) return fail(std::move(resolved.error()));
    return extract_archive_entry(resolved->source, resolved->name, k_entry_limit);
}

Result<std::string> list_archive_exact(const std::string& path, const std::string& address) {
    if (address.empty()) return list_archive_source(file_archive_source(path));
    auto source = resolve_nested_archive(path, split_exact_address(address));
    if (!source) return fail(std::move(source.error()));
    return list_archive_source(*source);
}

Result<std::string> read_archive_entry_exact(const std::string& path, const std::string& address) {
    std::vector<std::string> levels = split_exact_address(address);
    std::string name = std::move(levels.back());
    levels.pop_back();
    auto source = resolve_nested_archive(path, levels);
    if (!source) return fail(std::move(source.error()));
    return extract_archive_entry(*source, name, k_entry_limit);
}

}  // namespace kiv::archive
