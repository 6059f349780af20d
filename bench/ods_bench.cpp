// OpenDocument and xlsb sheet loading from memory: a generated content.xml of 50,000 rows of
// eight typed cells with paragraphs (one formula each), the same walk over a sheet that declares
// a million empty rows and 16,384 empty columns (which must cost as little as its bytes), and the
// tokenizer alone over the first content as the floor any reader has to pay. For xlsb, the
// BIFF12 record walk over a generated sheet part of 400,000 cell records.
#include <benchmark/benchmark.h>

#include <string>

#include "formats/xml/tokenizer.h"
#include "ods/ods.h"
#include "xlsb/xlsb.h"

namespace {

std::string ods_content(int rows) {
    std::string s;
    s.reserve(static_cast<std::size_t>(rows) * 1000);
    s += "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" "
         "xmlns:text=\"x\"><office:body>"
         "<office:spreadsheet><table:table table:name=\"S\">";
    for (int r = 0; r < rows; ++r) {
        s += "<table:table-row>";
        for (int c = 0; c < 7; ++c)
            s += "<table:table-cell office:value-type=\"float\" office:value=\"" +
                 std::to_string(r * 7 + c) + "\"><text:p>" + std::to_string(r * 7 + c) +
                 "</text:p></table:table-cell>";
        s += "<table:table-cell table:formula=\"of:=SUM([.A" + std::to_string(r + 1) + ":.G" +
             std::to_string(r + 1) + "])\"><text:p>x</text:p></table:table-cell></table:table-row>";
    }
    return s + "</table:table></office:spreadsheet></office:body></office:document-content>";
}

const std::string& content() {
    static const std::string c = ods_content(50000);
    return c;
}

void BM_OdsSheet(benchmark::State& state) {
    (void)content();  // generated once, outside the timing
    for (auto _ : state) {
        auto store = kiv::ods::read_ods_sheet(content(), 0, "");
        benchmark::DoNotOptimize(store);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content().size()));
}

void BM_OdsTokenizerFloor(benchmark::State& state) {
    (void)content();
    for (auto _ : state) {
        kiv::xml::Tokenizer tok(content());
        std::size_t n = 0;
        for (auto ev = tok.next(); ev && ev->kind != kiv::xml::Kind::eof; ev = tok.next()) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content().size()));
}

void BM_OdsDeclaredEmptyMillion(benchmark::State& state) {
    const std::string c =
        "<office:document-content xmlns:table=\"t\" xmlns:text=\"x\"><table:table table:name=\"S\">"
        "<table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
        "<table:table-cell table:number-columns-repeated=\"16383\"/></table:table-row>"
        "<table:table-row table:number-rows-repeated=\"1048575\"><table:table-cell "
        "table:number-columns-repeated=\"16384\"/></table:table-row></table:table></"
        "office:document-content>";
    for (auto _ : state) {
        auto store = kiv::ods::read_ods_sheet(c, 0, "");
        benchmark::DoNotOptimize(store);
    }
}

void BM_XlsbRecordWalk(benchmark::State& state) {
    std::string part;
    for (int i = 0; i < 400000; ++i) {
        part += std::string("\x05\x10", 2);  // BrtCellReal, 16 bytes
        part += std::string(16, static_cast<char>(i & 0x3F));
    }
    for (auto _ : state) {
        std::size_t n = 0;
        for (kiv::xlsb::RecordReader rr(part); auto r = rr.next();) n += r->payload.size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * part.size()));
}

}  // namespace

BENCHMARK(BM_OdsSheet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OdsTokenizerFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OdsDeclaredEmptyMillion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XlsbRecordWalk)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
