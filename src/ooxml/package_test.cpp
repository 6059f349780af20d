/*
 * Tests the package functions on zips built in memory by make_zip, and uses real temporary files
 * for open_ooxml_zip, which takes a path. The cases cover a table for path resolution,
 * relationship parsing, finding the main part and its fallbacks, resolving and dropping
 * relationship Targets, loose entry lookup, size limits on damaged entries, and the texts that
 * explain why a file is not a package.
 */
#include "ooxml/package.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::ooxml {
namespace {

using zip::testing::make_zip;
using zip::testing::ZipItem;

// Aborts when the bytes do not open, because every test using it needs a valid archive;
// ADD_FAILURE records the reason first.
zip::Archive open_bytes(std::string bytes) {
    auto a = zip::Archive::open(zip::memory_source(std::move(bytes)));
    if (!a) {
        ADD_FAILURE() << a.error();
        std::abort();
    }
    return std::move(*a);
}

// The root element's namespace is arbitrary, since parse_rels matches only local names.
std::string rels(std::string_view body) {
    return "<?xml version=\"1.0\"?><Relationships xmlns=\"x\">" + std::string(body) +
           "</Relationships>";
}

// Each row traces one rule. For example, "xl/" with "//styles.xml" starts at the root because of
// the leading slash and skips the empty segments.
TEST(ResolvePartPath, Table) {
    struct Case {
        const char* base;
        const char* target;
        std::optional<std::string> want;
    } cases[] = {
        {"", "/xl/workbook.xml", "xl/workbook.xml"},
        {"", "xl/./sub/../workbook.xml", "xl/workbook.xml"},
        {"xl", "../../x.xml", std::nullopt},
        {"xl", "..", ""},
        {"xl", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/", "//styles.xml", "styles.xml"},  // a leading "/" starts at the root
        {"a//b", "c", "a/b/c"},
        {"a/../b", "c", "a/../b/c"},  // the base folder is taken as it is
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_part_path(c.base, c.target), c.want) << c.base << " + " << c.target;
}

// Checks that a prefix is stripped, an entity is decoded, External is dropped, Internal is kept,
// and a bare element becomes empty fields.
TEST(ParseRels, PrefixesExternalAndErrors) {
    auto r = parse_rels(
        rels("<pr:Relationship Id=\"a\" Target=\"t&amp;1\" Type=\"x/officeDocument\"/>"
             "<Relationship Id=\"b\" Target=\"http://x\" TargetMode=\"External\"/>"
             "<Relationship Id=\"c\" Target=\"in\" TargetMode=\"Internal\"></Relationship>"
             "<Relationship/>"));
    ASSERT_TRUE(r) << r.error();
    std::vector<Relationship> want = {
        {"a", "t&1", "x/officeDocument"}, {"c", "in", ""}, {"", "", ""}};
    EXPECT_EQ(*r, want);

    // A mismatched end tag must fail the whole parse.
    auto bad = parse_rels("<Relationships><Relationship Id=\"a\"></Other>");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("rels xml: ")) << bad.error();
}

TEST(FindMainPart, FromRelsOrDefault) {
    // No package relationships: the default, its folder and its own relationship part.
    auto a = open_bytes(make_zip({
        {"xl/workbook.xml", "<workbook/>"},
        {"xl/_rels/workbook.xml.rels",
         rels("<Relationship Id=\"rId1\" Target=\"worksheets/s.xml\" Type=\"t/worksheet\"/>")},
    }));
    PackagePart p = find_main_part(a, "xl/workbook.xml");
    EXPECT_EQ(p.path, "xl/workbook.xml");
    EXPECT_EQ(p.folder, "xl");
    ASSERT_EQ(p.rels.size(), 1u);
    EXPECT_EQ(p.rels[0].target, "worksheets/s.xml");  // as written
    EXPECT_EQ(rel_target_by_id(p, "rId1"), "xl/worksheets/s.xml");
    // Id lookup is case-sensitive.
    EXPECT_EQ(rel_target_by_id(p, "rid1"), std::nullopt);
    // No "/styles" relationship, so the default is resolved against "xl".
    EXPECT_EQ(part_by_rel_type(p, "/styles", "styles.xml"), "xl/styles.xml");
    EXPECT_EQ(part_by_rel_type(p, "/worksheet", "x"), "xl/worksheets/s.xml");

    // The first officeDocument relationship wins, a leading "/" included; a root part.
    auto b = open_bytes(make_zip({
        {"_rels/.rels",
         rels("<Relationship Id=\"1\" Target=\"/book.xml\" Type=\"a/officeDocument\"/>"
              "<Relationship Id=\"2\" Target=\"other.xml\" Type=\"a/officeDocument\"/>")},
        {"_rels/book.xml.rels", rels("<Relationship Id=\"s\" Target=\"../up.xml\"/>")},
    }));
    p = find_main_part(b, "xl/workbook.xml");
    EXPECT_EQ(p.path, "book.xml");
    EXPECT_EQ(p.folder, "");
    // From the root, "../up.xml" cannot resolve, so the raw Target comes back.
    EXPECT_EQ(rel_target_by_id(p, "s"), "../up.xml");  // climbs above the root: as written

    // An unresolvable officeDocument target falls back; bad rels XML means no relationships.
    auto c = open_bytes(make_zip({
        {"_rels/.rels", rels("<Relationship Target=\"../../x\" Type=\"officeDocument\"/>")},
        {"word/_rels/document.xml.rels", "<bad"},
    }));
    // "../../x" from the root cannot resolve, so the default is used, and its "<bad" relationship
    // part yields no relationships.
    p = find_main_part(c, "word/document.xml");
    EXPECT_EQ(p.path, "word/document.xml");
    EXPECT_TRUE(p.rels.empty());
}

TEST(ReadPartRels, ResolvesAndDrops) {
    auto a = open_bytes(make_zip({
        {"ppt/slides/_rels/slide1.xml.rels",
         rels("<Relationship Id=\"1\" Target=\"../media/a.png\"/>"
              "<Relationship Id=\"2\" Target=\"../../../x\"/>")},
    }));
    // "../../../x" from "ppt/slides" climbs above the root and is dropped.
    auto r = read_part_rels(a, "ppt/slides/slide1.xml");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].target, "ppt/media/a.png");
    // A missing relationship part gives an empty list.
    EXPECT_TRUE(read_part_rels(a, "ppt/slides/slide2.xml").empty());
}

TEST(FindZipEntry, BackslashAndCaseFolding) {
    // The stored name uses backslashes and capitals, so only the loose match can find it.
    auto a = open_bytes(make_zip({{"XL\\Workbook.XML", "<w/>"}, {"xl/other.xml", "o"}}));
    EXPECT_EQ(find_zip_entry(a, "xl/other.xml"), "xl/other.xml");
    EXPECT_EQ(find_zip_entry(a, "xl/workbook.xml"), "XL\\Workbook.XML");
    // A length difference alone rules a match out.
    EXPECT_EQ(find_zip_entry(a, "xl/workbook.xm"), std::nullopt);
    auto r = read_part(a, "xl/workbook.xml");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "<w/>");
    EXPECT_EQ(read_part(a, "nope.xml").error(), "zip: entry not found: nope.xml");
}

TEST(ReadZipEntry, LimitsAndDamage) {
    std::string ten(10, 'x');
    std::string big(5000, 'y');
    auto a = open_bytes(make_zip({
        {"exact", ten},
        {"stored", ten, 0},
        {"liar", big, 8, 10},  // declares 10 bytes, inflates to 5000
        {"badcrc", ten, 8, std::nullopt, 1234},
        {"locked", ten, 0, std::nullopt, std::nullopt, 1},
    }));
    EXPECT_EQ(read_zip_entry(a, "exact", 10).value_or("ERR"), ten);
    EXPECT_EQ(read_zip_entry(a, "stored", 10).value_or("ERR"), ten);
    // Declared 10 over a limit of 9 is refused before anything is inflated.
    EXPECT_EQ(read_zip_entry(a, "exact", 9).error(),
              "zip: entry exact is 10 bytes, over the 9 byte limit");
    // The data reaches limit + 1 bytes, so the read is refused even though the declared 10 fit.
    EXPECT_EQ(read_zip_entry(a, "liar", 100).error(), "zip: entry liar exceeds the 100 byte limit");
    auto crc = read_zip_entry(a, "badcrc", 100);
    ASSERT_FALSE(crc);
    EXPECT_TRUE(crc.error().starts_with("zip: decompress: ")) << crc.error();
    EXPECT_EQ(read_zip_entry(a, "locked", 100).error(), "zip: entry not found: locked");
    // read_zip_entry does no case folding, unlike read_part.
    EXPECT_EQ(read_zip_entry(a, "EXACT", 100).error(), "zip: entry not found: EXACT");
}

// dir_ is declared after tmp_, so it is initialised from an existing TempDir.
class TempFiles : public ::testing::Test {
  protected:
    util::TempDir tmp_;
    std::filesystem::path dir_ = tmp_.path();
    std::string write(const std::string& name, const std::string& bytes) {
        std::string p = (dir_ / name).string();
        // The temporary stream closes at the end of the statement, so the file is written before
        // it is opened.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

using OpenOoxmlZip = TempFiles;

TEST_F(OpenOoxmlZip, DiagnosesWhatIsNotAPackage) {
    std::string good = make_zip({{"a", "b"}});
    EXPECT_TRUE(open_ooxml_zip(write("good.xlsx", good), "xlsx"));

    // The OLE2 signature followed by padding.
    std::string ole2 = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0');
    EXPECT_EQ(open_ooxml_zip(write("enc.xlsx", ole2), "xlsx").error(),
              "xlsx: file is password-protected (encrypted Office file)");

    // The first 40 bytes of a valid zip start like one but lack its end record.
    EXPECT_EQ(open_ooxml_zip(write("cut.docx", good.substr(0, 40)), "docx").error(),
              "docx: the file is incomplete: it ends before its table of contents. It may still "
              "be downloading or copying, or was cut short");

    // An empty file is said to be one, not a zip without its directory.
    EXPECT_EQ(open_ooxml_zip(write("empty.xlsx", ""), "xlsx").error(),
              "xlsx: the file is empty (0 bytes)");

    // A file that does not exist is neither readable nor empty, so open_zip's own text follows the
    // label.
    auto missing = open_ooxml_zip((dir_ / "missing.xlsx").string(), "pptx");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("pptx: zip: open: ")) << missing.error();
}

}  // namespace
}  // namespace kiv::ooxml
