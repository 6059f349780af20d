// Test helper: writes small OLE2 compound files (a root storage, its streams and, when asked,
// storages of one level holding streams of their own, as embedded objects do), with the sector
// numbers that tests need to damage them. Header-only; used by the cfb, xls, doc and ppt tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kiv::cfb::testing {

struct TestStream {
    std::string name;  // ASCII
    std::string bytes;
    // When set, the stream lives in the storage of this name (a child of the root, written to
    // the directory where its first stream is named), not in the root.
    std::string storage = {};
};

struct CfbImage {
    std::string bytes;
    std::uint32_t sector_size = 512;
    std::vector<std::uint32_t> fat_sectors;   // where the FAT sectors lie
    std::vector<std::uint32_t> stream_first;  // first (mini) sector of each stream, in order
    std::uint32_t dir_first = 0;
    std::uint32_t minifat_first = 0xFFFFFFFE;

    std::uint64_t sector_offset(std::uint32_t s) const {
        return std::uint64_t(s + 1) * sector_size;
    }
    void put_u32(std::uint64_t pos, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[pos + i] = char(v >> (8 * i));
    }
    void put_u16(std::uint64_t pos, std::uint16_t v) {
        bytes[pos] = char(v);
        bytes[pos + 1] = char(v >> 8);
    }
    // Rewrites FAT entry `index`.
    void set_fat(std::uint32_t index, std::uint32_t value) {
        const std::uint32_t per = sector_size / 4;
        put_u32(sector_offset(fat_sectors[index / per]) + 4 * (index % per), value);
    }
    // Rewrites mini FAT entry `index` (the mini FAT is one chain of consecutive sectors here).
    void set_minifat(std::uint32_t index, std::uint32_t value) {
        put_u32(sector_offset(minifat_first) + 4 * std::uint64_t(index), value);
    }
    // Offset of directory entry i (0 is the root), directory sectors being consecutive here.
    std::uint64_t dir_entry(std::uint32_t i) const {
        return sector_offset(dir_first) + 128 * std::uint64_t(i);
    }
};

inline CfbImage build_cfb(const std::vector<TestStream>& streams, unsigned shift = 9,
                          std::uint32_t cutoff = 4096) {
    const std::uint32_t S = 1u << shift;
    CfbImage img;
    img.sector_size = S;
    std::vector<std::string> sectors;  // contents, in sector order
    std::vector<std::uint32_t> fat;
    const auto add_chain = [&](const std::string& data) -> std::uint32_t {
        if (data.empty()) return 0xFFFFFFFE;
        const std::uint32_t first = std::uint32_t(sectors.size());
        for (std::size_t pos = 0; pos < data.size(); pos += S) {
            std::string sec = data.substr(pos, S);
            sec.resize(S, '\0');
            sectors.push_back(sec);
            fat.push_back(pos + S < data.size() ? std::uint32_t(sectors.size()) : 0xFFFFFFFE);
        }
        return first;
    };
    std::string mini;
    std::vector<std::uint32_t> minifat;
    for (const TestStream& s : streams) {
        if (s.bytes.size() >= cutoff) {
            img.stream_first.push_back(add_chain(s.bytes));
        } else if (s.bytes.empty()) {
            img.stream_first.push_back(0xFFFFFFFE);
        } else {
            const std::uint32_t first = std::uint32_t(mini.size() / 64);
            img.stream_first.push_back(first);
            for (std::size_t pos = 0; pos < s.bytes.size(); pos += 64) {
                std::string part = s.bytes.substr(pos, 64);
                part.resize(64, '\0');
                mini += part;
                minifat.push_back(pos + 64 < s.bytes.size() ? std::uint32_t(mini.size() / 64)
                                                            : 0xFFFFFFFE);
            }
        }
    }
    const std::uint32_t mini_first = add_chain(mini);
    std::string minifat_bytes;
    for (std::uint32_t v : minifat)
        for (int i = 0; i < 4; ++i) minifat_bytes += char(v >> (8 * i));
    img.minifat_first = add_chain(minifat_bytes);

    std::string dir;
    constexpr std::uint32_t none = 0xFFFFFFFF;
    const auto entry = [&](const std::string& name, int type, std::uint32_t first,
                           std::uint32_t size) {
        std::string e(128, '\0');
        for (std::size_t i = 0; i < name.size() && i < 31; ++i) e[2 * i] = name[i];
        const std::uint16_t nl = std::uint16_t(2 * (std::min<std::size_t>(name.size(), 31) + 1));
        e[64] = char(nl);
        e[65] = char(nl >> 8);
        e[66] = char(type);
        for (int k = 68; k < 80; ++k) e[k] = char(0xFF);  // no siblings, no child
        for (int i = 0; i < 4; ++i) e[116 + i] = char(first >> (8 * i));
        for (int i = 0; i < 4; ++i) e[120 + i] = char(size >> (8 * i));
        dir += e;
        return std::uint32_t(dir.size() / 128 - 1);
    };
    const auto link = [&](std::uint32_t at, std::uint32_t field, std::uint32_t to) {
        for (int i = 0; i < 4; ++i) dir[128 * std::size_t(at) + field + i] = char(to >> (8 * i));
    };
    // Each storage's children hang off it as a chain of right siblings (a valid, if unbalanced,
    // red-black tree as far as readers are concerned).
    struct Parent {
        std::string name;
        std::uint32_t id;
        std::uint32_t last = none;
    };
    std::vector<Parent> parents{
        {"", entry("Root Entry", 5, mini_first, std::uint32_t(mini.size()))}};
    const auto adopt = [&](Parent& p, std::uint32_t id) {
        link(p.last == none ? p.id : p.last, p.last == none ? 76 : 72, id);
        p.last = id;
    };
    for (std::size_t i = 0; i < streams.size(); ++i) {
        std::size_t pi = 0;
        while (pi < parents.size() && parents[pi].name != streams[i].storage) ++pi;
        if (pi == parents.size()) {
            const std::uint32_t id = entry(streams[i].storage, 1, 0, 0);
            adopt(parents[0], id);
            parents.push_back({streams[i].storage, id});
        }
        const std::uint32_t id =
            entry(streams[i].name, 2, img.stream_first[i], std::uint32_t(streams[i].bytes.size()));
        adopt(parents[pi], id);
    }
    img.dir_first = add_chain(dir);

    // FAT sectors go last; each FAT sector covers S/4 sectors including itself.
    std::uint32_t nfat = 0;
    while ((sectors.size() + nfat) > std::uint64_t(nfat) * (S / 4)) ++nfat;
    for (std::uint32_t i = 0; i < nfat; ++i) {
        img.fat_sectors.push_back(std::uint32_t(sectors.size()));
        sectors.emplace_back(S, '\0');
        fat.push_back(0xFFFFFFFD);
    }
    fat.resize(std::size_t(nfat) * (S / 4), 0xFFFFFFFF);
    for (std::uint32_t i = 0; i < nfat; ++i)
        for (std::uint32_t k = 0; k < S / 4; ++k)
            for (int b = 0; b < 4; ++b)
                sectors[img.fat_sectors[i]][4 * k + b] = char(fat[i * (S / 4) + k] >> (8 * b));

    std::string header(S, '\0');
    img.bytes = header;
    img.put_u32(0, 0xE011CFD0);
    img.put_u32(4, 0xE11AB1A1);
    img.put_u16(24, 0x003E);
    img.put_u16(26, shift == 12 ? 4 : 3);
    img.put_u16(28, 0xFFFE);
    img.put_u16(30, std::uint16_t(shift));
    img.put_u16(32, 6);
    img.put_u32(44, nfat);
    img.put_u32(48, img.dir_first);
    img.put_u32(56, cutoff);
    img.put_u32(60, img.minifat_first);
    img.put_u32(64, std::uint32_t(minifat_bytes.size() + S - 1) / S);
    img.put_u32(68, 0xFFFFFFFE);
    for (std::uint32_t i = 0; i < 109; ++i)
        img.put_u32(76 + 4 * i, i < nfat ? img.fat_sectors[i] : 0xFFFFFFFF);
    for (const std::string& s : sectors) img.bytes += s;
    return img;
}

}  // namespace kiv::cfb::testing
