// Word body conversion throughput against the floor of the same pass: the XML tokenizer alone
// over the same bytes. A ratio near 1 means the walk (runs, escaping, paragraph assembly) adds
// little to reading the XML. The body is made in memory: 20,000 paragraphs of three runs each
// (plain, bold, italic), every tenth one a heading and every fifth in a two-column table row.
#include <benchmark/benchmark.h>

#include <string>

#include "docx/docx.h"
#include "formats/xml/tokenizer.h"

namespace {

const std::string& body() {
    static const std::string text = [] {
        std::string s = "<w:document xmlns:w=\"w\"><w:body>";
        for (int i = 0; i < 20000; ++i) {
            std::string p = "<w:p><w:pPr>";
            if (i % 10 == 0) p += "<w:pStyle w:val=\"Heading2\"/>";
            p += "</w:pPr><w:r><w:t xml:space=\"preserve\">Paragraph number " + std::to_string(i) +
                 " with some plain words &amp; </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>bold "
                 "text</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t> and an italic tail.</w:t>"
                 "</w:r></w:p>";
            if (i % 5 == 0)
                s += "<w:tbl><w:tr><w:tc>" + p + "</w:tc><w:tc>" + p + "</w:tc></w:tr></w:tbl>";
            else
                s += p;
        }
        return s + "</w:body></w:document>";
    }();
    return text;
}

void BM_DocxBody(benchmark::State& state) {
    const std::string& part = body();
    kiv::docx::PartLinks links;
    kiv::docx::NoteMaps lookup;
    for (auto _ : state) {
        kiv::docx::NoteRefs refs;
        auto html = kiv::docx::docx_body_to_html(part, links, lookup, refs, nullptr);
        benchmark::DoNotOptimize(html);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_DocxBody)->Unit(benchmark::kMillisecond);

void BM_TokenizerAlone(benchmark::State& state) {
    const std::string& part = body();
    for (auto _ : state) {
        kiv::xml::Tokenizer tok(part);
        std::size_t events = 0;
        for (;;) {
            auto ev = tok.next();
            if (!ev || ev->kind == kiv::xml::Kind::eof) break;
            ++events;
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_TokenizerAlone)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
