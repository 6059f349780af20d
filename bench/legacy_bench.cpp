// The own readers of old word-processor files, as a program for bench/legacy_bench.sh:
//   bench_legacy make-fodt OUT MB    a flat OpenDocument text of about MB megabytes of text in
//                                    paragraphs, bold and italic runs, headings and tables
//   bench_legacy convert FILE        the fast conversion (what /api/doc?fast=1 runs); prints
//                                    the HTML size
//   bench_legacy floor FILE.odt      the odt floor: content.xml inflated and one tokenizer pass
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "legacy/legacy.h"
#include "ooxml/package.h"

namespace {

int make_fodt(const char* out, unsigned long mb) {
    std::ofstream f(out, std::ios::binary);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
         "office:version=\"1.3\" office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:automatic-styles>"
         "<style:style style:name=\"B\" style:family=\"text\"><style:text-properties "
         "fo:font-weight=\"bold\"/></style:style>"
         "<style:style style:name=\"I\" style:family=\"text\"><style:text-properties "
         "fo:font-style=\"italic\"/></style:style>"
         "</office:automatic-styles><office:body><office:text>\n";
    const std::uint64_t target = std::uint64_t(mb) << 20;
    std::uint64_t text = 0;
    for (std::uint64_t i = 0; text < target; ++i) {
        std::string n = std::to_string(i);
        if (i % 100 == 0) {
            f << "<text:h text:outline-level=\"2\">Section " << n << "</text:h>\n";
            text += 8 + n.size();
        }
        if (i % 40 == 0) {
            f << "<table:table table:name=\"T" << n
              << "\"><table:table-column "
                 "table:number-columns-repeated=\"3\"/>";
            for (int r = 0; r < 3; ++r) {
                f << "<table:table-row>";
                for (int c = 0; c < 3; ++c)
                    f << "<table:table-cell office:value-type=\"string\"><text:p>cell " << r << c
                      << " of table " << n << "</text:p></table:table-cell>";
                f << "</table:table-row>";
            }
            f << "</table:table>\n";
            text += 9 * (16 + n.size());
        }
        f << "<text:p>Paragraph " << n
          << " holds plain words &amp; signs, then <text:span text:style-name=\"B\">a bold "
             "run</text:span> and <text:span text:style-name=\"I\">an italic one</text:span>, "
             "and a plain tail that makes it a line of ordinary length.</text:p>\n";
        text += 150 + n.size();
    }
    f << "</office:text></office:body></office:document>\n";
    return f ? 0 : 1;
}

int convert(const char* path) {
    auto r = kiv::legacy::convert_legacy_doc(path);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    std::printf("%zu\n", r->size());
    return 0;
}

int floor(const char* path) {
    auto archive = kiv::ooxml::open_ooxml_zip(path, "odt");
    if (!archive) return 1;
    auto content = kiv::ooxml::read_zip_entry(*archive, "content.xml", 256u << 20);
    if (!content) return 1;
    kiv::xml::Tokenizer tok(*content);
    std::size_t events = 0;
    for (;;) {
        auto ev = tok.next();
        if (!ev || ev->kind == kiv::xml::Kind::eof) break;
        ++events;
    }
    benchmark::DoNotOptimize(events);
    std::printf("%zu\n", events);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make-fodt")
        return make_fodt(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (args.size() == 2 && args[0] == "convert") return convert(argv[2]);
    if (args.size() == 2 && args[0] == "floor") return floor(argv[2]);
    std::fprintf(stderr, "usage: bench_legacy make-fodt OUT MB | convert FILE | floor FILE.odt\n");
    return 2;
}
