#include "legacy/legacy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cfb/cfb.h"
#include "legacy/test_word.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::legacy {
namespace {

// The error text, or `other` when the conversion succeeded.
template <class T>
std::string error_or(const Result<T>& r, std::string other) {
    return r ? other : r.error();
}

namespace fs = std::filesystem;
using testing::build_word;
using testing::le32;
using testing::WordSpec;

class Legacy : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // A file of `size` bytes that starts with `head` and holds no data blocks after it.
    std::string sparse(const std::string& name, const std::string& head, std::uint64_t size) {
        std::string p = write(name, head);
        EXPECT_EQ(::truncate(p.c_str(), off_t(size)), 0);
        return p;
    }
    util::TempDir tmp_;
    fs::path dir_ = tmp_.path();
};

std::string word(const std::function<void(WordSpec&)>& change) {
    WordSpec s{{{u"text\r", true}}};
    change(s);
    return build_word(s).file;
}

std::string zip(std::vector<zip::testing::ZipItem> items) {
    return zip::testing::make_zip(items);
}

// Every error text of the own readers, each from a file on disk, through the dispatcher; the
// reader keeps serving whatever it is given.
TEST_F(Legacy, BadInput) {
    const std::string content =
        "<office:document-content><office:body><office:text><text:p>x"
        "</text:p></office:text></office:body></office:document-content>";
    const std::string piece_past_end = "\x02" + le32(16) + le32(0) + le32(2000) +
                                       std::string(2, '\0') + le32(0x40000000u | 2 * 1024) +
                                       std::string(2, '\0');
    const auto fib = [](std::size_t size, std::uint16_t n_fib) {
        std::string w(size, '\0');
        if (size >= 2) testing::put16(w, 0, 0xA5EC);
        if (size >= 4) testing::put16(w, 2, n_fib);
        if (size >= 34) testing::put16(w, 32, 14);
        if (size >= 64) testing::put16(w, 62, 22);
        return cfb::testing::build_cfb({{"WordDocument", w}}).bytes;
    };
    auto moved_clx = build_word({{{u"text", true}}});
    testing::put32(moved_clx.word, testing::k_test_fc_lcb + 33 * 8, 1);

    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    } cases[] = {
        // Dispatch by content, then by extension.
        {"junk.doc", "junk", "doc: not a Word 97-2003 file (no OLE2 header)"},
        // An empty file is named as such, in the area of its extension.
        {"empty.doc", "", "doc: the file is empty (0 bytes)"},
        {"empty.RTF", "", "rtf: the file is empty (0 bytes)"},
        {"empty.odt", "", "odt: the file is empty (0 bytes)"},
        {"empty.wordml", "", "doc: the file is empty (0 bytes)"},
        {"one.rtf", "{", "rtf: not an RTF file (no {\\rtf header)"},
        {"plain.odt", "text", "odt: not an OpenDocument file (not a zip)"},
        {"x.txt", "x",
         "doc: .txt needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it"},
        {"noext", "x",
         "doc: . needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it"},
        {"page.WordML", "<w/>",
         "doc: .wordml needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it"},
        // Word 97-2003.
        {"nostream.doc", cfb::testing::build_cfb({{"Other", "x"}}).bytes,
         "doc: cfb: no WordDocument stream"},
        {"damaged.doc", std::string(cfb::k_signature) + std::string(100, '\0'),
         "doc: cfb: corrupt OLE2 header"},
        {"sig.doc", cfb::testing::build_cfb({{"WordDocument", std::string(40, 'x')}}).bytes,
         "doc: not a Word 97-2003 document (bad FIB signature)"},
        {"fib11.doc", fib(11, 0xC1), "doc: corrupt file (truncated FIB)"},
        {"fib33.doc", fib(33, 0xC1), "doc: corrupt file (truncated FIB)"},
        {"fib400.doc", fib(400, 0xC1), "doc: corrupt file (truncated FIB)"},
        {"old31.doc", fib(31, 0x65), "doc: corrupt file (truncated FIB)"},
        {"old.doc",
         [&] {
             std::string w = std::string(64, '\0');
             testing::put16(w, 0, 0xA5EC);
             testing::put16(w, 2, 0x65);
             testing::put32(w, 24, 60);
             testing::put32(w, 28, 65);
             return cfb::testing::build_cfb({{"WordDocument", w}}).bytes;
         }(),
         "doc: corrupt file (text outside the stream)"},
        {"locked.doc", word([](WordSpec& s) { s.flags |= 0x0100; }),
         "doc: file is password-protected"},
        {"notable.doc", word([](WordSpec& s) { s.write_table_stream = false; }),
         "doc: cfb: no 1Table stream"},
        {"clxout.doc",
         cfb::testing::build_cfb({{"WordDocument", moved_clx.word}, {"1Table", moved_clx.table}})
             .bytes,
         "doc: corrupt file (piece table outside the table stream)"},
        {"noclx.doc", word([](WordSpec& s) { s.clx = ""; }), "doc: corrupt piece table (no Pcdt)"},
        {"type3.doc", word([](WordSpec& s) { s.clx = "\x03xxxxx"; }),
         "doc: corrupt piece table (no Pcdt)"},
        {"onlyprc.doc", word([](WordSpec& s) { s.clx = std::string("\x01\x02\x00xy", 5); }),
         "doc: corrupt piece table (no Pcdt)"},
        {"prc.doc", word([](WordSpec& s) { s.clx = "\x01\x02"; }), "doc: corrupt piece table"},
        {"pcdt.doc", word([](WordSpec& s) { s.clx = std::string("\x02\x01\x00", 3); }),
         "doc: corrupt piece table"},
        {"plccut.doc", word([](WordSpec& s) { s.clx = "\x02" + le32(20) + std::string(19, '\0'); }),
         "doc: corrupt piece table (truncated)"},
        {"plc3.doc", word([](WordSpec& s) { s.clx = "\x02" + le32(3) + "abc"; }),
         "doc: corrupt piece table (empty)"},
        {"piece.doc", word([&](WordSpec& s) {
             s.stories = {2000};
             s.clx = piece_past_end;
         }),
         "doc: corrupt file (piece outside the WordDocument stream)"},
        // OpenDocument text.
        {"locked.odt",
         zip({{"META-INF/manifest.xml", "<manifest:encryption-data/>"}, {"content.xml", content}}),
         "odt: file is password-protected"},
        {"nocontent.odt", zip({{"mimetype", "application/vnd.oasis.opendocument.text"}}),
         "odt: zip: entry not found: content.xml"},
        {"badxml.odt", zip({{"content.xml", "<a><b></a>"}}),
         "odt: bad content.xml: mismatched end tag </a> (expected </b>) at byte 6"},
        {"notzip.odt", "PK\x03\x04 and nothing else, not even a directory",
         "odt: the file is incomplete: it ends before its table of contents. It may still be "
         "downloading or copying, or was cut short"},
    };
    for (const Case& c : cases) {
        auto r = convert_legacy_doc(write(c.name, c.bytes));
        EXPECT_EQ(error_or(r, "(converted: " + r.value_or("") + ")"), c.error) << c.name;
    }
}

TEST_F(Legacy, FilesAndFolders) {
    const std::string rtf = "{\\rtf1 hello\\par}";
    fs::create_directories(dir_ / "empty.rtfd");
    fs::create_directories(dir_ / "folder.rtfd/TXT.rtf");
    struct Case {
        std::string path;
        std::string result;
    } cases[] = {
        {write("report.doc", rtf), "<p>hello</p>"},
        {write("notes.rtf", zip({{"content.xml", "<text:p>odt</text:p>"}})), "<p>odt</p>"},
        {write("word.rtf", word([](WordSpec&) {})), "<p>text</p>"},
        {write("ok.rtfd/TXT.rtf", rtf).substr(0, (dir_ / "ok.rtfd").string().size()),
         "<p>hello</p>"},
        {write("bad.rtfd/TXT.rtf", "plain").substr(0, (dir_ / "bad.rtfd").string().size()),
         "rtf: not an RTF file (no {\\rtf header)"},
        {(dir_ / "empty.rtfd").string(), "rtfd: package has no TXT.rtf"},
        {(dir_ / "folder.rtfd").string(), "rtfd: package has no TXT.rtf"},
        {(dir_ / "missing.doc").string(), "doc: read: " + util::os_error_text(ENOENT)},
        {std::string("a\0b.doc", 7), "doc: read: file name contained an unexpected NUL byte"},
        {sparse("big.rtf", "{\\rtf1", 268435457),
         "rtf: file is 268435457 bytes, over the 268435456 byte limit"},
        {sparse("big.doc", std::string(cfb::k_signature), 268435457),
         "doc: file is 268435457 bytes, over the 268435456 byte limit"},
        {sparse("big.rtfd/TXT.rtf", "{\\rtf1", 268435457)
             .substr(0, (dir_ / "big.rtfd").string().size()),
         "rtfd: file is 268435457 bytes, over the 268435456 byte limit"},
    };
    for (const Case& c : cases) {
        auto r = convert_legacy_doc(c.path);
        EXPECT_EQ(r ? *r : r.error(), c.result) << c.path;
    }
}

TEST_F(Legacy, ReadFileCapped) {
    std::string p = write("f", "12345");
    EXPECT_EQ(read_file_capped(p, "x", 5).value_or("?"), "12345");
    EXPECT_EQ(read_file_capped(p, "x", 4).error(), "x: file is 5 bytes, over the 4 byte limit");
    EXPECT_EQ(read_file_capped(p + "-", "y", 5).error(), "y: stat: " + util::os_error_text(ENOENT));
    EXPECT_EQ(read_file_capped(dir_.string(), "z", 1 << 20).error(),
              "z: read: " + util::os_error_text(EISDIR));
}

}  // namespace
}  // namespace kiv::legacy
