/*
 * Tests for the CSV layer: the record reader, the sequential and parallel index scans, windowed
 * row reads, the JSON answer, delimiter choice by extension, and csv_sheet with its index cache
 * over real files. MemSource serves bytes from memory in reads of a chosen size, so each case can
 * run with records split across read calls. read_all drains a CsvReader and notes its position
 * before each record, so tests can restart a fresh reader mid-file. generated_csv builds large,
 * repeatable files that use every feature. Its output is used to check index offsets, compare the
 * parallel scan against the sequential one, and drive window and cache tests.
 */
#include "sheet/csv.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::sheet {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// A source over bytes in memory that hands out at most `step` bytes a call and counts calls.
struct MemSource {
    // The whole content served; reads past its end return 0 bytes.
    std::string bytes;
    // Largest number of bytes a single call returns; SIZE_MAX gives all that was asked, while 1
    // makes every quote, delimiter and line end fall at a read boundary.
    std::size_t step = SIZE_MAX;
    // Shared, so copies of a MemSource and every callable made from them count into one counter;
    // tests that need a clean count swap in a fresh pointer.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // Smallest offset ever requested, starting at UINT64_MAX so the first read sets it; a window
    // test uses it to see where reading began.
    std::shared_ptr<std::uint64_t> lowest = std::make_shared<std::uint64_t>(UINT64_MAX);
    // The bytes are captured in a shared_ptr snapshot, so the returned ReadAt stays usable after
    // this MemSource is gone or changed.
    ReadAt reader() const {
        return
            [b = std::make_shared<const std::string>(bytes), step = step, calls = calls,
             lowest = lowest](std::uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
                // Counted before the end check, so a call that finds nothing still counts.
                ++*calls;
                *lowest = std::min(*lowest, off);
                // An offset at or past the end signals end of data with a zero-length read rather
                // than an error.
                if (off >= b->size()) return std::size_t(0);
                // Bytes "abc", off 1, n 10, step 2: min(10, 2, 2) gives 2 bytes, "bc".
                std::size_t k = std::min({n, step, std::size_t(b->size() - off)});
                std::copy_n(b->data() + off, k, buf);
                return k;
            };
    }
};

// Every record from `start`, with the position noted before each.
Rows read_all(const ReadAt& src, std::uint64_t end, char delim, std::uint64_t start = 0,
              std::vector<std::uint64_t>* positions = nullptr) {
    CsvReader r(src, start, end, delim);
    Rows out;
    CsvRecord rec;
    for (;;) {
        // Noted before every call, including the last one that finds no record, so positions ends
        // up one longer than the rows returned.
        if (positions) positions->push_back(r.position());
        // A value of false means no further record; an error also ends the loop but fails the
        // expectation first.
        auto got = r.next(&rec);
        EXPECT_TRUE(got.has_value());
        if (!got || !*got) break;
        EXPECT_EQ(rec.count, rec.fields.size());
        // field_count must agree with the count of the record just read.
        EXPECT_EQ(r.field_count(), rec.count);
        out.push_back(rec.fields);
    }
    return out;
}

// One table row: input bytes, the delimiter to use and the exact records expected.
struct Case {
    const char* name;
    std::string input;
    char delim;
    Rows want;
};

TEST(CsvReader, QuotingTerminatorsAndDelimiters) {
    const std::vector<Case> cases = {
        {"empty", "", ',', {}},
        {"one record without terminator", "a,b,c", ',', {{"a", "b", "c"}}},
        {"LF records", "a,b\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}},
        {"CR, LF and CRLF all end records", "a\r\nb\rc\nd", ',', {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"blank lines are not records", "\n\r\n a\n\r\n\n", ',', {{" a"}}},
        {"delimiter inside quotes", "\"x,y\",z", ',', {{"x,y", "z"}}},
        {"line breaks inside quotes", "\"l1\nl2\r\nl3\",b\nc", ',', {{"l1\nl2\r\nl3", "b"}, {"c"}}},
        {"doubled quotes", "\"he said \"\"hi\"\"\"", ',', {{"he said \"hi\""}}},
        {"only a doubled quote", "\"\"\"\"", ',', {{"\""}}},
        {"empty quoted field", "\"\",\"\"", ',', {{"", ""}}},
        {"quote inside an unquoted field is a byte", "a\"b,c\"", ',', {{"a\"b", "c\""}}},
        {"bytes after a closing quote join the field", "\"ab\"cd,e", ',', {{"abcd", "e"}}},
        {"unterminated quote runs to the end", "\"open\nrest,x", ',', {{"open\nrest,x"}}},
        {"empty fields", "a,,b,", ',', {{"a", "", "b", ""}}},
        {"only delimiters", ",\n,,", ',', {{"", ""}, {"", "", ""}}},
        {"ragged records",
         "1,2\n1,2,3,4,5\n1,2,3",
         ',',
         {{"1", "2"}, {"1", "2", "3", "4", "5"}, {"1", "2", "3"}}},
        {"tab delimiter keeps commas", "a\tb,c\n", '\t', {{"a", "b,c"}}},
        {"comma delimiter keeps tabs", "a\tb\tc\n", ',', {{"a\tb\tc"}}},
        {"byte-order mark at the start is skipped",
         "\xEF\xBB\xBF"
         "a,b",
         ',',
         {{"a", "b"}}},
        {"only a byte-order mark", "\xEF\xBB\xBF", ',', {}},
        {"byte-order mark later stays",
         "x\n\xEF\xBB\xBF"
         "y",
         ',',
         {{"x"}, {"\xEF\xBB\xBFy"}}},
        {"quoted records with CRLF", "\"a\"\r\n\"b\"\r\n", ',', {{"a"}, {"b"}}},
        {"NUL and invalid bytes are kept raw",
         std::string("a\0b,\xFF\n", 6),
         ',',
         {{std::string("a\0b", 3), "\xFF"}}},
    };
    // Each case runs whole, then in 1-byte and 2-byte reads, so any parser state lost between
    // reads shows up as a mismatch.
    for (const Case& c : cases) {
        for (std::size_t step : {SIZE_MAX, std::size_t(1), std::size_t(2)}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            MemSource src{c.input, step};
            std::vector<std::uint64_t> pos;
            // The end bound is the input size, so the whole input is read.
            EXPECT_EQ(read_all(src.reader(), c.input.size(), c.delim, 0, &pos), c.want);
            // A fresh reader started at any noted position reads the same remaining records.
            for (std::size_t i = 0; i + 1 < pos.size(); ++i) {
                Rows rest(c.want.begin() + i, c.want.end());
                EXPECT_EQ(read_all(src.reader(), c.input.size(), c.delim, pos[i]), rest) << i;
            }
        }
    }
}

TEST(CsvReader, BudgetKeepsAPrefixAndCountsEveryField) {
    struct Budgeted {
        std::string input;
        std::uint64_t budget;
        std::vector<std::string> kept;
        std::uint64_t count;
    };
    // Each kept field costs this much plus its kept bytes; the cases below follow that sum.
    const std::uint64_t f = k_csv_field_cost;
    const std::vector<Budgeted> cases = {
        {"abcdef,gh", f + 3, {"abc\xE2\x80\xA6"}, 2},
        {"ab,\"cdefghijklmnop\",x", 2 * f + 10, {"ab", "cdefghij\xE2\x80\xA6"}, 3},
        {"a\xC3\xA9\xC3\xA9,b", f + 2, {"a\xE2\x80\xA6"}, 2},  // never half a character
        {"a\xE2\x82\xAC!", f + 3, {"a\xE2\x80\xA6"}, 1},
        {"a\xE2\x82\xAC!", f + 4, {"a\xE2\x82\xAC\xE2\x80\xA6"}, 1},
        {"ab,cd", f + 2, {"ab"}, 2},  // the second field cannot pay for itself
        {"ab,cd", 2 * f + 4, {"ab", "cd"}, 2},
    };
    for (const Budgeted& c : cases) {
        for (std::size_t step : {SIZE_MAX, std::size_t(1)}) {
            SCOPED_TRACE(c.input + " step " + std::to_string(step));
            MemSource src{c.input, step};
            CsvReader r(src.reader(), 0, c.input.size(), ',');
            CsvRecord rec;
            // The second argument is the budget; a record must still be returned.
            ASSERT_TRUE(*r.next(&rec, c.budget));
            EXPECT_EQ(rec.fields, c.kept);
            EXPECT_EQ(rec.count, c.count);
            // A record counts as cut when fields were dropped or the last kept field was
            // shortened; "ab,cd" at f + 2 is cut, though "ab" has no ellipsis.
            EXPECT_EQ(rec.cut, c.kept.size() < c.count || c.kept.back().ends_with("\xE2\x80\xA6"));
        }
    }
}

TEST(CsvReader, ReadErrorIsReported) {
    // The file is the 5 bytes "a,b\nc", but the end passed below is 100, so the reader asks again
    // at offset 5 and gets a failure.
    ReadAt broken = [](std::uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
        if (off >= 5) return fail("Input/output error (os error 5)");
        std::string_view s = "a,b\nc";
        std::size_t k = std::min(n, s.size() - off);
        std::copy_n(s.data() + off, k, buf);
        return k;
    };
    auto idx = scan_csv(broken, 100, ',');
    ASSERT_FALSE(idx.has_value());
    // The error is prefixed with "csv:" and the 1-based record being read when it failed, here the
    // second.
    EXPECT_EQ(idx.error(), "csv: row 2: Input/output error (os error 5)");
}

TEST(CsvReader, EndBoundStopsReading) {
    MemSource src{"a\nb\nc\n"};
    // End 4 covers "a\nb\n"; "c\n" lies past the bound and is never read.
    EXPECT_EQ(read_all(src.reader(), 4, ','), (Rows{{"a"}, {"b"}}));
}

// Records with every feature, crossing the 64 KiB buffer many times.
std::string generated_csv(std::size_t records, std::vector<std::vector<std::string>>* want) {
    // Fixed seed, so the bytes and the expected rows are the same on every run.
    std::mt19937 rng(7);
    std::string out;
    for (std::size_t i = 0; i < records; ++i) {
        std::vector<std::string> row;
        // Between 1 and 6 fields per record, which is why the index tests expect a widest row of
        // 6.
        std::size_t fields = 1 + rng() % 6;
        for (std::size_t f = 0; f < fields; ++f) {
            std::string v = "r" + std::to_string(i) + "f" + std::to_string(f);
            switch (rng() % 5) {
                case 0:
                    // A line break and quotes inside a field, which force quoting and quote
                    // doubling.
                    v += "\nnext \"line\"";
                    break;
                case 1:
                    v += ",comma";
                    break;
                case 2:
                    // Up to 2999 filler bytes; these long fields carry the file across many buffer
                    // refills.
                    v.append(rng() % 3000, 'x');
                    break;
                default:
                    break;
            }
            // Quoting is required when the value holds a comma, a line break or a quote; about a
            // quarter of the other values are quoted as well.
            bool quote = v.find_first_of(",\n\"") != std::string::npos || rng() % 4 == 0;
            if (f) out += ',';
            if (quote) {
                out += '"';
                for (char ch : v) {
                    // A quote inside a quoted field is written twice, the form the reader turns
                    // back into one.
                    if (ch == '"') out += '"';
                    out += ch;
                }
                out += '"';
            } else {
                out += v;
            }
            row.push_back(v);
        }
        // Endings rotate CRLF, LF and LF plus a blank line; blank lines are not records, so want
        // gets exactly one row per record.
        out += (i % 3 == 0) ? "\r\n" : (i % 3 == 1) ? "\n" : "\n\n";
        if (want) want->push_back(row);
    }
    return out;
}

TEST(CsvIndex, OffsetsLandOnEvery64thRecord) {
    Rows want;
    MemSource src{generated_csv(1000, &want)};
    // More than four buffers of input, so several offsets fall after refills.
    ASSERT_GT(src.bytes.size(), 4 * k_csv_buffer_bytes);
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    ASSERT_TRUE(idx.has_value()) << idx.error();
    EXPECT_EQ(idx->rows, 1000u);
    EXPECT_EQ(idx->widest, 6u);
    // One offset per 64 records: 1000 records give ceil(1000 / 64) = 16.
    ASSERT_EQ(idx->offsets.size(), 16u);  // records 0, 64, ..., 960
    EXPECT_EQ(idx->offsets[0], 0u);
    // The expected weight is 8 bytes per offset plus 64.
    EXPECT_EQ(idx->weight(), 16u * 8 + 64);
    for (std::size_t k = 0; k < idx->offsets.size(); ++k) {
        // A reader started at offset k must read record 64 * k first.
        CsvReader r(src.reader(), idx->offsets[k], src.bytes.size(), ',');
        CsvRecord rec;
        ASSERT_TRUE(*r.next(&rec));
        EXPECT_EQ(rec.fields, want[64 * k]) << k;
    }
}

// The parallel scan must give the sequential reader's index exactly, whatever the piece size, the
// thread count and where quotes and line ends fall.
TEST(CsvParallelScan, AgreesWithTheSequentialReader) {
    std::mt19937 rng(19);
    // Only the bytes the parser treats specially, plus one plain letter.
    const char alphabet[] = {'a', ',', '"', '\r', '\n'};
    // Both block kernels: AVX2 (where the processor has it) and the build's own.
    auto check = [](const std::string& bytes, std::size_t piece, unsigned threads) {
        // Reads of 1 to 5 bytes, chosen from the input length.
        MemSource src{bytes, 1 + bytes.size() % 5};  // short reads too
        auto want = scan_csv(src.reader(), bytes.size(), ',');
        ASSERT_TRUE(want.has_value());
        for (bool wide : {true, false}) {
            // The options are the piece size, the thread count and whether the wide block kernel
            // is used.
            auto got = scan_csv_parallel(src.reader(), bytes.size(), ',', {piece, threads, wide});
            ASSERT_TRUE(got.has_value());
            const std::string what = ::testing::PrintToString(bytes) + " piece " +
                                     std::to_string(piece) + (wide ? " wide" : " narrow");
            ASSERT_EQ(got->rows, want->rows) << what;
            ASSERT_EQ(got->widest, want->widest) << what;
            ASSERT_EQ(got->offsets, want->offsets) << what;
        }
        // A progress that takes the offsets as they come, and the rest from the result.
        std::vector<std::uint64_t> taken;
        auto got = scan_csv_parallel(
            src.reader(), bytes.size(), ',', {piece, threads}, [&](CsvIndex& now) {
                taken.insert(taken.end(), now.offsets.begin(), now.offsets.end());
                now.offsets.clear();
                return true;
            });
        ASSERT_TRUE(got.has_value());
        taken.insert(taken.end(), got->offsets.begin(), got->offsets.end());
        taken.resize(std::min(taken.size(), want->offsets.size()));
        ASSERT_EQ(taken, want->offsets) << ::testing::PrintToString(bytes) << " piece " << piece;
    };
    for (int i = 0; i < 3000; ++i) {
        // Every tenth input starts with a byte-order mark.
        std::string bytes = i % 10 == 0 ? "\xEF\xBB\xBF" : "";
        // The first 1500 inputs are under 40 bytes, the next 1000 under 400, the rest under 3000.
        const std::size_t len = rng() % (i < 1500 ? 40 : i < 2500 ? 400 : 3000);
        // Skewed mixes: mostly text, or mostly quotes, or mostly line ends.
        const unsigned bias = rng() % 5;
        // One byte in three is alphabet[bias], which skews each input toward text, delimiters,
        // quotes or one kind of line end.
        for (std::size_t k = 0; k < len; ++k) bytes += alphabet[rng() % 3 == 0 ? bias : rng() % 5];
        // Pieces of 64 bytes and more also take the whole-block path for runs without quotes.
        check(bytes, 1 + rng() % (i % 2 ? 17 : 300), 1 + rng() % 3);
    }
    // A large realistic file, scanned with pieces from 64 bytes up to 1 MiB.
    std::string big = generated_csv(3000, nullptr);
    for (std::size_t piece : {std::size_t(64), std::size_t(200), std::size_t(1000),
                              std::size_t(4096), std::size_t(1) << 20})
        check(big, piece, 3);
}

TEST(CsvParallelScan, ReadErrorAndStopAreErrors) {
    ReadAt broken = [](std::uint64_t off, char* buf, std::size_t n) -> Result<std::size_t> {
        // "a,b\n" can be read; the read at offset 4 fails.
        if (off >= 4) return fail("Input/output error (os error 5)");
        std::string_view s = "a,b\nc";
        std::size_t k = std::min<std::size_t>(n, s.size() - off);
        std::copy_n(s.data() + off, k, buf);
        return k;
    };
    // Pieces of 4 bytes over 2 threads; the expected message names row 1.
    auto idx = scan_csv_parallel(broken, 100, ',', {4, 2});
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error(), "csv: row 1: Input/output error (os error 5)");
    MemSource src{generated_csv(200, nullptr)};
    int rounds = 0;
    idx = scan_csv_parallel(src.reader(), src.bytes.size(), ',', {64, 2},
                            [&](const CsvIndex& now) { return ++rounds < 2 && now.rows < 200; });
    ASSERT_FALSE(idx.has_value());
    EXPECT_EQ(idx.error(), "csv: scan stopped");
}

TEST(CsvWindow, SeeksToTheIndexedRecordBeforeTheFirstRow) {
    Rows want;
    MemSource src{generated_csv(200, &want)};
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    ASSERT_TRUE(idx.has_value());
    // A copy with its own lowest offset, so only this window's reads are recorded.
    MemSource reading = src;
    reading.lowest = std::make_shared<std::uint64_t>(UINT64_MAX);
    auto rows = read_csv_window(reading.reader(), src.bytes.size(), *idx, 130, 10);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(*rows, Rows(want.begin() + 130, want.begin() + 140));
    // offsets[2] marks record 128, the last indexed record at or before 130, so reading starts
    // there and skips two records.
    EXPECT_EQ(*reading.lowest, idx->offsets[2]);  // row 128, not the start of the file

    // Cut at the end; past the end reads nothing at all.
    rows = read_csv_window(src.reader(), src.bytes.size(), *idx, 195, 100);
    EXPECT_EQ(*rows, Rows(want.begin() + 195, want.end()));
    MemSource untouched = src;
    // A fresh counter, so the calls below are counted alone.
    untouched.calls = std::make_shared<std::atomic<int>>(0);
    // A start equal to the row count, a start and count at UINT64_MAX, and a count of zero must
    // all answer empty without reading.
    rows = read_csv_window(untouched.reader(), src.bytes.size(), *idx, 200, 10);
    EXPECT_TRUE(rows->empty());
    rows = read_csv_window(untouched.reader(), src.bytes.size(), *idx, UINT64_MAX, UINT64_MAX);
    EXPECT_TRUE(rows->empty());
    rows = read_csv_window(untouched.reader(), src.bytes.size(), *idx, 5, 0);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(*untouched.calls, 0);
}

TEST(CsvWindow, InvalidUtf8BecomesReplacementCharacters) {
    // "\xC3" followed by "(" is a lead byte with no continuation; "\xE2\x82" is a sequence cut
    // short by the line end.
    MemSource src{"ok,\xC3\x28,a\xE2\x82\n"};
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    auto rows = read_csv_window(src.reader(), src.bytes.size(), *idx, 0, 1);
    ASSERT_TRUE(rows.has_value());
    // Each bad sequence becomes one U+FFFD, and the "(" after it is kept.
    EXPECT_EQ(*rows, (Rows{{"ok", "\xEF\xBF\xBD(", "a\xEF\xBF\xBD"}}));
}

TEST(CsvWindow, FileThatEndsEarlyGivesFewerRows) {
    MemSource src{"a\nb\nc\n"};
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    MemSource shrunk{"a\nb\n"};
    // The index was built for 6 bytes, but only 4 remain; the window returns the rows that exist
    // and no error.
    auto rows = read_csv_window(shrunk.reader(), src.bytes.size(), *idx, 0, 3);
    EXPECT_EQ(*rows, (Rows{{"a"}, {"b"}}));
}

// A wide file asked for in windows of 200 rows: every window ends at a row boundary when its
// budget is spent, every row comes whole, and the following windows bring the rest.
TEST(CsvWindow, WideRowsEndTheWindowEarlyButAreNeverCut) {
    Rows want;
    std::string text;
    // 250 rows of 3000 numeric fields each, so 200 rows are more than a single window's budget
    // allows.
    for (int r = 0; r < 250; ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < 3000; ++c) {
            row.push_back(std::to_string(r * 3000 + c));
            text += (c ? "," : "") + row.back();
        }
        text += '\n';
        want.push_back(std::move(row));
    }
    MemSource src{text};
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    ASSERT_TRUE(idx.has_value());
    Rows got;
    int windows = 0;
    // The limit of 10 windows keeps the loop from running forever if a window returns too little.
    while (got.size() < want.size() && windows < 10) {
        std::optional<std::string> warn;
        auto rows = read_csv_window(src.reader(), src.bytes.size(), *idx, got.size(), 200, &warn);
        ASSERT_TRUE(rows.has_value()) << rows.error();
        ASSERT_FALSE(rows->empty());
        // No row is cut here, so no warning is set.
        EXPECT_FALSE(warn);
        got.insert(got.end(), rows->begin(), rows->end());
        ++windows;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(windows, 2);  // the first window stopped short of 200 rows
}

TEST(CsvWindow, OnlyAFirstRowLargerThanTheBudgetIsCutAndSaysSo) {
    // 17 MiB of lone lead bytes, more than a window's budget, inside one quoted field.
    const std::string big(17u << 20, '\xC3');  // "é"-leads only: cut must not split characters
    std::string wide(600000, ',');             // "a,a,...,a," : 300,001 fields
    // Even positions become 'a', odd ones stay ','; the last byte is a comma, so the row has
    // 300,000 'a' fields plus one empty field.
    for (std::size_t i = 0; i < wide.size(); i += 2) wide[i] = 'a';
    MemSource src{"\"" + big + "\",tail\n" + wide + "\nsmall,row\n"};
    auto idx = scan_csv(src.reader(), src.bytes.size(), ',');
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(idx->rows, 3u);
    EXPECT_EQ(idx->widest, 300001u);
    std::optional<std::string> warn;
    auto rows = read_csv_window(src.reader(), src.bytes.size(), *idx, 0, 3, &warn);
    ASSERT_TRUE(rows.has_value());
    // The huge first row comes alone, cut at the budget, its field ending in the ellipsis.
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].size(), 1u);
    const std::string& cut = (*rows)[0][0];
    EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
    // Each 1-byte 0xC3 became a 3-byte U+FFFD, so the cut text is at most three times the budget.
    EXPECT_LE(cut.size(), k_csv_window_bytes * 3);  // each lone 0xC3 became U+FFFD
    EXPECT_GT(cut.size(), k_csv_window_bytes / 2);
    EXPECT_EQ(warn, "csv: row 1 holds more than 16 MiB of text and is shown cut");
    // The next window brings the wide row whole (it fits the budget) and the small one.
    warn.reset();
    // Starting at row 1 skips the huge row entirely.
    rows = read_csv_window(src.reader(), src.bytes.size(), *idx, 1, 2, &warn);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].size(), 300001u);
    EXPECT_EQ((*rows)[1], (std::vector<std::string>{"small", "row"}));
    EXPECT_FALSE(warn);
    // total and cols come from the index, rows from the argument, and a given warning is added as
    // the last member.
    EXPECT_EQ(csv_answer(*idx, {{"x"}}, std::string("w")),
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":300001,\"done\":true,"
              "\"rows\":[[\"x\"]],\"warn\":\"w\"}");
}

TEST(CsvAnswer, MembersInOrder) {
    CsvIndex idx;
    idx.rows = 3;
    idx.widest = 5;
    EXPECT_EQ(csv_answer(idx, {{"a", "b\"<"}, {}, {"\n"}}),
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":5,\"done\":true,"
              "\"rows\":[[\"a\",\"b\\\"\\u003c\"],[],[\"\\n\"]]}");
    EXPECT_EQ(csv_answer(CsvIndex{}, {}),
              "{\"sheets\":[\"Sheet1\"],\"total\":0,\"cols\":0,\"done\":true,\"rows\":[]}");
}

TEST(CsvDelimiter, ByExtension) {
    // The extension match ignores case.
    EXPECT_EQ(csv_delimiter("a/b.TSV"), '\t');
    EXPECT_EQ(csv_delimiter("a/b.csv"), ',');
    // "tsv" here is a path name without an extension, so the comma is used.
    EXPECT_EQ(csv_delimiter("a/tsv"), ',');
}

// --- csv_sheet over real files -----------------------------------------------------------

class CsvSheet : public ::testing::Test {
  protected:
    std::string write(const std::string& name, const std::string& body) {
        std::string p = dir_ + "/" + name;
        // Binary mode, so the bytes reach the file exactly as given.
        std::ofstream(p, std::ios::binary) << body;
        return p;
    }
    Result<std::string> get(const std::string& p, std::uint64_t s, std::uint64_t n) {
        // The fingerprint is taken from the file as it is now and passed along to csv_sheet.
        auto fp = util::stat_fingerprint(p);
        if (!fp) return fail(fp.error());
        return csv_sheet(cache_, p, *fp, s, n);
    }
    util::TempDir tmp_;
    // Declared after tmp_, so it is initialized from a directory that already exists.
    std::string dir_ = tmp_.path();
    // 16 entries and 32 MiB, the same limits k_csv_index_cache_limits holds below.
    CsvIndexCache cache_{16, 32u << 20};
};

TEST_F(CsvSheet, AnswersWindowsFromTheCachedIndex) {
    // Ragged rows, a quoted line break and an invalid byte that must come out as U+FFFD.
    std::string p = write("t.csv", "a,b\n1,2,3\n\"x\ny\",\xFF\n");
    auto r = get(p, 0, 200);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r,
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":3,\"done\":true,\"rows\":["
              "[\"a\",\"b\"],[\"1\",\"2\",\"3\"],[\"x\\ny\",\"\xEF\xBF\xBD\"]]}");
    EXPECT_EQ(*get(p, 1, 1),
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":3,\"done\":true,\"rows\":["
              "[\"1\",\"2\",\"3\"]]}");
    // Both windows were answered from one cached index.
    EXPECT_EQ(cache_.stats().entries, 1u);
    // The first rows come with a window when asked, never more than the file has.
    auto fp = util::stat_fingerprint(p);
    ASSERT_TRUE(fp.has_value());
    // The last two arguments are the inline scan size and a head count; head 1 adds the first row
    // next to the window.
    EXPECT_EQ(*csv_sheet(cache_, p, *fp, 2, 1, k_csv_inline_scan_bytes, 1),
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":3,\"done\":true,\"rows\":["
              "[\"x\\ny\",\"\xEF\xBF\xBD\"]],\"head\":[[\"a\",\"b\"]]}");
    // Start 3 is past the end, so rows is empty; a head of 20 is cut to the 3 rows the file has.
    EXPECT_EQ(*csv_sheet(cache_, p, *fp, 3, 5, k_csv_inline_scan_bytes, 20),
              "{\"sheets\":[\"Sheet1\"],\"total\":3,\"cols\":3,\"done\":true,\"rows\":[],"
              "\"head\":[[\"a\",\"b\"],[\"1\",\"2\",\"3\"],[\"x\\ny\",\"\xEF\xBF\xBD\"]]}");

    std::string e = write("empty.csv", "");
    EXPECT_EQ(*get(e, 0, 200),
              "{\"sheets\":[\"Sheet1\"],\"total\":0,\"cols\":0,\"done\":true,\"rows\":[]}");

    // The .tsv extension selects tab, so the comma stays inside the first field.
    std::string t = write("t.tsv", "a,b\tc\n");
    EXPECT_EQ(*get(t, 0, 10),
              "{\"sheets\":[\"Sheet1\"],\"total\":1,\"cols\":2,\"done\":true,\"rows\":["
              "[\"a,b\",\"c\"]]}");
}

TEST_F(CsvSheet, NewVersionReplacesTheOldIndex) {
    std::string p = write("grow.csv", "a\nb\n");
    EXPECT_THAT(*get(p, 0, 10), ::testing::HasSubstr("\"total\":2"));
    // Appending changes the fingerprint, so the next request scans again.
    std::ofstream(p, std::ios::app) << "c\n";
    EXPECT_THAT(*get(p, 0, 10), ::testing::HasSubstr("\"total\":3"));
    // The new index replaced the old one rather than being added beside it.
    EXPECT_EQ(cache_.stats().entries, 1u);
}

TEST_F(CsvSheet, FileChangedSinceItsStatIsRefused) {
    std::string p = write("c.csv", "a\nb\n");
    auto before = util::stat_fingerprint(p);
    ASSERT_TRUE(before.has_value());
    // The stat taken before the append no longer matches the file.
    std::ofstream(p, std::ios::app) << "c\n";
    // Missing index: the scan is refused and nothing is cached.
    auto r = csv_sheet(cache_, p, *before, 0, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), util::k_changed_text);
    EXPECT_EQ(cache_.stats().entries, 0u);
    // Cached index, file changed before the window was read.
    auto now = util::stat_fingerprint(p);
    // With a current fingerprint the index is built and cached.
    ASSERT_TRUE(csv_sheet(cache_, p, *now, 0, 10).has_value());
    std::ofstream(p, std::ios::app) << "d\n";
    // The stale fingerprint is refused even though an index is now cached.
    r = csv_sheet(cache_, p, *now, 0, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), util::k_changed_text);
}

TEST_F(CsvSheet, LargeFilesAreScannedBehindTheAnswer) {
    Rows want;
    std::string p = write("big.csv", generated_csv(3000, &want));
    auto fp = util::stat_fingerprint(p);
    ASSERT_TRUE(fp.has_value());
    // A scan behind the request: a window near the start is read at once from the nearest offset
    // the scan knows, whatever the scan has reached.
    auto r = csv_sheet(cache_, p, *fp, 10, 2, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(*r, ::testing::HasSubstr("\"rows\":[" + util::json_string_array(want[10]) + "," +
                                         util::json_string_array(want[11]) + "]}"));
    // Head 2 brings rows 0 and 1 with the window.
    r = csv_sheet(cache_, p, *fp, 2998, 1, 0, 2);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(*r, ::testing::HasSubstr("\"head\":[" + util::json_string_array(want[0]) + "," +
                                         util::json_string_array(want[1]) + "]}"));
    // Further on, most often while the scan still runs: from the offsets it has published.
    r = csv_sheet(cache_, p, *fp, 200, 1, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(*r, ::testing::HasSubstr("\"rows\":[" + util::json_string_array(want[200]) + "]}"));
    // A window far past the end waits for the whole scan.
    r = csv_sheet(cache_, p, *fp, 1u << 20, 10, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "{\"sheets\":[\"Sheet1\"],\"total\":3000,\"cols\":6,\"done\":true,\"rows\":[]}");
    r = csv_sheet(cache_, p, *fp, 2999, 10, 0);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_THAT(*r, ::testing::HasSubstr("\"total\":3000,\"cols\":6,\"done\":true,\"rows\":[" +
                                         util::json_string_array(want[2999]) + "]}"));
    EXPECT_EQ(cache_.stats().entries, 1u);
    // ceil(3000 / 64) = 47 offsets at 8 bytes each, plus 64.
    EXPECT_EQ(cache_.stats().bytes, 8u * 47 + 64);  // weighed again once done

    // A file that cannot be read fails the first request and caches nothing.
    util::FileFingerprint gone = *fp;
    // Same fingerprint, but a path with no file behind it.
    gone.path = dir_ + "/gone.csv";
    EXPECT_FALSE(csv_sheet(cache_, gone.path, gone, 0, 10, 0).has_value());
    EXPECT_EQ(cache_.stats().entries, 1u);
}

TEST_F(CsvSheet, OpenFailureNamesTheSystemError) {
    util::FileFingerprint fp;
    // A default fingerprint for a path that does not exist; opening fails before any fingerprint
    // check.
    fp.path = dir_ + "/missing.csv";
    auto r = csv_sheet(cache_, fp.path, fp, 0, 10);
    ASSERT_FALSE(r.has_value());
    // The error text is built from the "csv: open" prefix and the system error ENOENT.
    EXPECT_EQ(r.error(), util::io_error_text("csv: open", ENOENT));
    EXPECT_EQ(cache_.stats().entries, 0u);
}

TEST(CsvIndexCache, Limits) {
    EXPECT_EQ(k_csv_index_cache_limits.max_entries, 16u);
    // 33554432 is 32u << 20, the byte limit the fixture's cache uses.
    EXPECT_EQ(k_csv_index_cache_limits.max_bytes, 33554432u);
}

}  // namespace
}  // namespace kiv::sheet
