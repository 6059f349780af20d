/*
 * Tests for the listing routes, the name ordering and the meta route, run against real folders
 * made under a fresh temporary root for each test. Each test builds its own LsCache or FilesCache,
 * so reuse shows up as the same shared text object, compared through get(). A substitute folder
 * reader installed with set_read_dir_for_tests makes a read fail part way, and a guard restores
 * ::readdir when that test ends. The meta tests read fixture packages from the source tree and
 * zips built in memory.
 */
#include "server/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "server/meta.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
  protected:
    // Parent folders are made first, so a path such as "src/deep/z.c" works. Bytes are written in
    // binary, so a file's size is exactly the length of the bytes given: one byte by default.
    void file(const std::string& rel, std::string_view bytes = "x") {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << bytes;
    }
    void dir(const std::string& rel) { fs::create_directories(root_ / rel); }
    std::string root() const { return root_.string(); }
    util::TempDir tmp_;
    // Initialised from tmp_, which works only because tmp_ is declared, and so built, first.
    fs::path root_ = tmp_.path();
};

TEST(LsOrder, FoldersFirstThenFoldedNames) {
    std::vector<ListingEntry> v{{"Zeta", false},
                                {"B", false},
                                {"src", true},
                                {"b", false},
                                {"a", false},
                                {"ab", false},
                                {"\xC3\x89t\xC3\xA9", false},
                                {"\xC3\xA9t\xC3\xA9", false}};
    // A stable sort is needed: ls_order calls "B" and "b" equal, and std::sort could swap them.
    // The two non-ASCII names fold to the same bytes (see the first check below), so they too keep
    // their read order.
    std::stable_sort(v.begin(), v.end(), ls_order);
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    // "B" was before "b" and their folded names are equal: read order stays.
    EXPECT_EQ(names, (std::vector<std::string>{"src", "a", "ab", "B", "b", "Zeta",
                                               "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(fold_name("\xC3\x89\xC3\x84"), "\xC3\xA9\xC3\xA4");
    // This fold turns two bytes into three, so a folded name can be longer than the name itself.
    EXPECT_EQ(fold_name("\xC4\xB0"), "i\xCC\x87");
}

TEST_F(Folder, ListsTheFolderOfAFileWithStampAndLinks) {
    file("a.txt", "hello");
    dir("sub");
    ASSERT_EQ(::symlink((root_ / "sub").c_str(), (root_ / "link").c_str()), 0);
    // The same limits as k_ls_cache_limits: 8 entries, 4 MiB.
    LsCache cache(8, 4 << 20);
    // A file's path lists its parent folder, here the root.
    auto r = api_ls(cache, root() + "/a.txt");
    ASSERT_TRUE(r) << r.error();
    const std::string& t = **r;
    EXPECT_TRUE(t.starts_with("{\"dir\":\"" + root() + "\",\"v\":\"")) << t;
    EXPECT_NE(t.find("\"entries\":[[\"sub\",true,"), std::string::npos) << t;
    // The size 5 comes from "hello". The link is sized by its target text, root plus "/sub", which
    // is root().size() + 4.
    EXPECT_NE(t.find("[\"a.txt\",false,5]"), std::string::npos) << t;
    // A link to a folder is listed as a file, with the link's own size.
    EXPECT_NE(t.find("[\"link\",false," + std::to_string(root().size() + 4) + "]"),
              std::string::npos)
        << t;
    EXPECT_TRUE(t.ends_with("],\"truncated\":false}"));
    // Unchanged folder: the same shared text from the cache.
    auto again = api_ls(cache, root());
    ASSERT_TRUE(again);
    // Comparing get() compares pointers, so this proves the cached object was reused, not just
    // that the text is equal.
    EXPECT_EQ(again->get(), r->get());

    // The folder listed is root/nope, the parent of x, so stat fails there and the error names
    // that folder.
    auto missing = api_ls(cache, root() + "/nope/x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("stat " + root() + "/nope: ")) << missing.error();
    auto root_ls = api_ls(cache, "/");
    ASSERT_TRUE(root_ls);
    // The root has no parent, so the field is empty.
    EXPECT_NE((*root_ls)->find(",\"parent\":\"\","), std::string::npos);
}

TEST_F(Folder, EveryListingTakesEachSizeAsItIsNow) {
    file("grow.log", std::string(9, 'x'));
    file("q\"uote\\.txt", "abc");
    // A name that is not UTF-8; its answer below adds a fourth element holding the escaped bytes.
    file("bad\xFF.txt", std::string(100, 'x'));
    file("shrink.txt", std::string(12345, 'x'));
    dir("sub");
    LsCache cache(8, 4 << 20);
    auto first = api_ls(cache, root());
    ASSERT_TRUE(first) << first.error();
    EXPECT_NE((*first)->find("[\"grow.log\",false,9]"), std::string::npos) << **first;
    auto folder_before = util::stat_fingerprint(root());

    // Files that grow or shrink leave their folder's version as it was.
    std::ofstream(root_ / "grow.log", std::ios::app) << std::string(99'991, 'y');
    fs::resize_file(root_ / "shrink.txt", 7);
    fs::resize_file(root_ / "bad\xFF.txt", 1000);
    // If the folder's version had moved, this test would not reach the path that refreshes sizes.
    ASSERT_TRUE(util::stat_fingerprint(root()) == folder_before) << "the folder's version moved";
    auto now = api_ls(cache, root());
    ASSERT_TRUE(now) << now.error();
    // 9 bytes plus 99,991 appended makes 100,000.
    EXPECT_NE((*now)->find("[\"grow.log\",false,100000]"), std::string::npos) << **now;
    EXPECT_NE((*now)->find("[\"shrink.txt\",false,7]"), std::string::npos) << **now;
    EXPECT_NE((*now)->find("[\"bad\xEF\xBF\xBD.txt\",false,1000,\"bad%FF.txt\"]"),
              std::string::npos)
        << **now;
    // The same text a first listing of the folder writes.
    LsCache empty(8, 4 << 20);
    // The rewritten listing must match a fresh one byte for byte; 12345 shrinking to 7 shortens
    // the text, so sizes cannot simply be overwritten in place.
    auto peer = api_ls(empty, root());
    ASSERT_TRUE(peer);
    EXPECT_EQ(**now, **peer);
    // Unchanged since: the same shared text again.
    auto again = api_ls(cache, root());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), now->get());
}

// 10,000 is k_ls_max_entries. Exactly that many is not truncated; one more is.
TEST_F(Folder, TruncatesAfterTenThousandEntries) {
    for (int i = 0; i < 10'000; ++i) file("f" + std::to_string(i));
    LsCache cache(8, 4 << 20);
    auto r = api_ls(cache, root());
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->ends_with("\"truncated\":false}"));
    file("one-more");
    r = api_ls(cache, root());
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->ends_with("\"truncated\":true}"));
    std::size_t entries = 0;
    // Each entry starts with `["` and no name here contains those two characters, so the count is
    // the number of entries.
    for (std::size_t at = (*r)->find("[\""); at != std::string::npos;
         at = (*r)->find("[\"", at + 1))
        ++entries;
    EXPECT_EQ(entries, 10'000u);
}

TEST_F(Folder, SearchSkipsHiddenAndToolFoldersBreadthFirst) {
    file("b.txt");
    file("A.txt");
    file(".env");
    file(".git/config");
    file("node_modules/x/index.js");
    file("Node_Modules/kept.js");
    file("src/deep/z.c");
    file("src/main.c");
    ASSERT_EQ(::symlink((root_ / "src").c_str(), (root_ / "srclink").c_str()), 0);
    FilesCache cache;
    auto r = api_files(cache, root());
    ASSERT_TRUE(r) << r.error();
    // A breadth-first order: the root's files first, sorted (A before b), then each depth in turn,
    // so src/deep/z.c comes last. .env and .git are hidden. node_modules is skipped only in lower
    // case. srclink is listed as a file and not followed.
    EXPECT_EQ(**r, "{\"root\":\"" + root() +
                       "\",\"files\":[\"A.txt\",\"b.txt\",\"srclink\",\"Node_Modules/kept.js\","
                       "\"src/main.c\",\"src/deep/z.c\"],\"truncated\":false}");

    // Within 5 s and with the root unchanged the answer is reused without a walk ...
    file("src/new.c");
    // The same root with a trailing slash still gets the cached entry.
    auto again = api_files(cache, root() + "/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), r->get());
    // ... but a change of the root's own modification time walks again at once.
    file("c.txt");
    again = api_files(cache, root());
    ASSERT_TRUE(again);
    EXPECT_NE((*again)->find("\"c.txt\""), std::string::npos);
    EXPECT_NE((*again)->find("\"src/new.c\""), std::string::npos);

    auto not_dir = api_files(cache, root() + "/b.txt");
    ASSERT_FALSE(not_dir);
    // A file given as the root fails with the root named in the error.
    EXPECT_TRUE(not_dir.error().starts_with("files: " + root() + "/b.txt: ")) << not_dir.error();
}

TEST_F(Folder, SearchWalksFoldersByTheirOwnBytes) {
    // Two folders whose names read the same as text: one not UTF-8, one the replacement
    // character itself. Each is entered by its own name.
    file("\xFF/a.txt");
    file("\xEF\xBF\xBD/b.txt");
    FilesCache cache;
    auto r = api_files(cache, root());
    ASSERT_TRUE(r) << r.error();
    const std::string& t = **r;
    EXPECT_NE(t.find("\"\xEF\xBF\xBD/a.txt\""), std::string::npos) << t;
    EXPECT_NE(t.find("\"\xEF\xBF\xBD/b.txt\""), std::string::npos) << t;
    // b.txt appears only once, so neither folder was entered twice.
    EXPECT_EQ(t.find("b.txt"), t.rfind("b.txt")) << t;
}

// A folder reader that gives `g_ok` visible entries and then fails as a failing disk does,
// counting how often it is asked again after failing.
std::atomic<int> g_ok{0}, g_after_failure{0};
struct dirent* failing_read_dir(DIR* d) {
    // Once g_ok reaches 0, every later call fails.
    if (g_ok == 0) {
        // Gives up after many retries, so that a reader that spins still ends.
        errno = ++g_after_failure > 1000 ? 0 : EIO;
        return nullptr;
    }
    struct dirent* e = ::readdir(d);
    // Names starting with '.', such as "." and "..", are not counted. The order readdir gives is
    // not fixed, so which names are read before the failure varies; the tests count names rather
    // than check them.
    if (e && e->d_name[0] != '.') --g_ok;
    return e;
}

TEST_F(Folder, AFailedFolderReadEndsTheReadAtOnce) {
    file("a.txt");
    file("b.txt");
    file("c.txt");
    set_read_dir_for_tests(failing_read_dir);
    struct Restore {
        ~Restore() { set_read_dir_for_tests(nullptr); }
    } restore;

    // The listing reports the failure as a folder that cannot be read.
    g_ok = 1;
    g_after_failure = 0;
    LsCache ls(8, 4 << 20);
    auto r = api_ls(ls, root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ls: " + util::os_error_text(EIO));
    // Exactly one call after the failure means the reader is not asked again.
    EXPECT_EQ(g_after_failure.load(), 1);

    // The search keeps what was read before the failure.
    g_ok = 2;
    g_after_failure = 0;
    FilesCache files;
    auto f = api_files(files, root());
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(g_after_failure.load(), 1);
    std::size_t names = 0;
    for (const char* n : {"\"a.txt\"", "\"b.txt\"", "\"c.txt\""})
        names += (*f)->find(n) != std::string::npos;
    EXPECT_EQ(names, 2u) << **f;
}

TEST_F(Folder, MetaNamesParentsAndErrors) {
    // The content is 8 bytes, hence "size":8.
    file("Report.PDF", "%PDF-1.4");
    dir("src");
    auto m = api_meta(root() + "/Report.PDF");
    ASSERT_TRUE(m) << m.error();
    EXPECT_TRUE(m->starts_with("{\"kind\":\"pdf\",\"name\":\"Report.PDF\",\"path\":\"" + root() +
                               "/Report.PDF\",\"parent\":\"" + root() +
                               "\",\"ext\":\"pdf\",\"size\":8,\"v\":\""))
        << *m;
    EXPECT_TRUE(m->ends_with("\",\"refine\":false,\"preview\":null}")) << *m;

    // The path keeps its trailing slash; name and parent come from the trimmed path.
    m = api_meta(root() + "/src/");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->starts_with("{\"kind\":\"dir\",\"name\":\"src\",\"path\":\"" + root() +
                               "/src/\",\"parent\":\"" + root() + "\","))
        << *m;
    m = api_meta("/");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->starts_with("{\"kind\":\"dir\",\"name\":\"/\",\"path\":\"/\",\"parent\":\"\","));
    // split_path gives no name for "..", so the name falls back to the whole path.
    m = api_meta(root() + "/src/..");
    ASSERT_TRUE(m);
    EXPECT_NE(m->find("\"name\":\"" + root() + "/src/..\""), std::string::npos);

    auto gone = api_meta(root() + "/nope");
    ASSERT_FALSE(gone);
    // The message ends with the OS error text for a missing path.
    EXPECT_TRUE(gone.error().starts_with("meta: ") && gone.error().ends_with("(os error 2)"));
}

}  // namespace
}  // namespace kiv::server

namespace kiv::server {
namespace {

TEST(MetaPreview, FirstPresentNameOfTheFixedOrder) {
    const std::string dir = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/server/";
    // iwork_preview tries preview.jpg, then QuickLook/Thumbnail.jpg, then preview-web.jpg, and
    // takes the first that opens.
    const std::pair<std::string, std::string> cases[] = {
        {"both-previews.key", "\"preview\":\"preview.jpg\"}"},
        {"quicklook.pages", "\"preview\":\"QuickLook/Thumbnail.jpg\"}"},
        {"capital-preview.numbers", "\"preview\":null}"},
    };
    for (const auto& [name, tail] : cases) {
        auto m = api_meta(dir + name);
        ASSERT_TRUE(m) << m.error();
        EXPECT_TRUE(m->starts_with("{\"kind\":\"iwork\"")) << *m;
        EXPECT_TRUE(m->ends_with(tail)) << *m;
    }
    // A package folder has no preview.
    util::TempDir tmp;
    auto m = api_meta(tmp.make_dir("kiv-meta.pages"));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->starts_with("{\"kind\":\"iwork\"")) << *m;
    EXPECT_TRUE(m->ends_with("\"preview\":null}")) << *m;
    // A zip of the package folder: the preview in that folder, named as the zip lists it.
    using zip::testing::make_zip;
    // The first zip has both preview.jpg and preview-web.jpg in its package folder, so preview.jpg
    // wins by the fixed order. In the second, the only name from that order under Doc.key is
    // QuickLook/Thumbnail.jpg.
    const std::pair<std::string, std::string> zipped[] = {
        {make_zip({{.name = "Doc.numbers/Index.zip", .data = "x"},
                   {.name = "Doc.numbers/preview-web.jpg", .data = "x"},
                   {.name = "Doc.numbers/preview.jpg", .data = "x"}}),
         "\"preview\":\"Doc.numbers/preview.jpg\"}"},
        {make_zip({{.name = "__MACOSX/Doc.key/._preview.jpg", .data = "x"},
                   {.name = "Doc.key/Index/Document.iwa", .data = "x"},
                   {.name = "Doc.key/QuickLook/Thumbnail.jpg", .data = "x"}}),
         "\"preview\":\"Doc.key/QuickLook/Thumbnail.jpg\"}"},
    };
    for (const auto& [bytes, tail] : zipped) {
        auto z = api_meta(tmp.write("zipped.numbers", bytes));
        ASSERT_TRUE(z) << z.error();
        EXPECT_TRUE(z->ends_with(tail)) << *z;
    }
}

TEST(LsCache, Limits) {
    auto ls = util::make_cache<LsCache>(k_ls_cache_limits);
    EXPECT_EQ(ls->max_entries(), 8u);
    // 4 << 20 is 4,194,304.
    EXPECT_EQ(ls->max_bytes(), 4194304u);
}

}  // namespace
}  // namespace kiv::server
