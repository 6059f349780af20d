#include "cfb/cfb.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/ascii.h"
#include "util/bytes.h"
#include "util/path.h"

namespace kiv::cfb {

namespace {

// Reads past the end give 0.
std::uint32_t u32_at(std::string_view b, std::uint64_t pos) {
    return util::ByteCursor(b).u32le_at(pos).value_or(0);
}
std::uint16_t u16_at(std::string_view b, std::uint64_t pos) {
    return util::ByteCursor(b).u16le_at(pos).value_or(0);
}

// File offset of sector s, or nothing when the whole sector does not lie inside the file.
std::optional<std::uint64_t> sector_offset(std::uint64_t s, std::uint64_t size,
                                           std::uint64_t file_len) {
    const std::uint64_t off = (s + 1) * size;  // s < 2^32, size <= 4096: no overflow in 64 bits
    if (off > file_len || file_len - off < size) return std::nullopt;
    return off;
}

}  // namespace

bool has_signature(std::string_view bytes) {
    return bytes.substr(0, 8) == k_signature;
}

void append_utf16(std::string& out, std::span<const std::uint16_t> units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            util::append_utf8(out, 0xFFFD);
        } else {
            util::append_utf8(out, u);
        }
    }
}

std::string decode_utf16le(std::string_view bytes) {
    std::vector<std::uint16_t> units(bytes.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = u16_at(bytes, 2 * i);
    std::string out;
    out.reserve(units.size());
    append_utf16(out, units);
    return out;
}

Result<std::string> read_cfb_chain(const ChainContext& ctx, std::uint32_t first,
                                   std::uint64_t limit) {
    std::string out;
    // A chain of a valid file never holds more bytes than the file: that bound keeps a chain that
    // cycles through valid sectors from growing past it before the step count catches it.
    limit = std::min<std::uint64_t>(limit, ctx.file.size());
    out.reserve(std::min<std::uint64_t>(limit, 1 << 20));
    std::uint64_t s = first;
    std::uint64_t steps = 0;
    const std::uint64_t max_steps = std::uint64_t(ctx.fat.size()) + 1;
    // A sector seen twice is a loop too, even when the limit would end the walk first: a valid
    // chain never revisits a sector, and a looping one would hand back repeated data.
    std::vector<bool> seen(ctx.fat.size());
    while (s != k_end_of_chain && out.size() < limit) {
        if (++steps > max_steps || (s < seen.size() && seen[s]))
            return fail(fmt::format("{}: corrupt file (sector chain loops)", ctx.label));
        // Only the bytes taken must lie inside the file: writers may end the file inside the
        // last sector of the last stream.
        const std::uint64_t off = (s + 1) * ctx.sector_size;  // s < 2^32: no overflow
        const std::uint64_t take = std::min<std::uint64_t>(ctx.sector_size, limit - out.size());
        if (off > ctx.file.size() || ctx.file.size() - off < take)
            return fail(fmt::format("{}: corrupt file (sector out of range)", ctx.label));
        out.append(ctx.file.substr(off, take));
        if (s >= ctx.fat.size())
            return fail(fmt::format("{}: corrupt file (FAT index out of range)", ctx.label));
        seen[s] = true;
        s = ctx.fat[s];
    }
    return out;
}

Result<std::optional<std::string>> parse_cfb(std::string_view file, std::string_view label,
                                             std::span<const std::string_view> names) {
    const std::uint64_t len = file.size();
    const auto corrupt_header = [&] { return fail(fmt::format("{}: corrupt OLE2 header", label)); };
    if (len < 32) return corrupt_header();
    const std::uint16_t shift = u16_at(file, 30);
    if ((shift != 9 && shift != 12) || len < 72) return corrupt_header();
    const std::uint32_t S = 1u << shift;
    const std::uint64_t file_sectors = len >> shift;
    const std::uint32_t fat_count = u32_at(file, 44);
    if (fat_count > file_sectors) return corrupt_header();
    const std::uint32_t dir_first = u32_at(file, 48);
    const std::uint32_t mini_cutoff = u32_at(file, 56);
    const std::uint32_t minifat_first = u32_at(file, 60);
    const std::uint32_t difat_first = u32_at(file, 68);

    // DIFAT: the header's 109 slots (those inside a short file), then the DIFAT sector chain.
    std::vector<std::uint32_t> difat;
    for (std::uint64_t i = 0; i < 109 && 76 + 4 * i + 4 <= len; ++i) {
        const std::uint32_t e = u32_at(file, 76 + 4 * i);
        if (e != k_free_sector) difat.push_back(e);
    }
    if (difat.size() < fat_count && difat_first < k_end_of_chain) {
        std::uint64_t d = difat_first;
        std::uint64_t count = 0;
        const std::uint32_t per_sector = S / 4 - 1;
        while (difat.size() < fat_count) {
            if (++count >= file_sectors)
                return fail(fmt::format("{}: corrupt file (DIFAT loops)", label));
            auto off = sector_offset(d, S, len);
            if (!off) return corrupt_header();
            for (std::uint32_t i = 0; i < per_sector && difat.size() < fat_count; ++i) {
                const std::uint32_t e = u32_at(file, *off + 4 * std::uint64_t(i));
                if (e != k_free_sector) difat.push_back(e);
            }
            if (difat.size() >= fat_count) break;
            d = u32_at(file, *off + S - 4);
            if (d >= k_end_of_chain) break;
        }
    }

    // FAT: the sectors the DIFAT names, whole.
    std::vector<std::uint32_t> fat;
    const std::size_t fat_sectors = std::min<std::size_t>(difat.size(), fat_count);
    fat.reserve(fat_sectors * (S / 4));
    for (std::size_t i = 0; i < fat_sectors; ++i) {
        auto off = sector_offset(difat[i], S, len);
        if (!off) return fail(fmt::format("{}: corrupt file (FAT sector out of range)", label));
        for (std::uint32_t k = 0; k < S / 4; ++k)
            fat.push_back(u32_at(file, *off + 4 * std::uint64_t(k)));
    }
    const ChainContext ctx{fat, S, file, label};

    // Directory: 128-byte entries. The streams asked for are the document's own, the children
    // of the root storage; an embedded object (a storage of its own) may hold streams of the same
    // names, and may come first in the directory.
    auto dir = read_cfb_chain(ctx, dir_first, len);
    if (!dir) return fail(dir.error());
    const std::string_view entries = *dir;
    const std::size_t count = entries.size() / 128;
    const auto field = [&](std::size_t i, std::size_t at) { return u32_at(entries, 128 * i + at); };
    std::optional<std::size_t> root_index;
    for (std::size_t i = 0; i < count && !root_index; ++i)
        if (static_cast<unsigned char>(entries[128 * i + 66]) == 5) root_index = i;
    // The root's children form a tree of left and right siblings below its child link. Links are
    // followed with an explicit stack and each entry is taken once, so a looping or dangling tree
    // costs at most one step per entry.
    std::vector<bool> top(count);
    bool tree_sound = root_index.has_value();
    if (root_index) {
        std::vector<std::uint32_t> pending{field(*root_index, 76)};
        std::size_t found = 0;
        while (!pending.empty()) {
            const std::uint32_t id = pending.back();
            pending.pop_back();
            if (id == k_free_sector) continue;  // NOSTREAM: no entry here
            if (id >= count || id == *root_index || top[id]) {
                tree_sound = false;
                continue;
            }
            top[id] = true;
            ++found;
            pending.push_back(field(id, 68));
            pending.push_back(field(id, 72));
        }
        if (found == 0) tree_sound = false;
    }
    const auto find_stream = [&](bool only_top) {
        std::optional<std::pair<std::uint32_t, std::uint32_t>> hit;  // first sector, size
        std::size_t rank = names.size();  // of the matched stream's name in `names`
        for (std::size_t i = 0; i < count && rank > 0; ++i) {
            const std::string_view entry = entries.substr(128 * i, 128);
            if (static_cast<unsigned char>(entry[66]) != 2 || (only_top && !top[i])) continue;
            std::size_t name_len = std::min<std::size_t>(u16_at(entry, 64), 64);
            name_len = name_len < 2 ? 0 : name_len - 2;
            const std::string name = decode_utf16le(entry.substr(0, name_len));
            for (std::size_t k = 0; k < rank; ++k)
                if (util::ascii_iequal(name, names[k])) {
                    hit.emplace(u32_at(entry, 116), u32_at(entry, 120));
                    rank = k;
                    break;
                }
        }
        return hit;
    };
    // A damaged or missing tree leaves the flat directory order, as before the tree was read.
    auto stream = find_stream(true);
    if (!stream && !tree_sound) stream = find_stream(false);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> root;
    if (root_index) root.emplace(field(*root_index, 116), field(*root_index, 120));
    if (!stream) return std::optional<std::string>();
    const auto [first, size] = *stream;
    if (size > len)
        return fail(fmt::format("{}: corrupt file (stream claims {} bytes in a {} byte file)",
                                label, size, len));
    if (size >= mini_cutoff) {
        auto bytes = read_cfb_chain(ctx, first, size);
        if (!bytes) return fail(bytes.error());
        return std::optional<std::string>(std::move(*bytes));
    }

    // A small stream lives in the mini stream (the root entry's chain), in 64-byte mini sectors
    // linked by the mini FAT.
    if (!root) return fail(fmt::format("{}: corrupt file (no root entry)", label));
    auto mini_stream = read_cfb_chain(ctx, root->first, root->second);
    if (!mini_stream) return fail(mini_stream.error());
    auto minifat_bytes = read_cfb_chain(ctx, minifat_first, len);
    if (!minifat_bytes) return fail(minifat_bytes.error());
    const std::size_t minifat_count = minifat_bytes->size() / 4;
    std::string out;
    out.reserve(size);
    std::uint64_t m = first;
    std::uint64_t steps = 0;
    std::vector<bool> seen(minifat_count);
    while (m != k_end_of_chain && out.size() < size) {
        if (++steps > minifat_count + 1 || (m < seen.size() && seen[m]))
            return fail(fmt::format("{}: corrupt file (mini chain loops)", label));
        if (64 * m + 64 > mini_stream->size())
            return fail(fmt::format("{}: corrupt file (mini sector out of range)", label));
        out.append(std::string_view(*mini_stream).substr(64 * m, 64));
        if (m >= minifat_count)
            return fail(fmt::format("{}: corrupt file (mini FAT index)", label));
        seen[m] = true;
        m = u32_at(*minifat_bytes, 4 * m);
    }
    if (out.size() > size) out.resize(size);
    return std::optional<std::string>(std::move(out));
}

Result<std::string> read_cfb_stream(std::string_view file, std::string_view name) {
    if (!has_signature(file)) return fail("cfb: not an OLE2 compound file");
    const std::string_view names[] = {name};
    auto found = parse_cfb(file, "cfb", names);
    if (!found) return fail(found.error());
    if (!*found) return fail(fmt::format("cfb: no {} stream", name));
    return std::move(**found);
}

}  // namespace kiv::cfb
