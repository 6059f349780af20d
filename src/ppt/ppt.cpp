/*
 * Turns a PowerPoint 97-2003 file into deck HTML. The "PowerPoint Document" stream is taken out of
 * the compound file, its record tree is walked once, and the texts found are written as paragraphs
 * per slide. RecordCursor reads one 8-byte record header at a time inside a byte range. The walk
 * functions recurse into containers and share one WalkState whose record and text counters cap the
 * whole walk, not each level. The walk fills a PptDeck with texts per slide of a slide list, texts
 * per Slide record and notes; convert_ppt_bytes merges the first two by index, drops master
 * prompts and hands the result to write_deck.
 */
#include "ppt/ppt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cfb/cfb.h"
#include "pptx/deck.h"
#include "util/bytes.h"
#include "util/encode.h"
#include "util/file.h"

namespace kiv::ppt {
namespace {

// The walk dispatches on these record types; every other record is entered when it is a container
// and passed over otherwise.
constexpr std::uint16_t k_slide = 1006, k_notes = 1008, k_slide_persist = 1011,
                        k_text_header = 3999, k_text_chars = 4000, k_text_bytes = 4008,
                        k_slide_list = 4080;

// Returns an empty view for all-whitespace input; because '\r' counts as whitespace, text made
// only of paragraph breaks and spaces is blank.
std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Walks the records between two offsets one at a time, so that a container of millions of tiny
// records never becomes a list in memory.
class RecordCursor {
  public:
    // Clamping end to the stream size keeps every later read inside the stream, even when a caller
    // passes a range past its end.
    RecordCursor(std::string_view stream, std::size_t start, std::size_t end)
        : stream_(stream), pos_(start), limit_(std::min(stream.size(), end)) {}
    // Fills r and steps past its body. It stops when fewer than 8 header bytes remain before the
    // limit, or after a record whose body ran past the limit. Such a body is cut to the limit and
    // still returned once: with limit 20, pos 0 and length 100, body_end becomes 20 and the next
    // call returns false.
    bool next(PptRecord& r) {
        if (done_ || pos_ > limit_ || limit_ - pos_ < 8) return false;
        const auto* b = reinterpret_cast<const unsigned char*>(stream_.data()) + pos_;
        std::uint16_t vi = util::load_le16(b);
        r.type = util::load_le16(b + 2);
        // The upper twelve bits of the first word are the instance, which tells slide lists from
        // notes lists; low four bits equal to 0xF mark a container.
        r.instance = static_cast<std::uint16_t>(vi >> 4);
        r.container = (vi & 0xF) == 0xF;
        std::uint32_t len = util::load_le32(b + 4);
        r.body_start = pos_ + 8;
        // No overflow: offsets are bounded by the stream, far below size_t's range.
        r.body_end = r.body_start + len;
        if (r.body_end > limit_) {
            r.body_end = limit_;
            done_ = true;
        }
        pos_ = r.body_end;
        return true;
    }

  private:
    std::string_view stream_;
    std::size_t pos_;
    std::size_t limit_;
    bool done_ = false;
};

// One state is passed down every recursion, so the caps count across the whole stream.
// records_done counts the record it is asked about, so it turns true on record k_max_records + 1.
// The text cap is checked before each record, so the atom that crosses it is still kept.
struct WalkState {
    std::string_view stream;
    std::uint64_t records = 0;
    std::uint64_t text = 0;
    bool records_done() { return ++records > k_max_records; }
    bool text_done() const { return text > k_max_text; }
};

// Reads the text type for the atoms after a text header. When fewer than four bytes remain in the
// stream it gives 1, the type used when no header was read.
std::uint32_t header_type(const WalkState& st, const PptRecord& r) {
    if (r.body_start + 4 > st.stream.size()) return 1;
    return util::load_le32(st.stream.data() + r.body_start);
}

// Every decoded atom adds to the text count, including atoms the caller then drops.
std::string decode_atom(WalkState& st, const PptRecord& r) {
    std::string t =
        ppt_text_atom(r.type, st.stream.substr(r.body_start, r.body_end - r.body_start));
    st.text += t.size();
    return t;
}

// Gathers every text atom below a range in stream order and tags each with the type of the last
// header at the same level. type is local to each call, so every container starts at 1, and a
// header inside a nested container does not reach the atoms after that container. Ranges nested
// deeper than k_max_depth are passed over.
void collect_ppt_text(WalkState& st, std::size_t start, std::size_t end, int depth,
                      std::vector<PptText>& texts) {
    if (depth > k_max_depth) return;
    std::uint32_t type = 1;
    RecordCursor cur(st.stream, start, end);
    for (PptRecord r; cur.next(r);) {
        if (st.records_done() || st.text_done()) return;
        if (r.container)
            collect_ppt_text(st, r.body_start, r.body_end, depth + 1, texts);
        else if (r.type == k_text_header)
            type = header_type(st, r);
        else if (r.type == k_text_chars || r.type == k_text_bytes)
            texts.push_back({type, decode_atom(st, r)});
    }
}

// Each SlidePersist record opens a new slide, and the texts up to the next one belong to it; texts
// before the first one are dropped. A persist record with no text after it still makes an empty
// slide, which convert_ppt_bytes can fill from the Slide records. Breaking on a cap, rather than
// returning, keeps what was gathered. Instance 0 replaces the slide list, instance 2 becomes notes
// with each slide's texts joined by '\n', and any other instance is discarded.
void read_slide_list(WalkState& st, const PptRecord& list, int depth, PptDeck& deck) {
    std::vector<std::vector<PptText>> slides;
    bool has_current = false;
    std::vector<PptText> current;
    std::uint32_t type = 1;
    RecordCursor cur(st.stream, list.body_start, list.body_end);
    for (PptRecord r; cur.next(r);) {
        if (st.records_done() || st.text_done()) break;
        if (r.type == k_slide_persist) {
            if (has_current) slides.push_back(std::move(current));
            current.clear();
            has_current = true;
            type = 1;
        } else if (r.type == k_text_header) {
            type = header_type(st, r);
        } else if (r.type == k_text_chars || r.type == k_text_bytes) {
            std::string t = decode_atom(st, r);
            if (has_current) current.push_back({type, std::move(t)});
        } else if (r.container) {
            std::vector<PptText> found;
            // Children of the list are at depth + 1, so the bodies of their containers are at
            // depth + 2.
            collect_ppt_text(st, r.body_start, r.body_end, depth + 2, found);
            if (has_current)
                for (auto& f : found) current.push_back(std::move(f));
        }
    }
    if (has_current) slides.push_back(std::move(current));
    if (list.instance == 0) {
        deck.slide_list = std::move(slides);
    } else if (list.instance == 2) {
        deck.notes.clear();
        for (const auto& s : slides) {
            std::string joined;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (i) joined += '\n';
                joined += s[i].text;
            }
            deck.notes.push_back(std::move(joined));
        }
    }
}

// Each Slide record becomes one entry of deck.containers, in stream order, even when it holds no
// text. Notes records are skipped without being entered, so notes text never becomes a slide. Only
// the record cap is checked here; the text cap is checked where text is read.
void walk_ppt_records(WalkState& st, std::size_t start, std::size_t end, int depth, PptDeck& deck) {
    if (depth > k_max_depth) return;
    RecordCursor cur(st.stream, start, end);
    for (PptRecord r; cur.next(r);) {
        if (st.records_done()) return;
        if (r.type == k_slide) {
            std::vector<PptText> texts;
            collect_ppt_text(st, r.body_start, r.body_end, depth + 1, texts);
            deck.containers.push_back(std::move(texts));
        } else if (r.type == k_notes) {
            continue;
        } else if (r.type == k_slide_list) {
            read_slide_list(st, r, depth, deck);
        } else if (r.container) {
            walk_ppt_records(st, r.body_start, r.body_end, depth + 1, deck);
        }
    }
}

// Writes one numbered 4:3 section per slide. Each text is split at '\r' into paragraphs, blank
// pieces are left out, and types 0 and 6 get the title style; "Title\rSecond line" of type 0 gives
// two styled paragraphs. Notes are matched to slides by index. The size is checked after each
// slide, so the output passes k_html_limit by at most one slide before the call fails.
Result<std::string> write_deck(const std::vector<std::vector<PptText>>& slides,
                               const std::vector<std::string>& notes) {
    std::string out(pptx::DECK_CSS);
    out += "<div class=\"deck\">";
    std::size_t n = slides.size();
    for (std::size_t i = 0; i < n; ++i) {
        out += fmt::format("<h2 class=\"num\">Slide {} of {}</h2>", i + 1, n);
        out += "<section class=\"slide\" style=\"aspect-ratio:4/3\"><div class=\"flow\">";
        bool any = false;
        // A slide with no texts, or with only blank ones, gets a faint placeholder paragraph
        // instead.
        for (const auto& t : slides[i]) any = any || !trim(t.text).empty();
        if (!any) out += "<p style=\"opacity:.5\">(no text on this slide)</p>";
        for (const auto& t : slides[i]) {
            std::string_view style =
                t.type == 0 || t.type == 6
                    ? " style=\"font-size:3.4cqw;font-weight:600;margin-bottom:.6em\""
                    : "";
            std::string_view rest = t.text;
            for (;;) {
                std::size_t cr = rest.find('\r');
                std::string_view piece = rest.substr(0, cr);
                if (!trim(piece).empty()) {
                    out += fmt::format("<p{}>", style);
                    util::append_html_escaped(out, piece);
                    out += "</p>";
                }
                if (cr == std::string_view::npos) break;
                rest.remove_prefix(cr + 1);
            }
        }
        out += "</div></section>";
        if (i < notes.size() && !trim(notes[i]).empty()) {
            out += "<div class=\"notes\"><p>";
            util::append_html_escaped(out, notes[i]);
            out += "</p></div>";
        }
        if (out.size() > pptx::k_html_limit)
            return fail(
                fmt::format("ppt: the deck's HTML grows past {} bytes", pptx::k_html_limit));
    }
    out += "</div>";
    return out;
}

// The stat size is checked before any read, so an oversized file is refused without reading it.
// The running total is checked as well because the file can grow between stat and read. release
// hands over the descriptor, so every return path closes it.
Result<std::string> read_whole(const std::string& path) {
    auto file = util::open_regular(path);
    if (!file) return fail(fmt::format("ppt: read: {}", file.error()));
    const struct stat st = file->status();
    int fd = file->release();
    std::string data;
    if (static_cast<std::uint64_t>(st.st_size) > k_file_limit) {
        ::close(fd);
        return fail(fmt::format("ppt: file is {} bytes, over the {} byte limit",
                                static_cast<std::uint64_t>(st.st_size), k_file_limit));
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may change it.
            int err = errno;
            ::close(fd);
            return fail(fmt::format("ppt: read: {}", util::os_error_text(err)));
        }
        if (got == 0) break;
        data.append(buf, static_cast<std::size_t>(got));
        if (data.size() > k_file_limit) {
            ::close(fd);
            return fail(fmt::format("ppt: file is over the {} byte limit", k_file_limit));
        }
    }
    ::close(fd);
    return data;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

// Lists one level only: containers are returned but not entered.
std::vector<PptRecord> list_ppt_records(std::string_view stream, std::size_t start,
                                        std::size_t end) {
    std::vector<PptRecord> out;
    RecordCursor cur(stream, start, end);
    for (PptRecord r; cur.next(r);) out.push_back(r);
    return out;
}

// Type 4000 bodies are read as UTF-16LE. Any other type is read as one byte per character, with
// the byte's value as the code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9 becomes
// 0xC3 0xA9. Vertical tabs become '\n'.
std::string ppt_text_atom(std::uint16_t type, std::string_view body) {
    std::string t;
    if (type == k_text_chars) {
        t = cfb::decode_utf16le(body);
    } else {
        for (unsigned char c : body) {
            if (c < 0x80) {
                t += static_cast<char>(c);
            } else {
                t += static_cast<char>(0xC0 | (c >> 6));
                t += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    }
    for (char& c : t)
        if (c == '\v') c = '\n';
    return t;
}

// Drops text that is blank or whose trimmed start is the master prompt. Otherwise the text is kept
// if any non-blank line is shorter than six characters, or neither starts with the prompt nor ends
// with " level". "Agenda\rSecond level" is kept because of "Agenda"; "Second level\rThird level"
// is dropped.
bool keep_slide_text(std::string_view text) {
    std::string_view t = trim(text);
    if (t.empty() || t.starts_with("Click to edit Master")) return false;
    std::string_view rest = t;
    for (;;) {
        std::size_t cr = rest.find('\r');
        std::string_view line = trim(rest.substr(0, cr));
        if (!line.empty()) {
            if (line.size() < 6) return true;
            if (!line.starts_with("Click to edit Master") && !line.ends_with(" level")) return true;
        }
        if (cr == std::string_view::npos) return false;
        rest.remove_prefix(cr + 1);
    }
}

std::string escape_html(std::string_view text) {
    std::string out;
    util::append_html_escaped(out, text);
    return out;
}

// Each call starts from a fresh WalkState, so the caps apply per stream.
PptDeck walk_ppt_stream(std::string_view stream) {
    WalkState st{.stream = stream};
    PptDeck deck;
    walk_ppt_records(st, 0, stream.size(), 0, deck);
    return deck;
}

// "cfb" is replaced by "ppt" throughout a compound-file error, so a missing stream reads "ppt: no
// PowerPoint Document stream". The slide list wins when present, and its empty slides take the
// texts of the Slide record at the same index. Filtering runs after that merge; a slide left empty
// stays and is shown with the placeholder, and only a deck with no slides at all fails.
Result<std::string> convert_ppt_bytes(std::string_view file) {
    auto stream = cfb::read_cfb_stream(file, "PowerPoint Document");
    if (!stream) {
        std::string e = std::move(stream.error());
        replace_all(e, "cfb", "ppt");
        return fail(std::move(e));
    }
    PptDeck deck = walk_ppt_stream(*stream);
    std::vector<std::vector<PptText>> slides;
    if (!deck.slide_list.empty()) {
        slides = std::move(deck.slide_list);
        for (std::size_t i = 0; i < slides.size(); ++i)
            if (slides[i].empty() && i < deck.containers.size()) slides[i] = deck.containers[i];
    } else {
        slides = std::move(deck.containers);
    }
    for (auto& s : slides)
        std::erase_if(s, [](const PptText& t) { return !keep_slide_text(t.text); });
    if (slides.empty()) return fail("ppt: no slides found");
    return write_deck(slides, deck.notes);
}

Result<std::string> convert_ppt(const std::string& path) {
    auto file = read_whole(path);
    if (!file) return fail(std::move(file.error()));
    return convert_ppt_bytes(*file);
}

}  // namespace kiv::ppt
