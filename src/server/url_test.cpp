/*
 * Table-driven tests for the target parser and the strict number reader, followed by checks of the
 * Host filter, path splitting, link filtering, the cached page and handler errors. Each loop
 * streams its input into the failure message, so a failing row names itself. The page and error
 * tests work on a bare ServerState; HOME is restored afterwards, and traces go to a temporary
 * folder.
 */
#include "server/url.h"

#include <gtest/gtest.h>

#include "server/dispatch.h"
#include "server/paths.h"
#include "server/router.h"
#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

TEST(ParseRequestUrl, SplitsAndDecodes) {
    struct Case {
        std::string target;
        std::string path;
        QueryMap query;
    };
    // "&&" is an empty piece and is skipped, and a "b" without "=" gets the empty value. "+" turns
    // into a space while "%2B" stays "+", and broken escapes such as "%zz" or "%4" stay as
    // written. "%FF" becomes the three bytes of U+FFFD under a text key but stays one byte under a
    // path key, and only the first "=" splits.
    const Case cases[] = {
        {"/api/ls", "/api/ls", {}},
        {"/api/ls?", "/api/ls", {}},
        {"/x?a=1&&b", "/x", {{"a", "1"}, {"b", ""}}},
        {"/x?=x", "/x", {{"", "x"}}},
        {"/x?a=1&a=2", "/x", {{"a", "2"}}},
        {"/x?p=a%2Bb+c", "/x", {{"p", "a+b c"}}},
        {"/x?p=%zz&q=%4", "/x", {{"p", "%zz"}, {"q", "%4"}}},
        {"/x?p=%C3%A9", "/x", {{"p", "\xC3\xA9"}}},
        {"/x?q=%FF", "/x", {{"q", "\xEF\xBF\xBD"}}},
        // Paths and archive entry names keep their bytes: a name need not be UTF-8.
        {"/x?p=%FF&d=%2Fa%E9t%E9&e=a.tar!/%E9&u=%E9",
         "/x",
         {{"p", "\xFF"}, {"d", "/a\xE9t\xE9"}, {"e", "a.tar!/\xE9"}, {"u", "\xEF\xBF\xBD"}}},
        {"/x?v=a=b", "/x", {{"v", "a=b"}}},
        {"/x?p=%00", "/x", {{"p", std::string(1, '\0')}}},
        // The path is never decoded.
        {"/api/%6Cs?&t=1&", "/api/%6Cs", {{"t", "1"}}},
    };
    for (const auto& c : cases) {
        ParsedUrl u = parse_request_url(c.target);
        EXPECT_EQ(u.path, c.path) << c.target;
        EXPECT_EQ(u.query, c.query) << c.target;
    }
}

TEST(QueryU64, ReadsOnlyPlainNumbers) {
    // Through parse_u64, "007" reads as 7 and one "+" is dropped. A sign alone, "-7" and a
    // trailing space fail the digit test. The 21-digit "h" overflows, "i" is exactly UINT64_MAX,
    // and "j", one more, fails at its last digit.
    const QueryMap q{{"a", "007"},
                     {"b", "+7"},
                     {"c", "-7"},
                     {"d", "7 "},
                     {"e", ""},
                     {"f", "+"},
                     {"g", "-"},
                     {"h", "123456789012345678901"},
                     {"i", "18446744073709551615"},
                     {"j", "18446744073709551616"}};
    EXPECT_EQ(query_u64(q, "a", 99), 7u);
    EXPECT_EQ(query_u64(q, "b", 99), 7u);
    for (const char* k : {"c", "d", "e", "f", "g", "h", "j", "missing"})
        EXPECT_EQ(query_u64(q, k, 99), 99u) << k;
    EXPECT_EQ(query_u64(q, "i", 99), UINT64_MAX);
}

TEST(HostAllowed, ExactValuesOnly) {
    auto ok = [](std::vector<Header> h) { return host_allowed(8123, h); };
    EXPECT_TRUE(ok({{"Host", "127.0.0.1:8123"}}));
    EXPECT_TRUE(ok({{"host", "localhost:8123"}}));
    EXPECT_TRUE(ok({{"HOST", "evil:1"}, {"Host", "localhost:8123"}}));
    EXPECT_FALSE(ok({}));
    EXPECT_FALSE(ok({{"Host", "127.0.0.1"}}));
    EXPECT_FALSE(ok({{"Host", "LOCALHOST:8123"}}));
    EXPECT_FALSE(ok({{"Host", "127.0.0.1:81234"}}));
    EXPECT_FALSE(ok({{"Host", " 127.0.0.1:8123"}}));
    EXPECT_FALSE(ok({{"X-Host", "127.0.0.1:8123"}}));
}

TEST(SplitPath, NamesAndParents) {
    struct Case {
        std::string path;
        std::optional<std::string> name, parent;
    };
    // Repeated and trailing slashes are ignored and a last "." is dropped. A last ".." gives no
    // name but keeps what precedes it as the parent, and a bare relative name has the empty
    // parent.
    const Case cases[] = {
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"//", std::nullopt, std::nullopt},
        {"/a", "a", "/"},
        {"/a/b.txt", "b.txt", "/a"},
        {"/Users/a/src/", "src", "/Users/a"},
        {"/a//b//", "b", "/a"},
        {"/a/b/.", "b", "/a"},
        {"/a/..", std::nullopt, "/a"},
        {"a", "a", ""},
        {"a/b", "b", "a"},
        {".", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        PathSplit s = split_path(c.path);
        EXPECT_EQ(s.name ? std::optional<std::string>(*s.name) : std::nullopt, c.name) << c.path;
        EXPECT_EQ(s.parent ? std::optional<std::string>(*s.parent) : std::nullopt, c.parent)
            << c.path;
    }
}

TEST(OpenUrl, OnlyPlainWebAndMailLinks) {
    // Only http, https and mailto pass, with the scheme in any case.
    EXPECT_TRUE(openurl_allowed("https://example.org/a b"));
    EXPECT_TRUE(openurl_allowed("HTTPS://EXAMPLE.ORG"));
    EXPECT_TRUE(openurl_allowed("http://x"));
    EXPECT_TRUE(openurl_allowed("mailto:"));
    EXPECT_FALSE(openurl_allowed("javascript:alert(1)"));
    EXPECT_FALSE(openurl_allowed("file:///etc/passwd"));
    EXPECT_FALSE(openurl_allowed(""));
    EXPECT_FALSE(openurl_allowed("https://x/\n"));
    EXPECT_FALSE(openurl_allowed("https://x/\x7f"));
    // The C1 control U+0085 (bytes C2 85) is refused like newline and DEL, while the no-break
    // space U+00A0 (C2 A0) passes.
    EXPECT_FALSE(openurl_allowed("https://x/\xC2\x85"));
    EXPECT_TRUE(openurl_allowed("https://x/\xC2\xA0"));
    EXPECT_TRUE(openurl_allowed("https://" + std::string(4096 - 8, 'a')));
    EXPECT_FALSE(openurl_allowed("https://" + std::string(4097 - 8, 'a')));
}

// A document's mail link reaches the mail program with the parameters a mail needs and nothing a
// lenient reader (one that decodes first, reads "&amp;" as "&" or "#" as part of the query)
// could take as a file to attach; safe links stay exactly as they came.
TEST(OpenUrl, MailLinksKeepOnlyWhatAMailNeeds) {
    struct Case {
        std::string_view in, out;
    };
    // attach and attachment parameters are dropped in any case, even percent-encoded, and so are
    // X-Mailer and from. subject, body, cc, bcc, to and In-Reply-To stay, a "#" fragment and an
    // empty "?" are cut, and a link that is not mailto comes back unchanged.
    const Case cases[] = {
        {"mailto:a@b.c?subject=x%26amp;attach=/etc/passwd", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.c?subject=x#%26attach=/etc/passwd", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.org?attach=/etc/passwd", "mailto:a@b.org"},
        {"mailto:a@b.org?subject=Hi&attach=/x&body=Text", "mailto:a@b.org?subject=Hi&body=Text"},
        {"mailto:a@b.org?ATTACHMENT=file:///x&Attach=/y&cc=c@d", "mailto:a@b.org?cc=c@d"},
        {"MAILTO:a@b.org?%61ttach=/x&%41TTACHMENT%20=/y", "MAILTO:a@b.org"},
        {"mailto:a@b.org?subject=x?attach=/y&body=z", "mailto:a@b.org?subject=x&body=z"},
        {"mailto:a@b.org?attach&subject=x#part", "mailto:a@b.org?subject=x"},
        {"mailto:a@b.org?X-Mailer=1&from=me@x&In-Reply-To=%3Cid@x%3E&bcc=e@f",
         "mailto:a@b.org?In-Reply-To=%3Cid@x%3E&bcc=e@f"},
        // Judged after every decoding; the safe beginning is kept, encoded.
        {"mailto:a@b.org?body=hi%2526attach%253D%252Fetc", "mailto:a@b.org?body=hi"},
        {"mailto:a@b.org%3Fattach=/etc/passwd", "mailto:a@b.org"},
        {"mailto:a@b.org?%73ubject=x%23%26attach=/y", "mailto:a@b.org?%73ubject=x"},
        {"mailto:a@b.org?subject=a%20b;attach=/y", "mailto:a@b.org?subject=a%20b"},
        {"mailto:a@b.org?", "mailto:a@b.org"},
        // Kept exactly as they came.
        {"mailto:a@b.org?subject=attach%20this&body=attachment",
         "mailto:a@b.org?subject=attach%20this&body=attachment"},
        {"mailto:a@b.org?subject=Q%26A&body=Tom%20%26%20Jerry%3B%20why%3F",
         "mailto:a@b.org?subject=Q%26A&body=Tom%20%26%20Jerry%3B%20why%3F"},
        {"mailto:a@b.org?subject=why?&body=x", "mailto:a@b.org?subject=why?&body=x"},
        {"mailto:a@b.org,c@d.org?Subject=Hi&body=Line%0D%0Atwo&to=e@f",
         "mailto:a@b.org,c@d.org?Subject=Hi&body=Line%0D%0Atwo&to=e@f"},
        {"mailto:a@b.org", "mailto:a@b.org"},
        {"https://x.org/?attach=1#f", "https://x.org/?attach=1#f"},
    };
    // When a value, decoded once or more, holds an "&", "#", "?" or ";" that starts an attach
    // parameter, the value is cut there and kept encoded. For example, body=hi%2526attach leaves
    // only body=hi, while later parameters of their own may still stay.
    for (const Case& c : cases) EXPECT_EQ(mail_link_to_open(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv::server

#include <cstdlib>

#include "server/state.h"

namespace kiv::server {
namespace {

TEST(BuildPage, BlocksBeforeHeadAndCachedBySettingsText) {
    ServerState state;  // no state folder: settings read as {}
    const char* home = std::getenv("HOME");
    // The value is copied now, since the unsetenv and setenv below may invalidate the pointer
    // getenv returned.
    std::string saved = home ? home : "";
    ::unsetenv("HOME");
    auto page = build_page(state);
    // With HOME unset, both JSON blocks must sit directly before </head>: the settings as {} and
    // the second as the JSON empty string.
    EXPECT_NE(page->find("<script type=\"application/json\" id=\"kiv-s\">{}</script>"
                         "<script type=\"application/json\" id=\"kiv-h\">\"\"</script></head>"),
              std::string::npos);
    // HOME is read only when the page is rebuilt: same settings, same shared page.
    ::setenv("HOME", "/home/<x>", 1);
    // Equal raw pointers show the second call reused the cached page, since the settings text is
    // still {}.
    EXPECT_EQ(build_page(state).get(), page.get());
    if (home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace kiv::server

#include <filesystem>
#include <fstream>
#include <sstream>

#include "trace/usage_log.h"
#include "util/fingerprint.h"

namespace kiv::server {
namespace {

TEST(HandlerError, StatusByTextAndEventWithThePathHidden) {
    util::TempDir tmp;
    std::filesystem::path traces = tmp.path("traces");
    ServerState state;
    state.logger = std::make_shared<trace::UsageLogger>(traces.string());
    // Joins every file the logger wrote under traces; before the first event the folder may not
    // exist, which reads as an empty log.
    auto log_text = [&] {
        std::string all;
        if (!std::filesystem::exists(traces)) return all;
        for (auto& f : std::filesystem::directory_iterator(traces)) {
            std::ifstream in(f.path());
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    };

    // The changed-file text maps to 409 and leaves the log empty.
    Response r = handler_error(state, "/api/md", "/d/a.md", util::k_changed_text);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(log_text(), "");

    r = handler_error(state, "/api/md", "/d/a.md", "markdown: /d/a.md: cannot read /d/a.md");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(std::get<std::string>(r.body),
              "{\"error\":\"markdown: /d/a.md: cannot read /d/a.md\"}");
    std::string log = log_text();
    EXPECT_NE(log.find(",\"ev\":\"error\",\"route\":\"md\",\"ext\":\"md\","
                       "\"msg\":\"markdown: \\u003cfile>: cannot read \\u003cfile>\",\"p\":\"" +
                       util::path_hash("/d/a.md") + "\"}\n"),
              std::string::npos)
        << log;

    // How a text ends never picks the status: an entry name is the file's own text.
    r = handler_error(state, "/api/zipentry", "/d/a.zip", "zip: entry not found: x: not built yet");
    // Logged word for word, because the message holds no copy of "/d/a.zip" to hide.
    EXPECT_EQ(r.status, 422u);
    EXPECT_NE(log_text().find("\"msg\":\"zip: entry not found: x: not built yet\""),
              std::string::npos);
}

}  // namespace
}  // namespace kiv::server
