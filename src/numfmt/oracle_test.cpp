// Our rendering against the texts LibreOffice shows for the same cells
// (tests/fixtures/numfmt/make_fixture.py).
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "numfmt/render.h"

namespace kiv::numfmt {
namespace {

// Minimal CSV reader. Double quotes group a field and a doubled quote inside them stands for one
// quote; CR bytes are dropped, so CRLF files read like LF files. A last line without a newline
// still counts when it has content, and a closing newline adds no empty row. A missing file yields
// no rows.
std::vector<std::vector<std::string>> read_csv(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string s = ss.str();
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // any marks content on the current line, so the end-of-input check can tell a real final row
    // from the newline that closed the previous one.
    bool quoted = false, any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
        } else if (c == '\n') {
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
        } else if (c != '\r') {
            field += c;
            any = true;
        }
    }
    if (any || !row.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
    }
    return rows;
}

// tests/fixtures/numfmt/differences.csv: the cells where LibreOffice shows another text on
// purpose (reasons in README.md there). Each pins our text and LibreOffice's.
struct Difference {
    std::string ours, libreoffice, reason;
};

std::map<std::string, Difference> load_differences() {
    auto rows = read_csv(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/numfmt/differences.csv");
    std::map<std::string, Difference> out;
    // Row 0 is the header. The columns are code, value text, date system, our text, LibreOffice's
    // text and reason, and the key puts the system first to match compare's key.
    for (size_t i = 1; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (r.size() != 6) continue;
        out[r[2] + "|" + r[0] + "|" + r[1]] = {r[3], r[4], r[5]};
    }
    return out;
}

// Each fixture row is (code, LibreOffice's text, value text). A row listed in the differences pins
// both texts, and every other row must equal LibreOffice's text exactly. The size assertions catch
// a missing or truncated fixture, which would otherwise check nothing.
void compare(const char* file, bool date1904) {
    // Loaded once and shared by both date-system tests.
    static const auto differences = load_differences();
    ASSERT_GT(differences.size(), 100u);
    const std::string path = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/numfmt/" + file;
    auto rows = read_csv(path);
    ASSERT_GT(rows.size(), 500u) << path;
    size_t matched = 0, differed = 0;
    for (const auto& r : rows) {
        ASSERT_EQ(r.size(), 3u);
        double x = 0;
        auto [p, ec] = std::from_chars(r[2].data(), r[2].data() + r[2].size(), x);
        ASSERT_EQ(ec, std::errc()) << r[2];
        const std::string ours = format_number(parse_numfmt(r[0]), x, date1904);
        const std::string key = std::string(date1904 ? "1904" : "1900") + "|" + r[0] + "|" + r[2];
        auto it = differences.find(key);
        if (it != differences.end()) {
            ++differed;
            EXPECT_EQ(ours, it->second.ours) << key << " (" << it->second.reason << ")";
            EXPECT_EQ(r[1], it->second.libreoffice) << key;
        } else {
            ++matched;
            EXPECT_EQ(ours, r[1]) << key;
        }
    }
    // Keeps the pinned differences a small minority of the fixture rows.
    EXPECT_GT(matched, 3 * differed);
}

TEST(LibreOfficeOracle, System1900) {
    compare("numfmt1900.csv", false);
}
TEST(LibreOfficeOracle, System1904) {
    compare("numfmt1904.csv", true);
}

}  // namespace
}  // namespace kiv::numfmt
