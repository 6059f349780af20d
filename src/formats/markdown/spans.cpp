/*
 * Decides, for a paragraph's text as it grows, whether the end of the text so far leaves every
 * inline construct closed: emphasis and strikethrough runs, link and image brackets, code spans,
 * maths, autolinks and raw HTML. nothing_open resets the scan when the paragraph changes or its
 * text shrinks, and otherwise scan resumes from pos_, stopping only at the special characters. A
 * construct whose end lies past the text so far is held in wait_, and resolve_wait tries it again
 * on the next call. Delimiter runs pair on delims_ by flanking rules, and each entry of brackets_
 * records how many delimiters lay below it, so that closing a link drops exactly those. Once
 * poisoned_ is set, every call answers false until a reset.
 */
#include "formats/markdown/spans.h"

#include <algorithm>

namespace kiv::markdown::detail {

namespace {

// Stacks and raw constructs past these sizes are a flood of openers, in which no place is
// closed anyway; the paragraph gets no closed place after them.
constexpr std::size_t k_most_open = 1 << 16;
// k_most_open (65536) bounds either stack in nothing_open; this bound poisons a raw HTML or
// link-tail wait once more than 16384 bytes lie after its start and the construct still needs more
// text.
constexpr std::size_t k_longest_wait = 1 << 14;

// Exactly the ASCII punctuation, in four ranges: "!" to "/", ":" to "@", "[" to "`" and "{" to
// "~".
bool is_ascii_punct(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
           (c >= 123 && c <= 126);
}

// Form feed and vertical tab count as space here, beside space, tab and the line ends.
bool is_space_char(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// How a character beside a delimiter run counts for its flanking.
enum class Class : uint8_t { space, punct, other, unknown };

// ASCII is told by the two tests above; above it, a short list of Unicode spaces and some letter
// ranges are known, and everything else is unknown, which delimiter_run treats as an opener that
// nothing closes.
Class class_of(uint32_t cp) {
    if (cp < 0x80) {
        if (is_space_char(static_cast<unsigned char>(cp))) return Class::space;
        return is_ascii_punct(static_cast<unsigned char>(cp)) ? Class::punct : Class::other;
    }
    if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
        return Class::space;
    // Letters of the common scripts; any other character may be punctuation to cmark-gfm.
    if ((cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x400 && cp <= 0x481) ||
        (cp >= 0x48A && cp <= 0x52F) || (cp >= 0x3041 && cp <= 0x3096) ||
        (cp >= 0x30A1 && cp <= 0x30FA) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3))
        return Class::other;
    return Class::unknown;
}

// The class of the character that ends just before `i` (a line start before the text).
Class class_before(std::string_view s, std::size_t i) {
    // The start of the text counts as space, as a line start does for flanking.
    if (i == 0) return Class::space;
    // Steps back over at most three continuation bytes to the lead byte: for "é" (C3 A9) with `i`
    // after A9, `b` ends at C3.
    std::size_t b = i - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && i - b < 4) --b;
    const unsigned char lead = static_cast<unsigned char>(s[b]);
    if (lead < 0x80) return class_of(lead);
    // The lead byte's payload bits by sequence length (0x07 for four bytes, 0x0F for three, 0x1F
    // for two), then six bits from each following byte; C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    uint32_t cp = lead >= 0xF0 ? lead & 0x07 : lead >= 0xE0 ? lead & 0x0F : lead & 0x1F;
    for (std::size_t k = b + 1; k < i; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return class_of(cp);
}

Class class_at(std::string_view s, std::size_t i) {
    // Past the end counts as space, so a run at the end of the text can close but not open.
    if (i >= s.size()) return Class::space;
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return class_of(lead);
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A sequence cut by the end of the text is unknown until more text arrives.
    if (i + len > s.size()) return Class::unknown;
    uint32_t cp = lead >= 0xF0 ? lead & 0x07 : lead >= 0xE0 ? lead & 0x0F : lead & 0x1F;
    for (std::size_t k = i + 1; k < i + len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return class_of(cp);
}

// The characters at which scan stops; every other byte is passed over as plain text.
bool is_special(unsigned char c) {
    switch (c) {
        case '\\':
        case '`':
        case '$':
        case '<':
        case '!':
        case '[':
        case ']':
        case '*':
        case '_':
        case '~':
            return true;
        default:
            return false;
    }
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9');
}

// The inside of an autolink: a scheme and ":" and no white space, or an e-mail address.
bool is_autolink(std::string_view inner) {
    // A scheme: a letter, then alphanumerics, "+", "." or "-", with the colon at index 2 to 32, so
    // "https:x" passes and "a:x" does not. The caller has already excluded white space, "<" and
    // ">".
    std::size_t colon = inner.find(':');
    if (colon != std::string_view::npos && colon >= 2 && colon <= 32 && is_alpha(inner[0])) {
        bool scheme = true;
        for (std::size_t k = 1; k < colon; ++k)
            scheme = scheme &&
                     (is_alnum(inner[k]) || inner[k] == '+' || inner[k] == '.' || inner[k] == '-');
        if (scheme) return true;
    }
    // Otherwise an e-mail address: a nonempty local part of alphanumerics and the listed symbols,
    // then "@".
    const std::size_t at = inner.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    for (std::size_t k = 0; k < at; ++k)
        if (!is_alnum(inner[k]) &&
            std::string_view(".!#$%&'*+/=?^_`{|}~-").find(inner[k]) == std::string_view::npos)
            return false;
    std::string_view domain = inner.substr(at + 1);
    if (domain.empty()) return false;
    // The domain is split at each "."; every label needs 1 to 63 alphanumerics or hyphens,
    // starting and ending alphanumeric, so "a..b" and "a.b." fail.
    std::size_t from = 0;
    for (;;) {
        std::size_t dot = std::min(domain.find('.', from), domain.size());
        std::string_view part = domain.substr(from, dot - from);
        if (part.empty() || part.size() > 63 || !is_alnum(part.front()) || !is_alnum(part.back()))
            return false;
        for (char c : part)
            if (!is_alnum(c) && c != '-') return false;
        if (dot == domain.size()) return true;
        from = dot + 1;
    }
}

std::size_t skip_space(std::string_view s, std::size_t p) {
    while (p < s.size() && is_space_char(static_cast<unsigned char>(s[p]))) ++p;
    return p;
}

}  // namespace

// label_after_ is set to the largest size_t, so no position matches it and no bracket opens as
// active 2 until close_bracket sets it.
void SpanScan::reset(const void* paragraph) {
    paragraph_ = paragraph;
    pos_ = 0;
    size_ = 0;
    poisoned_ = false;
    wait_ = Wait::none;
    looked_ = 0;
    dollars_ = DollarScan();
    label_after_ = static_cast<std::size_t>(-1);
    delims_.clear();
    brackets_.clear();
}

bool SpanScan::nothing_open(const void* paragraph, std::string_view content) {
    // The searches keep what they read: text that is no longer the same starts afresh.
    if (paragraph != paragraph_ || content.size() < size_) reset(paragraph);
    // Kept so that the next call can see the text shrink and start afresh.
    size_ = content.size();
    if (poisoned_) return false;
    // False when the scan stopped at something whose reading needs more text, which is then open.
    if (!scan(content)) return false;
    if (delims_.size() > k_most_open || brackets_.size() > k_most_open) poisoned_ = true;
    return !poisoned_ && delims_.empty() && brackets_.empty() && !dollars_.waits(content);
}

// Returns false while the construct is still undecided, leaving wait_ set so the next call retries
// it on the longer text; true once it is settled and pos_ is past it.
bool SpanScan::resolve_wait(std::string_view s) {
    const std::size_t n = s.size();
    switch (wait_) {
        case Wait::none:
            return true;
        case Wait::code: {
            // The next run of exactly as many backticks closes it; what lies between is code.
            const std::size_t e = closing_run(s, false, searched_, wait_len_, looked_);
            // No closer yet; the run waits, and everything after it stays code for now.
            if (e == std::string_view::npos) return false;
            pos_ = e;
            wait_ = Wait::none;
            return true;
        }
        case Wait::math: {
            // As the maths extension reads it (see dollars.h), which waits while the text so
            // far cannot tell; a formula is passed over whole.
            const DollarScan::Read read = dollars_.at(s, false, wait_at_);
            if (read.kind == DollarScan::Kind::more) return false;
            wait_ = Wait::none;
            pos_ = read.end;
            return true;
        }
        // close_bracket pushed the bracket back before setting this wait, so reading again from
        // "]" pops it once more and retries the link tail on the longer text.
        case Wait::link:
            // Read again from its "]", the bracket it closes put back.
            wait_ = Wait::none;
            pos_ = wait_at_;
            return true;
        case Wait::html: {
            std::size_t end = 0;
            const Match m = html_at(s, wait_at_, end);
            if (m == Match::more) {
                if (n - wait_at_ > k_longest_wait) poisoned_ = true;
                return false;
            }
            wait_ = Wait::none;
            // Not HTML: scanning goes on right after the "<", which is then plain text.
            pos_ = m == Match::yes ? end : wait_at_ + 1;
            return true;
        }
    }
    return true;
}

bool SpanScan::scan(std::string_view s) {
    const std::size_t n = s.size();
    for (;;) {
        if (poisoned_) return false;
        if (wait_ != Wait::none && !resolve_wait(s)) return false;
        std::size_t i = pos_;
        while (i < n && !is_special(static_cast<unsigned char>(s[i]))) ++i;
        if (i >= n) {
            pos_ = n;
            return true;
        }
        const char c = s[i];
        // Every special character's meaning depends on the byte after it, so a special last byte
        // leaves the text open and is read again next call.
        if (i + 1 >= n) {
            pos_ = i;  // decided by what comes next
            return false;
        }
        switch (c) {
            case '\\':
                // A backslash escapes only ASCII punctuation; before anything else it is text
                // alone and the next byte is read normally.
                i += is_ascii_punct(static_cast<unsigned char>(s[i + 1])) ? 2 : 1;
                break;
            case '`': {
                std::size_t e = i;
                while (e < n && s[e] == '`') ++e;
                // A backtick run reaching the end may still grow, which changes which run closes
                // it.
                if (e == n) {
                    pos_ = i;
                    return false;
                }
                // A run longer than k_max_backticks sets no wait and is passed over as text.
                if (e - i <= k_max_backticks) {
                    wait_ = Wait::code;
                    wait_len_ = e - i;
                    searched_ = e;
                }
                i = e;
                break;
            }
            case '$':
                // Every "$" goes to the maths wait; `continue` skips the pos_ update so
                // resolve_wait reads it from here at the top of the loop.
                wait_ = Wait::math;
                wait_at_ = i;
                pos_ = i;
                continue;
            case '<': {
                std::size_t end = 0;
                const Match m = html_at(s, i, end);
                if (m == Match::more) {
                    wait_ = Wait::html;
                    wait_at_ = i;
                    pos_ = i;
                    if (n - i > k_longest_wait) poisoned_ = true;
                    return false;
                }
                i = m == Match::yes ? end : i + 1;
                break;
            }
            case '!':
            case '[': {
                const bool image = c == '!';
                // "!" not followed by "[" is plain text.
                if (image && s[i + 1] != '[') {
                    ++i;
                    break;
                }
                // A bracket right after a "]" (the "[b]" of "[a][b]") is marked 2: it may be a
                // reference label, whose reading depends on definitions.
                const uint8_t active = i == label_after_ ? 2 : 1;
                brackets_.push_back(Bracket{delims_.size(), active, image});
                i += image ? 2 : 1;
                break;
            }
            case ']': {
                const std::size_t at = i;
                close_bracket(s, i);
                // The link tail needs more text: pos_ goes back to "]" so Wait::link reads it
                // again.
                if (wait_ == Wait::link) {
                    wait_at_ = at;
                    pos_ = at;
                    return false;
                }
                break;
            }
            default:
                // Only "*", "_" and "~" reach here.
                delimiter_run(s, i);
                break;
        }
        pos_ = i;
    }
}

void SpanScan::delimiter_run(std::string_view s, std::size_t& i) {
    const char c = s[i];
    std::size_t e = i;
    while (e < s.size() && s[e] == c) ++e;
    const std::size_t length = e - i;
    const Class before = class_before(s, i);
    const Class after = class_at(s, e);
    i = e;
    // A tilde run of three or more neither opens nor closes.
    if (c == '~' && length > 2) return;  // never a strikethrough delimiter
    bool can_open = false;
    bool can_close = false;
    if (before == Class::unknown || after == Class::unknown) {
        // Read as an opener nothing closes: it then holds every later place open.
        can_open = true;
    } else {
        // Left-flanking: not followed by space, and not followed by punctuation unless preceded by
        // space or punctuation; right-flanking is the mirror.
        const bool left =
            after != Class::space &&
            (after != Class::punct || before == Class::space || before == Class::punct);
        const bool right =
            before != Class::space &&
            (before != Class::punct || after == Class::space || after == Class::punct);
        // Intraword "_" is inert: in "a_b" both sides are other, left and right both hold, and
        // neither can_open nor can_close is set.
        if (c == '_') {
            can_open = left && (!right || before == Class::punct);
            can_close = right && (!left || after == Class::punct);
        } else {
            can_open = left;
            can_close = right;
        }
    }
    // Counts are capped at 2^30 so they fit the uint32_t fields.
    uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(length, 1u << 30));
    const bool both = can_open && can_close;
    // A closer pairs only with openers above the innermost open bracket's floor, never across a
    // link text's start.
    const std::size_t floor = brackets_.empty() ? 0 : brackets_.back().floor;
    if (can_close) {
        while (count > 0) {
            std::size_t o = delims_.size();
            while (o > floor && delims_[o - 1].c != c) --o;
            if (o == floor) break;
            Delim& opener = delims_[o - 1];
            if (c == '~') {
                // Pairs of unequal runs: left open here, whatever the extension makes of them.
                if (opener.count != count) break;
                delims_.resize(o - 1);
                count = 0;
                break;
            }
            // The rule of three, by whole and by remaining runs; where it may hold, the closer
            // is taken to close nothing.
            if ((both || opener.both) &&
                ((length + opener.length) % 3 == 0 || (count + opener.count) % 3 == 0))
                break;
            // Two when both sides have two or more (strong), else one: opener 3 and closer 2 use
            // 2, leaving the opener with 1 on the stack.
            const uint32_t use = count >= 2 && opener.count >= 2 ? 2 : 1;
            opener.count -= use;
            count -= use;
            delims_.resize(opener.count == 0 ? o - 1 : o);
        }
    }
    // What is left of the run, if it can open, becomes an opener; its whole length is kept for the
    // rule of three.
    if (count > 0 && can_open)
        delims_.push_back(
            Delim{c, both, count, static_cast<uint32_t>(std::min<std::size_t>(length, 1u << 30))});
}

void SpanScan::close_bracket(std::string_view s, std::size_t& i) {
    const std::size_t k = i + 1;
    // A "]" with no open bracket is text.
    if (brackets_.empty()) {
        i = k;
        return;
    }
    const Bracket b = brackets_.back();
    brackets_.pop_back();
    // An inactive bracket (one made so by a link after it) closes as text.
    if (b.active == 0) {
        i = k;
        return;
    }
    // `k` is in range: scan returned before reaching a special last byte.
    if (s[k] == '(') {
        std::size_t end = 0;
        const Match m = link_tail_at(s, k, end);
        // The bracket goes back so that the retry pops it again.
        if (m == Match::more) {
            brackets_.push_back(b);
            wait_ = Wait::link;
            if (s.size() - k > k_longest_wait) poisoned_ = true;
            return;
        }
        if (m == Match::yes) {
            if (b.active == 2) {
                poisoned_ = true;  // a link or text, as a definition elsewhere decides
                return;
            }
            // A link: its delimiters were paired among themselves and are gone.
            delims_.resize(std::min(delims_.size(), b.floor));
            // A link holds no link, so every earlier link bracket becomes inactive; image brackets
            // stay active.
            if (!b.image)
                for (Bracket& other : brackets_)
                    if (!other.image) other.active = 0;
            i = end;
            return;
        }
    }
    // Perhaps a reference link (its label defined or not): its delimiters stay, as without a
    // link, and the brackets before it may have been made inactive.
    if (!b.image)
        for (Bracket& other : brackets_)
            if (!other.image && other.active == 1) other.active = 2;
    // A "[" at `k` will open as active 2.
    label_after_ = k;
    i = k;
}

SpanScan::Match SpanScan::link_tail_at(std::string_view s, std::size_t i, std::size_t& end) {
    // As cmark-gfm 0.29 reads "(destination title)" after a link text; `i` is at "(".
    const std::size_t n = s.size();
    std::size_t p = skip_space(s, i + 1);
    // Every "Match::more" in this function means the text ended before the tail could be decided.
    if (p >= n) return Match::more;
    std::size_t url_end = p;
    // An angle destination holds no unescaped "<", ">" or line break.
    if (s[p] == '<') {
        std::size_t q = p + 1;
        for (; q < n; ++q) {
            if (s[q] == '\\' && q + 1 < n && is_ascii_punct(static_cast<unsigned char>(s[q + 1])))
                ++q;
            else if (s[q] == '>' || s[q] == '<' || s[q] == '\n')
                break;
        }
        if (q >= n) return Match::more;
        if (s[q] != '>') return Match::no;
        url_end = q + 1;
    } else {
        // A bare destination ends at space or a control character; its parentheses must balance,
        // nesting at most 32 deep.
        std::size_t q = p;
        int depth = 0;
        for (; q < n; ++q) {
            const unsigned char c = static_cast<unsigned char>(s[q]);
            if (c == '\\' && q + 1 < n && is_ascii_punct(static_cast<unsigned char>(s[q + 1]))) {
                ++q;
            } else if (c == '(') {
                if (++depth > 32) return Match::no;
            } else if (c == ')') {
                if (depth == 0) break;
                --depth;
            } else if (is_space_char(c) || c < 0x20) {
                break;
            }
        }
        if (q >= n) return Match::more;
        if (depth != 0) return Match::no;
        url_end = q;
    }
    std::size_t title_start = skip_space(s, url_end);
    if (title_start >= n) return Match::more;
    std::size_t title_end = title_start;
    // A title needs white space before it; "(x"t")" has none and reads no title, then fails at the
    // '"'.
    if (title_start > url_end &&
        (s[title_start] == '"' || s[title_start] == '\'' || s[title_start] == '(')) {
        const char open = s[title_start];
        const char close = open == '(' ? ')' : open;
        std::size_t q = title_start + 1;
        bool ok = false;
        for (; q < n; ++q) {
            if (s[q] == '\\' && q + 1 < n && is_ascii_punct(static_cast<unsigned char>(s[q + 1]))) {
                ++q;
            } else if (s[q] == close) {
                ok = true;
                break;
            } else if (open == '(' && s[q] == '(') {
                break;
            }
        }
        if (q >= n) return Match::more;
        if (ok) title_end = q + 1;
    }
    const std::size_t last = skip_space(s, title_end);
    if (last >= n) return Match::more;
    // Only white space may stand between the destination or title and ")".
    if (s[last] != ')') return Match::no;
    end = last + 1;
    return Match::yes;
}

SpanScan::Match SpanScan::html_at(std::string_view s, std::size_t i, std::size_t& end) {
    // Autolinks and raw HTML as cmark-gfm 0.29 reads them after a "<" at `i`.
    const std::size_t n = s.size();
    if (i + 1 >= n) return Match::more;
    {
        // An autolink is tried first: its inside runs to the first "<", ">" or byte at or below
        // space.
        std::size_t j = i + 1;
        while (j < n && s[j] != '<' && s[j] != '>' && static_cast<unsigned char>(s[j]) > 0x20) ++j;
        if (j >= n) return Match::more;
        if (s[j] == '>' && is_autolink(s.substr(i + 1, j - i - 1))) {
            end = j + 1;
            return Match::yes;
        }
    }
    const char c1 = s[i + 1];
    // A tag name: a letter, then letters, digits or hyphens; npos when no letter starts it.
    auto tag_name = [&](std::size_t p) {
        if (p >= n || !is_alpha(s[p])) return std::string_view::npos;
        while (p < n && (is_alnum(s[p]) || s[p] == '-')) ++p;
        return p;
    };
    if (is_alpha(c1)) {
        std::size_t p = tag_name(i + 1);
        for (;;) {
            const std::size_t before = p;
            p = skip_space(s, p);
            if (p >= n) return Match::more;
            if (s[p] == '>') {
                end = p + 1;
                return Match::yes;
            }
            if (s[p] == '/') {
                if (p + 1 >= n) return Match::more;
                if (s[p + 1] != '>') return Match::no;
                end = p + 2;
                return Match::yes;
            }
            // Every attribute must follow white space, so "<a b=c d>" passes and "<a b='c'd>"
            // fails here.
            if (p == before) return Match::no;
            if (!(is_alpha(s[p]) || s[p] == '_' || s[p] == ':')) return Match::no;
            while (p < n &&
                   (is_alnum(s[p]) || s[p] == '_' || s[p] == '.' || s[p] == ':' || s[p] == '-'))
                ++p;
            std::size_t q = skip_space(s, p);
            if (q >= n) return Match::more;
            // An attribute with no value; the loop goes on to the next.
            if (s[q] != '=') continue;
            q = skip_space(s, q + 1);
            if (q >= n) return Match::more;
            if (s[q] == '"' || s[q] == '\'') {
                // A quoted value runs to the same quote, across line breaks too.
                const std::size_t close = s.find(s[q], q + 1);
                if (close == std::string_view::npos) return Match::more;
                p = close + 1;
            } else {
                std::size_t v = q;
                while (v < n && !is_space_char(static_cast<unsigned char>(s[v])) &&
                       std::string_view("\"'=<>`").find(s[v]) == std::string_view::npos)
                    ++v;
                if (v >= n) return Match::more;
                if (v == q) return Match::no;
                p = v;
            }
        }
    }
    if (c1 == '/') {
        std::size_t p = tag_name(i + 2);
        // "</" at the very end may still become a closing tag.
        if (p == std::string_view::npos) return i + 2 >= n ? Match::more : Match::no;
        p = skip_space(s, p);
        if (p >= n) return Match::more;
        if (s[p] != '>') return Match::no;
        end = p + 1;
        return Match::yes;
    }
    // Comments, processing instructions, declarations and CDATA: their end found; what they
    // hold read either way only when it holds nothing the scan would read otherwise.
    std::string_view closer;
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--"))
        closer = "-->";
    else if (rest.starts_with("<?"))
        closer = "?>";
    else if (rest.starts_with("<![CDATA["))
        closer = "]]>";
    else if (c1 == '!' && i + 2 < n && s[i + 2] >= 'A' && s[i + 2] <= 'Z')
        closer = ">";
    else if (c1 == '!' &&
             (i + 2 >= n || std::string_view("-[").find(s[i + 2]) != std::string_view::npos) &&
             rest.size() < 9)
        return Match::more;
    else
        return Match::no;
    const std::size_t close = s.find(closer, i + 2);
    if (close == std::string_view::npos) return Match::more;
    // Any special character inside such a construct, "!" aside, poisons the scan rather than
    // choose between reading it as HTML or as text.
    for (std::size_t k = i + 1; k < close; ++k)
        if (is_special(static_cast<unsigned char>(s[k])) && s[k] != '!') {
            poisoned_ = true;
            return Match::no;
        }
    end = close + closer.size();
    return Match::yes;
}

}  // namespace kiv::markdown::detail
