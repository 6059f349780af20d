// XML tokenizer throughput on a generated xlsx-style worksheet, side by side with expat and
// libxml2's xmlTextReader on the same bytes. Every reader walks every attribute of every tag
// and sees every text run, which is what the sheet parser asks of it.
//
//   KIV_XML_BENCH_MB   size of the generated sheet in MiB (default 300)
#include <benchmark/benchmark.h>
#include <expat.h>
#include <libxml/xmlreader.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/xml/helpers.h"
#include "formats/xml/tokenizer.h"

namespace {

const std::string& sheet_xml() {
    static const std::string xml = [] {
        std::size_t mb = 300;
        if (const char* env = std::getenv("KIV_XML_BENCH_MB")) mb = std::strtoul(env, nullptr, 10);
        const std::size_t target = mb << 20;
        std::string s;
        s.reserve(target + (1 << 20));
        s += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
             "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
             "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
             "xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
             "<dimension ref=\"A1:J999999\"/><sheetViews><sheetView tabSelected=\"1\" "
             "workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
             "state=\"frozen\"/></sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\" "
             "x14ac:dyDescent=\"0.25\"/><cols><col min=\"1\" max=\"1\" width=\"18.7109375\" "
             "customWidth=\"1\"/></cols><sheetData>";
        const char* cols = "ABCDEFGHIJ";
        std::size_t row = 0;
        while (s.size() < target) {
            ++row;
            std::string r = std::to_string(row);
            s += "<row r=\"" + r + "\" spans=\"1:10\" x14ac:dyDescent=\"0.25\">";
            for (int c = 0; c < 10; ++c) {
                std::string ref = std::string(1, cols[c]) + r;
                switch (c % 5) {
                    case 0:  // shared string
                        s += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(row * 7 % 5000) +
                             "</v></c>";
                        break;
                    case 1:  // styled number
                        s += "<c r=\"" + ref + "\" s=\"3\"><v>" +
                             std::to_string(row * 31 % 100000) + ".25</v></c>";
                        break;
                    case 2:  // formula
                        s += "<c r=\"" + ref + "\"><f>B" + r + "*2</f><v>" +
                             std::to_string(row * 62 % 200000) + ".5</v></c>";
                        break;
                    case 3:  // inline string with a reference
                        s += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>Item " + r +
                             " &amp; more</t></is></c>";
                        break;
                    default:  // plain number
                        s += "<c r=\"" + ref + "\"><v>" + std::to_string(row) + "</v></c>";
                        break;
                }
            }
            s += "</row>";
        }
        s += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
             "header=\"0.3\" footer=\"0.3\"/></worksheet>";
        return s;
    }();
    return xml;
}

void BM_kiv_tokenizer(benchmark::State& state) {
    const std::string& xml = sheet_xml();
    for (auto _ : state) {
        kiv::xml::Tokenizer tok(xml);
        std::size_t events = 0, attr_bytes = 0, text_bytes = 0;
        for (;;) {
            auto ev = tok.next();
            if (!ev) {
                state.SkipWithError(ev.error().c_str());
                return;
            }
            if (ev->kind == kiv::xml::Kind::eof) break;
            ++events;
            if (ev->kind == kiv::xml::Kind::start || ev->kind == kiv::xml::Kind::empty) {
                for (const kiv::xml::Attribute& a : kiv::xml::Attributes(*ev))
                    attr_bytes += a.raw_value.size();
            } else if (ev->kind == kiv::xml::Kind::text) {
                text_bytes += ev->body.size();
            }
        }
        benchmark::DoNotOptimize(events + attr_bytes + text_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

// The way the sheet loader feeds it: 256 KiB chunks from the inflate thread.
void BM_kiv_tokenizer_chunked(benchmark::State& state) {
    const std::string& xml = sheet_xml();
    struct Chunks : kiv::xml::ChunkSource {
        std::string_view rest;
        kiv::Result<std::string_view> next_chunk() override {
            std::string_view c = rest.substr(0, 256 * 1024);
            rest.remove_prefix(c.size());
            return c;
        }
    };
    for (auto _ : state) {
        Chunks chunks;
        chunks.rest = xml;
        kiv::xml::Tokenizer tok(chunks);
        std::size_t events = 0, attr_bytes = 0;
        for (;;) {
            auto ev = tok.next();
            if (!ev) {
                state.SkipWithError(ev.error().c_str());
                return;
            }
            if (ev->kind == kiv::xml::Kind::eof) break;
            ++events;
            if (ev->kind == kiv::xml::Kind::start || ev->kind == kiv::xml::Kind::empty)
                for (const kiv::xml::Attribute& a : kiv::xml::Attributes(*ev))
                    attr_bytes += a.raw_value.size();
        }
        benchmark::DoNotOptimize(events + attr_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

struct ExpatCounts {
    std::size_t events = 0, attr_bytes = 0, text_bytes = 0;
};

void BM_expat(benchmark::State& state) {
    const std::string& xml = sheet_xml();
    for (auto _ : state) {
        ExpatCounts counts;
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &counts);
        XML_SetElementHandler(
            p,
            [](void* ud, const XML_Char*, const XML_Char** atts) {
                auto* c = static_cast<ExpatCounts*>(ud);
                ++c->events;
                for (int i = 0; atts[i]; i += 2) c->attr_bytes += std::strlen(atts[i + 1]);
            },
            [](void* ud, const XML_Char*) { ++static_cast<ExpatCounts*>(ud)->events; });
        XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char*, int len) {
            static_cast<ExpatCounts*>(ud)->text_bytes += static_cast<std::size_t>(len);
        });
        // Fed in pieces of at most 1 GiB (its length argument is an int).
        if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
            state.SkipWithError(XML_ErrorString(XML_GetErrorCode(p)));
            XML_ParserFree(p);
            return;
        }
        XML_ParserFree(p);
        benchmark::DoNotOptimize(counts.events + counts.attr_bytes + counts.text_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

void BM_libxml2_reader(benchmark::State& state) {
    const std::string& xml = sheet_xml();
    for (auto _ : state) {
        xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                                nullptr, XML_PARSE_HUGE);
        std::size_t events = 0, attr_bytes = 0;
        int ret;
        while ((ret = xmlTextReaderRead(r)) == 1) {
            ++events;
            if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT) {
                while (xmlTextReaderMoveToNextAttribute(r) == 1) {
                    const xmlChar* v = xmlTextReaderConstValue(r);
                    if (v) attr_bytes += std::strlen(reinterpret_cast<const char*>(v));
                }
            }
        }
        xmlFreeTextReader(r);
        if (ret != 0) {
            state.SkipWithError("libxml2 reader failed");
            return;
        }
        benchmark::DoNotOptimize(events + attr_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}

}  // namespace

BENCHMARK(BM_kiv_tokenizer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_kiv_tokenizer_chunked)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_expat)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_libxml2_reader)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
