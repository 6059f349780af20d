// The CommonMark spec examples against our renderer with its fixed options. Our options differ
// from plain CommonMark on purpose (tables, strikethrough, task lists, footnotes, maths, raw HTML
// kept), and cmark-gfm implements spec 0.29 while the examples are 0.31.2; the examples that
// differ are listed below by cause, and any other failure is a regression.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/markdown/markdown.h"
#include "util/path.h"

namespace kiv::markdown {
namespace {

// One spec example as read from the fixture; `number` stays 0 if the object carries no integer
// field.
struct Example {
    int number = 0;
    std::string section, markdown, html;
};

// Just enough JSON for the fixture: an array of flat objects of strings and integers.
class MiniJson {
  public:
    explicit MiniJson(std::string text) : s_(std::move(text)) {}
    // Reads a top-level array of objects. A string value goes to the field its key names, and any
    // other key's string is dropped. A non-string value is taken as the example number whatever
    // its key. A comma after a value or an object is skipped if present, so a trailing comma is
    // accepted too.
    std::vector<Example> examples() {
        std::vector<Example> out;
        expect('[');
        while (peek() != ']') {
            Example e;
            expect('{');
            while (peek() != '}') {
                std::string key = string();
                expect(':');
                if (peek() == '"') {
                    std::string v = string();
                    if (key == "section")
                        e.section = v;
                    else if (key == "markdown")
                        e.markdown = v;
                    else if (key == "html")
                        e.html = v;
                } else {
                    // strtol parses base 10 from the current position; the cursor then moves past
                    // the digits itself, since strtol's end pointer is not used.
                    e.number = static_cast<int>(std::strtol(s_.c_str() + i_, nullptr, 10));
                    while (isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
                }
                if (peek() == ',') ++i_;
            }
            expect('}');
            out.push_back(std::move(e));
            if (peek() == ',') ++i_;
        }
        return out;
    }

  private:
    // Skips white space and yields '\0' at the end of the text, so a truncated file makes the next
    // expect throw instead of looping.
    char peek() {
        while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error("spec.json: expected " + std::string(1, c));
        ++i_;
    }
    static void put_utf8(std::string& out, unsigned cp) { util::append_utf8(out, cp); }
    std::string string() {
        expect('"');
        std::string out;
        while (s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s_[i_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(i_, 4), nullptr, 16));
                    i_ += 4;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        unsigned lo =
                            static_cast<unsigned>(std::stoul(s_.substr(i_ + 2, 4), nullptr, 16));
                        i_ += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default:
                    out += e;
            }
        }
        ++i_;
        return out;
    }
    std::string s_;
    std::size_t i_ = 0;
};

// Turns every U+2192 arrow into a tab. Applied alike to the input and to the expected HTML, so
// tabs in both compare equally.
std::string tabs(std::string s) {
    const std::string arrow = "\u2192";
    for (std::size_t p; (p = s.find(arrow)) != std::string::npos;) s.replace(p, arrow.size(), "\t");
    return s;
}

// Examples whose expected output cmark-gfm 0.29 does not give, by cause.
// All five are rules of spec 0.30/0.31 that cmark-gfm 0.29 predates; none comes from our options.
const std::map<int, const char*> k_expected_differences = {
    {28, "0.31: a numeric reference of more than 7 digits is text; 0.29 writes U+FFFD"},
    {171, "0.30: <textarea> opens a raw HTML block (type 1); 0.29 knows pre, script, style"},
    {354, "0.31: currency and other Unicode symbols count as punctuation for emphasis flanking"},
    {625, "0.31: an HTML comment may hold \"--\"; 0.29 refuses it as raw HTML"},
    {626, "0.31: <!--> and <!---> are complete comments"},
};

// Renders every spec example and requires an exact string match, except for the examples listed by
// number in k_expected_differences.
TEST(CommonMarkSpec, Examples) {
    std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/markdown/spec.json");
    ASSERT_TRUE(in) << "spec.json missing";
    std::stringstream ss;
    ss << in.rdbuf();
    auto examples = MiniJson(ss.str()).examples();
    // The count pins the fixture to one spec release; a different spec.json fails here before any
    // example runs.
    ASSERT_EQ(examples.size(), 652u);
    int passed = 0;
    std::vector<int> unexpected, fixed;
    std::map<std::string, int> failing_sections;
    for (auto& e : examples) {
        std::string got = render_markdown_text(tabs(e.markdown), "/docs/spec.md", nullptr);
        bool ok = got == tabs(e.html);
        if (ok)
            ++passed;
        else
            ++failing_sections[e.section];
        // A listed example may fail without error. One that passes is collected in `fixed`, so an
        // entry that no longer applies also fails the test.
        bool listed = k_expected_differences.contains(e.number);
        if (!ok && !listed) {
            unexpected.push_back(e.number);
            // Setting KIV_SPEC_VERBOSE prints the input, expected and actual output of each
            // unexpected failure.
            if (getenv("KIV_SPEC_VERBOSE"))
                std::printf("example %d (%s)\n--- markdown\n%s--- want\n%s--- got\n%s\n", e.number,
                            e.section.c_str(), tabs(e.markdown).c_str(), tabs(e.html).c_str(),
                            got.c_str());
        }
        if (ok && listed) fixed.push_back(e.number);
    }
    // The summary counts listed failures as well, grouped by section name in std::map order.
    std::printf("CommonMark spec: %d of %zu examples pass\n", passed, examples.size());
    for (auto& [section, n] : failing_sections)
        std::printf("  %3d differ in %s\n", n, section.c_str());
    std::string list;
    for (int n : unexpected) list += std::to_string(n) + " ";
    // The failing example numbers are joined with spaces so the assertion message names all of
    // them at once.
    EXPECT_TRUE(unexpected.empty()) << "examples failing unexpectedly: " << list;
    std::string fixed_list;
    for (int n : fixed) fixed_list += std::to_string(n) + " ";
    EXPECT_TRUE(fixed.empty()) << "listed as differing but now pass: " << fixed_list;
}

}  // namespace
}  // namespace kiv::markdown
