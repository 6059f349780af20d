// Test helper: BIFF record streams and whole .xls files built in memory. Header-only; used by
// the xls tests and the fuzz target's seeds.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "cfb/test_cfb.h"

namespace kiv::xls::testing {

inline std::string le16(std::uint32_t v) {
    return {char(v), char(v >> 8)};
}
inline std::string le32(std::uint32_t v) {
    return le16(v) + le16(v >> 16);
}
inline std::string f64le(double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    return le32(std::uint32_t(bits)) + le32(std::uint32_t(bits >> 32));
}
inline std::string rec(std::uint16_t type, const std::string& body) {
    return le16(type) + le16(std::uint32_t(body.size())) + body;
}
// BIFF8 strings: 16-bit count, option byte, 8-bit or UTF-16LE characters.
inline std::string str8(const std::string& latin1) {
    return le16(std::uint32_t(latin1.size())) + '\0' + latin1;
}
inline std::string str16(const std::u16string& text) {
    std::string s = le16(std::uint32_t(text.size())) + '\x01';
    for (char16_t c : text) s += le16(c);
    return s;
}
inline std::string bof(std::uint16_t version, std::uint16_t kind = 0x0005) {
    return rec(0x0809, le16(version) + le16(kind) + std::string(12, '\0'));
}
inline std::string eof() {
    return rec(0x000A, "");
}
inline std::string cell(std::uint16_t row, std::uint16_t col, std::uint16_t xf = 0) {
    return le16(row) + le16(col) + le16(xf);
}
inline std::string number(std::uint16_t row, std::uint16_t col, double v, std::uint16_t xf = 0) {
    return rec(0x0203, cell(row, col, xf) + f64le(v));
}
inline std::string labelsst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
    return rec(0x00FD, cell(row, col) + le32(index));
}

struct SheetSpec {
    std::string name;             // BOUNDSHEET name bytes (8-bit)
    std::string cells;            // the sheet's records between its BOF and EOF
    std::uint16_t kind = 0x0010;  // the BOF's substream kind: worksheet; 0x0020 chart
};

// A workbook stream: BOF, the globals records, one BOUNDSHEET per sheet, EOF, then each sheet's
// substream. BIFF5 names carry no option byte.
inline std::string workbook_stream(const std::string& globals, const std::vector<SheetSpec>& sheets,
                                   std::uint16_t version = 0x0600) {
    const auto boundsheets = [&](std::uint32_t base, const std::vector<std::uint32_t>& sizes) {
        std::string out;
        std::uint32_t at = base;
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            std::string body = le32(at) + le16(0) + char(sheets[i].name.size());
            if (version == 0x0600) body += '\0';
            out += rec(0x0085, body + sheets[i].name);
            at += sizes[i];
        }
        return out;
    };
    std::vector<std::uint32_t> sizes;
    std::vector<std::string> subs;
    for (const SheetSpec& s : sheets) {
        subs.push_back(bof(version, s.kind) + s.cells + eof());
        sizes.push_back(std::uint32_t(subs.back().size()));
    }
    const std::string head = bof(version) + globals;
    const std::uint32_t base =
        std::uint32_t(head.size() + boundsheets(0, sizes).size() + eof().size());
    std::string out = head + boundsheets(base, sizes) + eof();
    for (const std::string& s : subs) out += s;
    return out;
}

inline std::string xls_file(const std::string& stream, const char* name = "Workbook") {
    return cfb::testing::build_cfb(
               {{"\x05SummaryInformation", std::string(200, 'x')}, {name, stream}})
        .bytes;
}

}  // namespace kiv::xls::testing
