/*
 * Unit tests for the text and path helpers: UTF-8 repair and checking, White_Space trimming,
 * component-wise path comparison, the path hash, NUL refusal, query-value decoding and extension
 * extraction. Most tests are tables of input and expected output run in a loop, so a new edge case
 * needs only one more row. The query decoder comes from util/encode.h; it is tested here because
 * its invalid-UTF-8 output has to match lossy_utf8.
 */
#include "util/path.h"

#include <gtest/gtest.h>

#include <string>

#include "util/encode.h"

namespace kiv::util {
namespace {

// Expected outputs are built by joining copies of this, one per replaced ill-formed subpart, so a
// row's R count is its number of substitutions.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(LossyUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xEF\xBF\xBD", R},
        {"\x80", R},
        {"\xBF\xBF", R + R},  // lone continuation bytes
        {"\xC0\xAF", R + R},  // overlong '/': C0 never starts a sequence
        {"\xC1\xBF", R + R},
        {"\xE0\x80\xAF", R + R + R},               // overlong three-byte form
        {"\xF0\x80\x80\xAF", R + R + R + R},       // overlong four-byte form
        {"\xED\xA0\x80", R + R + R},               // surrogate U+D800
        {"\xED\xBF\xBF", R + R + R},               // surrogate U+DFFF
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF is fine
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF is fine
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xF5\x80\x80\x80", R + R + R + R},
        {"\xFF\xFE", R + R},
        {"\xC2", R},  // truncated at the end
        {"\xE2\x82", R},
        {"\xF0\x9F\x98", R},
        {"\xE2\x82"
         "A",
         R + "A"},  // the breaking byte is not swallowed
        {"\xF0\x9F\x98\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // The standard's own example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Each row is checked three ways: the repaired text, validity (input is valid exactly when
    // repair leaves it unchanged, so "\xC0\xAF" with two R is invalid), and that repair always
    // yields valid UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
        EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
    }
}

// Only the listed White_Space code points are trimmed; look-alikes such as U+200B, the BOM and the
// bare A0 byte stay, because invalid UTF-8 is never trimmed.
TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"\v\f\ra\r", "a"},
        {"\xC2\xA0x\xC2\x85", "x"},                                  // U+00A0, U+0085
        {"\xE1\x9A\x80x\xE3\x80\x80", "x"},                          // U+1680, U+3000
        {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, 200A, 2028, 2029
        {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},                          // U+202F, U+205F
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // nor is the BOM
        {"\x1C"
         "x",
         "\x1C"
         "x"},                       // nor the information separators
        {"\xA0x\xA0", "\xA0x\xA0"},  // a bare A0 byte is not U+00A0
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

// Each row checks paths_equal, that compare_paths agrees with it, and that swapping the arguments
// negates the order.
TEST(PathsEqual, ComparesComponentByComponent) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"a/", "a", true},
        {"//a", "/a", true},      {"/.", "/", true},        {"a/../b", "b", false},
        {"./a", "a", false},      {"/a", "a", false},       {".", "", false},
        {"/a/b", "/a/B", false},  {"/a/b", "/a/bc", false}, {"./a/./b", "./a/b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_paths(c.a, c.b) == 0, c.equal) << c.a << " vs " << c.b;
        // Exact negation, not just the opposite sign, so compare_paths must return symmetric
        // values such as -1/0/1.
        EXPECT_EQ(compare_paths(c.a, c.b), -compare_paths(c.b, c.a)) << c.a << " vs " << c.b;
    }
    // Month files sort in time order, and a month's roll-over file before the month file.
    EXPECT_LT(compare_paths("/t/2026-11.jsonl", "/t/2026-12.1.jsonl"), 0);
    // Within the last component bytes decide: after the shared prefix '1' (0x31) sorts before 'j'
    // (0x6A), so the roll-over file comes first.
    EXPECT_LT(compare_paths("/t/2026-12.1.jsonl", "/t/2026-12.jsonl"), 0);
    // A path that is a component prefix of another sorts before it.
    EXPECT_LT(compare_paths("/t/a", "/t/a/b"), 0);
}

TEST(PathHash, IsFnv1a64ShiftedTo12HexDigits) {
    EXPECT_EQ(path_hash("abc"), "e71fa2190541");
    EXPECT_EQ(path_hash(""), "cbf29ce48422");
    EXPECT_EQ(path_hash("/Users/a/b.md"), "b60d00757a57");
    // The input has an embedded NUL, so it is built with an explicit length; the hex is
    // zero-padded to a fixed width.
    EXPECT_EQ(path_hash(std::string("\xFF\0", 2)), "0a99a607b6f6");  // leading zero kept
}

TEST(ToCPath, RefusesNul) {
    EXPECT_EQ(to_c_path("/tmp/a b").value(), "/tmp/a b");
    // The length 15 keeps the NUL and the ".md" after it; c_str() would end at the NUL and name
    // only the part before it.
    auto r = to_c_path(std::string("/etc/passwd\0.md", 15));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file name contained an unexpected NUL byte");
}

// An escape needs '%' and two hex digits of either case; anything shorter or non-hex stays
// literal, '+' becomes a space, and decoded bytes that are not valid UTF-8 get the same
// substitution as lossy_utf8.
TEST(DecodeQueryValue, DecodesPercentPlusAndBadUtf8) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%2b%2F", "+/"},
        {"%41%4a%4A", "AJJ"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%", "a%"},
        {"%%41", "%A"},  // only the second "%" starts an escape
        {"%G1", "%G1"},
        {"%4G", "%4G"},
        {"100%+sure", "100% sure"},
        {"%C3%9C.md", "\xC3\x9C.md"},
        {"%FF", R},
        {"%C3", R},
        {"%C3%28", R + "("},
        {"\xFF"
         "a",
         R + "a"},
        {"%00", std::string(1, '\0')},  // callers must refuse it before a system call
        {"%2525", "%25"},               // decoded once only
    };
    for (const auto& c : cases) EXPECT_EQ(decode_query_value(c.in), c.out) << c.in;
}

TEST(DecodeQueryValue, UndoesPercentEncodeForEveryByte) {
    std::string all;
    // Byte 0 is left out; every other byte goes through encode and then decode.
    for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Lone high bytes are invalid UTF-8, so the round trip equals the lossy repair of the input,
    // not the input itself.
    EXPECT_EQ(decode_query_value(percent_encode(all)), lossy_utf8(all));
    std::string text = "/Users/a b/\xC3\x9C&=?#+%.md";
    EXPECT_EQ(decode_query_value(percent_encode(text)), text);
}

// Rows cover trailing slashes and "." components, names with a leading dot, ".." names, ASCII-only
// lowering (Ä kept, B lowered) and an invalid-UTF-8 extension.
TEST(LowerExtension, Table) {
    struct Case {
        const char* path;
        const char* ext;
    } cases[] = {
        {"a/B.TAR.GZ", "gz"},
        {"x.Md", "md"},
        {".bashrc", ""},
        {"..x", "x"},
        {"name.", ""},
        {"/", ""},
        {"", ""},
        {"a/..", ""},
        {"..", ""},
        {"dir.Zip/", "zip"},
        {"a.txt/.", "txt"},
        {"a.b/c", ""},
        {"/x/y.JPEG//", "jpeg"},
        {".", ""},
        {"a.ÄB", "Äb"},
        {"a.\xff", ""},
        {"noext", ""},
        {"x.tar.", ""},
        {"/.hidden.MD", "md"},
    };
    for (const Case& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
}

}  // namespace
}  // namespace kiv::util
