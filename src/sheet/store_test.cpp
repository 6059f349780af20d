/*
 * Tests for the sheet store: how rows are encoded to bytes, decoded back cell by cell, flushed
 * into chunks with a row index, capped, and read by concurrent threads. Most tests build rows
 * through a RowBatch, move them into a store with flush_rows or append_rows, and check the
 * resulting SheetState directly or through the render helpers. Tests that read state fields
 * outside the lock do so only while no other thread touches the store; the concurrent test takes
 * mu around every read.
 */
#include "sheet/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "sheet/render.h"

namespace kiv::sheet {
namespace {

// Formats bytes as two-digit upper-case hex separated by single spaces, so that expected encodings
// read as literals and failures print readably.
std::string hex(std::string_view b) {
    std::string s;
    for (unsigned char c : b) s += fmt::format("{}{:02X}", s.empty() ? "" : " ", c);
    return s;
}

// Encodes one dense row into a fresh batch and returns its hex, so each call sees only that row's
// bytes.
std::string encode(std::vector<CellValue> cells, std::vector<CellExtra> extras = {}) {
    RowBatch b;
    encode_row(b, cells, extras);
    return hex(b.bytes);
}

// A store with one sheet name, no shared strings and a default format table, used wherever the
// test only cares about rows.
std::unique_ptr<SheetStore> empty_store() {
    return std::make_unique<SheetStore>(std::vector<std::string>{"Sheet1"}, StringPool(),
                                        numfmt::NumFmtTable());
}

TEST(EncodeRow, Bytes) {
    // The NaN case builds its expected bytes from the NaN value's own representation, not from a
    // fixed literal.
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<CellValue> cells;
        std::string bytes;
    };
    const Case cases[] = {
        {{}, "00"},
        {{Number{3, 0}}, "01 02 06 00"},
        {{Number{-1, 300}}, "01 02 01 AC 02"},
        {{Number{0.5, 1}}, "01 03 00 00 00 00 00 00 E0 3F 01"},
        {{Number{9e15, 0}}, "01 03 00 80 FA CA 73 F9 3F 43 00"},
        {{Number{9e15 - 1, 0}}, "01 02 FE FF D3 AF F9 DC FC 1F 00"},
        {{Number{-0.0, 0}}, "01 02 00 00"},
        {{Number{nan, 0}},
         "01 03 " + hex(std::string_view(reinterpret_cast<const char*>(&nan), 8)) + " 00"},
        {{Number{-inf, 0}}, "01 03 00 00 00 00 00 00 F0 FF 00"},
        {{Decimal{1234, 9, 2}}, "01 05 A4 13 02 09"},
        {{Decimal{-5, 0, 0}}, "01 02 09 00"},
        {{Text{""}, Text{"h\xc3\xa9"}}, "02 04 00 04 03 68 C3 A9"},
        {{Shared{300}, Bool{false}, Bool{true}, Empty{}}, "04 01 AC 02 06 07 00"},
        // Two or more empty cells in a row are one run record: tag 08 and the count.
        {{Empty{}, Empty{}, Empty{}, Bool{true}, Empty{}, Bool{false}, Empty{}, Empty{}},
         "08 08 03 07 00 06 08 02"},
    };
    // The first case expects a row with no cells to be a single byte, which the index test below
    // relies on when it expects row 64 at offset 64.
    for (const auto& c : cases) EXPECT_EQ(encode(c.cells), c.bytes);
}

// A row given by its cells' columns costs what it holds: one cell at the last column is a width,
// one run and the cell, never 16,383 empty cells.
TEST(EncodeRow, PlacedCellsAndRuns) {
    // Encodes a sparse row into a fresh batch so it can be compared byte for byte with the dense
    // form.
    const auto placed = [](std::vector<PlacedCell> cells, std::vector<CellExtra> extras = {}) {
        RowBatch b;
        encode_placed_row(b, cells, extras);
        return hex(b.bytes);
    };
    // One cell at the last column must not expand into 16,383 separate empty cells; the cell past
    // the sheet below leaves only the empty-row byte.
    EXPECT_EQ(placed({{k_max_columns - 1, Bool{true}}}), "80 80 01 08 FF 7F 07");
    EXPECT_EQ(placed({{1, Number{3, 0}}, {2, Empty{}}, {4, Bool{false}}, {7, Empty{}}}),
              "05 00 02 06 00 08 02 06");
    EXPECT_EQ(placed({}, {{3, "=X"}}), "04 08 03 80 02 3D 58");
    EXPECT_EQ(placed({{k_max_columns, Bool{true}}}), "00");  // past the sheet: dropped
    // The same row given densely encodes to the same bytes.
    std::vector<CellValue> dense(5);
    dense[1] = Number{3, 0};
    dense[4] = Bool{false};
    // Trailing empties are absent from the dense vector because a placed row stops at its last
    // value.
    EXPECT_EQ(encode(dense), placed({{1, Number{3, 0}}, {4, Bool{false}}}));
    // So do rows of every mix of values, gaps and empty values, with and without an extra.
    std::mt19937 rng(7);
    // A fixed seed (7) keeps the 300 random rows the same on every run, so any failure reproduces
    // and the streamed round number names the row.
    for (int round = 0; round < 300; ++round) {
        std::vector<PlacedCell> cells;
        std::vector<CellValue> full;
        uint64_t column = rng() % 3;
        // Columns advance by one to four per cell, so gaps of zero to three empty columns appear
        // between values.
        for (int k = rng() % 8; k > 0; --k, column += 1 + rng() % 4) {
            const CellValue kinds[] = {Empty{},
                                       Shared{uint32_t(rng() % 300)},
                                       Decimal{int64_t(rng() % 1000) - 500, 1, uint8_t(rng() % 3)},
                                       Number{double(rng() % 100) / 8, 2},
                                       Bool{true},
                                       Text{"t"}};
            cells.push_back({column, kinds[rng() % 6]});
            full.resize(column + 1);
            full[column] = cells.back().value;
        }
        // A placed row ends at its last value; a dense one is as wide as it is given.
        while (!full.empty() && std::holds_alternative<Empty>(full.back())) full.pop_back();
        std::vector<CellExtra> extras;
        // Every third round carries an extra at a column of up to 11, which can lie beyond the
        // last cell and so widens both forms equally.
        if (round % 3 == 0) extras.push_back({rng() % 12, "=A1"});
        EXPECT_EQ(encode(full, extras), placed(cells, extras)) << round;
    }

    // 150,000 such rows in a store stay small, and render back to their full width.
    auto store = empty_store();
    RowBatch b;
    const std::vector<PlacedCell> far = {{k_max_columns - 1, Decimal{7, 0, 0}}};
    // All 150,000 rows go in one batch and one flush, so this also covers a single lock hold
    // storing many rows.
    for (int r = 0; r < 150000; ++r) encode_placed_row(b, far);
    flush_rows(*store, b);
    {
        std::lock_guard lock(store->mu);
        EXPECT_EQ(store->state.columns, k_max_columns);
        uint64_t bytes = 0;
        for (const auto& c : store->state.chunks) bytes += c.size();
        // 150,000 rows at 9 bytes each is 1,350,000 bytes, so the store takes two 1 MiB chunks
        // instead of one 16,384-cell row each.
        EXPECT_EQ(bytes, 150000u * 9);  // 80 80 01, 08 FF 7F, 02 0E 00
    }
    // render_rows takes the lock itself; the JSON call below is the _locked variant and needs mu
    // held by the caller.
    auto r = render_rows(*store, 149999, 1);
    ASSERT_EQ(r.rows.size(), 1u);
    ASSERT_EQ(r.rows[0].size(), k_max_columns);
    EXPECT_EQ(r.rows[0].back(), "7");
    EXPECT_EQ(r.rows[0][k_max_columns - 2], "");
    std::lock_guard lock(store->mu);
    const std::string json = render_rows_json_locked(*store, 0, 2).rows;
    std::string row = "[";
    for (uint64_t c = 0; c + 1 < k_max_columns; ++c) row += "\"\",";
    row += "\"7\"]";
    // Both rows 0 and 1 come back as 16,383 empty strings followed by "7", showing that the run is
    // expanded back to full width.
    EXPECT_EQ(json, row + "," + row);
}

TEST(EncodeRow, ExtrasWidenAndReplace) {
    // An extra in column 5 of a 2-cell row makes it 6 wide; the later of two extras wins.
    EXPECT_EQ(encode({Number{1, 0}, Bool{true}}, {{5, "=A1"}, {1, "x"}, {1, "=B"}}),
              "06 02 02 00 87 02 3D 42 08 03 80 03 3D 41 31");
    // An extra at column 2 on a one-cell row widens it to 3; the empty second row is still counted
    // in offsets, starting at byte 5, and leaves widest at 3.
    RowBatch b;
    encode_row(b, std::vector<CellValue>{Empty{}}, std::vector<CellExtra>{{2, ""}});
    encode_row(b, std::vector<CellValue>{});
    EXPECT_EQ(b.widest, 3u);
    EXPECT_EQ(b.offsets, (std::vector<uint64_t>{0, 5}));
    // Hostile column numbers neither widen the row nor wrap around.
    EXPECT_EQ(
        encode({Bool{true}}, {{std::numeric_limits<uint64_t>::max(), "x"}, {k_max_columns, "y"}}),
        "01 07");
    // An extra alone at the last column still yields a full-width row of 16,384 columns.
    RowBatch wide;
    encode_row(wide, std::vector<CellValue>{}, std::vector<CellExtra>{{k_max_columns - 1, ""}});
    EXPECT_EQ(hex(wide.bytes), "80 80 01 08 FF 7F 80 00");  // width, a run of 16,383, the extra
}

TEST(DecodeCell, RoundTrip) {
    RowBatch b;
    std::vector<CellValue> cells = {
        Empty{},        Text{"x\xe2\x82\xac"}, Shared{70000}, Number{-42, 5},
        Number{0.1, 7}, Decimal{1234, 3, 2},   Bool{false},   Bool{true}};
    encode_row(b, cells, std::vector<CellExtra>{{3, "=SUM(A1)"}});
    std::string_view bytes = b.bytes;
    // A row begins with its width in cells as a varint (8 here), followed by the cell records.
    auto w = read_varint(bytes, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->value, 8u);
    size_t pos = w->next;
    std::vector<DecodedCell> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(decode_cell(bytes, pos));
        // Every record here is well formed, so each next is a real position and the loop ends
        // exactly at the end of the bytes.
        ASSERT_NE(out.back().next, std::string_view::npos);
        pos = out.back().next;
    }
    EXPECT_EQ(pos, bytes.size());
    using K = DecodedCell::Kind;
    EXPECT_EQ(out[0].kind, K::Empty);
    EXPECT_EQ(out[1].kind, K::Text);
    EXPECT_EQ(out[1].text, "x\xe2\x82\xac");
    EXPECT_EQ(out[2].index, 70000u);
    EXPECT_EQ(out[3].kind, K::Number);
    EXPECT_EQ(out[3].number, -42);
    EXPECT_EQ(out[3].style, 5u);
    // The extra for column 3 comes back attached to the cell at that column, out[3], and to no
    // other.
    EXPECT_EQ(out[3].extra, "=SUM(A1)");
    EXPECT_EQ(out[4].number, 0.1);
    EXPECT_EQ(out[4].style, 7u);
    // Decimal{1234, 3, 2} decodes to 1234 / 10^2 = 12.34 with style 3.
    EXPECT_EQ(out[5].number, 12.34);
    EXPECT_EQ(out[5].style, 3u);
    EXPECT_FALSE(out[6].boolean);
    EXPECT_TRUE(out[7].boolean);
    EXPECT_FALSE(out[7].extra);
}

TEST(DecodeCell, Malformed) {
    using K = DecodedCell::Kind;
    struct Case {
        std::string bytes;
        // Resumable cases are those whose framing parsed but whose text or extra was not valid
        // UTF-8; the decoder reports next past the cell so the rest of the row can still be read.
        bool resumable;  // structure intact, only the UTF-8 was bad
    };
    const Case cases[] = {
        {"", false},
        {"\x08", false},
        {std::string("\x08\x00", 2), false},  // a run of no cells
        {"\x7f", false},
        {std::string("\x03\x00\x00\x00\x00\x00\x00\xe0", 8), false},      // 7 of 8 bytes
        {std::string("\x03\x00\x00\x00\x00\x00\x00\xe0\x3f", 9), false},  // no style
        {"\x04\x05"
         "abc",
         false},
        {"\x04\x02\xc3\x28", true},
        {"\x04\x03\xed\xa0\x80", true},  // a surrogate
        {"\x84\x01"
         "a"
         "\x01\xff",
         true},                                                       // bad extra
        {"\x81\x01", false},                                          // extra missing
        {"\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false},  // 11-byte varint
        {"\x05\x02", false},                                          // no scale byte
        {"\x02", false},
    };
    for (const auto& c : cases) {
        DecodedCell d = decode_cell(c.bytes, 0);
        EXPECT_EQ(d.kind, K::Malformed) << hex(c.bytes);
        EXPECT_EQ(d.next != std::string_view::npos, c.resumable) << hex(c.bytes);
        if (c.resumable) {
            // For a resumable cell, next must land exactly at the end, i.e. just after the bad
            // record.
            EXPECT_EQ(d.next, c.bytes.size());
        }
    }
}

TEST(ReadVarint, Limits) {
    // Ten bytes is the longest varint accepted and carries all 64 bits; the eleven-byte form, a
    // lone continuation byte and empty input all give nothing.
    std::string max = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
    auto v = read_varint(max, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(v->next, 10u);
    EXPECT_FALSE(read_varint("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01", 0));
    EXPECT_FALSE(read_varint("\x80", 0));
    EXPECT_FALSE(read_varint("", 0));
    // Reading starts at pos, so the leading zero byte is skipped and 0x7F reads as 127.
    EXPECT_EQ(read_varint(std::string_view("\x00\x7f", 2), 1)->value, 127u);
}

TEST(StringPool, PushAndGet) {
    // A 10-byte limit: "abc" (3) plus "" (3) plus "defghijk" would reach 11, so the third string
    // is stored empty and its end stays 3; the next pushes bring the ends to 5, 6 and 7.
    StringPool p(10);
    p.push("abc");
    p.push("");
    p.push("defghijk");  // would make 11 bytes: stored empty
    p.push("\xc3\xa9");
    p.push("\xc3");
    p.push("\xa9");
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(p.get(0), "abc");
    EXPECT_EQ(p.get(1), "");
    EXPECT_EQ(p.get(2), "");
    EXPECT_EQ(p.get(3), "\xc3\xa9");
    // String 4 is the lone lead byte \xc3 and string 5 the lone \xa9, so both fail the boundary
    // check on get, while the pool keeps their bytes.
    EXPECT_EQ(p.get(4), "");  // ends inside a character
    EXPECT_EQ(p.get(5), "");  // starts inside a character
    EXPECT_EQ(p.get(6), "");
    EXPECT_EQ(p.ends(), (std::vector<uint32_t>{3, 3, 3, 5, 6, 7}));
}

// Each row carries its own row number in both cells, so a reader can check that a rendered row
// sits at the right place and is whole.
std::vector<CellValue> row_of(uint64_t r) {
    return {Number{static_cast<double>(r), 0}, Text{fmt::format("r{}", r)}};
}

TEST(FlushRows, IndexEvery64Rows) {
    auto store = empty_store();
    RowBatch b;
    flush_rows(*store, b);  // empty: nothing happens
    EXPECT_EQ(store->state.chunks.size(), 0u);
    for (int i = 0; i < 100; ++i) encode_row(b, std::vector<CellValue>{});
    flush_rows(*store, b);
    EXPECT_EQ(store->state.rows, 100u);
    EXPECT_EQ(store->state.columns, 0u);
    // 100 one-byte empty rows fill one chunk; the index has entries for rows 0 and 64, with row 64
    // at byte 64.
    EXPECT_EQ(store->state.index, (std::vector<IndexEntry>{{0, 0}, {0, 64}}));
    EXPECT_TRUE(b.bytes.empty());
    EXPECT_TRUE(b.offsets.empty());

    auto s2 = empty_store();
    // The batch is reused from the first store; flushing emptied its bytes and offsets, but widest
    // stays at 2 after this flush.
    for (uint64_t r = 0; r < 65; ++r) encode_row(b, row_of(r));
    flush_rows(*s2, b);
    ASSERT_EQ(s2->state.index.size(), 2u);
    auto rendered = render_rows(*s2, 64, 1);
    ASSERT_EQ(rendered.rows.size(), 1u);
    EXPECT_EQ(rendered.rows[0][1], "r64");
    EXPECT_EQ(s2->state.columns, 2u);
    EXPECT_EQ(b.widest, 2u);  // kept across flushes
}

TEST(FlushRows, ChunksAndLongRows) {
    auto store = empty_store();
    RowBatch b;
    // Rows of 13 and of 66 long texts: about 400 KiB and 2 MiB each.
    const std::string piece(32000, 'a');
    const std::vector<CellValue> third(13, Text{piece}), huge(66, Text{piece});
    const size_t cell_len = piece.size() + 4;  // tag, 3-byte length, bytes
    for (int i = 0; i < 3; ++i) encode_row(b, third);
    encode_row(b, huge);
    encode_row(b, std::vector<CellValue>{Number{1, 0}});
    flush_rows(*store, b);
    const auto& st = store->state;
    ASSERT_EQ(st.chunks.size(), 4u);
    const size_t row_len = 1 + third.size() * cell_len;  // width, cells
    // Two such rows (832,106 bytes) fit in 1 MiB but a third would reach 1,248,159, so the third
    // starts chunk 1.
    EXPECT_EQ(st.chunks[0].size(), 2 * row_len);
    EXPECT_EQ(st.chunks[1].size(), row_len);
    // 1 + 66 * 32,004 = 2,112,265 bytes exceeds a chunk, so the row is stored whole in a chunk
    // sized to it, never split.
    const size_t huge_len = 1 + huge.size() * cell_len;
    EXPECT_EQ(st.chunks[2].size(), huge_len);  // a chunk of its own, of its own size
    EXPECT_GE(st.chunks[2].capacity(), huge_len);
    EXPECT_EQ(st.chunks[3].size(), 4u);  // the next row starts a fresh 1 MiB chunk
    EXPECT_GE(st.chunks[3].capacity(), k_chunk_bytes);
    auto r = render_rows(*store, 0, 10);
    ASSERT_EQ(r.rows.size(), 5u);
    EXPECT_EQ(r.rows[3], std::vector<std::string>(huge.size(), piece));
    EXPECT_EQ(r.rows[4][0], "1");

    // A long row into an empty store lands in the first chunk, which simply grows.
    auto s2 = empty_store();
    // The batch still has widest 66 from the first store, but that field does not change which
    // chunk a row lands in.
    encode_row(b, huge);
    flush_rows(*s2, b);
    EXPECT_EQ(s2->state.chunks.size(), 1u);
}

TEST(FlushRows, RowCapAndColumnCap) {
    auto store = empty_store();
    RowBatch b;
    // Five rows past the limit are dropped, and the index keeps one entry per 64 rows: 1,048,576 /
    // 64 = 16,384.
    for (uint64_t i = 0; i < k_max_rows + 5; ++i) encode_row(b, std::vector<CellValue>{});
    flush_rows(*store, b);
    EXPECT_EQ(store->state.rows, k_max_rows);
    EXPECT_EQ(store->state.index.size(), k_max_rows / 64);
    // Once the store is full, this row is dropped as well, but its width of 20,000 is still taken
    // into columns, capped at 16,384.
    encode_row(b, std::vector<CellValue>(20000, Empty{}));
    flush_rows(*store, b);
    EXPECT_EQ(store->state.rows, k_max_rows);
    EXPECT_EQ(store->state.columns, k_max_columns);
}

// A writer that fills a state before its store exists ends with what flushing would have made.
TEST(FlushRows, AppendRowsMatchesFlush) {
    auto flushed = empty_store();
    SheetState state;
    RowBatch a, b;
    // Both paths receive the same rows in the same three batches of 100, so chunks, index, rows
    // and columns must match exactly.
    for (uint64_t r = 0; r < 300; ++r) {
        encode_row(a, row_of(r));
        encode_row(b, row_of(r));
        if (r % 100 == 99) {
            flush_rows(*flushed, a);
            append_rows(state, b);
        }
    }
    EXPECT_TRUE(b.offsets.empty());
    EXPECT_EQ(state.rows, flushed->state.rows);
    EXPECT_EQ(state.columns, flushed->state.columns);
    EXPECT_EQ(state.chunks, flushed->state.chunks);
    EXPECT_EQ(state.index, flushed->state.index);
}

TEST(SheetStore, HeaderFinishAndBuild) {
    auto store = empty_store();
    // A cap of 5,000,000 is clamped to 1,048,576; the second call replaces the whole header, so
    // the widths become empty.
    publish_sheet_header(*store, SheetHeader{{10, 0, 30}, 1, 2, 64}, 5000000);
    EXPECT_EQ(store->state.row_cap, k_max_rows);
    EXPECT_EQ(store->state.header.widths, (std::vector<uint32_t>{10, 0, 30}));
    publish_sheet_header(*store, SheetHeader{}, 12);
    EXPECT_EQ(store->state.row_cap, 12u);
    EXPECT_TRUE(store->state.header.widths.empty());
    finish_sheet(*store, "xlsx: first");
    // Finishing twice is allowed, and the later status replaces the earlier one.
    finish_sheet(*store, "xlsx: second");
    EXPECT_TRUE(store->state.done);
    EXPECT_EQ(store->state.final_status, "xlsx: second");

    std::vector<std::vector<CellValue>> rows;
    for (uint64_t r = 0; r < 5000; ++r) rows.push_back(row_of(r));
    rows.push_back({Shared{1}, Shared{0}, Shared{9}});
    std::vector<std::vector<CellExtra>> extras(2);
    extras[1].push_back({3, "=1+1"});
    // The extra at column 3 of row 1 widens the sheet to 4 columns although no row has more than 3
    // cells.
    auto built = build_sheet({"a", "b"}, rows, extras, {"zero", "one"}, numfmt::NumFmtTable());
    EXPECT_TRUE(built->state.done);
    EXPECT_FALSE(built->state.final_status);
    EXPECT_EQ(built->state.rows, 5001u);
    EXPECT_EQ(built->state.row_cap, 0u);
    EXPECT_EQ(built->state.columns, 4u);
    EXPECT_EQ(built->names, (std::vector<std::string>{"a", "b"}));
    auto r = render_rows(*built, 4999, 5);
    ASSERT_EQ(r.rows.size(), 2u);
    // Shared{9} is out of range for a two-string pool and renders empty; the row is shown 3 wide
    // because it has 3 cells.
    EXPECT_EQ(r.rows[1], (std::vector<std::string>{"one", "zero", ""}));
    auto e = render_rows(*built, 1, 1);
    ASSERT_EQ(e.extras.size(), 1u);
    EXPECT_EQ(e.extras[0], (RenderedExtra{0, 3, "=1+1"}));
}

TEST(StoreCell, LimitsAndDrops) {
    std::vector<std::vector<CellValue>> grid;
    uint64_t count = 0;
    // Empty text, Empty values, row 1,048,576 and column 16,384 are all dropped before any
    // allocation, so the grid and count stay untouched.
    EXPECT_TRUE(store_cell(grid, count, 0, 0, Text{""}));
    EXPECT_TRUE(store_cell(grid, count, 0, 0, Empty{}));
    EXPECT_TRUE(store_cell(grid, count, k_max_rows, 0, Number{1, 0}));
    EXPECT_TRUE(store_cell(grid, count, 0, k_max_columns, Number{1, 0}));
    EXPECT_TRUE(grid.empty());
    EXPECT_EQ(count, 0u);

    // Placing at row 2, column 3 grows rows 0 and 1 to nothing and row 2 to 4 cells, so only those
    // 4 are counted.
    EXPECT_TRUE(store_cell(grid, count, 2, 3, Number{1, 0}));
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(grid.size(), 3u);
    EXPECT_TRUE(grid[0].empty());
    EXPECT_EQ(grid[2].size(), 4u);
    EXPECT_TRUE(store_cell(grid, count, 2, 1, Bool{true}));  // inside the row: nothing new
    EXPECT_EQ(count, 4u);
    // Growing row 2 from 4 to 6 cells adds 2, bringing the count to 6.
    EXPECT_TRUE(store_cell(grid, count, 2, 5, Bool{true}));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(grid[2][1], CellValue(Bool{true}));

    count = 9999990;
    // Row 7 would add 11 cells, and 9,999,990 + 11 = 10,000,001 passes the limit, so the call
    // fails and the grid keeps its 3 rows.
    auto r = store_cell(grid, count, 7, 10, Number{1, 0});  // 11 new cells
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sheet: allocated cells exceed the 10000000 cell limit");
    EXPECT_EQ(grid.size(), 3u);
    // Overwriting an existing cell adds nothing and still succeeds at the limit; with the count
    // already past it, growing a row fails.
    EXPECT_TRUE(store_cell(grid, count, 2, 3, Text{"replaced"}));
    EXPECT_EQ(grid[2][3], CellValue(Text{"replaced"}));
    count = 10000001;
    EXPECT_FALSE(store_cell(grid, count, 2, 6, Number{1, 0}));
}

// One writer publishing batches while several readers wait for windows and render them: every
// rendered row must be whole and carry its own row number, and rows must never go backwards.
TEST(SheetStore, ConcurrentReadersSeeWholeRows) {
    auto store = std::shared_ptr<SheetStore>(empty_store());
    constexpr uint64_t total = 20000;
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Each reader is seeded with its index, so its windows repeat from run to run.
            std::mt19937_64 rng(t);
            uint64_t seen = 0;
            for (;;) {
                // Starts reach up to 49 rows past the total, so some windows end beyond the last
                // row; only finish_sheet wakes those waits, as the 30-second deadline is a
                // fallback.
                uint64_t start = rng() % (total + 50);
                uint64_t count = 1 + rng() % 200;
                wait_for_rows(*store, start + count,
                              std::chrono::steady_clock::now() + std::chrono::seconds(30));
                RenderedRows r;
                bool done;
                uint64_t rows;
                {
                    std::lock_guard lock(store->mu);
                    r = render_rows_locked(*store, start, count);
                    done = store->state.done;
                    rows = store->state.rows;
                }
                if (rows < seen) ++failures;
                seen = rows;
                // The expected row count is the window clamped to the stored rows, e.g. start
                // 19,990 with count 100 and 20,000 rows gives 10, and a start past the end gives
                // 0.
                uint64_t want = std::min(start + count, rows) - std::min(start, rows);
                if (r.rows.size() != want) ++failures;
                for (size_t i = 0; i < r.rows.size(); ++i) {
                    const uint64_t row = start + i;
                    const auto& cells = r.rows[i];
                    if (cells.size() != 2 || cells[0] != fmt::format_int(row).str() ||
                        cells[1] != fmt::format("r{}", row))
                        ++failures;
                }
                // A reader stops only after a snapshot that was already done, so its last pass
                // sees all 20,000 rows.
                if (done) break;
            }
        });
    }
    RowBatch b;
    uint64_t r = 0;
    while (r < total) {
        // Small batches of 64 first, then batches of 1,024, cover both index boundaries and larger
        // flushes.
        const uint64_t batch = r < 1024 ? 64 : 1024;
        for (uint64_t i = 0; i < batch && r < total; ++i, ++r) encode_row(b, row_of(r));
        flush_rows(*store, b);
        // Republishing the header every 4,096 rows adds broadcasts that do not change the row
        // count, so readers also wake with nothing new to read.
        if (r % 4096 == 0) publish_sheet_header(*store, SheetHeader{}, total);
    }
    finish_sheet(*store, std::nullopt);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // This read takes no lock, as every reader has been joined.
    EXPECT_EQ(store->state.rows, total);
}

}  // namespace
}  // namespace kiv::sheet
