/*
 * Tests the XML tokenizer by printing each event stream as one line of text and comparing it with
 * an expected string. Whole-buffer runs through dump give the reference output. The Chunks source
 * feeds the same input in fixed-size pieces, so streaming runs can be compared with it event for
 * event, offsets included. Other tests cover errors that repeat, the nesting cap, long streamed
 * text handed out in pieces, read errors from the source, and the Attributes walk.
 */
#include "formats/xml/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::xml {
namespace {

// Escapes LF, CR, tab and NUL so every dump stays on one line and these bytes are visible in
// failure messages; all other bytes are copied unchanged.
std::string shown(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\0')
            out += "\\0";
        else
            out += c;
    }
    return out;
}

// One line of text per event: "S(name|attrs)", "E(name)", "M(name|attrs)" for an empty
// element, "T(text)", "C(cdata)", "R(name)", "!(comment)", "?(target|body)", "D(body)",
// "DT(body)"; an error ends the dump as "ERR(text)". With offsets, "@N" follows each event.
class Chunks : public ChunkSource {
  public:
    // `size` is the largest chunk handed out; the last chunk before the end may be shorter.
    Chunks(std::string_view input, std::size_t size) : input_(input), size_(size) {}
    Result<std::string_view> next_chunk() override {
        // A fresh copy per chunk, so views into an old chunk would show up under ASan.
        std::size_t n = std::min(size_, input_.size() - at_);
        // Once at_ reaches the end of the input, n is 0 and the empty chunk signals end of input,
        // and it keeps doing so on any further call.
        chunk_.assign(input_.substr(at_, n));
        at_ += n;
        return std::string_view(chunk_);
    }

  private:
    std::string_view input_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::string chunk_;
};

// Events are separated by single spaces and the dump stops at the first EOF or error.
std::string dump_from(Tokenizer& tok, bool offsets) {
    std::string out;
    // The guard bounds the loop at 10000 events, so a tokenizer that never reaches EOF ends with
    // "(no end)" instead of hanging.
    for (int guard = 0; guard < 10000; ++guard) {
        auto ev = tok.next();
        if (!out.empty()) out += ' ';
        // An error is always the last thing in the dump; when it comes before any event, the dump
        // is just "ERR(...)".
        if (!ev) return out + "ERR(" + ev.error() + ")";
        switch (ev->kind) {
            case Kind::start:
                out += "S(" + shown(ev->name) + "|" + shown(ev->body) + ")";
                break;
            case Kind::empty:
                out += "M(" + shown(ev->name) + "|" + shown(ev->body) + ")";
                break;
            case Kind::end:
                out += "E(" + shown(ev->name) + ")";
                break;
            case Kind::text:
                out += "T(" + shown(ev->body) + ")";
                break;
            case Kind::cdata:
                out += "C(" + shown(ev->body) + ")";
                break;
            case Kind::ref:
                out += "R(" + shown(ev->name) + ")";
                break;
            case Kind::comment:
                out += "!(" + shown(ev->body) + ")";
                break;
            case Kind::pi:
                out += "?(" + shown(ev->name) + "|" + shown(ev->body) + ")";
                break;
            case Kind::decl:
                out += "D(" + shown(ev->body) + ")";
                break;
            case Kind::doctype:
                out += "DT(" + shown(ev->body) + ")";
                break;
            case Kind::eof:
                out += "EOF";
                break;
        }
        // Offsets are printed only on request, so the table stays readable while the chunked tests
        // can still compare positions.
        if (offsets) out += "@" + std::to_string(ev->offset);
        if (ev->kind == Kind::eof) return out;
    }
    return out + " (no end)";
}

// The reference reading: one tokenizer over the whole input, which the local string_view keeps
// alive for the call.
std::string dump(std::string_view input, bool offsets = false) {
    Tokenizer tok(input);
    return dump_from(tok, offsets);
}

struct Case {
    std::string_view input;
    std::string_view events;
};

// Expected error texts carry byte offsets that can be checked by hand, e.g. in "<a>x & y</a>" the
// "&" is byte 5, and in "<a></a ></a>" the third tag starts at byte 8.
const Case k_cases[] = {
    {"", "EOF"},
    {"<a/>", "M(a|) EOF"},
    {"<a></a>", "S(a|) E(a) EOF"},
    {"\xEF\xBB\xBF<a/>", "M(a|) EOF"},
    {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<x:r a=\"1\"/>",
     "D(version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\") T(\\n) M(x:r| a=\"1\") EOF"},
    // CR LF and a lone CR read as LF in text and CDATA; a CR before a reference is alone.
    {"<t>ABC\r\r\nDEF\r</t>", "S(t|) T(ABC\\n\\nDEF\\n) E(t) EOF"},
    {"<t>a\r&amp;\nb<![CDATA[x\r\ny\rz]]></t>",
     "S(t|) T(a\\n) R(amp) T(\\nb) C(x\\ny\\nz) E(t) EOF"},
    // Text is never trimmed; white space between tags is text too.
    {"<t>  two  words \n</t>", "S(t|) T(  two  words \\n) E(t) EOF"},
    // References are events of their own, undeclared names included.
    {"<t>a&amp;b&nbsp;c&#0;&#x41;</t>",
     "S(t|) T(a) R(amp) T(b) R(nbsp) T(c) R(#0) R(#x41) E(t) EOF"},
    {"<t><![CDATA[<not> & markup]]]></t>", "S(t|) C(<not> & markup]) E(t) EOF"},
    {"<t><!-- a -- b --><?pi some body?></t>", "S(t|) !( a -- b ) ?(pi|some body) E(t) EOF"},
    {"<!DOCTYPE r [<!ENTITY e \"]>\">]><r/>", "DT(r [<!ENTITY e \"]>\">]) M(r|) EOF"},
    // Attributes: quotes hide ">" and "/", line breaks and references stay raw here.
    {"<a x='>' y=\"/\" z=\"a\nb&amp;c\">t</a>",
     "S(a| x='>' y=\"/\" z=\"a\\nb&amp;c\") T(t) E(a) EOF"},
    {"<a b=\"1\"/><c\n\td='2' />", "M(a| b=\"1\") M(c|\\n\\td='2' ) EOF"},
    // Elements left open at the end are the reader's business.
    {"<a><b>text", "S(a|) S(b|) T(text) EOF"},
    {"<a><b></a>", "S(a|) S(b|) ERR(mismatched end tag </a> (expected </b>) at byte 6)"},
    {"</a>", "ERR(end tag </a> with no open element at byte 0)"},
    {"<a></a ></a>", "S(a|) E(a) ERR(end tag </a> with no open element at byte 8)"},
    {"<a>x & y</a>", "S(a|) T(x ) ERR(unterminated reference (\"&\" without \";\") at byte 5)"},
    {"<a>&;</a>", "S(a|) ERR(empty reference \"&;\" at byte 3)"},
    {"<a>&amp", "S(a|) ERR(unterminated reference (\"&\" without \";\") at byte 3)"},
    {"<a b=\"1", "ERR(unexpected end of input inside a tag at byte 0)"},
    {"<a", "ERR(unexpected end of input inside a tag at byte 0)"},
    {"<", "ERR(unexpected end of input after \"<\" at byte 0)"},
    {"<a><!-- x", "S(a|) ERR(unterminated comment at byte 3)"},
    {"<a><![CDATA[x", "S(a|) ERR(unterminated CDATA section at byte 3)"},
    {"<a><!x></a>", "S(a|) ERR(unknown markup after \"<!\" at byte 3)"},
    {"<a <b>", "ERR(\"<\" inside a tag at byte 3)"},
    {"< a/>", "ERR(malformed tag name at byte 0)"},
    {"<a=1/>", "ERR(malformed tag name at byte 0)"},
    {"<a></a b>", "S(a|) ERR(malformed end tag at byte 3)"},
    {"text only", "T(text only) EOF"},
};

TEST(Tokenizer, EventsOfTable) {
    // Streaming the escaped input into the failure message tells which row failed.
    for (const Case& c : k_cases) EXPECT_EQ(dump(c.input), c.events) << shown(c.input);
}

// A document read in chunks of any size gives exactly the events (and offsets) of the whole
// buffer: tokens split across chunk boundaries are joined.
TEST(Tokenizer, ChunkedInputGivesTheSameEvents) {
    for (const Case& c : k_cases) {
        std::string whole = dump(c.input, true);
        // Size 1 splits every token across chunks, while 64 holds most rows in one chunk.
        // Comparing offsets and error texts checks that the byte positions survive the joining.
        for (std::size_t size : {1, 2, 3, 5, 8, 64}) {
            Chunks chunks(c.input, size);
            Tokenizer tok(chunks);
            EXPECT_EQ(dump_from(tok, true), whole) << shown(c.input) << " in chunks of " << size;
        }
    }
}

TEST(Tokenizer, TokensSpanningManyChunks) {
    // These tokens are far below k_max_token, so they must be joined whole rather than rejected.
    // Comments and CDATA are not cut into text pieces.
    std::string comment(100000, 'c');
    std::string value(50000, 'v');
    std::string doc =
        "<a x=\"" + value + "\"><!--" + comment + "--><![CDATA[" + comment + "]]></a>";
    for (std::size_t size : {1, 7, 4096}) {
        Chunks chunks(doc, size);
        Tokenizer tok(chunks);
        EXPECT_EQ(dump_from(tok, true), dump(doc, true)) << "chunks of " << size;
    }
}

TEST(Tokenizer, ReadErrorOfTheSourceIsTheError) {
    struct Failing : ChunkSource {
        int calls = 0;
        Result<std::string_view> next_chunk() override {
            // The first call gives a partial document. The second call fails before any end of
            // input is seen.
            if (calls++ == 0) return std::string_view("<a>ab");
            return fail("zip: CRC-32 mismatch in entry sheet1.xml");
        }
    } source;
    Tokenizer tok(source);
    // The pending text "ab" is never reported, and the source's error text comes through without a
    // byte offset added.
    EXPECT_EQ(dump_from(tok, false), "S(a|) ERR(zip: CRC-32 mismatch in entry sheet1.xml)");
}

TEST(Tokenizer, ErrorsAreSticky) {
    // The second event is the mismatch error. The valid "<a/>" after it must not be reached.
    Tokenizer tok("<a></b><a/>");
    ASSERT_TRUE(tok.next().has_value());
    auto first = tok.next();
    ASSERT_FALSE(first.has_value());
    auto again = tok.next();
    ASSERT_FALSE(again.has_value());
    // The third call repeats the second's error text exactly.
    EXPECT_EQ(again.error(), first.error());
}

TEST(Tokenizer, DeepNestingIsWalkedWithoutRecursionAndCapped) {
    std::string ok;
    // Exactly k_max_depth levels are allowed. This loop is used instead of dump_from because its
    // 10000-event guard is below the 20000 events here.
    for (std::size_t i = 0; i < Tokenizer::k_max_depth; ++i) ok += "<a>";
    for (std::size_t i = 0; i < Tokenizer::k_max_depth; ++i) ok += "</a>";
    Tokenizer tok(ok);
    std::size_t events = 0;
    for (;;) {
        auto ev = tok.next();
        ASSERT_TRUE(ev.has_value()) << ev.error();
        if (ev->kind == Kind::eof) break;
        ++events;
    }
    // One start and one end event per level, with EOF not counted.
    EXPECT_EQ(events, 2 * Tokenizer::k_max_depth);
    EXPECT_EQ(tok.depth(), 0u);

    // One extra "<a>" makes 10001 levels, one past the cap.
    std::string deep = "<a>" + ok;
    Tokenizer too_deep(deep);
    std::string error;
    for (;;) {
        auto ev = too_deep.next();
        if (!ev) {
            error = ev.error();
            break;
        }
        // The error must come before EOF, so reaching the end of input without one fails the test.
        ASSERT_NE(ev->kind, Kind::eof);
    }
    EXPECT_NE(error.find("nested deeper than 10000 levels"), std::string::npos) << error;
}

TEST(Tokenizer, LongStreamedTextComesInPiecesCutBetweenCharacters) {
    // 3-byte characters, so a cut at a fixed byte count would fall inside one.
    std::string text;
    while (text.size() < 3 * Tokenizer::k_text_piece) text += "\xE2\x82\xAC";
    std::string doc = "<t>" + text + "</t>";
    // Chunks of 256 KiB force the streaming path, where the text-piece limit applies. The 3 MiB
    // text cannot arrive as one event.
    Chunks chunks(doc, 256 * 1024);
    Tokenizer tok(chunks);
    std::string joined;
    int pieces = 0;
    for (;;) {
        auto ev = tok.next();
        ASSERT_TRUE(ev.has_value()) << ev.error();
        if (ev->kind == Kind::eof) break;
        if (ev->kind != Kind::text) continue;
        ++pieces;
        // "About" k_text_piece is checked loosely, as at most twice that size.
        EXPECT_LE(ev->body.size(), 2 * Tokenizer::k_text_piece);
        // Every character here is 3 bytes, so a piece length that is not a multiple of 3 would
        // mean a cut inside a character.
        EXPECT_EQ(ev->body.size() % 3, 0u);
        joined += ev->body;
    }
    // With 3 MiB of text in pieces near 1 MiB, more than two pieces are expected.
    EXPECT_GT(pieces, 2);
    EXPECT_EQ(joined, text);

    // CR LF pairs read as one LF even where a piece would end between the two bytes.
    std::string crlf;
    while (crlf.size() < 3 * Tokenizer::k_text_piece) crlf += "a\r\n";
    doc = "<t>" + crlf + "</t>";
    Chunks crlf_chunks(doc, 256 * 1024);
    Tokenizer crlf_tok(crlf_chunks);
    joined.clear();
    for (;;) {
        auto ev = crlf_tok.next();
        ASSERT_TRUE(ev.has_value()) << ev.error();
        if (ev->kind == Kind::eof) break;
        if (ev->kind == Kind::text) joined += ev->body;
    }
    std::string want;
    // The loop ran until crlf.size() reached 3 * 1048576 bytes, so there are 1048576 repetitions
    // of "a\r\n", and the text should read back as 2097152 bytes of "a\n".
    for (std::size_t i = 0; i < crlf.size() / 3; ++i) want += "a\n";
    // Checking the size first gives a short message when pieces lose or duplicate bytes.
    EXPECT_EQ(joined.size(), want.size());
    EXPECT_TRUE(joined == want);  // no diff of megabytes in the report
}

TEST(Attributes, WalkInOrderAndFlagMalformedOnes) {
    struct AttrCase {
        std::string_view tag;
        std::string_view walk;
    };
    // A name followed by "!" means a malformed attribute. Spaces around "=" are accepted, no space
    // is needed between attributes, and values stay raw, newline and "&amp;" included.
    const AttrCase cases[] = {
        {"<a r:id=\"rId1\" r:embed='x' id = \"3\"/>", "r:id=rId1 r:embed=x id=3"},
        {"<a v=\"a\nb&amp;c\"/>", "v=a\\nb&amp;c"},
        {"<a v=\"\"/>", "v="},
        {"<a b c=\"1\"/>", "b! c=1"},
        {"<a b=1 c=\"2\"/>", "b! c=2"},
        {"<a =\"1\" c=\"2\"/>", "=! \"1\"! c=2"},
        {"<a b=\"1\"c=\"2\">", "b=1 c=2"},
    };
    for (const AttrCase& c : cases) {
        // Each row is a single tag, so only its first event, a start or empty event, is needed.
        Tokenizer tok(c.tag);
        auto ev = tok.next();
        ASSERT_TRUE(ev.has_value()) << c.tag;
        std::string walk;
        // The loop ends when the iterator is done, since end() is a default iterator and two
        // iterators compare equal only when both are done.
        for (const Attribute& a : Attributes(*ev)) {
            if (!walk.empty()) walk += ' ';
            // A malformed attribute's raw_value is empty, so only its name and "!" are printed.
            walk += std::string(a.name) + (a.malformed ? "!" : "=" + shown(a.raw_value));
        }
        EXPECT_EQ(walk, c.walk) << c.tag;
    }
}

}  // namespace
}  // namespace kiv::xml
