#include "iwork/iwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "iwork/numbers.h"
#include "iwork/test_writer.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::iwork {
namespace {

using namespace testing;
using namespace std::string_literals;
using zip::testing::make_zip;

std::string rendered(const CellRec& c) {
    std::string out;
    render_record(cell(c), out);
    return out;
}

TEST(NumbersCells, EveryKindRendersAsShown) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        CellRec rec;
        std::string text;
    } cases[] = {
        {"decimal 123.45", {.type = 2, .decimal = decimal128(12345, 6174)}, "123.45"},
        {"decimal 1.00", {.type = 2, .decimal = decimal128(100, 6174)}, "1"},
        {"decimal 0.005", {.type = 10, .decimal = decimal128(5, 6173)}, "0.005"},
        {"decimal 1200", {.type = 2, .decimal = decimal128(12, 6178)}, "1200"},
        {"decimal -1200", {.type = 2, .decimal = decimal128(12, 6178, true)}, "-1200"},
        {"decimal zero with a positive exponent",
         {.type = 2, .decimal = decimal128(0, 6180, true)},
         "0"},
        {"decimal zero with a huge exponent", {.type = 2, .decimal = decimal128(0, 16000)}, "0"},
        {"decimal -0.000", {.type = 2, .decimal = decimal128(0, 6173, true)}, "0"},
        {"decimal past 10^40", {.type = 2, .decimal = decimal128(15, 6226)}, "1.5E+51"},
        {"decimal wins over the double",
         {.type = 2, .decimal = decimal128(7, 6176), .number = 9},
         "7"},
        {"double", {.type = 2, .number = 0.1}, "0.1"},
        {"number without value", {.type = 2}, ""},
        {"date 0", {.type = 5, .date = 0.0}, "2001-01-01"},
        {"date rounds to the next day", {.type = 5, .date = 86399.6}, "2001-01-02"},
        {"date before 2001", {.type = 5, .date = -1.0}, "2000-12-31 23:59:59"},
        {"date with minutes", {.type = 5, .date = 731341807.0 - 7}, "2024-03-05 14:30"},
        {"date with seconds", {.type = 5, .date = 731341807.0}, "2024-03-05 14:30:07"},
        {"date not finite", {.type = 5, .date = nan}, ""},
        {"boolean without double", {.type = 6}, "FALSE"},
        {"boolean true", {.type = 6, .number = 1.0}, "TRUE"},
        {"duration", {.type = 7, .number = 3723.0}, "1:02:03"},
        {"negative duration rounds away from zero", {.type = 7, .number = -59.5}, "-0:01:00"},
        {"duration past a day", {.type = 7, .number = 97200.0}, "27:00:00"},
        {"duration not finite", {.type = 7, .number = INFINITY}, ""},
        {"error", {.type = 8}, "#ERROR"},
        {"a version-5 layout under version 4", {.type = 2, .version = 4, .number = 1.0}, ""},
        {"version 6", {.type = 2, .version = 6, .number = 1.0}, ""},
        {"unknown type", {.type = 4, .number = 1.0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(rendered(c.rec), c.text) << c.name;
    // The decimal flag moves the next value to offset 28 even when the record is too short.
    std::string shortened = cell({.type = 2, .decimal = decimal128(1, 6176)}).substr(0, 20);
    shortened[8] = 0x03;
    std::string out;
    render_record(shortened, out);
    EXPECT_EQ(out, "");
    render_record("\x05\x02", out);
    EXPECT_EQ(out, "");
}

class Docs : public ::testing::Test {
  protected:
    // A single-file package holding the objects; the extension picks the road.
    std::string package(const std::string& name, const std::vector<Obj>& objs) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary)
            << make_zip({{.name = "Index/Document.iwa", .data = iwa(records(objs))}});
        return p;
    }
    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

// Numbers objects.
std::string list_entry(std::uint64_t key, const std::string& body) {
    return fb(3, fv(1, key) + body);
}
std::string model(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                  const std::string& store) {
    return fb(8, name) + fv(7, cols) + fv(6, rows) + fb(4, store);
}
std::string store(std::optional<std::uint64_t> strings, std::optional<std::uint64_t> rich,
                  const std::string& tiles) {
    return (strings ? fb(4, fv(1, *strings)) : ""s) + (rich ? fb(17, fv(1, *rich)) : ""s) +
           fb(3, tiles);
}
std::string tile_entry(std::uint64_t number, std::uint64_t tile) {
    return fb(1, fv(1, number) + ref(2, tile));
}
std::string text_cell(std::uint32_t key) {
    return cell({.type = 3, .string_key = key});
}

using Numbers = Docs;

TEST_F(Numbers, TablesFromSheetsListsAndTiles) {
    std::vector<Obj> objs = {
        {.id = 1, .type = 1, .payload = ref(1, 2) + ref(1, 2) + ref(1, 404)},
        {.id = 2, .type = 2, .payload = ref(2, 3) + ref(2, 4) + ref(2, 5)},
        {.id = 3, .type = 6000, .payload = ref(2, 10)},
        {.id = 4, .type = 6000, .payload = ref(2, 10)},  // the same table again
        {.id = 5, .type = 7, .payload = ref(2, 11)},     // not a table object
        {.id = 11, .type = 6001, .payload = model("Second", 5, 0, store({}, {}, ""))},
        {.id = 10,
         .type = 6001,
         .payload = model("T&1", 3, 3, store(50, 60, fv(2, 256) + tile_entry(0, 100)))},
        {.id = 50, .type = 6005, .payload = list_entry(1, fb(3, "a<b")) + ref(4, 51) + ref(4, 404)},
        {.id = 51,
         .type = 6005,
         .payload = list_entry(2, fb(3, "line\nbreak")) + list_entry(1, fb(3, "a<b"))},
        {.id = 60, .type = 6005, .payload = list_entry(7, ref(9, 61)) + list_entry(8, ref(9, 404))},
        {.id = 61, .type = 6218, .payload = fb(1, fv(1, 62))},
        {.id = 62, .type = 2001, .payload = fb(3, "rich\n") + fb(3, "text\u2029")},
        {.id = 100,
         .type = 6002,
         .payload =
             fb(5,
                row_record(0, {text_cell(1), cell({.type = 2, .number = 1.5}), "", text_cell(2)})) +
             fb(5, row_record(1, {"", cell({.type = 9, .rich_key = 7}), text_cell(99)}, true)) +
             fb(5, row_record(9, {text_cell(1)})) + fb(5, row_record(2, {text_cell(2)})) +
             fb(5, row_record(0, {"", cell({.type = 8})}))},
    };
    auto html = convert_iwork(package("t.Numbers", objs));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(*html,
              "<h2>T&amp;1</h2><table>"
              "<tr><td>a&lt;b</td><td>#ERROR</td><td></td></tr>"
              "<tr><td></td><td>rich<br>text</td><td></td></tr>"
              "<tr><td>line<br>break</td><td></td><td></td></tr></table>"
              "<h2>Second</h2><table><tr></tr><tr></tr><tr></tr><tr></tr><tr></tr></table>");
    // The same package under another extension takes the presentation road.
    auto other = convert_iwork(package("t.numbers.zip", objs));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, "<p>rich</p>\n<p>text</p>\n");
}

TEST_F(Numbers, TileNumbersOffsetsAndOrder) {
    // Row 3 of tile 2 (256 rows a tile) is row 515; records out of order still end sorted.
    std::vector<Obj> objs = {
        {.id = 10,
         .type = 6001,
         .payload = model("t", 600, 2, store({}, {}, tile_entry(2, 100) + tile_entry(0, 101)))},
        {.id = 100,
         .type = 6002,
         .payload = fb(5, row_record(3, {cell({.type = 2, .number = 42})}))},
        {.id = 101,
         .type = 6002,
         .payload = fb(5, row_record(1, {"", cell({.type = 2, .number = 2})})) +
                    fb(5, row_record(1, {cell({.type = 2, .number = 1})}))},
    };
    auto html = convert_iwork(package("t.numbers", objs));
    ASSERT_TRUE(html) << html.error();
    std::size_t at = html->find("<td>42</td>");
    ASSERT_NE(at, std::string::npos);
    std::size_t rows = 0;
    for (std::size_t p = html->find("<tr>"); p < at; p = html->find("<tr>", p + 1)) ++rows;
    EXPECT_EQ(rows, 516u);
    EXPECT_NE(html->find("<tr><td></td><td></td></tr><tr><td>1</td><td>2</td></tr>"),
              std::string::npos);
}

// A cell record of the layout before version 5: the version, the type (at 1 in version 4, else
// at 2), the flags at 4, then the words and values (from 12; from 8 up to version 1).
std::string old_cell(std::uint8_t version, std::uint8_t type, std::uint32_t flags,
                     const std::string& values) {
    std::string s(version > 1 ? 12 : 8, '\0');
    s[0] = static_cast<char>(version);
    s[version >= 4 ? 1 : 2] = static_cast<char>(type);
    s.replace(4, 4, le(flags, 4));
    return s + values;
}

// A row record as Numbers 3 writes it: only the older storage (fields 3 and 4).
std::string old_row_record(std::uint64_t row, const std::vector<std::string>& cells_in_row) {
    std::string storage, offsets;
    for (const std::string& c : cells_in_row) {
        offsets += le(c.empty() ? 0xFFFF : storage.size(), 2);
        storage += c;
    }
    return fv(1, row) + fb(3, storage) + fb(4, offsets);
}

TEST_F(Numbers, CellsOfTheStorageBeforeVersion5) {
    // The real Numbers 3 file: its values, as numbers2csv reads them (which shows them through
    // their formats: 57%, 01/03/12, 3.4e+06, 1 for the checkbox).
    auto real =
        convert_iwork(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/iwork/numbers3-file.numbers");
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(*real,
              "<h2>Table 1</h2><table>"
              "<tr><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td>"
              "<td></td></tr>"
              "<tr><td></td><td>automatic</td><td>1</td><td>22</td><td>0.57</td><td>0.54</td>"
              "<td>234</td><td>3400000</td><td>text</td></tr>"
              "<tr><td></td><td>2012-01-03</td><td>82944:00:00</td><td>TRUE</td><td>3</td>"
              "<td>77</td><td>10</td><td>3</td><td></td></tr></table>");

    // Every version's layout: what precedes a value is counted from the flags.
    std::vector<std::string> cells = {
        // Version 3: style and format words, the number, a trailing format word.
        old_cell(3, 2, 0x26, le(7, 4) + le(1, 4) + dbl(1.5) + le(1, 4)),
        // Version 4 (the type at 1): a style word, the comment word, then the string key.
        old_cell(4, 3, 0x1012, le(9, 4) + le(3, 4) + le(1, 4)),
        // The rich-text key comes before the comment word.
        old_cell(4, 9, 0x1200, le(7, 4) + le(2, 4)),
        // Version 1: values from 8, and 0x100 counts as a word there.
        old_cell(1, 5, 0x142, le(1, 4) + le(2, 4) + dbl(0)),
        old_cell(2, 6, 0x20, dbl(1)),
        // 0x800 counts as a word from version 2 on.
        old_cell(3, 7, 0x820, le(0, 4) + dbl(3723)),
        // A number cut short is no value; an empty cell of the placeholder kind is empty.
        old_cell(3, 2, 0x20, dbl(5).substr(0, 7)),
        std::string("\x04\0\0\0\0\0\0\0\0\0\0\0", 12),
    };
    std::vector<Obj> objs = {
        {.id = 10, .type = 6001, .payload = model("t", 2, 8, store(50, 60, tile_entry(0, 100)))},
        {.id = 50, .type = 6005, .payload = list_entry(1, fb(3, "one"))},
        {.id = 60, .type = 6005, .payload = list_entry(7, ref(9, 61))},
        {.id = 61, .type = 6218, .payload = fb(1, fv(1, 62))},
        {.id = 62, .type = 2001, .payload = fb(3, "rich")},
        // Row 1 as later files write it: the version-5 storage holds the cells, the older one
        // placeholders.
        {.id = 100,
         .type = 6002,
         .payload = fb(5, old_row_record(0, cells)) +
                    fb(5, row_record(1, {cell({.type = 2, .number = 42})}) + fb(3, cells.back()) +
                              fb(4, le(0, 2)))},
    };
    auto html = convert_iwork(package("t.numbers", objs));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(*html,
              "<h2>t</h2><table>"
              "<tr><td>1.5</td><td>one</td><td>rich</td><td>2001-01-01</td><td>TRUE</td>"
              "<td>1:02:03</td><td></td><td></td></tr>"
              "<tr><td>42</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td>"
              "</tr></table>");
}

TEST_F(Numbers, Failures) {
    auto big = [](std::uint64_t id, const char* name) {
        return Obj{.id = id, .type = 6001, .payload = model(name, 3000, 2000, store({}, {}, ""))};
    };
    std::string huge(1 << 20, 'x');
    std::string rows;
    for (int r = 0; r < 300; ++r) rows += fb(5, row_record(r, {text_cell(1)}));
    // Tiles named over and over: 4,096 entries naming one tile of 20,000 row records.
    std::string many_rows, many_tiles;
    for (int r = 0; r < 20000; ++r) many_rows += fb(5, fv(1, 0));
    for (int t = 0; t < 4096; ++t) many_tiles += tile_entry(t + 1, 100);
    struct Case {
        const char* name;
        std::vector<Obj> objs;
        std::string error;
    } cases[] = {
        {"two tables of 3,000 x 2,000",
         {big(1, "first"), big(2, "second")},
         "iwork: table second: document exceeds the 10000000 cell limit"},
        {"no data store",
         {{.id = 1, .type = 6001, .payload = fb(8, "x") + fv(6, 1)}},
         "iwork: table x: no data store"},
        {"no table",
         {{.id = 1, .type = 1, .payload = ref(1, 2)}},
         "numbers: no tables in this document"},
        {"one large text in every row",
         {{.id = 1, .type = 6001, .payload = model("t", 300, 1, store(5, {}, tile_entry(0, 6)))},
          {.id = 5, .type = 6005, .payload = list_entry(1, fb(3, huge))},
          {.id = 6, .type = 6002, .payload = rows}},
         "iwork: table output exceeds the 268435456 byte limit"},
        {"tiles named over and over",
         {{.id = 1, .type = 6001, .payload = model("t", 1, 1, store({}, {}, many_tiles))},
          {.id = 100, .type = 6002, .payload = many_rows}},
         "iwork: document exceeds the 67108864 step limit"},
    };
    for (const Case& c : cases) {
        auto r = convert_iwork(package("f.numbers", c.objs));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// A file that is no archive at all (one in Apple's LZFSE block format, as some Numbers versions
// keep their edit history) is left out when nothing read needs it, in a zip and in a folder; when
// a table or the slides need an object it may have held, the document fails with its name.
TEST_F(Docs, UndecodableFilesAreLeftOutUnlessNeeded) {
    const std::string lzfse = "bvxn\x10\0\0\0history"s;
    const std::string sheet = iwa(records({
        {.id = 1, .type = 1, .payload = ref(1, 2)},
        {.id = 2, .type = 2, .payload = ref(2, 3)},
        {.id = 3, .type = 6000, .payload = ref(2, 10)},
        {.id = 10, .type = 6001, .payload = model("T", 1, 1, store(50, {}, tile_entry(0, 100)))},
    }));
    // The table's text list is read whole whether or not a cell names it.
    const std::string list =
        iwa(records({{.id = 50, .type = 6005, .payload = list_entry(1, fb(3, "a"))}}));
    auto tile_of = [](const std::string& c) {
        return iwa(records({{.id = 100, .type = 6002, .payload = fb(5, row_record(0, {c}))}}));
    };
    const std::string tile = tile_of(cell({.type = 2, .number = 7}));
    const std::string deck = iwa(records({
        {.id = 1, .type = 1, .payload = ref(2, 2)},
        {.id = 2, .type = 2, .payload = fb(3, ref(2, 10))},
        {.id = 10, .type = 4, .payload = ref(2, 11)},
    }));
    // The slide's shape refers to its text and to a style kept in the stylesheet.
    const std::string slide = iwa(records({
        {.id = 11, .type = 5, .payload = ref(42, 31)},
        {.id = 31, .type = 2011, .refs = {500, 30}},
        {.id = 30, .type = 2001, .payload = fb(3, "Hello")},
    }));
    const std::string damaged = iwa(varint(40) + "short");  // a record header past the end
    const std::string table = "<h2>T</h2><table><tr><td>7</td></tr></table>";
    const std::string slides = "<h2>Slide 1</h2>\n<p>Hello</p>\n";
    struct Case {
        const char* name;
        const char* ext;
        std::vector<std::pair<std::string, std::string>> files;  // under Index/
        std::string html;                                        // empty: fails with `error`
        std::string error;
    } cases[] = {
        {"a Numbers file's edit history",
         ".numbers",
         {{"Document.iwa", sheet}, {"Tables/Tile.iwa", tile}, {"OperationStorage.iwa", lzfse}},
         table,
         ""},
        {"a side file whose records are damaged",
         ".numbers",
         {{"Document.iwa", sheet}, {"Tables/Tile.iwa", tile}, {"Metadata.iwa", damaged}},
         table,
         ""},
        {"a Keynote file's edit history and stylesheet",
         ".key",
         {{"Document.iwa", deck},
          {"DocumentStylesheet.iwa", lzfse},
          {"OperationStorage.iwa", lzfse},
          {"Slide.iwa", slide}},
         slides,
         ""},
        {"a text list no cell uses",
         ".numbers",
         {{"Document.iwa", sheet}, {"Tables/DataList.iwa", lzfse}, {"Tables/Tile.iwa", tile}},
         table,
         ""},
        {"the text list of a cell",
         ".numbers",
         {{"Document.iwa", sheet},
          {"Tables/DataList.iwa", lzfse},
          {"Tables/Tile.iwa", tile_of(text_cell(1))}},
         "",
         "iwork: Index/Tables/DataList.iwa: snappy: unknown chunk type 98"},
        {"the tile of a table",
         ".numbers",
         {{"Document.iwa", sheet}, {"OperationStorage.iwa", lzfse}, {"Tables/Tile.iwa", lzfse}},
         "",
         "iwork: Index/OperationStorage.iwa: snappy: unknown chunk type 98; also not decoded: "
         "Index/Tables/Tile.iwa"},
        {"the document",
         ".numbers",
         {{"Document.iwa", lzfse}, {"Tables/Tile.iwa", tile}},
         "",
         "iwork: Index/Document.iwa: snappy: unknown chunk type 98"},
        {"a slide",
         ".key",
         {{"Document.iwa", deck}, {"Slide.iwa", damaged}},
         "",
         "iwork: Index/Slide.iwa: iwa: truncated archive header"},
        {"every file",
         ".numbers",
         {{"Document.iwa", lzfse}},
         "",
         "iwork: Index/Document.iwa: snappy: unknown chunk type 98"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string ext = c.ext;
        std::vector<zip::testing::ZipItem> entries;
        std::string folder = dir_ + "/f" + std::to_string(n) + ext;
        for (const auto& [name, bytes] : c.files) {
            entries.push_back({.name = "Index/" + name, .data = bytes});
            tmp_.write(folder.substr(dir_.size() + 1) + "/Index/" + name, bytes);
        }
        std::string zipped = dir_ + "/z" + std::to_string(n++) + ext;
        std::ofstream(zipped, std::ios::binary) << make_zip(entries);
        for (const std::string& path : {zipped, folder}) {
            auto html = convert_iwork(path);
            if (c.html.empty()) {
                ASSERT_FALSE(html) << c.name << " in " << path;
                EXPECT_EQ(html.error(), c.error) << c.name << " in " << path;
            } else {
                ASSERT_TRUE(html) << c.name << " in " << path << ": " << html.error();
                EXPECT_EQ(*html, c.html) << c.name;
            }
        }
    }
}

TEST_F(Numbers, RichTextsAreDecodedOncePerStorage) {
    // 100,000 keys naming one 4 MiB text: shared, not copied per key.
    std::string list;
    for (int k = 0; k < 100000; ++k) list += list_entry(k, ref(9, 61));
    std::vector<Obj> objs = {
        {.id = 1, .type = 6001, .payload = model("t", 1, 1, store({}, 60, tile_entry(0, 6)))},
        {.id = 60, .type = 6005, .payload = list},
        {.id = 61, .type = 6218, .payload = fb(1, fv(1, 62))},
        {.id = 62, .type = 2001, .payload = fb(3, std::string(4 << 20, 'r') + "\n")},
        {.id = 6,
         .type = 6002,
         .payload = fb(5, row_record(0, {cell({.type = 9, .rich_key = 99999})}))},
    };
    auto html = convert_iwork(package("r.numbers", objs));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(html->size(), (4u << 20) + 43);
}

TEST(TextHtml, Paragraphs) {
    struct Case {
        std::string text;
        std::string html;
    } cases[] = {
        {"a\u2028b", "<p>a<br>b</p>\n"},
        {"x<y & z>", "<p>x&lt;y &amp; z&gt;</p>\n"},
        {"\uFFFC", ""},
        {"one\ntwo\u2029three\x04"
         "four\x05"
         "five\x0C",
         "<p>one</p>\n<p>two</p>\n<p>three</p>\n<p>four</p>\n<p>five</p>\n"},
        {" \t\u3000\n\u2028\nreal", "<p>real</p>\n"},
        {"tab\there\x01\r\x7F", "<p>tab\there\x7F</p>\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        iwork_text_html(c.text, out);
        EXPECT_EQ(out, c.html) << c.text;
    }
}

using Presentations = Docs;

std::vector<Obj> deck() {
    return {
        {.id = 1, .type = 1, .payload = fv(2, 5) + ref(2, 2)},
        {.id = 2, .type = 2, .payload = fb(3, ref(2, 10) + ref(2, 20) + ref(2, 404))},
        {.id = 10, .type = 4, .payload = ref(2, 11) + ref(1, 12) + ref(1, 10)},
        {.id = 12, .type = 4, .payload = ref(2, 999)},
        {.id = 13, .type = 4, .payload = fv(1, 3)},  // no slide: no entry
        {.id = 20, .type = 4, .payload = ref(2, 21) + ref(1, 13)},
        {.id = 11, .type = 5, .payload = ref(5, 30) + ref(42, 31) + ref(7, 35)},
        {.id = 31, .type = 3000, .payload = "", .refs = {32, 11, 33, 30, 31}},
        {.id = 32,
         .type = 2001,
         .payload = fb(3,
                       "Body a\u2028"
                       "b\nx<y")},
        {.id = 33, .type = 15, .refs = {35}},
        {.id = 30, .type = 2005, .payload = fb(3, "Title")},
        {.id = 21, .type = 6, .payload = ref(7, 34) + ref(6, 36)},
        {.id = 34, .type = 2001, .payload = fb(3, "Second")},
        {.id = 35, .type = 2001, .payload = fb(3, "hidden")},
        {.id = 36, .type = 2001, .payload = fb(3, "\uFFFC")},
    };
}

TEST_F(Presentations, SlidesInTreeOrderAndPagesFallback) {
    auto html = convert_iwork(package("d.key", deck()));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(*html,
              "<h2>Slide 1</h2>\n<p>Title</p>\n<p>Body a<br>b</p>\n<p>x&lt;y</p>\n"
              "<h2>Slide 2</h2>\n"
              "<h2>Slide 3</h2>\n<p>Second</p>\n");
    // Without the show every text storage is written in object order.
    std::vector<Obj> pages = deck();
    pages[0].payload = "";
    auto text = convert_iwork(package("d.pages", pages));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text,
              "<p>Body a<br>b</p>\n<p>x&lt;y</p>\n<p>Title</p>\n<p>Second</p>\n<p>hidden</p>\n");
    auto empty = convert_iwork(package("e.pages", {{.id = 1, .type = 7}}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, "");
}

TEST_F(Presentations, RootNodeInFieldOne) {
    // Keynote 6 keeps one root node in the slide tree's field 1; it has no slide of its own and
    // its children are the slides. The theme's placeholder texts are on no slide.
    std::vector<Obj> deck = {
        {.id = 1, .type = 1, .payload = ref(2, 2)},
        {.id = 2, .type = 2, .payload = fb(3, ref(1, 10))},
        {.id = 10, .type = 4, .payload = ref(1, 11) + ref(1, 12)},
        {.id = 11, .type = 4, .payload = ref(2, 20)},
        {.id = 12, .type = 4, .payload = ref(2, 21)},
        {.id = 20, .type = 5, .payload = ref(5, 30)},
        {.id = 21, .type = 5, .payload = ref(6, 31)},
        {.id = 30, .type = 2001, .payload = fb(3, "Hello")},
        {.id = 31, .type = 2001, .payload = fb(3, "World")},
        {.id = 40, .type = 2001, .payload = fb(3, "Title Text")},
    };
    auto html = convert_iwork(package("k6.key", deck));
    ASSERT_TRUE(html) << html.error();
    EXPECT_EQ(*html, "<h2>Slide 1</h2>\n<p>Hello</p>\n<h2>Slide 2</h2>\n<p>World</p>\n");
    // The real file: one slide whose title and body were left empty.
    auto real =
        convert_iwork(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/iwork/keynote6-file.key");
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(*real, "<h2>Slide 1</h2>\n");
}

TEST_F(Presentations, RepeatsEndWithTheirText) {
    // 300 slide nodes naming one slide that shows a 1 MiB text: held to the output limit.
    std::vector<Obj> big = {
        {.id = 1, .type = 1, .payload = ref(2, 2)},
        {.id = 3, .type = 5, .payload = ref(5, 4)},
        {.id = 4, .type = 2001, .payload = fb(3, std::string(1 << 20, 'w'))},
    };
    std::string roots;
    for (int n = 0; n < 300; ++n) {
        roots += ref(2, 100 + n);
        big.push_back({.id = 100u + n, .type = 4, .payload = ref(2, 3)});
    }
    big.push_back({.id = 2, .type = 2, .payload = fb(3, roots)});
    // 70 slide nodes naming one slide whose group names a million objects: the step limit.
    std::vector<Obj> wide = {
        {.id = 1, .type = 1, .payload = ref(2, 2)},
        {.id = 3, .type = 5, .payload = ref(42, 4)},
        {.id = 4, .type = 3000, .refs = std::vector<std::uint64_t>(1'000'000, 5)},
    };
    roots.clear();
    for (int n = 0; n < 70; ++n) {
        roots += ref(2, 100 + n);
        wide.push_back({.id = 100u + n, .type = 4, .payload = ref(2, 3)});
    }
    wide.push_back({.id = 2, .type = 2, .payload = fb(3, roots)});
    struct Case {
        const char* name;
        std::vector<Obj> objs;
        std::string error;
    } cases[] = {
        {"one text on 300 slides", big, "iwork: output exceeds the 268435456 byte limit"},
        {"a million references on 70 slides", wide,
         "iwork: document exceeds the 67108864 step limit"},
    };
    for (const Case& c : cases) {
        auto r = convert_iwork(package("r.key", c.objs));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace kiv::iwork
