// Test helper: writes small Word 97-2003 files (a FIB, pieces of text, a piece table and,
// optionally, one page of paragraph properties marking table-row ends). Header-only; used by the
// legacy tests, the fuzz seeds and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfb/test_cfb.h"

namespace kiv::legacy::testing {

struct WordPiece {
    std::u16string text;
    bool compressed = false;  // one byte per character (each below U+0100)
};

struct WordSpec {
    std::vector<WordPiece> pieces;
    // ccpText, ccpFtn, ccpHdd, (reserved), ccpAtn, ccpEdn, ccpTxbx, ccpHdrTxbx; when empty, the
    // main text holds every character.
    std::vector<std::uint32_t> stories;
    std::uint16_t n_fib = 0x00C1;
    std::uint16_t flags = 0x0200;  // fWhichTblStm: "1Table"
    std::uint16_t cslw = 22;
    // Replaces the Clx written from the pieces.
    std::optional<std::string> clx;
    // Character positions (in the whole text) of 0x07 marks that end a table row; written as
    // one page of paragraph properties when `row_marks` is set.
    std::optional<std::vector<std::size_t>> row_marks;
    bool write_table_stream = true;
};

inline void put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}
inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

constexpr std::size_t k_test_fib_size = 898;  // csw 14, cslw 22, cbRgFcLcb 93
constexpr std::size_t k_test_fc_lcb = 154;    // FibRgFcLcb97 with those counts (cslw 22)

// The WordDocument stream, the table stream and the file.
struct WordFile {
    std::string word;
    std::string table;
    std::string file;
};

inline WordFile build_word(const WordSpec& spec) {
    WordFile f;
    std::string& w = f.word;
    w.assign(1024, '\0');
    put16(w, 0, 0xA5EC);
    put16(w, 2, spec.n_fib);
    put16(w, 10, spec.flags);
    put16(w, 32, 14);
    put16(w, 62, spec.cslw);
    const std::size_t fc_lcb = 64 + 4 * std::size_t(spec.cslw) + 2;
    put16(w, fc_lcb - 2, 93);

    // Text at 1024 and on, pieces one after another.
    std::vector<std::uint32_t> cps{0};
    std::vector<std::uint32_t> fcs;
    std::vector<std::size_t> char_fc_after;  // per character of the whole text
    for (const WordPiece& p : spec.pieces) {
        std::uint32_t at = std::uint32_t(w.size());
        fcs.push_back(p.compressed ? (at * 2) | 0x40000000u : at);
        for (char16_t c : p.text) {
            if (p.compressed) {
                w += char(c);
            } else {
                w += char(c);
                w += char(c >> 8);
            }
            char_fc_after.push_back(w.size());
        }
        cps.push_back(cps.back() + std::uint32_t(p.text.size()));
    }
    const std::uint32_t total = cps.back();
    std::vector<std::uint32_t> stories = spec.stories;
    if (stories.empty()) stories = {total};
    for (std::size_t k = 0; k < stories.size() && k < 8 && 3 + k < spec.cslw; ++k)
        put32(w, 64 + 4 * (3 + k), stories[k]);

    std::string plcpcd;
    for (std::uint32_t cp : cps) plcpcd += le32(cp);
    for (std::uint32_t fc : fcs) plcpcd += std::string(2, '\0') + le32(fc) + std::string(2, '\0');
    std::string clx = spec.clx ? *spec.clx : "\x02" + le32(std::uint32_t(plcpcd.size())) + plcpcd;
    f.table = clx;
    put32(w, fc_lcb + 33 * 8, 0);
    put32(w, fc_lcb + 33 * 8 + 4, std::uint32_t(clx.size()));

    if (spec.row_marks) {
        // One FKP: runs split after every row-end mark; those runs carry sprmPFTtp.
        w.resize((w.size() + 511) / 512 * 512, '\0');
        const std::uint32_t pn = std::uint32_t(w.size() / 512);
        std::vector<std::uint32_t> rgfc{1024};
        for (std::size_t cp : *spec.row_marks) rgfc.push_back(std::uint32_t(char_fc_after[cp]));
        if (rgfc.back() != char_fc_after.back())
            rgfc.push_back(std::uint32_t(char_fc_after.back()));
        const std::size_t crun = rgfc.size() - 1;
        std::string page(512, '\0');
        for (std::size_t i = 0; i < rgfc.size(); ++i) put32(page, 4 * i, rgfc[i]);
        const std::size_t papx = 480;
        page[papx] = 3;  // 2*3-1 = 5 bytes: istd, sprmPFTtp, 1
        page[papx + 3] = 0x17;
        page[papx + 4] = 0x24;
        page[papx + 5] = 1;
        for (std::size_t i = 0; i < crun; ++i) {
            bool ttp = i + 1 <= spec.row_marks->size();
            page[4 * (crun + 1) + 13 * i] = ttp ? char(papx / 2) : 0;
        }
        page[511] = char(crun);
        w += page;
        std::string plc = le32(rgfc.front()) + le32(rgfc.back()) + le32(pn);
        put32(w, fc_lcb + 13 * 8, std::uint32_t(f.table.size()));
        put32(w, fc_lcb + 13 * 8 + 4, std::uint32_t(plc.size()));
        f.table += plc;
    }

    std::vector<cfb::testing::TestStream> streams{{"WordDocument", w}};
    if (spec.write_table_stream)
        streams.push_back({spec.flags & 0x0200 ? "1Table" : "0Table", f.table});
    f.file = cfb::testing::build_cfb(streams).bytes;
    return f;
}

}  // namespace kiv::legacy::testing
