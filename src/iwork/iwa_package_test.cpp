// Packages as other tools and hostile hands leave them: what an entry declares against the
// memory it takes, pipes and devices among the .iwa files, a zip of the whole package folder,
// encrypted packages, and entries nobody needs to read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "iwork/iwa.h"
#include "iwork/test_writer.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::iwork {
namespace {

using namespace testing;
using namespace std::string_literals;
using zip::testing::make_zip;

std::string one(std::uint64_t id) {
    return iwa(record({.id = id, .type = 1, .payload = "x"}));
}

long status_kib(std::string_view field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

// Growth of the peak resident size over what was resident when it started, in MiB. Reading the
// peak needs Linux's clear_refs; without it the measure is unavailable.
class PeakMemory {
  public:
    PeakMemory() {
        available_ = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
        base_ = status_kib("VmRSS:");
        available_ = available_ && base_ > 0 && status_kib("VmHWM:") <= base_ + 1024;
    }
    bool available() const { return available_; }
    double growth_mib() const { return (status_kib("VmHWM:") - base_) / 1024.0; }

  private:
    bool available_ = false;
    long base_ = 0;
};

class Hostile : public ::testing::Test {
  protected:
    std::string put(const std::string& rel, std::string_view bytes) {
        return tmp_.write(rel, bytes);
    }
    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST_F(Hostile, DeclaredSizesTakeNoMemory) {
    // A few hundred bytes that declare 256 MiB, and a real entry of 64 MiB (zeros: it fails at
    // its first chunk): neither may cost memory for what it declares or holds.
    std::string declared = put(
        "d.key",
        make_zip({{.name = "Index/Document.iwa", .data = one(1), .declared_size = 256u << 20}}));
    std::string zeros =
        put("z.key", make_zip({{.name = "Index/big.iwa", .data = std::string(64u << 20, '\0')}}));
    std::string nested = put(
        "n.numbers", make_zip({{.name = "N.numbers/Index.zip",
                                .data = make_zip({{.name = "Index/Document.iwa", .data = one(1)}}),
                                .declared_size = 256u << 20}}));
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"declares 256 MiB", declared, "iwork: decompress: "},
        {"64 MiB of zeros", zeros, "iwork: Index/big.iwa: snappy: bad length"},
        {"an Index.zip that declares 256 MiB", nested, "iwork: decompress: "},
    };
    for (const Case& c : cases) {
        PeakMemory peak;
        auto r = load_iwa_objects(c.path);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
        if (peak.available()) EXPECT_LT(peak.growth_mib(), 16) << c.name;
    }
}

TEST_F(Hostile, ValidStreamPeaksNearItsOutput) {
    // 32 MiB decoded from an entry of the same size: the compressed entry is never held whole
    // beside the output, and the output is not doubled on its way.
    std::string payload(32u << 20, 'p');
    std::string path = put("v.key", make_zip({{.name = "Index/Document.iwa",
                                               .data = iwa(record({.id = 1, .payload = payload})),
                                               .method = 0}}));
    payload = std::string();
    PeakMemory peak;
    auto map = load_iwa_objects(path);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->find(1)->payload.size(), 32u << 20);
    if (peak.available()) EXPECT_LT(peak.growth_mib(), 32 + 12);
}

TEST_F(Hostile, OnlyRegularFilesOfAFolderAreRead) {
    // A pipe would block its reader for good and a device never ends: neither is part of a
    // document. The conversion reads the regular files and returns.
    put("p.key/Index/Document.iwa", one(1));
    ASSERT_EQ(::mkfifo((dir_ + "/p.key/Index/pipe.iwa").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir_ + "/p.key/Index/zero.iwa").c_str()), 0);
    put("p.key/Index/Tables/keep", "");
    ASSERT_EQ(::symlink("/dev/null", (dir_ + "/p.key/Index/Tables/null.iwa").c_str()), 0);
    auto map = load_iwa_objects(dir_ + "/p.key");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->order, (std::vector<std::uint64_t>{1}));

    // Only devices and pipes: no objects, the usual text.
    put("q.key/Index/readme.txt", "x");
    ASSERT_EQ(::mkfifo((dir_ + "/q.key/Index/Document.iwa").c_str(), 0600), 0);
    auto none = load_iwa_objects(dir_ + "/q.key");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "iwork: no Index/*.iwa objects (pre-2013 or not an iWork file)");
}

TEST_F(Hostile, ZipForms) {
    std::string body = one(5);
    struct Case {
        const char* name;
        std::string zip;
        std::vector<std::uint64_t> order;  // empty: fails with `error`
        std::string error;
    } cases[] = {
        {"the package folder zipped, with macOS's AppleDouble files",
         make_zip({{.name = "Report.key/"},
                   {.name = "Report.key/Index/Document.iwa", .data = body},
                   {.name = "Report.key/Index/Slide.iwa", .data = one(6)},
                   {.name = "__MACOSX/Report.key/Index/._Document.iwa", .data = "\x80junk"},
                   {.name = "Report.key/Data/pic.jpg", .data = "jpg"}}),
         {5, 6},
         ""},
        {"the package folder zipped, its Index zipped into Index.zip",
         make_zip({{.name = "Report.numbers/"},
                   {.name = "Report.numbers/Index.zip",
                    .data = make_zip({{.name = "Index/Document.iwa", .data = body},
                                      {.name = "Index/Tables/Tile.iwa", .data = one(6)}})},
                   {.name = "Report.numbers/Metadata/Properties.plist", .data = "plist"},
                   {.name = "Report.numbers/preview.jpg", .data = "jpg"}}),
         {5, 6},
         ""},
        {"an Index.zip at the top",
         make_zip(
             {{.name = "Index.zip", .data = make_zip({{.name = "Document.iwa", .data = body}})},
              {.name = "Metadata/Properties.plist", .data = "plist"}}),
         {5},
         ""},
        {"Index/*.iwa wins over an Index.zip beside it",
         make_zip({{.name = "R.key/Index.zip",
                    .data = make_zip({{.name = "Index/Document.iwa", .data = one(6)}})},
                   {.name = "R.key/Index/Document.iwa", .data = body}}),
         {5},
         ""},
        {"an Index.zip that is no zip",
         make_zip({{.name = "R.key/Index.zip", .data = "not a zip"}}),
         {},
         "iwork: R.key/Index.zip: not a valid archive: "},
        {"the older format in the package folder",
         make_zip({{.name = "Old.pages/index.xml.gz", .data = "x"},
                   {.name = "Old.pages/QuickLook/Thumbnail.jpg", .data = "x"}}),
         {},
         "iwork: Old.pages/index.xml.gz marks the older XML-based iWork format (before 2013), "
         "which is not supported"},
        {"two top folders",
         make_zip({{.name = "A.key/Index/Document.iwa", .data = body},
                   {.name = "B.key/Index/Document.iwa", .data = one(7)}}),
         {},
         "iwork: no Index/*.iwa objects (pre-2013 or not an iWork file)"},
        {"a picture of a method not read",
         make_zip({{.name = "Index/Document.iwa", .data = body},
                   {.name = "Data/pic.heic", .data = "xx", .method = 99}}),
         {5},
         ""},
        {"a damaged entry outside Index",
         make_zip({{.name = "Index/Document.iwa", .data = body},
                   {.name = "Metadata/Properties.plist", .data = "plist", .crc = 1}}),
         {5},
         ""},
        {"encrypted",
         make_zip({{.name = ".iwpv2", .data = "key"},
                   {.name = "Index/Document.iwa", .data = "\x80\x10\0\0junk"s}}),
         {},
         "iwork: the document is password-protected (encrypted iWork package)"},
        {"encrypted, zipped as a folder",
         make_zip({{.name = "S.pages/.iwpv2", .data = "key"},
                   {.name = "S.pages/Index/Document.iwa", .data = "\x80\x10\0\0junk"s}}),
         {},
         "iwork: the document is password-protected (encrypted iWork package)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto r = load_iwa_objects(put("z" + std::to_string(n++) + ".key", c.zip));
        if (c.order.empty()) {
            ASSERT_FALSE(r) << c.name;
            // A reader's own detail follows a text that ends in ": ".
            if (c.error.ends_with(": "))
                EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
            else
                EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->order, c.order) << c.name;
        }
    }
    // The folder form of an encrypted package.
    put("e.numbers/.iwpv2", "key");
    put("e.numbers/Index/Document.iwa", "\x80\x10\0\0junk"s);
    auto folder = load_iwa_objects(dir_ + "/e.numbers");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(),
              "iwork: the document is password-protected (encrypted iWork package)");
}

}  // namespace
}  // namespace kiv::iwork
