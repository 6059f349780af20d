// Writes the generated seeds of the fuzz corpus: PowerPoint 97-2003 compound files for
// fuzz_pptx, requests for fuzz_http, texts for fuzz_text, nested archives for fuzz_nested, iWork
// packages for fuzz_iwork_package, old word-processor files for fuzz_legacy and OpenDocument
// packages for fuzz_odt_package. Not a fuzz target: the build makes it with the unit tests (the
// target make_seeds); run it from the repository root after changing it:
//   ninja -C build make_seeds && build/make_seeds
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cfb/test_cfb.h"
#include "iwork/test_writer.h"
#include "ppt/test_ppt.h"
#include "zip/test_zip.h"

namespace fs = std::filesystem;
using kiv::zip::testing::make_zip;

namespace {

// Paths are relative, so the seeds land in the current directory's fuzz/corpus; a seed of the same
// name is overwritten, and binary mode keeps the CR and NUL bytes that many seeds hold.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
    fs::create_directories("fuzz/corpus/" + target);
    std::ofstream("fuzz/corpus/" + target + "/" + name, std::ios::binary) << bytes;
}

// A file that cannot be opened yields an empty string; iwork_seeds checks for that, and the other
// seed groups embed whatever comes back.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ppt_seeds() {
    using namespace kiv::ppt::testing;
    // Each compound file is preceded by the single byte 0x02.
    auto cfb = [](std::vector<kiv::cfb::testing::TestStream> streams) {
        return "\x02" + kiv::cfb::testing::build_cfb(streams).bytes;
    };
    const std::string list =
        cont(1000, cont(4080,
                        persist() + header(0) + bytes_atom("Title\rSecond line") + persist() +
                            persist() + header(1) + bytes_atom("Body"),
                        0)) +
        cont(1006, cont(1016, bytes_atom("one"))) +
        cont(1006, cont(1016, header(1) + bytes_atom("text box"))) +
        cont(1008, bytes_atom("never a slide"));
    put("pptx", "ppt-slide-list", cfb({{"PowerPoint Document", list}}));
    // Text needing HTML escapes, a run of only CR and spaces, a vertical tab and a spaces-only
    // atom.
    const std::string notes =
        cont(1006, bytes_atom("A \"q\" & <b>")) + cont(1006, bytes_atom("\r  \r")) +
        cont(4080, persist() + bytes_atom("note\x0bline") + persist() + bytes_atom("   "), 2);
    put("pptx", "ppt-notes",
        cfb({{"Current User", std::string(20, '\0')}, {"PowerPoint Document", notes}}));
    // Unicode text atoms and enough slides for the stream to leave the mini stream.
    std::string many;
    // The explicit length 10 keeps the embedded zero bytes, which a plain literal would cut at the
    // first one; header(i % 3) cycles 0, 1, 2 over the 60 slides.
    for (int i = 0; i < 60; ++i)
        many +=
            cont(1006, cont(1016, header(i % 3) + rec(4000, std::string("S\0l\0i\0d\0e\0", 10)) +
                                      bytes_atom("Click to edit Master title style")));
    put("pptx", "ppt-many-slides", cfb({{"PowerPoint Document", many}}));
}

void http_seeds() {
    put("http", "get", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
    // Three requests in one input; the last is HTTP/1.0 with no Host and query parts that are an
    // empty pair ("&&") and a key with no value.
    put("http", "pipelined",
        "GET /api/lines?p=%2Ftmp%2Fa%20b.txt&s=10&n=+5&hl=1 HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /logo.svg HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
        "GET /api/meta?t=0123&p=%E2%82%AC&&=x&k HTTP/1.0\r\n\r\n");
    put("http", "body",
        "POST /api/find?q=a%2Bb&s=3&rev=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\nhello");
    // A 5-byte chunk, then the last chunk with an extension and a trailer, then a second request
    // in the same bytes.
    put("http", "chunked",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0;x=y\r\nTrailer: 1\r\n\r\nGET /again HTTP/1.1\r\n\r\n");
    // "zz" is no hexadecimal chunk size.
    put("http", "bad-chunk",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
    // 99999999999 is above 2^32 (4294967296), so the length does not fit 32 bits.
    put("http", "big-length", "PUT / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
    // A 3000-byte header value and the Cookie header given twice.
    put("http", "headers",
        "GET /a?b=c HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(3000, 'v') +
            "\r\nCookie: a=b\r\nCookie: c=d\r\n\r\n");
}

void text_seeds() {
    // first line, count, flags, needle length, needle, file
    put("text", "lines", std::string("\x02\x05\x01\x03", 4) + "ine" + "line one\nline two\n");
    std::string many;
    for (int i = 0; i < 100; ++i) many += "row " + std::to_string(i) + " of text\r\n";
    put("text", "crlf", std::string("\x20\x40\x0b\x02", 4) + "Ro" + many);
    // The file part is 9 bytes: a lone 0xff and 0xfe, a NUL, a stray 0xc3 and a truncated 0xe2
    // 0x82 at the end; the explicit lengths keep the zero bytes.
    put("text", "binary",
        std::string("\x00\x00\x06\x01", 4) + "\xff" +
            std::string("\xff\xfe\x00a\n\xc3\n\xe2\x82", 9));
    put("text", "long-line", std::string("\x00\x01\x00\x01", 4) + "x" + std::string(20000, 'x'));
}

void nested_seeds() {
    const std::string outer = slurp("fuzz/corpus/archive/nested.zip");
    // Each seed is one byte, an address ended by '\n', then the archive bytes; std::string(1,
    // '\0') is needed because a "\x00" literal would add no byte.
    put("nested", "zip-in-zip", std::string("\x00", 1) + "inner.zip\n" + outer);
    put("nested", "tar-in-zip", std::string("\x00", 1) + "lib/b.tar!/\n" + outer);
    put("nested", "entry", std::string("\x00", 1) + "inner.zip!/a.txt\n" + outer);
    // Built from the innermost out, so b.zip holds c.zip, which holds leaf.txt, matching the
    // address "b.zip!/c.zip!/leaf.txt".
    std::string deep = make_zip({{"leaf.txt", "the leaf", 0}});
    deep = make_zip({{"c.zip", deep, 0}, {"note.md", "# note"}});
    deep = make_zip({{"b.zip", deep}});
    put("nested", "three-levels", std::string("\x07", 1) + "b.zip!/c.zip!/leaf.txt\n" + deep);
}

void iwork_seeds() {
    using namespace kiv::iwork::testing;
    for (const char* road : {"keynote-road", "numbers-road", "pages-road"}) {
        std::string raw = slurp(std::string("fuzz/corpus/iwork/") + road);
        if (raw.empty()) continue;
        const char pick = raw[0] % 4 == 2 ? 1 : 0;  // the Numbers road by name
        const std::string stream = raw.substr(1);
        // The stream in three chunks cut anywhere, and a second file in one chunk.
        const std::size_t a = stream.size() / 3, b = 2 * stream.size() / 3;
        std::string chunked;
        for (auto [from, to] : {std::pair{std::size_t(0), a}, {a, b}, {b, stream.size()}}) {
            std::string_view part = std::string_view(stream).substr(from, to - from);
            chunked += chunk(block(part.size(), literal(part)));
        }
        // One record whose payload is a run written by an overlapping copy, and another whose
        // payload repeats an earlier stretch through a two-byte-offset copy.
        const std::string run = record(Obj{900001, 1, std::string(12, 'a'), {}});
        const std::string rep =
            record(Obj{900002, 1, std::string("0123456789") + "0123456789", {}});
        // The block's first argument is the length once expanded, run.size() + rep.size(); the
        // literals stop 11 and 10 bytes short of each record, and the two copies must rebuild
        // exactly those tails.
        std::string copies = chunk(block(
            run.size() + rep.size(), literal(run.substr(0, run.size() - 11)) + copy1(11, 1) +
                                         literal(rep.substr(0, rep.size() - 10)) + copy2(10, 10)));
        // The chosen byte comes first, then a package holding the chunked stream, the copy
        // records, the stream through iwa() and a preview that is no picture.
        put("iwork_package", road,
            std::string(1, pick) + make_zip({{"Index/Document.iwa", chunked, 0},
                                             {"Index/Metadata.iwa", copies},
                                             {"Index/Tables/Part.iwa", iwa(stream)},
                                             {"preview.jpg", "not a picture", 0}}));
    }
}

void legacy_seeds() {
    // Like the nested seeds, this is std::string(1, '\0') rather than a "\x00" literal, which
    // would contribute no byte.
    put("legacy", "doc", std::string(1, '\0') + slurp("fuzz/corpus/doc/sample.doc"));
    put("legacy", "rtf", "\x01" + slurp("fuzz/corpus/rtf/small.rtf"));
    put("legacy", "rtfd", "\x05" + slurp("fuzz/corpus/rtf/small.rtf"));
    const std::string content = slurp("fuzz/corpus/odt/content.xml");
    put("legacy", "odt",
        "\x02" + make_zip({{"mimetype", "application/vnd.oasis.opendocument.text", 0},
                           {"content.xml", content}}));
}

void odt_seeds() {
    const std::string content = slurp("fuzz/corpus/odt/content.xml");
    put("odt_package", "plain",
        make_zip({{"mimetype", "application/vnd.oasis.opendocument.text", 0},
                  {"content.xml", content},
                  {"META-INF/manifest.xml", "<manifest:manifest/>"}}));
    // Only the manifest differs from "plain": it holds an encryption-data element.
    put("odt_package", "encrypted",
        make_zip({{"mimetype", "application/vnd.oasis.opendocument.text", 0},
                  {"content.xml", content, 0},
                  {"META-INF/manifest.xml",
                   "<manifest:manifest><manifest:encryption-data/></manifest:manifest>"}}));
    // A package with content.xml alone, with no mimetype or manifest.
    put("odt_package", "stored", make_zip({{"content.xml", content, 0}}));
}

}  // namespace

// No seed group reads a directory another one writes (they read archive, iwork, doc, rtf and odt
// corpora), so the calls may run in any order.
int main() {
    ppt_seeds();
    http_seeds();
    text_seeds();
    nested_seeds();
    iwork_seeds();
    legacy_seeds();
    odt_seeds();
    return 0;
}
