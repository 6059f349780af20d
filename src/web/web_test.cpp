/*
 * Checks the page and vendor scripts built into the program: the page must hold one head, one
 * style sheet and one strict-mode script, plus the names and ids the native side and server call.
 * Each vendor script must be one gzip member that inflates to the matching file under
 * node_modules. Names outside that set must give nothing.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "web/page.h"

namespace {

// Inflates a whole gzip stream through a 64 KiB buffer, appending what each inflate call fills
// until it stops returning Z_OK; 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather
// than raw zlib.
std::string gunzip(std::string_view gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one gzip member, nothing after it";
    inflateEnd(&z);
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Resumes one byte past each match, so overlapping matches count: "aa" is found twice in "aaa".
size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != hay.npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(Page, OneHeadOneStyleOneStrictScript) {
    std::string_view page = kiv::web::page_html();
    ASSERT_GT(page.size(), 10000u);
    EXPECT_TRUE(page.starts_with("<!doctype html>"));
    EXPECT_EQ(count(page, "</head>"), 1u);
    EXPECT_EQ(count(page, "<style>"), 1u);
    EXPECT_EQ(count(page, "<script"), 1u);
    size_t open = page.find("<script>");
    size_t close = page.find("</script");
    ASSERT_NE(open, page.npos);
    EXPECT_EQ(close, page.rfind("</script"));
    // 8 is the length of "<script>", so the check looks at the script's first text.
    EXPECT_TRUE(page.substr(open + 8).starts_with("\n\"use strict\";") ||
                page.substr(open + 8).starts_with("\"use strict\";"));
    // The native side and the server rely on these names and ids.
    for (std::string_view id : {"function kivOpenTab(", "function __kivCmd(",
                                "function __kivReset(", "function __kivDrag(", "id=\"view\"",
                                "id=\"findbar\"", "id=\"finder\"", "id=\"prefs\"", "id=\"status\""})
        EXPECT_NE(page.find(id), page.npos) << id;
    // The script files share their names through kiv; tabs.js puts the bridge on window.
    EXPECT_NE(page.find("const kiv = {};"), page.npos);
    EXPECT_NE(page.find("Object.assign(window, { kivOpenTab, __kivCmd, __kivReset, __kivDrag, "
                        "__kivRestore });"),
              page.npos);
}

TEST(Vendor, EachFileIsTheInstalledScriptGzipped) {
    const std::string nm = std::string(KIV_SOURCE_DIR) + "/node_modules/";
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"katex.min.js", "katex/dist/katex.min.js"},
        {"mermaid.min.js", "mermaid/dist/mermaid.min.js"},
        {"pdf.min.mjs", "pdfjs-dist/build/pdf.min.mjs"},
        {"pdf.worker.min.mjs", "pdfjs-dist/build/pdf.worker.min.mjs"},
    };
    for (const auto& c : cases) {
        auto gz = kiv::web::vendor_file(c.name);
        // GTEST_SKIP returns from the test, so one missing script skips every case; a build
        // without node_modules has none.
        if (!gz) GTEST_SKIP() << "built without node_modules";
        // 18 bytes is the smallest gzip member: a 10-byte header plus an 8-byte trailer.
        ASSERT_GE(gz->size(), 18u);
        // 0x1f 0x8b is the gzip magic number.
        EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
        EXPECT_EQ(gunzip(*gz), slurp(nm + c.path)) << c.name;
    }
}

TEST(Vendor, OtherNamesAreNotFiles) {
    for (std::string_view name :
         {"", "katex.min", "KATEX.MIN.JS", "../katex.min.js", "katex.min.js.gz"})
        EXPECT_FALSE(kiv::web::vendor_file(name)) << name;
}

}  // namespace
