/*
 * Splits XML bytes into events (text, references, tags, comments, CDATA, processing instructions,
 * declarations, DOCTYPE, end of input), either from one whole buffer or from a ChunkSource read
 * chunk by chunk. next drives scan, which dispatches on the first byte to the markup, reference or
 * text scanners; each returns ok with an event, more when the window ends too soon, or error. On
 * more, refill copies the unfinished tail into carry_ and appends bytes from later chunks, and
 * leave_carry_if_possible goes back to scanning the chunk in place once the scan has left the
 * copied bytes. A stack of open element names checks each end tag; an error stays for every later
 * call.
 */
#include "formats/xml/tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/give_up.h"
#include "util/path.h"

namespace kiv::xml {
namespace {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Byte classes inside a tag name: 0 name byte, 1 ends the name, 2 cannot appear in a name.
constexpr auto k_name_class = [] {
    // Zero-initialised, so every byte not listed, non-ASCII bytes included, counts as a name byte.
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : std::string_view(" \t\r\n/>")) t[c] = 1;
    for (unsigned char c : std::string_view("<\"'=&")) t[c] = 2;
    return t;
}();

// Bytes that stop the scan for the end of a start tag.
constexpr auto k_tag_stop = [] {
    // A quote makes scan_tag skip to the matching quote; "<" is reported as an error inside a tag.
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(">\"'<")) t[c] = true;
    return t;
}();

// A name as shown in an error text: valid UTF-8, at most 64 bytes of it.
std::string shown(std::string_view name) {
    if (name.size() > 64) return util::lossy_utf8(name.substr(0, 64)) + "...";
    return util::lossy_utf8(name);
}

}  // namespace

// Reads one attribute from the front of rest_ into current_ and shrinks rest_ past it. current_
// starts out malformed, and only a quoted value clears that.
void Attributes::iterator::advance() {
    std::size_t i = 0;
    const std::size_t n = rest_.size();
    while (i < n && is_space(rest_[i])) ++i;
    // Nothing but whitespace left ends the walk.
    if (i == n) {
        done_ = true;
        return;
    }
    std::size_t name_start = i;
    while (i < n && !is_space(rest_[i]) && rest_[i] != '=') ++i;
    if (i == name_start) {  // a stray "=": step over it so the walk always moves on
        current_ = Attribute{rest_.substr(name_start, 1), {}, true};
        rest_ = rest_.substr(name_start + 1);
        return;
    }
    // A name with no "=" after it stays malformed and rest_ restarts just after the name; in "id
    // id=\"2\"" the first "id" is malformed and the second gets value 2.
    current_ = Attribute{rest_.substr(name_start, i - name_start), {}, true};
    std::size_t j = i;
    while (j < n && is_space(rest_[j])) ++j;
    if (j == n || rest_[j] != '=') {
        rest_ = rest_.substr(i);
        return;
    }
    ++j;
    while (j < n && is_space(rest_[j])) ++j;
    // An unquoted value is skipped up to the next whitespace and the attribute stays malformed.
    if (j == n || (rest_[j] != '"' && rest_[j] != '\'')) {
        while (j < n && !is_space(rest_[j])) ++j;  // an unquoted value: skip it
        rest_ = rest_.substr(j);
        return;
    }
    std::size_t close = rest_.find(rest_[j], j + 1);
    // An unclosed quote empties rest_, so the next call ends the walk.
    if (close == std::string_view::npos) {
        rest_ = {};
        return;
    }
    // The value excludes its quotes and may hold the other kind of quote, as in 'single "quoted"'.
    current_.raw_value = rest_.substr(j + 1, close - j - 1);
    current_.malformed = false;
    rest_ = rest_.substr(close + 1);
}

Tokenizer::Tokenizer(std::string_view input)
    : buf_(input.data()), len_(input.size()), final_(true), whole_(input.data()) {
    // whole_ being non-null is what marks whole-buffer input elsewhere, so an empty view with null
    // data is pointed at an empty literal instead.
    if (!whole_) whole_ = "";
}

Tokenizer::Tokenizer(ChunkSource& source) : final_(false), source_(&source) {}

// XML reads CR LF and a lone CR as LF. Text with a CR is copied: into a text kept as long as
// the tokenizer when the input is one whole buffer (its views live that long), else into one
// buffer that the next event replaces.
std::string_view Tokenizer::normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // CR LF becomes one LF; a lone CR becomes LF too.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    // When streaming, every view dies at the next event anyway, so one buffer is reused.
    if (source_) {
        normalized_ = std::move(out);
        return normalized_;
    }
    // For a whole buffer each copy is stored separately, because earlier events' views may still
    // be held.
    kept_.push_back(std::move(out));
    return kept_.back();
}

Tokenizer::Step Tokenizer::set_error(std::string text, std::size_t at) {
    failed_ = true;
    // Positions are reported as absolute offsets in the whole input (base_ plus the window
    // position), not offsets in the current window.
    error_ = fmt::format("{} at byte {}", text, base_ + at);
    return Step::error;
}

Result<Event> Tokenizer::next() {
    // Failure is sticky: every later call returns the same error.
    if (failed_) return fail(error_);
    // util::given_up is only polled every k_events_per_check events, keeping its cost off most
    // calls.
    if (--until_check_ == 0) {
        until_check_ = k_events_per_check;
        if (util::given_up()) {
            failed_ = true;
            error_ = util::k_given_up_text;
            return fail(error_);
        }
    }
    for (;;) {
        if (pos_ == len_) {
            // The eof event carries the total input length as its offset.
            if (final_) return Event{Kind::eof, {}, {}, base_ + pos_};
            if (!refill()) return fail(error_);
            continue;
        }
        Event ev;
        Step step = scan(ev);
        if (step == Step::ok) {
            if (in_carry_) leave_carry_if_possible();
            // Only text and CDATA bodies are normalised, and memchr avoids any copy when no CR is
            // present.
            if ((ev.kind == Kind::text || ev.kind == Kind::cdata) &&
                std::memchr(ev.body.data(), '\r', ev.body.size()))
                ev.body = normalize_line_ends(ev.body);
            return ev;
        }
        if (step == Step::error) return fail(error_);
        // A token still incomplete after more than k_max_token bytes stops the parse instead of
        // growing carry_ without bound.
        if (len_ - pos_ > k_max_token) {
            set_error(fmt::format("markup longer than {} bytes", k_max_token), pos_);
            return fail(error_);
        }
        if (!refill()) return fail(error_);
    }
}

// Makes more input visible after the unconsumed tail [pos_, len_). Returns false on a read
// error of the source (the error is set).
bool Tokenizer::refill() {
    // A whole buffer has no more bytes; the input is marked final so the rescan ends in eof or an
    // error.
    if (!source_) {
        final_ = true;
        return true;
    }
    auto fetch = [&]() -> bool {
        // Adding the previous chunk's size keeps chunk_base_ the absolute offset of chunk_'s first
        // byte.
        chunk_base_ += chunk_.size();
        auto r = source_->next_chunk();
        if (!r) {
            failed_ = true;
            error_ = std::move(r.error());
            return false;
        }
        chunk_ = *r;
        chunk_used_ = 0;
        // An empty chunk marks the end of the source.
        if (chunk_.empty()) final_ = true;
        return true;
    };
    if (!in_carry_) {
        // The first refill for a token copies its unconsumed tail out of the chunk before that
        // chunk is replaced.
        std::size_t tail = len_ - pos_;
        std::uint64_t tail_base = base_ + pos_;
        if (tail > 0) carry_.assign(buf_ + pos_, tail);
        if (!fetch()) return false;
        // With nothing left over, the new chunk is scanned in place with no copy.
        if (tail == 0) {
            buf_ = chunk_.data();
            len_ = chunk_.size();
            pos_ = 0;
            base_ = chunk_base_;
            chunk_used_ = chunk_.size();
            return true;
        }
        in_carry_ = true;
        base_ = tail_base;
        // carry_chunk_start_ marks where bytes of the current chunk_ begin inside carry_; nothing
        // from the new chunk has been appended yet.
        carry_chunk_start_ = carry_.size();
    } else {
        // Already carrying: drop the consumed prefix and shift the chunk start down by the same
        // amount.
        carry_.erase(0, pos_);
        base_ += pos_;
        carry_chunk_start_ -= std::min(pos_, carry_chunk_start_);
    }
    // Add at least as many bytes as the window holds (or up to the end of the input), so a
    // token split across boundaries is rescanned a logarithmic number of times however many
    // chunks it spans, and copying costs in proportion to the token, not to the chunks.
    const std::size_t want = std::max<std::size_t>(4096, carry_.size());
    std::size_t added = 0;
    // With a 5000-byte carry, at least 5000 bytes are added, so the window at least doubles
    // between rescans of one long token.
    while (added < want && !final_) {
        if (chunk_used_ == chunk_.size()) {
            if (!fetch()) return false;
            if (final_) break;
            // A fresh chunk's bytes start at carry_'s current end.
            carry_chunk_start_ = carry_.size();
        }
        // Takes no more than is still wanted or left in the chunk, so unused chunk bytes stay for
        // a later refill.
        std::size_t take = std::min(want - added, chunk_.size() - chunk_used_);
        carry_.append(chunk_.data() + chunk_used_, take);
        chunk_used_ += take;
        added += take;
    }
    // The window now covers carry_ from its start, since consumed bytes were already dropped.
    buf_ = carry_.data();
    len_ = carry_.size();
    pos_ = 0;
    return true;
}

// Once the scan has moved past the carried bytes into the current chunk, scan the chunk in
// place again. The event just returned keeps pointing into carry_, which stays untouched until
// the next refill.
void Tokenizer::leave_carry_if_possible() {
    // pos_ below carry_chunk_start_ means the scan is still inside bytes copied from earlier
    // chunks.
    if (final_ || pos_ < carry_chunk_start_) return;
    // The same place measured in chunk_: with carry_chunk_start_ 100 and pos_ 130, scanning
    // resumes at byte 30 of the chunk.
    std::size_t at = pos_ - carry_chunk_start_;
    base_ = chunk_base_;
    buf_ = chunk_.data();
    len_ = chunk_.size();
    pos_ = at;
    // buf_ now covers the whole chunk, so all of it counts as taken.
    chunk_used_ = chunk_.size();
    in_carry_ = false;
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan(Event& ev) {
    // A byte-order mark is only looked for at absolute offset 0; with fewer than 3 bytes and more
    // to come, the scan waits.
    if (base_ + pos_ == 0 && static_cast<unsigned char>(buf_[0]) == 0xEF) {
        if (len_ < 3 && !final_) return Step::more;
        if (len_ >= 3 && std::memcmp(buf_, "\xEF\xBB\xBF", 3) == 0) {
            pos_ = 3;
            // Input that was only the mark goes back to next's loop, which reports eof or reads
            // on.
            if (pos_ == len_) return Step::more;
        }
    }
    char c = buf_[pos_];
    if (c == '<') return scan_markup(ev);
    if (c == '&') return scan_ref(ev);
    return scan_text(ev);
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan_text(Event& ev) {
    const char* s = buf_ + pos_;
    const char* e = buf_ + len_;
    // Most text between tags is short (cell values): look at the first bytes inline before
    // handing the rest to memchr.
    const char* stop = s;
    // Only the first 32 bytes are checked byte by byte before memchr takes over.
    const char* quick = e - s > 32 ? s + 32 : e;
    while (stop < quick && *stop != '<' && *stop != '&') ++stop;
    // memchr runs only when the inline loop hit its limit; the "&" search is bounded by the "<"
    // found, so the earlier of the two ends the text.
    if (stop == quick && quick < e) {
        stop = static_cast<const char*>(std::memchr(quick, '<', e - quick));
        if (!stop) stop = e;
        if (const char* amp = static_cast<const char*>(std::memchr(quick, '&', stop - quick)))
            stop = amp;
    }
    // Text reaching the window end may go on in the next chunk, so short text waits for more.
    if (stop == e && !final_) {
        // The text may go on in the next chunk; hand out a long one in pieces.
        if (static_cast<std::size_t>(e - s) <= k_text_piece) return Step::more;
        const char* cut = s + k_text_piece;
        while (cut > s && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) --cut;
        if (cut == s) cut = s + k_text_piece;
        // Without this, a CR ending one piece and its LF starting the next would each become a
        // line feed.
        if (cut > s + 1 && cut[-1] == '\r') --cut;  // a CR LF pair stays in one piece
        stop = cut;
    }
    ev = Event{Kind::text, {}, std::string_view(s, stop - s), base_ + pos_};
    pos_ = stop - buf_;
    return Step::ok;
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan_ref(Event& ev) {
    constexpr std::size_t k_max_name = 256;
    std::size_t i = pos_ + 1;
    for (; i < len_; ++i) {
        char c = buf_[i];
        if (c == ';') break;
        // The name is capped at k_max_name bytes, and "<", "&" or whitespace before ";" fail at
        // once, so "AT&T rest" is an error.
        if (c == '<' || c == '&' || is_space(c) || i - pos_ > k_max_name)
            return set_error("unterminated reference (\"&\" without \";\")", pos_);
    }
    if (i == len_) {
        if (!final_) return Step::more;
        return set_error("unterminated reference (\"&\" without \";\")", pos_);
    }
    if (i == pos_ + 1) return set_error("empty reference \"&;\"", pos_);
    // The event's name is the bytes between "&" and ";"; resolving it is left to the caller.
    ev = Event{Kind::ref, std::string_view(buf_ + pos_ + 1, i - pos_ - 1), {}, base_ + pos_};
    pos_ = i + 1;
    return Step::ok;
}

// Finds `terminator` at or after `from`; `found` is its position.
Tokenizer::Step Tokenizer::scan_until(std::size_t from, std::string_view terminator,
                                      std::size_t& found) {
    // Each call searches the whole window again from `from`, which skips the opener.
    std::string_view window(buf_, len_);
    std::size_t at = window.find(terminator, from);
    if (at != std::string_view::npos) {
        found = at;
        return Step::ok;
    }
    // With more input to come the terminator may still arrive; at the end of input its absence is
    // an error.
    return final_ ? Step::error : Step::more;
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan_markup(Event& ev) {
    const std::size_t avail = len_ - pos_;
    const char* p = buf_ + pos_;
    if (avail < 2) {
        if (!final_) return Step::more;
        return set_error("unexpected end of input after \"<\"", pos_);
    }
    // 1 when the window starts with `pat`, 0 when it cannot, -1 when it is too short to tell.
    auto starts = [&](std::string_view pat) -> int {
        std::size_t n = std::min(avail, pat.size());
        if (std::memcmp(p, pat.data(), n) != 0) return 0;
        if (n < pat.size()) return final_ ? 0 : -1;
        return 1;
    };
    switch (p[1]) {
        case '/':
            return scan_end_tag(ev);
        case '?': {
            std::size_t end;
            Step s = scan_until(pos_ + 2, "?>", end);
            if (s == Step::more) return s;
            if (s == Step::error) return set_error("unterminated processing instruction", pos_);
            std::string_view inner(p + 2, end - pos_ - 2);
            std::size_t n = 0;
            while (n < inner.size() && !is_space(inner[n])) ++n;
            if (n == 0) return set_error("processing instruction without a target", pos_);
            std::string_view body = inner.substr(n);
            while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
            std::string_view target = inner.substr(0, n);
            // The target "xml" marks the declaration; the body loses its leading whitespace.
            ev = Event{target == "xml" ? Kind::decl : Kind::pi, target, body, base_ + pos_};
            pos_ = end + 2;
            return Step::ok;
        }
        case '!': {
            int r;
            if ((r = starts("<!--")) != 0) {
                if (r < 0) return Step::more;
                std::size_t end;
                Step s = scan_until(pos_ + 4, "-->", end);
                if (s == Step::more) return s;
                if (s == Step::error) return set_error("unterminated comment", pos_);
                ev =
                    Event{Kind::comment, {}, std::string_view(p + 4, end - pos_ - 4), base_ + pos_};
                pos_ = end + 3;
                return Step::ok;
            }
            if ((r = starts("<![CDATA[")) != 0) {
                if (r < 0) return Step::more;
                std::size_t end;
                Step s = scan_until(pos_ + 9, "]]>", end);
                if (s == Step::more) return s;
                if (s == Step::error) return set_error("unterminated CDATA section", pos_);
                ev = Event{Kind::cdata, {}, std::string_view(p + 9, end - pos_ - 9), base_ + pos_};
                pos_ = end + 3;
                return Step::ok;
            }
            if ((r = starts("<!DOCTYPE")) != 0) {
                if (r < 0) return Step::more;
                // Up to the ">" outside quotes and outside the internal subset's brackets.
                std::size_t i = pos_ + 9;
                int brackets = 0;
                char quote = 0;
                for (; i < len_; ++i) {
                    char c = buf_[i];
                    if (quote) {
                        if (c == quote) quote = 0;
                    } else if (c == '"' || c == '\'') {
                        quote = c;
                    } else if (c == '[') {
                        ++brackets;
                    } else if (c == ']') {
                        // A stray "]" with no open bracket is ignored rather than driving the
                        // count below zero.
                        if (brackets > 0) --brackets;
                    } else if (c == '>' && brackets == 0) {
                        break;
                    }
                }
                if (i == len_) {
                    if (!final_) return Step::more;
                    return set_error("unterminated DOCTYPE", pos_);
                }
                std::string_view body(p + 9, i - pos_ - 9);
                while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
                ev = Event{Kind::doctype, {}, body, base_ + pos_};
                pos_ = i + 1;
                return Step::ok;
            }
            return set_error("unknown markup after \"<!\"", pos_);
        }
        default:
            return scan_tag(ev);
    }
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan_tag(Event& ev) {
    std::size_t i = pos_ + 1;
    while (i < len_ && k_name_class[static_cast<unsigned char>(buf_[i])] == 0) ++i;
    if (i == len_) {
        if (!final_) return Step::more;
        return set_error("unexpected end of input inside a tag", pos_);
    }
    // An empty name, as in "<>" or "< a", or a name running into a class-2 byte, as in "<a=", is
    // rejected.
    if (i == pos_ + 1 || k_name_class[static_cast<unsigned char>(buf_[i])] == 2)
        return set_error("malformed tag name", pos_);
    std::size_t name_end = i;
    // The closing ">" outside quoted attribute values.
    for (;;) {
        while (i < len_ && !k_tag_stop[static_cast<unsigned char>(buf_[i])]) ++i;
        if (i == len_) break;
        char c = buf_[i];
        if (c == '>') break;
        if (c == '<') return set_error("\"<\" inside a tag", i);
        // Attribute values are mostly short: a plain loop beats a call to memchr.
        std::size_t close = i + 1;
        while (close < len_ && buf_[close] != c) ++close;
        // An unclosed quote is treated like the window's end: wait for more or, at the end of
        // input, fail.
        if (close == len_) {
            i = len_;
            break;
        }
        i = close + 1;
    }
    if (i == len_) {
        if (!final_) return Step::more;
        return set_error("unexpected end of input inside a tag", pos_);
    }
    std::string_view name(buf_ + pos_ + 1, name_end - pos_ - 1);
    // A "/" just before ">" makes an empty element, and the body excludes it.
    bool empty = buf_[i - 1] == '/';
    std::size_t body_end = empty ? i - 1 : i;
    std::string_view body(buf_ + name_end, body_end > name_end ? body_end - name_end : 0);
    if (!empty) {
        // Only start tags push onto open_, and nesting is capped at k_max_depth.
        if (open_.size() >= k_max_depth)
            return set_error(fmt::format("elements nested deeper than {} levels", k_max_depth),
                             pos_);
        // A whole buffer keeps the name's offset into whole_; streaming copies the name into
        // names_, since the window's bytes may be gone by the end tag.
        if (whole_) {
            open_.push_back({static_cast<std::uint64_t>(name.data() - whole_),
                             static_cast<std::uint32_t>(name.size())});
        } else {
            open_.push_back({names_.size(), static_cast<std::uint32_t>(name.size())});
            names_.append(name);
        }
    }
    ev = Event{empty ? Kind::empty : Kind::start, name, body, base_ + pos_};
    pos_ = i + 1;
    return Step::ok;
}

[[gnu::always_inline]] inline Tokenizer::Step Tokenizer::scan_end_tag(Event& ev) {
    const char* s = buf_ + pos_ + 2;
    const char* e = buf_ + len_;
    const char* gt = s;
    while (gt < e && *gt != '>') ++gt;
    if (gt == e) {
        if (!final_) return Step::more;
        return set_error("unexpected end of input inside an end tag", pos_);
    }
    const char* n = s;
    while (n < gt && !is_space(*n)) ++n;
    std::string_view name(s, n - s);
    // Only whitespace may follow the name before ">".
    for (const char* q = n; q < gt; ++q)
        if (!is_space(*q)) return set_error("malformed end tag", pos_);
    if (name.empty() || name.find_first_of("<\"'=&/") != std::string_view::npos)
        return set_error("malformed end tag", pos_);
    if (open_.empty())
        return set_error(fmt::format("end tag </{}> with no open element", shown(name)), pos_);
    const Open top = open_.back();
    const char* top_name = (whole_ ? whole_ : names_.data()) + top.at;
    // The end tag must repeat the innermost open name exactly, byte for byte.
    if (top.length != name.size() || std::memcmp(top_name, name.data(), name.size()) != 0)
        return set_error(fmt::format("mismatched end tag </{}> (expected </{}>)", shown(name),
                                     shown(std::string_view(top_name, top.length))),
                         pos_);
    open_.pop_back();
    // Names are stacked end to end in names_, so truncating to the popped name's offset removes
    // exactly it.
    if (!whole_) names_.resize(top.at);
    ev = Event{Kind::end, name, {}, base_ + pos_};
    // pos_ moves past the ">".
    pos_ = gt - buf_ + 1;
    return Step::ok;
}

}  // namespace kiv::xml
