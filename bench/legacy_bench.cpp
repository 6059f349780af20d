// The own readers of old word-processor files, as a program for bench/legacy_bench.sh:
//   bench_legacy make-fodt OUT MB    a flat OpenDocument text of about MB megabytes of text in
//                                    paragraphs, bold and italic runs, headings and tables
//   bench_legacy convert FILE        the fast conversion (what /api/doc?fast=1 runs); prints
//                                    the HTML size
//   bench_legacy floor FILE.odt      the odt floor: content.xml inflated and one tokenizer pass
//   bench_legacy hostile DIR         writes small files that unfold into huge text (an .odt of one
//                                    250 MiB paragraph; a .doc whose 200 pieces all point at the
//                                    same 1 MiB; each also in a variant that stays under the
//                                    output limit), converts each in a child process and prints
//                                    the child's peak resident memory against the output limit
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "legacy/legacy.h"
#include "legacy/test_word.h"
#include "legacy/writer.h"
#include "ooxml/package.h"
#include "zip/test_zip.h"

// Declared here so posix_spawn can hand this process's environment on to the child it starts.
extern char** environ;

namespace {

// Writes the flat document and keeps `text` as a running estimate of its visible characters, not
// of the bytes written, so MB sets the amount of text rather than the file size; returns 0 if
// every write succeeded.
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
    // MB in bytes of text, e.g. 10 gives 10 << 20 = 10,485,760.
    const std::uint64_t target = std::uint64_t(mb) << 20;
    std::uint64_t text = 0;
    for (std::uint64_t i = 0; text < target; ++i) {
        std::string n = std::to_string(i);
        // Every hundredth paragraph is preceded by a heading, counted as the 8 characters of
        // "Section " plus the digits of n.
        if (i % 100 == 0) {
            f << "<text:h text:outline-level=\"2\">Section " << n << "</text:h>\n";
            text += 8 + n.size();
        }
        // Every fortieth paragraph is preceded by a 3 by 3 table, counted as nine cells of 16
        // characters plus the digits of n each.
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
        // Each paragraph is counted as 150 characters plus the digits of n, and the loop stops
        // once the estimate reaches the target, so the text can overshoot by up to one iteration.
        text += 150 + n.size();
    }
    f << "</office:text></office:body></office:document>\n";
    // A stream's failure state persists, so one failed write anywhere makes this return 1.
    return f ? 0 : 1;
}

// On success prints only the byte count of the HTML; on failure prints the error to stderr and
// exits with 1.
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
    // content.xml is read with a cap of 256 MiB; a missing archive or entry gives exit code 1 with
    // no message.
    auto content = kiv::ooxml::read_zip_entry(*archive, "content.xml", 256u << 20);
    if (!content) return 1;
    kiv::xml::Tokenizer tok(*content);
    std::size_t events = 0;
    for (;;) {
        auto ev = tok.next();
        // An empty result from next() ends the count just as eof does, so the printed count stops
        // at the first tokenizer error.
        if (!ev || ev->kind == kiv::xml::Kind::eof) break;
        ++events;
    }
    // Keeps the compiler from dropping the tokenizing loop, whose only result is the count.
    benchmark::DoNotOptimize(events);
    std::printf("%zu\n", events);
    return 0;
}

// Truncates any existing file; returns false if opening or writing failed.
bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return bool(f);
}

// `unit` repeated to `bytes`.
std::string repeat(std::string_view unit, std::uint64_t bytes) {
    std::string s;
    s.reserve(bytes);
    while (s.size() + unit.size() <= bytes) s += unit;
    return s;
}

std::string odt_of_one_paragraph(std::string_view text) {
    std::string content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
        "<office:text><text:p>";
    // The text goes into the paragraph as given, with no escaping.
    content += text;
    content += "</text:p></office:text></office:body></office:document-content>";
    return kiv::zip::testing::make_zip(
        {{"mimetype", "application/vnd.oasis.opendocument.text", 0}, {"content.xml", content}});
}

std::string doc_of_repeated_pieces(std::string_view mib) {
    using namespace kiv::legacy::testing;
    const std::uint32_t pieces = 200, chars = std::uint32_t(mib.size());
    // Each byte is widened to one UTF-16 unit, which matches the text only for ASCII input such as
    // the units used below.
    std::u16string text(mib.begin(), mib.end());
    WordSpec spec{{{text, true}}};
    spec.stories = {pieces * chars};
    std::string plc;
    // 201 character positions, 0, chars, 2 * chars and so on, bound the 200 pieces; for 1 MiB the
    // last is 200 * 1,048,576 = 209,715,200, the story length set above.
    for (std::uint32_t i = 0; i <= pieces; ++i) plc += le32(i * chars);
    // Each piece descriptor is 8 bytes, and all 200 are identical, so every piece reads the same
    // stored text; for 1 MiB the table is 804 + 1,600 = 2,404 bytes.
    for (std::uint32_t i = 0; i < pieces; ++i)
        plc += std::string(2, '\0') + le32(0x40000000u | 2 * 1024) + std::string(2, '\0');
    // The table is wrapped as one tagged entry: a 0x02 byte, its 32-bit length, then the table
    // itself.
    spec.clx = "\x02" + le32(std::uint32_t(plc.size())) + plc;
    return build_word(spec).file;
}

// This process's peak resident memory in KiB (VmHWM: of this program image only, unlike the
// rusage figure, which keeps the parent's pages from before exec).
long peak_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// One conversion and its figures, in this (fresh) process.
int measure(const char* path, const char* what) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = kiv::legacy::convert_legacy_doc(path);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double limit_mib = double(kiv::legacy::k_output_limit) / (1 << 20);
    // The peak is read after the conversion, so it includes everything the conversion allocated.
    const double peak_mib = double(peak_kib()) / 1024;
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg return the file size.
    const double file_mib = double(f.tellg()) / (1 << 20);
    // The temporary string from fmt::format lives until the end of this statement, so its c_str()
    // stays valid for printf. The function returns 0 even when the conversion fails, since a
    // refused conversion is itself a result to print.
    std::printf(
        "%-46s file %5.2f MiB  peak %7.1f MiB = %.2fx the %.0f MiB output limit  %5.1f s  %s\n",
        what, file_mib, peak_mib, peak_mib / limit_mib, limit_mib, secs,
        r ? fmt::format("converted, {} bytes", r->size()).c_str() : r.error().c_str());
    return 0;
}

// Runs "measure" in a child process, so that the peak is the conversion's own.
int spawn_measure(const std::string& path, const char* what) {
    char* argv[] = {const_cast<char*>("bench_legacy"), const_cast<char*>("measure"),
                    const_cast<char*>(path.c_str()), const_cast<char*>(what), nullptr};
    // Flushes first so that lines the parent has buffered appear before the child's output.
    std::fflush(stdout);
    pid_t pid = 0;
    // /proc/self/exe starts this same program again, and main sends the "measure" arguments to
    // measure().
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    // A child ended by a signal counts as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int hostile(const std::string& dir) {
    struct File {
        const char* name;
        const char* what;
        std::string (*make)();
    } files[] = {
        {"paragraph.odt", "odt, one 250 MiB paragraph (over the limit)",
         [] { return odt_of_one_paragraph(repeat("x > y ", 250u << 20)); }},
        {"paragraph-fits.odt", "odt, one 200 MiB paragraph (fits)",
         [] { return odt_of_one_paragraph(repeat("plain words ", 200u << 20)); }},
        {"pieces.doc", "doc, 200 pieces of one 1 MiB (over the limit)",
         [] { return doc_of_repeated_pieces(repeat("a<b ", 1u << 20)); }},
        {"pieces-fits.doc", "doc, 200 pieces of one 1 MiB (fits)",
         [] { return doc_of_repeated_pieces(repeat("abc ", 1u << 20)); }},
    };
    // Files are written and measured one after another, and the first write or child failure stops
    // the run with 1.
    for (const File& f : files) {
        const std::string path = dir + "/" + f.name;
        if (!write_file(path, f.make())) return 1;
        if (spawn_measure(path, f.what) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // args leaves out the program name, so args[i] is argv[i + 1].
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "make-fodt")
        return make_fodt(argv[2], std::strtoul(argv[3], nullptr, 10));
    if (args.size() == 2 && args[0] == "convert") return convert(argv[2]);
    if (args.size() == 2 && args[0] == "floor") return floor(argv[2]);
    if (args.size() == 2 && args[0] == "hostile") return hostile(argv[2]);
    // "measure" is absent from the usage text because spawn_measure is what calls it.
    if (args.size() == 3 && args[0] == "measure") return measure(argv[2], argv[3]);
    std::fprintf(
        stderr,
        "usage: bench_legacy make-fodt OUT MB | convert FILE | floor FILE.odt | hostile DIR\n");
    // Unknown commands or wrong argument counts exit with 2.
    return 2;
}
