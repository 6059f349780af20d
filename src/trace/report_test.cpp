/*
 * Tests read_log_field, report_earliest, and whole reports built from log files in a temporary
 * folder. Each report test compares exact Markdown, so its expected text traces the grouping,
 * ranking, percentile and limit rules of report.cpp through concrete events.
 */
#include "trace/report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "util/test_temp_dir.h"

namespace kiv::trace {
namespace {

namespace fs = std::filesystem;

using util::TempDir;

TEST(ReadLogField, Table) {
    struct Case {
        const char* line;
        const char* name;
        std::optional<std::string_view> value;
    } cases[] = {
        {R"({"t":123,"ev":"open"})", "t", "123"},
        {R"({"t":123,"ev":"open"})", "ev", "open"},
        {R"({"t":123,"ev":"open"})", "kind", std::nullopt},
        {R"({"ms":"","x":1})", "ms", ""},
        {R"({"msg":"a \"q\" b","p":"x"})", "msg", R"(a \"q\" b)"},
        {R"({"msg":"open to the end)", "msg", "open to the end"},
        {R"({"n":12.5})", "n", "12.5"},
        {R"({"n":7)", "n", "7"},
        {R"({"phases":{"a":1.5},"x":2})", "a", "1.5"},
        // An escaped copy of the name inside a string is not a field.
        {R"({"msg":"x \"ms\":5","ms":"9"})", "ms", "9"},
        {R"({"xms":"1","ms":"2"})", "ms", "2"},
    };
    // The needle includes the quotes and colon, so "xms" cannot match "ms". An escaped copy has a
    // backslash before its closing quote, so the search passes over it.
    for (const Case& c : cases) EXPECT_EQ(read_log_field(c.line, c.name), c.value) << c.line;
}

// 30 days back from day 100 is day 70. A span of one day exceeds 1000 ms and floors to 0, and 0
// days returns now unchanged. The largest inputs exercise the 128-bit product.
TEST(ReportEarliest, FlooredAtZero) {
    EXPECT_EQ(report_earliest(100 * 86'400'000ull, 30), 70 * 86'400'000ull);
    EXPECT_EQ(report_earliest(1000, 1), 0u);
    EXPECT_EQ(report_earliest(1000, 0), 1000u);
    EXPECT_EQ(report_earliest(UINT64_MAX, UINT64_MAX), 0u);
}

// t values 5 and 9 fall below 10, so the file adds no events and the report equals the empty one.
// The missing folder lists no entries.
TEST(UsageReport, EmptyAbsentOrTooOld) {
    TempDir tmp;
    std::string empty =
        fmt::format("# KIV usage report\n\n0 events in {}\n\nNothing logged yet.\n", tmp.path());
    EXPECT_EQ(usage_report(tmp.path(), 0), empty);
    tmp.write("2026-12.jsonl", "{\"t\":5,\"ev\":\"open\"}\n{\"ev\":\"open\",\"t\":9}\n");
    EXPECT_EQ(usage_report(tmp.path(), 10), empty);
    std::string absent = tmp.path() + "/missing";
    EXPECT_EQ(usage_report(absent, 0),
              fmt::format("# KIV usage report\n\n0 events in {}\n\nNothing logged yet.\n", absent));
}

// 31 events: two lines from the first file plus t 1002 to 1030 from the second. The line without
// t, the one with t "abc" and the one with t 5 are dropped before counting.
TEST(UsageReport, EverySection) {
    TempDir tmp;
    // The rolled-over part of a month sorts before the month file.
    tmp.write(
        "2026-12.1.jsonl",
        "{\"t\":1000,\"ev\":\"open\",\"kind\":\"markdown\",\"ext\":\"md\",\"ms\":\"10\",\"p\":"
        "\"a\"}\n"
        "{\"t\":1001,\"ev\":\"open\",\"kind\":\"markdown\",\"ext\":\"md\",\"ms\":\"30\"}\r\n");
    tmp.write("2026-12.jsonl", R"({"t":1002,"ev":"open","kind":"markdown","ext":"md","ms":"20"}
{"t":1003,"ev":"open","kind":"image","ext":"png","ms":"5"}
{"t":1004,"ev":"open","kind":"text","ext":"","ms":"7"}
{"t":1005,"ev":"open","kind":"text","q":"\"ms\":\"999\"","ext":"","ms":"9"}
{"t":1006,"ev":"open","ext":"x"}
{"t":1007,"ev":"reload","how":"render","kind":"text","ms":"12.25","meta":"1"}
{"t":1008,"ev":"reload","how":"grew"}
{"t":1009,"ev":"reload","ms":"40"}
{"t":1010,"ev":"launch","content_ms":250.4,"page_ms":100,"phases":{"server ready":1.5}}
{"t":1011,"ev":"launch","content_ms":300.6,"page_ms":100,"phases":{}}
{"t":1012,"ev":"launch","page_ms":5}
{"t":1013,"ev":"cmd","id":"find","via":"key"}
{"t":1014,"ev":"cmd","id":"zoom-in","via":"menu"}
{"t":1015,"ev":"cmd","id":"find","via":"button"}
{"t":1016,"ev":"cmd","id":"zoom-in","via":"menu"}
{"t":1017,"ev":"cmd","id":"find","via":"menu"}
{"t":1018,"ev":"cmd","via":"key"}
{"t":1019,"ev":"error","route":"md","ext":"md","msg":"markdown: bad","p":"h1"}
{"t":1020,"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: EOCD","p":"h2"}
{"t":1021,"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: EOCD","p":"h3"}
{"t":1022,"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: EOCD","p":"h2"}
{"t":1023,"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: EOCD","p":"h4"}
{"t":1024,"ev":"error","route":"zip","ext":"zip","msg":"zip: not a valid archive: EOCD","p":"h5"}
{"t":1025,"ev":"slow","route":"lines","ext":"log","ms":150.5,"p":"h"}
{"t":1026,"ev":"slow","route":"lines","ext":"log","ms":400.2,"p":"h"}
{"t":1027,"ev":"slow","route":"meta","ext":"","ms":101,"p":"h"}
{"t":1028,"ev":"panic","msg":"boom at src/x.cpp:3","thread":"kiv-watch"}
{"t":1029,"ev":"jserror","msg":"oops \"t\":99999999999999","at":"x.js:1"}
{"t":1030,"ev":"marks"}
{"ev":"open","kind":"lost"}
{"t":"abc","ev":"open"}
{"t":5,"ev":"open","kind":"old"}
)");
    tmp.write("bad.jsonl",
              "{\"t\":2000,\"ev\":\"open\",\"kind\":\"\xff\"}\n");  // not UTF-8: skipped
    fs::create_directories(tmp.path() + "/sub.jsonl");              // a folder: skipped

    // markdown (md) times 10, 30, 20 sort to 10, 20, 30: p50 takes index 1 (20) and p95 index
    // round(1.9) = 2 (30). text () has 7 and 9, and index 1 gives 9 for both; the escaped "ms"
    // inside q is not read. Three reloads with times 12.25 and 40 give 40 for both percentiles.
    // Launches 250.4 and 300.6 give 300.6, shown as 301.
    std::string expected = fmt::format(
        "# KIV usage report\n\n31 events in {}\n\n"
        "## Opens (page: asked \u2192 content shown)\n\n"
        "| kind (ext) | opens | p50 ms | p95 ms | max ms |\n|---|---:|---:|---:|---:|\n"
        "| markdown (md) | 3 | 20.0 | 30.0 | 30.0 |\n"
        "| text () | 2 | 9.0 | 9.0 | 9.0 |\n"
        "| image (png) | 1 | 5.0 | 5.0 | 5.0 |\n"
        "| ? (x) | 1 | 0.0 | 0.0 | 0.0 |\n"
        "\n## Live reloads\n\n3 reloads; page time p50 40.0 ms, p95 40.0 ms.\n"
        "\n## Launches\n\n2 launches; process start \u2192 first content p50 301 ms, p95 301 ms.\n"
        "\n## Commands\n\n| command | by key | by menu |\n|---|---:|---:|\n"
        "| find | 2 | 1 |\n| zoom-in | 0 | 2 |\n| ? | 1 | 0 |\n"
        "\n## Refused or failed (most common first)\n\n"
        "- 5 \u00d7 zip zip \u2014 zip: not a valid archive: EOCD  (h2, h3, h4)\n"
        "- 1 \u00d7 md md \u2014 markdown: bad  (h1)\n"
        "\n## Slow requests (> 100 ms): 3\n\n"
        "- lines log: 2 \u00d7 p50 400 ms max 400 ms\n"
        "- meta : 1 \u00d7 p50 101 ms max 101 ms\n"
        "\n## Panics: 1\n\n- boom at src/x.cpp:3\n",
        tmp.path());
    // find counts key and button as by key (2) and menu as 1, and commands rank by total 3, 2, 1.
    // The zip errors keep h2, h3 and h4, skipping the repeated h2, and outrank md though they come
    // later. For slow requests, 150.5 and 400.2 give 400. The jserror and marks lines only raise
    // the event count.
    EXPECT_EQ(usage_report(tmp.path(), 1000), expected);
}

// A reload without ms is counted but adds no time, so both percentiles print 0. The opens table
// shows only its header, and the commands, errors, slow and panics sections are absent.
TEST(UsageReport, QuietSectionsAndTimesWithoutValues) {
    TempDir tmp;
    tmp.write("2026-12.jsonl",
              "{\"t\":1,\"ev\":\"reload\",\"how\":\"grew\"}\n{\"t\":2,\"ev\":\"jserror\"}\n");
    EXPECT_EQ(
        usage_report(tmp.path(), 0),
        fmt::format("# KIV usage report\n\n2 events in {}\n\n"
                    "## Opens (page: asked \u2192 content shown)\n\n"
                    "| kind (ext) | opens | p50 ms | p95 ms | max ms |\n|---|---:|---:|---:|---:|\n"
                    "\n## Live reloads\n\n1 reloads; page time p50 0.0 ms, p95 0.0 ms.\n"
                    "\n## Launches\n\n0 launches; process start \u2192 first content p50 0 ms, "
                    "p95 0 ms.\n",
                    tmp.path()));
}

// None of these lines has an ev, so each kept line only raises the event count. 1e-999 underflows
// to 0, -5 and nan saturate to 0, and 999.9 truncates to 999. An empty value fails to parse, as
// does 0x500, where from_chars stops at the x.
TEST(UsageReport, TimeFieldForms) {
    TempDir tmp;
    // Kept: +1500, 1.5e3, 1e999 (saturates), "2000" (a string value), 1000. Dropped: the rest.
    tmp.write("2026-12.jsonl",
              "{\"t\":+1500}\n{\"t\":1.5e3}\n{\"t\":1e999}\n{\"t\":\"2000\"}\n{\"t\":1000}\n"
              "{\"t\":1e-999}\n{\"t\":-5}\n{\"t\":nan}\n{\"t\":999.9}\n{\"t\":}\n{\"t\":0x500}\n");
    EXPECT_NE(usage_report(tmp.path(), 1000).find("\n5 events in "), std::string::npos)
        << usage_report(tmp.path(), 1000);
}

// e29 comes 31 times and leads. The 30 groups kept run from e29 down to e0 (2 times), so e30 to
// e39, seen once each, are cut. error_list holds the heading and its blank line (2 newlines), 30
// entries, and the newline before the panics heading. Twelve panics are counted, but only the
// messages p0 to p9 are listed.
TEST(UsageReport, ListLimits) {
    TempDir tmp;
    std::string log;
    std::uint64_t t = 1;
    // 40 error texts; text i comes i+1 times when i < 30, once otherwise.
    for (int i = 0; i < 40; ++i)
        for (int n = 0; n < (i < 30 ? i + 2 : 1); ++n)
            log += fmt::format(
                "{{\"t\":{},\"ev\":\"error\",\"route\":\"md\",\"ext\":\"md\","
                "\"msg\":\"e{}\",\"p\":\"same\"}}\n",
                t++, i);
    for (int i = 0; i < 11; ++i)
        log += fmt::format("{{\"t\":{},\"ev\":\"panic\",\"msg\":\"p{}\"}}\n", t++, i);
    log += fmt::format("{{\"t\":{},\"ev\":\"panic\"}}\n", t++);
    tmp.write("2026-12.jsonl", log);
    std::string report = usage_report(tmp.path(), 0);

    std::size_t errors = report.find("## Refused or failed");
    std::size_t panics = report.find("## Panics: 12\n\n");
    ASSERT_NE(errors, std::string::npos);
    ASSERT_NE(panics, std::string::npos);
    std::string error_list = report.substr(errors, panics - errors);
    EXPECT_EQ(std::count(error_list.begin(), error_list.end(), '\n'), 2 + 30 + 1);
    EXPECT_NE(error_list.find("- 31 \u00d7 md md \u2014 e29  (same)\n"), std::string::npos);
    EXPECT_EQ(error_list.find("e30"), std::string::npos);
    std::string panic_list = report.substr(panics);
    EXPECT_NE(panic_list.find("- p9\n"), std::string::npos);
    EXPECT_EQ(panic_list.find("p10"), std::string::npos);
    EXPECT_EQ(std::count(panic_list.begin(), panic_list.end(), '\n'), 2 + 10);
}

}  // namespace
}  // namespace kiv::trace
