#include "archive/tar.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "util/give_up.h"

namespace kiv::archive {

Result<std::size_t> CappedReader::read(std::span<char> out) {
    if (produced_ >= cap_) return fail(fmt::format("decompressed over {} bytes, stopped", cap_));
    auto n = inner_->read(out);
    if (!n) return n;
    produced_ += *n;
    return n;
}

std::optional<std::uint64_t> tar_number(std::span<const char> f, bool is_size) {
    if (f.empty()) return std::nullopt;
    auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(f[i]); };
    if (u(0) & 0x80) {
        std::uint64_t v = 0;
        if (is_size) {
            if (f.size() != 12 || u(0) != 0x80 || u(1) || u(2) || u(3)) return std::nullopt;
            for (std::size_t i = 4; i < 12; ++i) v = (v << 8) | u(i);
        } else {
            if (f.size() != 8 || (u(0) & 0x40)) return std::nullopt;
            v = u(0) & 0x3F;
            for (std::size_t i = 1; i < 8; ++i) v = (v << 8) | u(i);
        }
        return v;
    }
    auto digit = [](char c) { return c >= '0' && c <= '7'; };
    if (!digit(f[0]) && f[0] != ' ' && f[0] != '\0') return std::nullopt;
    char last = f.back();
    if (!digit(last) && last != ' ' && last != '\0') return std::nullopt;
    std::size_t i = 0;
    while (i < f.size() && f[i] == ' ') ++i;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < f.size(); ++i) {
        char c = f[i];
        if (c == '\0') break;
        if (c == ' ') {
            if (any) break;
            return std::nullopt;
        }
        if (!digit(c)) return std::nullopt;
        v = (v << 3) | static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    return v;
}

bool tar_header_checksum_ok(std::span<const char> block) {
    if (block.size() < 512) return false;
    // Every header of a listing is summed: one pass that the compiler can vectorise gives the
    // unsigned sum and the bytes of 128 or more, each of which counts 256 less when signed.
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    std::uint32_t usum = 0, high = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        usum += p[i];
        high += p[i] >> 7;
    }
    if (usum == 0) return false;  // all zero
    auto stored = tar_number(block.subspan(148, 8), false);
    if (!stored) return false;
    // The checksum field itself counts as eight spaces.
    for (std::size_t i = 148; i < 156; ++i) {
        usum -= p[i];
        high -= p[i] >> 7;
    }
    usum += 8 * ' ';
    const std::int64_t ssum = std::int64_t(usum) - 256 * std::int64_t(high);
    return *stored == usum || static_cast<std::int64_t>(*stored) == ssum;
}

namespace {

std::string_view until_nul(std::span<const char> f) {
    std::string_view s(f.data(), f.size());
    return s.substr(0, s.find('\0'));
}

Result<std::size_t> fill_block(sevenz::Reader& r, char* block) {
    std::size_t at = 0;
    while (at < 512) {
        auto n = r.read(std::span<char>(block + at, 512 - at));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) break;
        at += *n;
    }
    return at;
}

sevenz::Reader& reader_of(TarState& s) {
    return s.seekable ? static_cast<sevenz::Reader&>(*s.seekable) : *s.stream;
}

Result<void> skip_pending(TarState& s) {
    if (s.pending_skip == 0) return {};
    if (s.seekable) {
        if (s.pending_skip >= (1ull << 63)) return fail("tar: skip entry: skip too far");
        // Data that runs past the end of the file is a cut archive, not its end (a missing last
        // padding is let pass, as other readers do).
        std::uint64_t at = s.seekable->position(), size = s.seekable->size();
        if (at > size || size - at < s.remaining) return fail("tar: entry is truncated");
        s.seekable->seek(s.seekable->position() + s.pending_skip);
    } else {
        // Large reads let the decoder run its fast loop; the buffer is only as big as the skip.
        constexpr std::uint64_t k_skip_chunk = 1 << 20;
        std::uint64_t left = s.pending_skip;
        const std::size_t size = static_cast<std::size_t>(std::min(left, k_skip_chunk));
        auto buf = std::make_unique_for_overwrite<char[]>(size);
        while (left > 0) {
            if (util::given_up()) return fail(std::string(util::k_given_up_text));
            auto n =
                s.stream->read(std::span<char>(buf.get(), std::min<std::uint64_t>(left, size)));
            if (!n) return fail("tar: skip entry: " + n.error());
            if (*n == 0) return fail("tar: skip entry: unexpected end of data");
            left -= *n;
        }
    }
    s.pending_skip = 0;
    s.remaining = 0;
    return {};
}

std::uint64_t round512(std::uint64_t n) {
    return (n + 511) / 512 * 512;
}

// Digits with one optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> pax_decimal(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps a stretch of a sparse map, or notes that the map is too long to hold.
void push_chunk(TarState& s, std::uint64_t offset, std::uint64_t size) {
    if (s.sparse.size() >= k_max_sparse_chunks) {
        s.sparse_overflow = true;
        return;
    }
    s.sparse.push_back(SparseChunk{offset, size});
}

Error bad_sparse_map() {
    return fail("tar: bad sparse map");
}

// Up to `count` map entries (12-byte offset, 12-byte size) of an old GNU sparse header or one
// of its extension blocks; an entry whose offset field starts with NUL ends them.
Result<void> add_old_sparse_entries(TarState& s, const char* p, int count) {
    for (int i = 0; i < count; ++i, p += 24) {
        if (p[0] == '\0') break;
        auto offset = tar_number(std::span<const char>(p, 12), true);
        auto size = tar_number(std::span<const char>(p + 12, 12), true);
        if (!offset || !size) return bad_sparse_map();
        push_chunk(s, *offset, *size);
    }
    return {};
}

// An old GNU sparse member ('S'): four map entries in the header, more in the extension blocks
// that follow it (each one counted as a header block), the real size in the header.
Result<void> read_old_sparse(TarState& s, const char* header) {
    auto real = tar_number(std::span<const char>(header + 483, 12), true);
    if (!real) return bad_sparse_map();
    s.layout = TarLayout::sparse;
    s.sparse_size = *real;
    if (auto r = add_old_sparse_entries(s, header + 386, 4); !r) return r;
    bool extended = header[482] != 0;
    while (extended) {
        if (++s.headers > k_max_tar_headers)
            return fail(fmt::format("tar: more than {} headers", k_max_tar_headers));
        char block[512] = {};
        auto got = fill_block(reader_of(s), block);
        if (!got) return fail("tar: read header: " + got.error());
        if (*got < 512) return fail("tar: truncated header");
        if (auto r = add_old_sparse_entries(s, block, 21); !r) return r;
        extended = block[504] != 0;
    }
    return {};
}

// The pax forms of GNU sparse files. 1.0 writes its map in front of the data; 0.0 and 0.1 keep
// it in the records (0.1 and 0.0 without version records are told by their map). An unknown
// version is left as it is stored.
Result<void> apply_pax_sparse(TarState& s, PaxRecords& pax, TarEntry& e, std::uint64_t stored) {
    bool map_in_data = false;
    if (pax.sparse_major || pax.sparse_minor) {
        std::string major = pax.sparse_major.value_or(""), minor = pax.sparse_minor.value_or("");
        if (major == "1" && minor == "0")
            map_in_data = true;
        else if (!(major == "0" && (minor == "0" || minor == "1")))
            return {};
    } else if (!pax.sparse_map) {
        return {};
    }
    if (pax.sparse_name && !pax.sparse_name->empty()) e.name = std::move(*pax.sparse_name);
    s.sparse_size = pax.sparse_size       ? *pax.sparse_size
                    : pax.sparse_realsize ? *pax.sparse_realsize
                                          : stored;
    if (map_in_data) {
        s.layout = TarLayout::sparse_map_in_data;
        return {};
    }
    s.layout = TarLayout::sparse;
    std::string_view map = pax.sparse_map ? std::string_view(*pax.sparse_map) : "";
    std::uint64_t offset = 0;
    bool have_offset = false;
    while (!map.empty()) {
        std::size_t comma = map.find(',');
        auto n = pax_decimal(map.substr(0, comma));
        if (!n) return bad_sparse_map();
        if (have_offset)
            push_chunk(s, offset, *n);
        else
            offset = *n;
        have_offset = !have_offset;
        map.remove_prefix(comma == std::string_view::npos ? map.size() : comma + 1);
    }
    if (have_offset) return bad_sparse_map();
    return {};
}

Result<std::optional<TarEntry>> next_entry(TarState& s) {
    PaxRecords pax;
    s.layout = TarLayout::plain;
    s.sparse.clear();
    s.sparse_overflow = false;
    s.sparse_size = 0;
    // A long name or pax record must be followed by the member it describes.
    bool described = false;
    for (;;) {
        if (auto r = skip_pending(s); !r) return fail(std::move(r.error()));
        if (++s.headers > k_max_tar_headers)
            return fail(fmt::format("tar: more than {} headers", k_max_tar_headers));
        char block[512] = {};
        auto got = fill_block(reader_of(s), block);
        if (!got) return fail("tar: read header: " + got.error());
        bool end = *got == 0 || std::all_of(block, block + 512, [](char c) { return c == 0; });
        if (end && described) return fail("tar: extended header without its entry");
        if (end) return std::optional<TarEntry>();
        if (*got < 512) return fail("tar: truncated header");
        std::span<const char> h(block, 512);
        if (!tar_header_checksum_ok(h))
            return fail("tar: bad header checksum (not a tar archive, or corrupt)");
        auto size = tar_number(h.subspan(124, 12), true);
        if (!size) return fail("tar: bad size field");
        char type = block[156];
        if (type == 'K' || type == 'L' || type == 'g' || type == 'x') {
            if (*size > k_max_tar_metadata)
                return fail(fmt::format("tar: {}-byte metadata record is too large", *size));
            s.pending_skip = round512(*size);
            s.remaining = *size;
            auto data = read_tar_entry_data(s, *size);
            if (!data) return fail(std::move(data.error()));
            described = described || type != 'g';
            if (type == 'L')
                pax.path = data->substr(0, data->find('\0'));
            else if (type == 'K')
                pax.linkpath = data->substr(0, data->find('\0'));
            else if (type == 'x')
                apply_pax_records(*data, pax);
            continue;
        }
        TarEntry e;
        e.name = pax.path ? std::move(*pax.path) : tar_entry_name(h);
        e.typeflag = type;
        std::uint64_t stored = pax.size ? *pax.size : *size;
        if (type == 'S') {
            if (auto r = read_old_sparse(s, block); !r) return fail(std::move(r.error()));
        } else if (type == '0' || type == '\0' || type == '7') {
            if (auto r = apply_pax_sparse(s, pax, e, stored); !r) return fail(std::move(r.error()));
        }
        e.is_dir = type == '5' || e.name.ends_with('/');
        // A hard link takes no data and traditional writers may fill its size field anyway; a
        // pax size record is the one sign that it carries bytes of its own (the pax rules let
        // it).
        const bool link_with_data = type == '1' && pax.size && *pax.size > 0;
        // Links, devices, FIFOs and folders have no data, whatever their size field says; a
        // folder marked by its name alone is one too (other readers skip nothing after it).
        // GNU dumpdirs ('D') carry their listing as data.
        if (((type >= '1' && type <= '6') && !link_with_data) ||
            (e.is_dir && type != 'D' && s.layout == TarLayout::plain))
            stored = 0;
        if (type == '1' && !link_with_data)
            e.link = pax.linkpath ? std::move(*pax.linkpath) : tar_link_name(h);
        if (stored > ~0ull - 511) return fail("tar: entry size out of range");
        e.stored = stored;
        e.size = s.layout == TarLayout::plain ? stored : s.sparse_size;
        s.pending_skip = round512(stored);
        s.remaining = stored;
        return std::optional<TarEntry>(std::move(e));
    }
}

// Reads `n` bytes of the current member's data into `out` and counts them as consumed.
Result<void> read_member_bytes(TarState& s, char* out, std::uint64_t n) {
    auto got = sevenz::read_full(reader_of(s), std::span<char>(out, static_cast<std::size_t>(n)));
    if (!got) return fail("tar: read entry: " + got.error());
    if (*got < n) return fail("tar: entry is truncated");
    s.pending_skip -= n;
    s.remaining -= n;
    return {};
}

// The map that leads the data of a pax 1.0 sparse member: decimal numbers, each ended by a
// newline (the count, then offset and size pairs), padded with NULs to a block boundary.
Result<void> read_sparse_map_in_data(TarState& s) {
    std::optional<std::uint64_t> count;
    std::uint64_t offset = 0, pairs = 0, value = 0, read = 0;
    bool digits = false, have_offset = false;
    for (;;) {
        if (read + 512 > k_max_tar_metadata) return fail("tar: sparse map is too large");
        if (s.remaining < 512) return bad_sparse_map();
        char block[512];
        if (auto r = read_member_bytes(s, block, 512); !r) return r;
        read += 512;
        for (char c : block) {
            if (c >= '0' && c <= '9') {
                if (value > (~0ull - 9) / 10) return bad_sparse_map();
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                digits = true;
                continue;
            }
            if (c != '\n' || !digits) return bad_sparse_map();
            if (!count) {
                count = value;
            } else if (!have_offset) {
                offset = value;
                have_offset = true;
            } else {
                push_chunk(s, offset, value);
                have_offset = false;
                ++pairs;
            }
            value = 0;
            digits = false;
            if (pairs == *count) return {};  // the rest of the block is padding
        }
    }
}

Result<std::string> read_sparse_data(TarState& s, std::uint64_t size) {
    if (s.layout == TarLayout::sparse_map_in_data)
        if (auto r = read_sparse_map_in_data(s); !r) return fail(std::move(r.error()));
    if (s.sparse_overflow)
        return fail(fmt::format("tar: sparse map of more than {} pieces", k_max_sparse_chunks));
    // The stretches must come in order, apart from each other and inside the file; then their
    // data adds up to no more than the file, and the zeroed buffer bounds all writes.
    std::uint64_t end = 0, stored = 0;
    for (const SparseChunk& c : s.sparse) {
        if (c.offset < end || c.size > s.sparse_size || c.offset > s.sparse_size - c.size)
            return bad_sparse_map();
        end = c.offset + c.size;
        stored += c.size;
    }
    if (stored > s.remaining ||
        (s.seekable && (s.seekable->position() > s.seekable->size() ||
                        s.seekable->size() - s.seekable->position() < stored)))
        return fail("tar: entry is truncated");
    std::uint64_t n = std::min(size, s.sparse_size);
    std::string out(static_cast<std::size_t>(n), '\0');
    for (const SparseChunk& c : s.sparse) {
        if (c.offset >= n) break;
        std::uint64_t keep = std::min(c.size, n - c.offset);
        if (auto r = read_member_bytes(s, out.data() + c.offset, keep); !r)
            return fail(std::move(r.error()));
        if (keep < c.size) break;  // what follows is skipped with the member
    }
    return out;
}

}  // namespace

std::string tar_entry_name(std::span<const char> h) {
    std::string name(until_nul(h.subspan(0, 100)));
    if (std::memcmp(h.data() + 257, "ustar\0", 6) == 0) {
        std::string_view prefix = until_nul(h.subspan(345, 155));
        if (!prefix.empty()) return std::string(prefix) + "/" + name;
    }
    return name;
}

std::string tar_link_name(std::span<const char> h) {
    return std::string(until_nul(h.subspan(157, 100)));
}

bool same_tar_path(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // The next component of `s` from `at` that names something: empty and "." ones do not.
    auto next = [](std::string_view s, std::size_t& at) -> std::optional<std::string_view> {
        while (at <= s.size()) {
            std::size_t end = s.find('/', at);
            if (end == std::string_view::npos) end = s.size();
            std::string_view part = s.substr(at, end - at);
            at = end + 1;
            if (!part.empty() && part != ".") return part;
        }
        return std::nullopt;
    };
    std::size_t i = 0, j = 0;
    for (;;) {
        auto x = next(a, i), y = next(b, j);
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

void apply_pax_records(std::string_view data, PaxRecords& records) {
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t space = data.find(' ', pos);
        if (space == std::string_view::npos) return;
        std::string_view digits = data.substr(pos, space - pos);
        if (digits.empty() || digits.find_first_not_of("+0123456789") != std::string_view::npos ||
            digits.find('+', 1) != std::string_view::npos)
            return;
        auto len = pax_decimal(digits);
        if (!len) return;
        if (*len <= digits.size() + 1 || *len > data.size() - pos) return;
        std::size_t end = pos + static_cast<std::size_t>(*len);
        if (end <= space) return;
        std::string_view rec = data.substr(space + 1, end - space - 1);
        if (rec.ends_with('\n')) rec.remove_suffix(1);
        if (auto eq = rec.find('='); eq != std::string_view::npos) {
            std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
            if (key == "path") {
                records.path = std::string(value);
            } else if (key == "linkpath") {
                records.linkpath = std::string(value);
            } else if (key == "size") {
                records.size = pax_decimal(value);
            } else if (key.starts_with("GNU.sparse.")) {
                key.remove_prefix(11);
                if (key == "major")
                    records.sparse_major = std::string(value);
                else if (key == "minor")
                    records.sparse_minor = std::string(value);
                else if (key == "name")
                    records.sparse_name = std::string(value);
                else if (key == "size")
                    records.sparse_size = pax_decimal(value);
                else if (key == "realsize")
                    records.sparse_realsize = pax_decimal(value);
                else if (key == "map")
                    records.sparse_map = std::string(value);
                else if (key == "offset" || key == "numbytes") {
                    // 0.0 repeats these two records once per stretch, in order.
                    std::string& map =
                        records.sparse_map ? *records.sparse_map : records.sparse_map.emplace();
                    if (!map.empty()) map += ',';
                    map += value;
                }
            }
        }
        pos = end;
    }
}

Result<std::optional<TarEntry>> next_tar_entry(TarState& state) {
    return next_entry(state);
}
Result<std::optional<TarEntry>> next_tar_entry_in_stream(TarState& state) {
    return next_entry(state);
}

Result<std::string> read_tar_entry_data(TarState& s, std::uint64_t size, const HeadCheck& check) {
    if (s.layout != TarLayout::plain) {
        auto whole = read_sparse_data(s, size);
        if (whole && check)
            if (auto r = check(std::string_view(*whole).substr(0, k_kind_head_bytes)); !r)
                return fail(std::move(r.error()));
        return whole;
    }
    std::uint64_t n = std::min(size, s.remaining);
    // A member that claims more than a seekable archive holds costs no memory.
    if (s.seekable && (s.seekable->position() > s.seekable->size() ||
                       s.seekable->size() - s.seekable->position() < n))
        return fail("tar: entry is truncated");
    // One allocation of the member's size, filled by the reader without zeroing it first
    // (callers have already held the size against their limit): its first bytes, when they are
    // to be checked, then the rest.
    std::string out;
    out.reserve(static_cast<std::size_t>(n));
    auto fill = [&](std::uint64_t upto) -> Result<void> {
        const std::size_t at = out.size();
        Result<std::size_t> got = 0;
        // (libstdc++ 12 hands the operation the capacity, not the size asked for: use upto.)
        out.resize_and_overwrite(static_cast<std::size_t>(upto), [&](char* p, std::size_t) {
            got = sevenz::read_full(reader_of(s), std::span<char>(p + at, upto - at));
            return at + (got ? *got : 0);
        });
        if (!got) return fail("tar: read entry: " + got.error());
        if (out.size() < upto) return fail("tar: entry is truncated");
        return {};
    };
    if (check) {
        if (auto r = fill(std::min<std::uint64_t>(n, k_kind_head_bytes)); !r)
            return fail(std::move(r.error()));
        if (auto r = check(out); !r) return fail(std::move(r.error()));
    }
    if (auto r = fill(n); !r) return fail(std::move(r.error()));
    s.pending_skip -= n;
    s.remaining -= n;
    return out;
}

}  // namespace kiv::archive
