#include "workbook/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "convert/conversions.h"
#include "sheet/window.h"
#include "util/encode.h"
#include "util/panic.h"
#include "util/test_temp_dir.h"
#include "xlsx/test_package.h"

namespace kiv::sheet {
namespace {

using ::testing::HasSubstr;
using workbook::api_sheet;
using workbook::SheetService;
using workbook::WorkbookReaders;

// A finished two-sheet workbook: row 0 has a formula extra; the header lists 10 widths.
std::shared_ptr<SheetStore> sample_book(std::optional<std::string> warn = std::nullopt) {
    std::vector<std::vector<CellValue>> rows = {
        {Number{1, 0}, Text{"x\"<"}},
        {Empty{}, Bool{true}, Shared{0}},
    };
    std::vector<std::vector<CellExtra>> extras = {{CellExtra{0, "=A2+1"}}};
    std::shared_ptr<SheetStore> s =
        build_sheet({"A", "B"}, rows, extras, {"pooled"}, numfmt::NumFmtTable());
    publish_sheet_header(*s, SheetHeader{{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 1, 2, 64}, 0);
    if (warn) finish_sheet(*s, warn);
    return s;
}

class ApiSheet : public ::testing::Test {
  protected:
    void SetUp() override {
        conv_ = convert::ConvertService::start();
        svc_.readers.load_workbook =
            [this](const std::string& path,
                   std::uint64_t sheet) -> Result<std::shared_ptr<SheetStore>> {
            ++loads_;
            last_sheet_ = sheet;
            if (load_) return load_(path, sheet);
            return sample_book();
        };
    }
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << body;
        return p;
    }
    Result<std::string> get(const std::string& p, std::uint64_t sheet = 0, std::uint64_t s = 0,
                            std::uint64_t n = 200) {
        return api_sheet(svc_, *conv_, p, sheet, s, n);
    }

    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
    std::shared_ptr<convert::ConvertService> conv_;
    SheetService svc_;
    std::atomic<int> loads_{0};
    std::atomic<std::uint64_t> last_sheet_{0};
    WorkbookReaders::Open load_;
};

TEST_F(ApiSheet, WorkbookAnswerHasEveryMemberInOrder) {
    std::string p = write("book.xls", "bytes");
    auto r = get(p, 1);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r,
              "{\"sheets\":[\"A\",\"B\"],\"total\":2,\"cols\":3,\"done\":true,"
              "\"rows\":[[\"1\",\"x\\\"\\u003c\"],[\"\",\"TRUE\",\"pooled\"]],"
              "\"frozen\":[1,2],\"defw\":64,\"widths\":[10,20,30],\"f\":[[0,0,\"=A2+1\"]]}");
    EXPECT_EQ(last_sheet_, 1u);

    // n=0 and a first row past the end: no rows, every other member still there.
    EXPECT_EQ(*get(p, 1, 0, 0),
              "{\"sheets\":[\"A\",\"B\"],\"total\":2,\"cols\":3,\"done\":true,\"rows\":[],"
              "\"frozen\":[1,2],\"defw\":64,\"widths\":[10,20,30],\"f\":[]}");
    EXPECT_THAT(*get(p, 1, 5, 10), HasSubstr("\"total\":2,\"cols\":3,\"done\":true,\"rows\":[],"));
    EXPECT_THAT(*get(p, 1, UINT64_MAX, 2000), HasSubstr("\"rows\":[],"));
    // The extra's row counts from the window's first row.
    EXPECT_THAT(*get(p, 1, 1, 10), HasSubstr("\"rows\":[[\"\",\"TRUE\",\"pooled\"]]"));
    EXPECT_EQ(loads_, 1);
}

TEST_F(ApiSheet, WarningOfALoadWithRowsIsAnswered) {
    load_ = [](const std::string&, std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        return sample_book("ods: 3 cells were dropped");
    };
    auto r = get(write("w.ods", "x"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->ends_with(",\"f\":[[0,0,\"=A2+1\"]],\"warn\":\"ods: 3 cells were dropped\"}"))
        << *r;
}

TEST_F(ApiSheet, NoWidthsWhenTheHeaderHasNone) {
    load_ = [](const std::string&, std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        std::vector<std::vector<CellValue>> rows = {{Text{"a"}}};
        return std::shared_ptr<SheetStore>(build_sheet({"S"}, rows, {}, {}, numfmt::NumFmtTable()));
    };
    EXPECT_EQ(*get(write("n.xls", "x")),
              "{\"sheets\":[\"S\"],\"total\":1,\"cols\":1,\"done\":true,\"rows\":[[\"a\"]],"
              "\"frozen\":[0,0],\"defw\":0,\"widths\":[],\"f\":[]}");
}

TEST_F(ApiSheet, CacheKeysOnVersionAndSheet) {
    std::string p = write("book.xls", "v1");
    ASSERT_TRUE(get(p, 0).has_value());
    ASSERT_TRUE(get(p, 0).has_value());
    EXPECT_EQ(loads_, 1);
    ASSERT_TRUE(get(p, 1).has_value());
    EXPECT_EQ(loads_, 2);
    EXPECT_EQ(svc_.sheets->stats().entries, 2u);
    // A new version drops both sheets of the old one before loading.
    write("book.xls", "version 2");
    ASSERT_TRUE(get(p, 0).has_value());
    EXPECT_EQ(loads_, 3);
    EXPECT_EQ(svc_.sheets->stats().entries, 1u);
}

TEST_F(ApiSheet, LoadThatEndsWithoutRowsIsAnErrorAndLeavesTheCache) {
    std::string p = write("bad.xls", "x");
    ASSERT_TRUE(get(p, 1).has_value());  // another sheet of the same version, cached
    load_ = [](const std::string&, std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        std::shared_ptr<SheetStore> s = build_sheet({"S"}, {}, {}, {}, numfmt::NumFmtTable());
        finish_sheet(*s, "xls: bad record");
        return s;
    };
    auto r = get(p, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "xls: bad record");
    EXPECT_EQ(svc_.sheets->stats().entries, 0u);
    ASSERT_FALSE(get(p, 0).has_value());
    EXPECT_EQ(loads_, 3);  // loaded again, not served from the cache
}

TEST_F(ApiSheet, LoaderErrorsAreAnsweredAndNothingIsCached) {
    load_ = [](const std::string&, std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        return fail("xls: not an OLE2 file");
    };
    auto r = get(write("e.xls", "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "xls: not an OLE2 file");
    EXPECT_EQ(svc_.sheets->stats().entries, 0u);

    auto gone = get(dir_ + "/missing.xls");
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone.error(), ::testing::StartsWith("stat " + dir_ + "/missing.xls: "));
}

TEST_F(ApiSheet, ConverterPanicIsContained) {
    setenv("KIV_PANIC_ON", "converter", 1);
    auto r = get(write("p.xls", "x"));
    unsetenv("KIV_PANIC_ON");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "converter panicked on this file");
    EXPECT_EQ(loads_, 0);
}

TEST_F(ApiSheet, WholeLoadsUpTo4MiBGoToTheSmallQueue) {
    // With the small queue's lock poisoned, only a file past 4 MiB can still load.
    (void)util::catch_panic([&] {
        auto g = conv_->queues.small->lock().lock();
        util::panic("while sending");
    });
    std::string small = write("small.xls", "");
    ASSERT_EQ(truncate(small.c_str(), 4 << 20), 0);
    auto r = get(small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "converter queue poisoned");
    std::string large = write("large.xls", "");
    ASSERT_EQ(truncate(large.c_str(), (4 << 20) + 1), 0);
    EXPECT_TRUE(get(large).has_value());
    // The weight of the entry is at least the file size.
    EXPECT_EQ(svc_.sheets->stats().bytes, std::uint64_t(4 << 20) + 1);
}

// A whole load holds no request thread: the route returns at once and the load's end answers;
// requests for the same sheet that come meanwhile share the load, and a load every one of whose
// askers has gone is dropped unrun.
TEST_F(ApiSheet, AWholeLoadAnswersWhenItEndsAndIsShared) {
    std::promise<void> release;
    auto released = release.get_future().share();
    load_ = [released](const std::string&, std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        released.wait();
        return sample_book();
    };
    std::string p = write("a.xls", "x");
    std::vector<std::future<Result<std::string>>> answers;
    for (int i = 0; i < 3; ++i) {
        auto answer = std::make_shared<std::promise<Result<std::string>>>();
        answers.push_back(answer->get_future());
        api_sheet(svc_, *conv_, p, 0, 0, 200, 0,
                  convert::Delivery<std::string>{
                      [answer](Result<std::string> r) { answer->set_value(std::move(r)); }, {}});
    }
    for (auto& a : answers)
        EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    for (auto& a : answers) {
        auto r = a.get();
        ASSERT_TRUE(r) << r.error();
        EXPECT_THAT(*r, HasSubstr("\"sheets\":[\"A\",\"B\"]"));
    }
    EXPECT_EQ(loads_, 1);

    load_ = nullptr;
    auto dropped = std::make_shared<std::promise<Result<std::string>>>();
    api_sheet(svc_, *conv_, write("b.xls", "y"), 0, 0, 200, 0,
              convert::Delivery<std::string>{
                  [dropped](Result<std::string> r) { dropped->set_value(std::move(r)); },
                  [] { return false; }});
    EXPECT_EQ(dropped->get_future().get().error(), convert::k_dropped_text);
    EXPECT_EQ(loads_, 1);
}

// A load is given up in the moment its last asker is found gone: a request that joins while that
// is being asked shares the load and gets its sheet, never the answer of a load dropped while it
// waited.
TEST_F(ApiSheet, ARequestJoiningAsTheLastAskerLeavesIsNotDropped) {
    std::string p = write("a.xls", "x");
    std::promise<void> asking, joined;
    auto joined_done = joined.get_future();
    std::atomic<bool> joined_in_time{false};
    auto leaving = std::make_shared<std::promise<Result<std::string>>>();
    // The first asker's probe, asked as the load's turn comes: the second request comes while it
    // answers that the first has gone.
    std::function<bool()> gone = [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] {
            asking.set_value();
            joined_in_time =
                joined_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        });
        return false;
    };
    api_sheet(svc_, *conv_, p, 0, 0, 200, 0,
              convert::Delivery<std::string>{
                  [leaving](Result<std::string> r) { leaving->set_value(std::move(r)); }, gone});
    asking.get_future().wait();
    auto staying = std::make_shared<std::promise<Result<std::string>>>();
    api_sheet(svc_, *conv_, p, 0, 0, 200, 0,
              convert::Delivery<std::string>{
                  [staying](Result<std::string> r) { staying->set_value(std::move(r)); }, {}});
    joined.set_value();
    auto r = staying->get_future().get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_THAT(*r, HasSubstr("\"sheets\":[\"A\",\"B\"]"));
    EXPECT_TRUE(joined_in_time) << "the request waited for the probe";
    EXPECT_TRUE(leaving->get_future().get());
    EXPECT_EQ(loads_, 1);
}

TEST(ApiSheetDefaults, UnbuiltReadersAndUnknownTypes) {
    util::TempDir tmp;
    const std::string& dir = tmp.path();
    auto conv = convert::ConvertService::start();
    SheetService svc;
    struct Want {
        const char* name;
        const char* error;
    };
    for (const Want& w :
         {Want{"a.txt", "sheet: unsupported workbook type .txt"},
          Want{"a.XLS",
               "xls: not an Excel 97-2003 file (no OLE2 header; it may be "
               "HTML or CSV renamed to .xls)"},
          Want{"a.ots",
               "ods: zip: not a valid archive: could not find EOCD (the end-of-central-directory "
               "record): the file is not a zip archive, or it was cut short"},
          Want{"a.xlsb",
               "xlsb: zip: not a valid archive: could not find EOCD (the end-of-central-directory "
               "record): the file is not a zip archive, or it was cut short"}}) {
        std::string p = dir + "/" + w.name;
        std::ofstream(p) << "x";
        auto r = api_sheet(svc, *conv, p, 0, 0, 200);
        ASSERT_FALSE(r.has_value()) << w.name;
        EXPECT_EQ(r.error(), w.error);
    }
    // The xlsx family has its reader: a file that is no zip package says so in its area.
    std::ofstream(dir + "/a.xlsm") << "x";
    auto xlsm = api_sheet(svc, *conv, dir + "/a.xlsm", 0, 0, 200);
    ASSERT_FALSE(xlsm.has_value());
    EXPECT_TRUE(xlsm.error().starts_with("xlsx: zip: not a valid archive: ")) << xlsm.error();
}

TEST_F(ApiSheet, CsvAndTsvGoThroughTheRowIndex) {
    EXPECT_EQ(*get(write("t.TSV", "a,b\tc\n")),
              "{\"sheets\":[\"Sheet1\"],\"total\":1,\"cols\":2,\"done\":true,\"rows\":[[\"a,b\","
              "\"c\"]]}");
    EXPECT_EQ(svc_.csv_indexes->stats().entries, 1u);
    EXPECT_EQ(svc_.sheets->stats().entries, 0u);
    EXPECT_EQ(loads_, 0);
}

// A folder that carries a csv or tsv name is still a csv reader's case, and it says what is
// wrong with the path instead of calling the type unsupported.
TEST_F(ApiSheet, FolderWithACsvNameIsAnsweredByTheCsvReader) {
    for (const char* name : {"d.csv", "d.TSV"}) {
        std::string p = dir_ + "/" + name;
        ASSERT_TRUE(std::filesystem::create_directory(p));
        auto r = get(p);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "csv: open: " + util::os_error_text(EISDIR)) << name;
    }
    EXPECT_EQ(loads_, 0);
}

// --- progressive loads ---------------------------------------------------------------

std::shared_ptr<SheetStore> filling_store() {
    return std::make_shared<SheetStore>(std::vector<std::string>{"S"}, StringPool(),
                                        numfmt::NumFmtTable());
}

void add_rows(SheetStore& s, int n) {
    RowBatch b;
    for (int i = 0; i < n; ++i) {
        std::vector<CellValue> row = {Number{double(i), 0}};
        encode_row(b, row);
    }
    flush_rows(s, b);
}

TEST_F(ApiSheet, ProgressiveLoadAnswersWhatIsStoredWhileItFills) {
    auto store = filling_store();
    publish_sheet_header(*store, SheetHeader{}, 100);
    add_rows(*store, 3);
    std::atomic<int> starts{0};
    svc_.readers.start_xlsx = [&](const std::string&,
                                  std::uint64_t) -> Result<std::shared_ptr<SheetStore>> {
        ++starts;
        return store;
    };
    std::string p = write("big.xlsx", "x");

    // The deadline has passed at once: the rows there are, total from the announced row count.
    svc_.max_wait = std::chrono::seconds(0);
    auto r = get(p, 0, 0, 10);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(
        *r,
        HasSubstr("\"total\":100,\"cols\":1,\"done\":false,\"rows\":[[\"0\"],[\"1\"],[\"2\"]]"));

    // A waiting request is woken by the writer as soon as its rows are stored.
    svc_.max_wait = std::chrono::seconds(30);
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) add_rows(*store, 10);
    });
    r = get(p, 0, 100, 50);
    writer.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_THAT(*r, HasSubstr("\"rows\":[[\"7\"],"));  // row 100 is the 8th row of batch 10
    // Cached while it held 3 rows, the store keeps that weight while it fills; once it is done
    // it weighs what it holds.
    const std::uint64_t cached = svc_.sheets->stats().bytes;
    // Rows not there yet hold no thread: the route returns at once and the writer's next step
    // (here its end) answers.
    auto later = std::make_shared<std::promise<Result<std::string>>>();
    api_sheet(svc_, *conv_, p, 0, 600, 10, 0,
              convert::Delivery<std::string>{
                  [later](Result<std::string> a) { later->set_value(std::move(a)); }, {}});
    auto answered = later->get_future();
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    finish_sheet(*store, std::nullopt);
    EXPECT_THAT(answered.get().value(), HasSubstr("\"done\":true,\"rows\":[]"));
    EXPECT_THAT(*get(p, 0, 0, 0), HasSubstr("\"total\":503,\"cols\":1,\"done\":true"));
    EXPECT_EQ(svc_.sheets->stats().bytes, sheet_weight(*store, 1));
    EXPECT_GT(svc_.sheets->stats().bytes, cached);
    EXPECT_EQ(starts, 1);
}

// One long shared string in every cell: each cell shows the format's 32,767 characters and the
// mark, and a window stops at its byte budget; the page's next windows bring the other rows.
TEST_F(ApiSheet, LongTextsAreCutAndAWindowIsBoundInBytes) {
    const std::string shared(40000, 'a'), inline_text(40000, 'b');
    std::string data = "<sheetData>";
    for (int r = 1; r <= 12; ++r) {
        data += "<row r=\"" + std::to_string(r) + "\"><c t=\"inlineStr\"><is><t>" + inline_text +
                "</t></is></c>";
        for (int c = 1; c < 60; ++c) data += "<c t=\"s\"><v>0</v></c>";
        data += "</row>";
    }
    xlsx::testing::Book book;
    book.sheets = {xlsx::testing::wrap_sheet(data + "</sheetData>")};
    book.shared_strings = "<sst><si><t>" + shared + "</t></si></sst>";
    std::string p = write("long.xlsx", xlsx::testing::make_book(book));
    svc_.readers = WorkbookReaders::defaults();

    const auto shown = [](char c) {
        return fmt::format("\"{}{}\"", std::string(32767, c), k_cut_mark);
    };
    std::string row = "[" + shown('b');
    for (int c = 1; c < 60; ++c) row += "," + shown('a');
    row += "]";
    std::uint64_t seen = 0;
    int windows = 0;
    while (seen < 12) {
        auto r = get(p, 0, seen, 200);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_LE(r->size(), k_window_json_bytes + 65536);
        const std::size_t from = r->find("\"rows\":[") + 8, to = r->find("],\"frozen\"");
        ASSERT_LT(from, to);
        const std::string_view rows = std::string_view(*r).substr(from, to - from);
        ASSERT_EQ((rows.size() + 1) % (row.size() + 1), 0u) << "whole rows only";
        const std::uint64_t got = (rows.size() + 1) / (row.size() + 1);
        ASSERT_GE(got, 1u);
        EXPECT_EQ(rows.substr(0, row.size()), row);
        EXPECT_THAT(*r, ::testing::Not(HasSubstr("warn")));
        seen += got;
        ++windows;
    }
    EXPECT_EQ(seen, 12u);
    EXPECT_EQ(windows, 2);
}

TEST(SheetCache, ANewVersionDropsEverySheetOfTheOld) {
    auto fp = [](std::uint64_t size) {
        return util::FileFingerprint{"/w.xlsx", 10, 20, 1, 2, size};
    };
    auto cache = util::make_cache<workbook::SheetCache>(workbook::k_sheet_cache_limits);
    EXPECT_EQ(cache->max_entries(), 4u);
    EXPECT_EQ(cache->max_bytes(), 268435456u);
    cache->insert(workbook::SheetKey{fp(1), 0}, sample_book(), 1);
    cache->insert(workbook::SheetKey{fp(1), 1}, sample_book(), 1);
    EXPECT_NE(cache->lookup(workbook::SheetKey{fp(1), 1}), nullptr);
    EXPECT_EQ(cache->lookup(workbook::SheetKey{fp(1), 2}), nullptr);
    cache->remove_other_versions(workbook::SheetKey{fp(1), 0});
    EXPECT_EQ(cache->stats().entries, 2u);
    cache->remove_other_versions(workbook::SheetKey{fp(2), 0});
    EXPECT_EQ(cache->stats().entries, 0u);
}

}  // namespace
}  // namespace kiv::sheet
