// A small writer of iWork archives for tests, fuzz seeds and benchmarks: protobuf fields, raw
// Snappy blocks (every literal and copy form), .iwa chunks and object graphs. Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::iwork::testing {

inline std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    s += static_cast<char>(v);
    return s;
}

inline std::string le(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Protobuf fields.
inline std::string fv(std::uint32_t n, std::uint64_t v) {
    return varint(std::uint64_t{n} << 3) + varint(v);
}
inline std::string f64(std::uint32_t n, std::uint64_t v) {
    return varint((std::uint64_t{n} << 3) | 1) + le(v, 8);
}
inline std::string f32(std::uint32_t n, std::uint32_t v) {
    return varint((std::uint64_t{n} << 3) | 5) + le(v, 4);
}
inline std::string fb(std::uint32_t n, std::string_view bytes) {
    return varint((std::uint64_t{n} << 3) | 2) + varint(bytes.size()) + std::string(bytes);
}
// A reference to object `id` under field n.
inline std::string ref(std::uint32_t n, std::uint64_t id) {
    return fb(n, fv(1, id));
}

// Snappy elements.
inline std::string literal(std::string_view bytes, int length_bytes = -1) {
    std::size_t n = bytes.size() - 1;
    if (length_bytes < 0)
        length_bytes = n < 60 ? 0 : n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
    std::string s;
    if (length_bytes == 0)
        s += static_cast<char>(n << 2);
    else
        s += static_cast<char>((59 + length_bytes) << 2) + le(n, length_bytes);
    return s + std::string(bytes);
}
// Copy with a 1-byte offset: length 4..11, offset < 2048.
inline std::string copy1(std::size_t len, std::size_t off) {
    return std::string(1, static_cast<char>(1 | ((len - 4) << 2) | ((off >> 8) << 5))) +
           static_cast<char>(off & 0xFF);
}
inline std::string copy2(std::size_t len, std::size_t off) {
    return std::string(1, static_cast<char>(2 | ((len - 1) << 2))) + le(off, 2);
}
inline std::string copy4(std::size_t len, std::size_t off) {
    return std::string(1, static_cast<char>(3 | ((len - 1) << 2))) + le(off, 4);
}
// A raw Snappy block: declared length, then elements.
inline std::string block(std::uint64_t length, std::string_view elements) {
    return varint(length) + std::string(elements);
}
// One .iwa chunk around a block.
inline std::string chunk(std::string_view block_bytes, unsigned type = 0) {
    return std::string(1, static_cast<char>(type)) + le(block_bytes.size(), 3) +
           std::string(block_bytes);
}
// A stream stored as literals, in chunks of at most 65,536 bytes.
inline std::string iwa(std::string_view stream) {
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
        std::string_view part = stream.substr(at, 65536);
        out += chunk(block(part.size(), literal(part)));
    }
    return out;
}

struct Obj {
    std::uint64_t id = 0;
    std::uint32_t type = 0;
    std::string payload;
    std::vector<std::uint64_t> refs;
};

// One record: header (identifier, one descriptor) and payload.
inline std::string record(const Obj& o) {
    std::string desc = fv(1, o.type) + fv(3, o.payload.size());
    for (std::uint64_t r : o.refs) desc += fv(5, r);
    std::string header = fv(1, o.id) + fb(2, desc);
    return varint(header.size()) + header + o.payload;
}

inline std::string records(const std::vector<Obj>& objs) {
    std::string s;
    for (const Obj& o : objs) s += record(o);
    return s;
}

// A version-5 cell record: type, flags and the present values in order.
struct CellRec {
    std::uint8_t type = 0;
    std::uint8_t version = 5;
    std::string decimal;  // 16 bytes when set
    std::optional<double> number;
    std::optional<double> date;
    std::optional<std::uint32_t> string_key;
    std::optional<std::uint32_t> rich_key;
};

inline std::string dbl(double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    return le(v, 8);
}

inline std::string cell(const CellRec& c) {
    std::uint8_t flags = (c.decimal.empty() ? 0 : 1) | (c.number ? 2 : 0) | (c.date ? 4 : 0) |
                         (c.string_key ? 8 : 0) | (c.rich_key ? 16 : 0);
    std::string s;
    s += static_cast<char>(c.version);
    s += static_cast<char>(c.type);
    s += std::string(6, '\0');
    s += static_cast<char>(flags);
    s += std::string(3, '\0');
    s += c.decimal;
    if (c.number) s += dbl(*c.number);
    if (c.date) s += dbl(*c.date);
    if (c.string_key) s += le(*c.string_key, 4);
    if (c.rich_key) s += le(*c.rich_key, 4);
    return s;
}

// The 16 bytes of a decimal128 (BID) value.
inline std::string decimal128(unsigned __int128 coefficient, unsigned exponent,
                              bool negative = false) {
    unsigned __int128 v = coefficient | (static_cast<unsigned __int128>(exponent) << 113) |
                          (static_cast<unsigned __int128>(negative) << 127);
    return le(static_cast<std::uint64_t>(v), 8) + le(static_cast<std::uint64_t>(v >> 64), 8);
}

// A row record: row number, cell storage and 16-bit offsets (0xFFFF for no cell).
inline std::string row_record(std::uint64_t row, const std::vector<std::string>& cells_in_row,
                              bool wide = false) {
    std::string storage, offsets;
    for (const std::string& c : cells_in_row) {
        if (c.empty()) {
            offsets += le(0xFFFF, 2);
            continue;
        }
        offsets += le(wide ? storage.size() / 4 : storage.size(), 2);
        storage += c;
        while (wide && storage.size() % 4) storage += '\0';
    }
    return fv(1, row) + fb(6, storage) + fb(7, offsets) + (wide ? fv(8, 1) : std::string());
}

}  // namespace kiv::iwork::testing
