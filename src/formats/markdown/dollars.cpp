/*
 * Reads the "$" signs of one block against its code spans, answering each sign as the inline pass
 * reaches it while the text may still grow. BacktickRuns records the latest start of each run
 * length once, so that `opens` can tell whether a later run pairs a given one. `look` walks
 * forward for a closer from a saved position, either stopping at a code span or passing over it.
 * `at` keeps, for each side, the opener being searched and how far the search got, so a question
 * asked again after the text grows goes on instead of starting over.
 */
#include "formats/markdown/dollars.h"

#include <algorithm>

namespace kiv::markdown::detail {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// Skips the stretches between runs with find and measures each run; for example, with length 1 in
// the complete text "a``b`", the run "``" is passed over and 5 is returned.
std::size_t closing_run(std::string_view s, bool complete, std::size_t& from, std::size_t length,
                        std::size_t& looked) {
    const std::size_t n = s.size();
    std::size_t j = from;
    while (j < n) {
        if (s[j] != '`') {
            const std::size_t next = s.find('`', j);
            looked += (next == std::string_view::npos ? n : next) - j;
            if (next == std::string_view::npos) {
                j = n;
                break;
            }
            j = next;
        }
        std::size_t e = j;
        while (e < n && s[e] == '`') ++e;
        looked += e - j;
        // `from` stays at the start of this run, so once the text has grown it is measured again
        // in full.
        if (e == n && !complete) break;  // a run that may go on
        if (e - j == length) return e;
        j = e;
    }
    from = j;
    return std::string_view::npos;
}

Seen BacktickRuns::opens(std::string_view s, bool complete, std::size_t at, std::size_t length,
                         std::size_t& looked) {
    // Runs this long are never recorded, so they never open a code span.
    if (length > k_max_backticks) return Seen::no;
    const std::size_t n = s.size();
    // The last run of each length so far; a run at the end of an incomplete text may go on.
    while (read_ < n) {
        const std::size_t j = s.find('`', read_);
        if (j == std::string_view::npos) {
            looked += n - read_;
            read_ = n;
            break;
        }
        std::size_t e = j;
        while (e < n && s[e] == '`') ++e;
        // `read_` stops before a final run that may go on, so that run is recorded only once its
        // length is known.
        if (e == n && !complete) {
            looked += j - read_;
            read_ = j;
            break;
        }
        looked += e - read_;
        // Only the latest start of each length is kept: a later run of the same length than `at`
        // is all that pairing needs.
        if (e - j <= k_max_backticks) last_[e - j] = j;
        read_ = e;
    }
    if (last_[length] != k_none && last_[length] > at) return Seen::yes;
    return complete ? Seen::no : Seen::more;
}

DollarScan::Found DollarScan::look(std::string_view s, bool complete, std::size_t& j, bool display,
                                   std::size_t after, bool over_code, std::size_t limit) {
    const std::size_t n = s.size();
    while (j < n && j <= limit) {
        ++looked_;
        const char c = s[j];
        if (c == '\\') {
            // The escaped character has not come yet.
            if (j + 1 >= n && !complete) return Found::more;
            j += 2;
            continue;
        }
        if (c == '`') {
            std::size_t e = j;
            while (e < n && s[e] == '`') ++e;
            looked_ += e - j;
            if (e == n && !complete) return Found::more;  // a run that may go on
            const Seen opens = runs_.opens(s, complete, j, e - j, looked_);
            if (opens == Seen::more) return Found::more;
            if (opens == Seen::no) {
                j = e;
                continue;
            }
            // The opener's closer would have to lie past this span, so the caller refuses the
            // opener.
            if (!over_code) return Found::code;
            // Its closing run has come: the search goes on after it.
            std::size_t from = e;
            const std::size_t end = closing_run(s, complete, from, e - j, looked_);
            j = end != std::string_view::npos ? end : from;
            continue;
        }
        if (c == '$') {
            if (j + 1 >= n && !complete) return Found::more;
            const char next = j + 1 < n ? s[j + 1] : '\0';
            // For example, in "$a$" with i = 0 and after = 1, the closer at 2 lies past `after`,
            // follows "a" and precedes no digit, so it closes.
            if (display ? next == '$' : j > after && !is_space(s[j - 1]) && !is_digit(next))
                return Found::closer;
        }
        ++j;
    }
    // The scan stopped past `limit`, before the end of the text.
    if (j < n) return Found::passed;
    return complete ? Found::end : Found::more;
}

DollarScan::Read DollarScan::at(std::string_view s, bool complete, std::size_t i) {
    const std::size_t n = s.size();
    const auto text = [&](std::size_t end) { return Read{Kind::text, end}; };
    // The bytes up to `text_until_` belong to a refused closer that is already read as text.
    if (i < text_until_) return text(text_until_);
    // The closer of a refused opener reads as text, both its signs.
    std::size_t until = 0;
    for (std::size_t d = 0; d < 2; ++d) {
        Side& side = sides_[d];
        if (side.refused_from == k_none) continue;
        if (side.refused_closer == k_none) {
            std::size_t j = side.refused_from;
            const Found f = look(s, complete, j, d == 1, 0, true, i);
            side.refused_from = j;
            if (f == Found::more) return Read{Kind::more, i};
            if (f == Found::closer) side.refused_closer = j;
            if (f == Found::end) side.refused_from = k_none;
            if (f != Found::closer) continue;
        }
        if (side.refused_closer > i) continue;
        // Reached now, or passed inside something else that holds it.
        if (side.refused_closer == i) until = std::max(until, i + 1 + d);
        side.refused_from = side.refused_closer = k_none;
    }
    if (until > 0) {
        text_until_ = until;
        return text(until);
    }

    // The next character, which tells display from inline, has not come yet.
    if (i + 1 >= n && !complete) return Read{Kind::more, i};
    const bool display = i + 1 < n && s[i + 1] == '$';
    if (!display && (i + 1 >= n || is_space(s[i + 1]))) return text(i + 1);
    Side& side = sides_[display ? 1 : 0];
    // An earlier opener on this side found no closer before this point, so this one cannot find
    // one either.
    if (i < side.no_closer_before) return text(i + 1);
    const std::size_t from = i + (display ? 2 : 1);
    // A new opener starts its search just after itself; the same opener asked again goes on from
    // `searched`.
    if (side.opener != i) {
        side.opener = i;
        side.searched = from;
    }
    std::size_t j = side.searched;
    const Found f = look(s, complete, j, display, from, false, k_none);
    side.searched = j;
    if (f == Found::more) return Read{Kind::more, i};
    side.opener = k_none;
    switch (f) {
        case Found::closer:
            if (display && j == from) return text(i + 1);  // "$$$$" holds nothing
            return Read{Kind::formula, j + (display ? 2 : 1), from, j, display};
        case Found::code:
            // No later opener before this code span finds a closer either; this one's closer,
            // past the span, is looked for as the pass goes on.
            side.no_closer_before = j;
            if (side.refused_from == k_none) side.refused_from = j;
            return text(i + 1);
        default:
            // No closer exists anywhere in the block, so every later opener on this side is text.
            side.no_closer_before = n;
            return text(i + 1);
    }
}

// Goes on with each refused closer's search over incomplete text; waits stays true while one of
// them has not been found.
bool DollarScan::waits(std::string_view s) {
    bool waits = false;
    for (std::size_t d = 0; d < 2; ++d) {
        Side& side = sides_[d];
        if (side.refused_from == k_none) continue;
        if (side.refused_closer == k_none) {
            std::size_t j = side.refused_from;
            const Found f = look(s, false, j, d == 1, 0, true, k_none);
            side.refused_from = j;
            if (f != Found::closer) {
                waits = true;
                continue;
            }
        }
        // Passed by the pass, read as text or held by something else.
        side.refused_from = side.refused_closer = k_none;
    }
    return waits;
}

}  // namespace kiv::markdown::detail
