// Whether an inline span is open at a line start inside a paragraph: the cut of a paragraph
// between two of its lines shows unless cmark-gfm's inline pass, reading the whole paragraph,
// pairs nothing before that line with anything after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/markdown/dollars.h"

namespace kiv::markdown::detail {

// Follows cmark-gfm's inline pass over the text of one paragraph as its lines come in, far
// enough to tell where nothing it reads is open: no code or maths span, raw HTML, link tail or
// bracket, and no emphasis or strikethrough delimiter that a later one could still close. Where
// the pass could read the text two ways (a reference link whose label may be defined, a
// character whose class is not known here), it takes the reading that leaves more open, so a
// place it calls closed is closed however cmark-gfm reads it.
class SpanScan {
  public:
    // `content`: the paragraph's text so far (it only grows, by whole lines, while `paragraph`
    // stays the same). Whether nothing is open at its end.
    bool nothing_open(const void* paragraph, std::string_view content);

    // Bytes its searches for closers have looked at in the current paragraph, for tests of
    // the bound.
    std::size_t looked() const { return looked_ + dollars_.looked(); }

  private:
    enum class Wait : uint8_t { none, code, math, html, link };
    enum class Match : uint8_t { yes, no, more };
    struct Delim {
        char c;
        bool both;  // can close too
        uint32_t count;
        uint32_t length;  // of the whole run
    };
    struct Bracket {
        std::size_t floor;  // delimiters below it are out of reach of closers inside
        uint8_t active;     // 0 no, 1 yes, 2 maybe (a reference link before may have formed)
        bool image;
    };

    void reset(const void* paragraph);
    // Scans from pos_; false while a construct waits for more text.
    bool scan(std::string_view s);
    bool resolve_wait(std::string_view s);
    void delimiter_run(std::string_view s, std::size_t& i);
    void close_bracket(std::string_view s, std::size_t& i);
    Match html_at(std::string_view s, std::size_t i, std::size_t& end);
    Match link_tail_at(std::string_view s, std::size_t i, std::size_t& end);

    const void* paragraph_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;  // of the content last read
    bool poisoned_ = false;
    Wait wait_ = Wait::none;
    std::size_t wait_at_ = 0;
    std::size_t wait_len_ = 0;
    std::size_t searched_ = 0;
    std::size_t looked_ = 0;
    DollarScan dollars_;
    std::size_t label_after_ = static_cast<std::size_t>(-1);  // just after a maybe-link "]"
    std::vector<Delim> delims_;                               // every delimiter that can still open
    std::vector<Bracket> brackets_;
};

}  // namespace kiv::markdown::detail
