#include "sheet/render.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace kiv::sheet {
namespace {

using Rows = std::vector<std::vector<std::string>>;

std::unique_ptr<SheetStore> store_with(std::vector<std::vector<CellValue>> rows,
                                       bool date1904 = false) {
    numfmt::NumFmtTable formats =
        numfmt::compile_numfmts({{164, "0.00"}}, {0, 14, 164, 100, 22}, date1904);
    return build_sheet({"S"}, rows, {}, {"alpha", "\xce\xb2"}, std::move(formats));
}

TEST(RenderRows, CellTexts) {
    auto s =
        store_with({{Text{"t"}, Shared{0}, Shared{1}, Shared{2}, Bool{true}, Bool{false}, Empty{}},
                    {Number{60, 1}, Number{2.675, 2}, Number{2.675, 3}, Number{2.675, 99},
                     Number{0.1 + 0.2, 0}},
                    {Decimal{1234, 2, 2}, Number{45000.75, 4}, Number{-1, 1},
                     Number{std::numeric_limits<double>::infinity(), 2}}});
    auto r = render_rows(*s, 0, 10);
    EXPECT_EQ(r.rows, (Rows{{"t", "alpha", "\xce\xb2", "", "TRUE", "FALSE", ""},
                            {"1900-02-29", "2.68", "2.675", "2.675", "0.3"},
                            {"12.34", "2023-03-15 18:00", "-1", "#NUM!"}}));
    EXPECT_TRUE(r.extras.empty());
    auto s1904 = store_with({{Number{0, 1}}}, true);
    EXPECT_EQ(render_rows(*s1904, 0, 1).rows, (Rows{{"1904-01-01"}}));
}

TEST(RenderRows, Windows) {
    std::vector<std::vector<CellValue>> rows;
    std::vector<std::vector<CellExtra>> extras(300);
    for (uint64_t r = 0; r < 300; ++r) rows.push_back({Number{static_cast<double>(r), 0}});
    extras[130] = {{0, "=A130"}, {2, "=C"}};
    extras[131] = {{1, "=B"}};
    auto s = build_sheet({"S"}, rows, extras, {}, numfmt::NumFmtTable());
    struct Case {
        uint64_t start, count;
        size_t n;
        std::string first;
    };
    const Case cases[] = {
        {0, 0, 0, ""},
        {300, 5, 0, ""},
        {1000, 5, 0, ""},
        {299, 5, 1, "299"},
        {100, 36, 36, "100"},  // starts from the index entry of row 64
        {127, 2, 2, "127"},
        {5, std::numeric_limits<uint64_t>::max(), 295, "5"},  // saturating end
    };
    for (const auto& c : cases) {
        auto r = render_rows(*s, c.start, c.count);
        ASSERT_EQ(r.rows.size(), c.n) << c.start;
        if (c.n) {
            EXPECT_EQ(r.rows[0][0], c.first);
            EXPECT_EQ(r.rows.back()[0], fmt::format_int(c.start + c.n - 1).str());
        }
    }
    auto r = render_rows(*s, 129, 3);
    EXPECT_EQ(r.extras, (std::vector<RenderedExtra>{{1, 0, "=A130"}, {1, 2, "=C"}, {2, 1, "=B"}}));
    EXPECT_EQ(r.rows[1], (std::vector<std::string>{"130", "", ""}));
}

TEST(RenderRows, DamagedChunks) {
    // Row 0 fine, row 1 holds a text with bad UTF-8 followed by a good cell, row 2 fine.
    auto s =
        store_with({{Number{1, 0}}, {Text{"ok"}, Text{"\xc3\x28"}, Text{"lost"}}, {Number{3, 0}}});
    auto r = render_rows(*s, 0, 3);
    EXPECT_EQ(r.rows, (Rows{{"1"}, {"ok"}, {"3"}}));
    // Skipping rows before the window past the bad cell still finds row 2.
    EXPECT_EQ(render_rows(*s, 2, 1).rows, (Rows{{"3"}}));

    // A broken tag ends the walk, keeping what was read of that row.
    auto t = store_with({{Number{1, 0}}, {Number{2, 0}, Number{5, 0}}, {Number{3, 0}}});
    {
        std::lock_guard lock(t->mu);
        ChunkBytes& c = t->state.chunks[0];
        // Row 1 is "02 02 04 00 02 0A 00": make its second cell's tag 0x09.
        size_t at = c.find(std::string("\x02\x02\x04\x00\x02\x0a\x00", 7));
        ASSERT_NE(at, std::string::npos);
        c[at + 4] = '\x09';
    }
    EXPECT_EQ(render_rows(*t, 0, 3).rows, (Rows{{"1"}, {"2"}}));
    EXPECT_EQ(render_rows(*t, 2, 1).rows, Rows{});  // skipping hits the broken row

    // A run of empty cells longer than its row, or a row wider than the sheet made of runs,
    // ends the walk instead of asking for a mountain of empty texts.
    const std::pair<std::string, Rows> runs[] = {
        {std::string("\x02\x08\x03", 3), Rows{{"1"}, {}}},
        {std::string("\x80\x80\x80\x80\x10\x08\x80\x80\x01\x08\x80\x80\x01", 13), Rows{{"1"}}},
    };
    for (const auto& [row, want] : runs) {
        auto w = store_with({{Number{1, 0}}, {Number{2, 0}}});
        {
            std::lock_guard lock(w->mu);
            ChunkBytes& c = w->state.chunks[0];
            c.resize(c.size() - 4);  // row 1 was "01 02 04 00"
            c += row;
        }
        EXPECT_EQ(render_rows(*w, 0, 2).rows, want);
    }

    // A missing chunk or index entry gives what could be read.
    auto u = store_with({{Number{1, 0}}});
    {
        std::lock_guard lock(u->mu);
        u->state.index.clear();
    }
    EXPECT_EQ(render_rows(*u, 0, 1).rows, Rows{});
    auto v = store_with({{Number{1, 0}}});
    {
        std::lock_guard lock(v->mu);
        v->state.chunks.clear();
    }
    EXPECT_EQ(render_rows(*v, 0, 1).rows, Rows{});
}

// A cell holds at most 32,767 characters (UTF-16 units): a longer text, shared or inline, is cut
// there when stored and ends in the mark; a text that fits, however many bytes, is kept whole.
TEST(CellTexts, LongTextsAreCutAtTheFormatsLimitWithAMark) {
    const std::string mark(k_cut_mark);
    const std::string cjk = "\xe6\x97\xa5";        // one unit, three bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // two units, four bytes
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"ASCII at the limit", std::string(32767, 'a'), std::string(32767, 'a')},
        {"ASCII one past", std::string(32768, 'a'), std::string(32767, 'a') + mark},
        {"a megabyte", std::string(1 << 20, 'a'), std::string(32767, 'a') + mark},
        {"three-byte characters at the limit",
         [&] {
             std::string t;
             for (int i = 0; i < 32767; ++i) t += cjk;
             return t;
         }(),
         [&] {
             std::string t;
             for (int i = 0; i < 32767; ++i) t += cjk;
             return t;
         }()},
        {"a pair of units is never split", std::string(32766, 'a') + emoji + "b",
         std::string(32766, 'a') + mark},
        {"a pair just fits", std::string(32765, 'a') + emoji + "b",
         std::string(32765, 'a') + emoji + mark},
    };
    for (const Case& c : cases) {
        auto s =
            build_sheet({"S"}, {{Text{c.text}, Shared{0}}}, {}, {c.text}, numfmt::NumFmtTable());
        EXPECT_EQ(render_rows(*s, 0, 1).rows, (Rows{{c.shown, c.shown}})) << c.what;
        std::string cut = c.text;
        cut_cell_text(cut);
        EXPECT_EQ(cut, c.shown) << c.what;
    }
}

// A window of rows ends before the row that would take its JSON past the budget; the first row
// always comes, cut at the budget (and said so) only when it alone is larger.
TEST(RenderJson, AWindowEndsAtItsByteBudget) {
    const std::string ten(10, 'x');
    std::vector<std::vector<CellValue>> rows(6, {Text{ten}, Text{ten}});  // 27 bytes a row
    std::vector<std::vector<CellExtra>> extras(6, {CellExtra{0, "=F"}});
    auto s = build_sheet({"S"}, rows, extras, {}, numfmt::NumFmtTable());
    const std::string row = "[\"" + ten + "\",\"" + ten + "\"]";
    std::lock_guard lock(s->mu);
    struct Case {
        uint64_t start, count, budget;
        int rows;
    } cases[] = {
        {0, 6, 1000, 6}, {0, 6, 27, 1}, {0, 6, 60, 2}, {0, 6, 83, 3}, {4, 6, 83, 2}, {2, 3, 55, 2},
    };
    for (const Case& c : cases) {
        RenderedJson got = render_rows_json_locked(*s, c.start, c.count, c.budget);
        std::string want = row;
        for (int i = 1; i < c.rows; ++i) want += "," + row;
        EXPECT_EQ(got.rows, want) << c.start << " " << c.budget;
        EXPECT_EQ(got.extras.size(), std::size_t(c.rows)) << c.start << " " << c.budget;
        EXPECT_FALSE(got.cut_row);
    }
    // A first row larger than the budget: texts cut where it ends, later cells only marked.
    RenderedJson cut = render_rows_json_locked(*s, 3, 2, 8);
    EXPECT_EQ(cut.rows, "[\"xxxxxxx\xe2\x80\xa6\",\"\xe2\x80\xa6\"]");
    EXPECT_EQ(cut.cut_row, 3u);
    EXPECT_EQ(cut.extras.size(), 1u);
}

}  // namespace
}  // namespace kiv::sheet
