// How our maths extension reads the "$" signs of one block, kept in one place for the extension
// itself (math.cpp), which reads a whole block, and for the flood cutter's span scan (spans.h),
// which reads a paragraph as its lines come in and must tell where it may still change.
//
// "$$" opens display maths and "$" inline maths; an inline opener must be followed, and its
// closer preceded, by a character that is not white space, and a closer followed by a digit does
// not close. A backslash escapes the next character. Code spans come first, their backtick runs
// paired as cmark-gfm pairs them: a formula never holds one. An opener whose closer lies past a
// code span is text, and so is that closer: the next formula starts after it, as pairs of signs
// are read from the left. A closer does not depend on its opener, so where one opener finds
// none, later ones before the same place find none either: each byte is looked at a bounded
// number of times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiv::markdown::detail {

// The longest backtick run that opens a code span: cmark-gfm reads a longer one as text.
inline constexpr std::size_t k_max_backticks = 80;

enum class Seen : uint8_t { yes, no, more };

// Where the run of exactly `length` backticks that closes a code span ends, looked for from
// `from`; npos while none has come, with `from` moved on to where the next look starts (a run at
// the end of an incomplete text may still go on). `looked` counts the bytes passed.
std::size_t closing_run(std::string_view s, bool complete, std::size_t& from, std::size_t length,
                        std::size_t& looked);

// The backtick runs of one block's text: a run opens a code span exactly when a later run of the
// same length follows (cmark-gfm's pairing). Read once, as the text grows.
class BacktickRuns {
  public:
    // Whether the run of `length` at `at` opens a code span; `more` while the text so far cannot
    // tell (`complete`: it is the whole block).
    Seen opens(std::string_view s, bool complete, std::size_t at, std::size_t length,
               std::size_t& looked);

  private:
    static constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    std::size_t read_ = 0;
    std::array<std::size_t, k_max_backticks + 1> last_ = filled();
    static constexpr std::array<std::size_t, k_max_backticks + 1> filled() {
        std::array<std::size_t, k_max_backticks + 1> a{};
        a.fill(k_none);
        return a;
    }
};

// What the "$" signs of one block read as, asked in the order the inline pass meets them. The
// text may grow between questions (a paragraph read line by line), never change.
class DollarScan {
  public:
    enum class Kind : uint8_t { formula, text, more };
    struct Read {
        Kind kind;
        std::size_t end;  // where the pass goes on (formula, text)
        std::size_t tex_from = 0;
        std::size_t tex_to = 0;
        bool display = false;
    };

    // The "$" at `at`, which the inline pass has reached: a formula, text, or `more` while the
    // text so far cannot tell (never when `complete`). Asked again at the same place once the
    // text has grown, it goes on from where it stopped.
    Read at(std::string_view s, bool complete, std::size_t at);

    // Whether a refused opener's closer, which reads as text, may still come after the text so
    // far, which the inline pass has read to its end: a text cut there would read that closer
    // otherwise.
    bool waits(std::string_view s);

    // Bytes looked at so far, for tests of the bound.
    std::size_t looked() const { return looked_; }

  private:
    static constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    enum class Found : uint8_t { closer, code, end, passed, more };
    struct Side {
        std::size_t no_closer_before = 0;     // openers before it are refused
        std::size_t opener = k_none;          // whose closer is looked for
        std::size_t searched = 0;             // from here
        std::size_t refused_from = k_none;    // a refused opener's closer looked for from here
        std::size_t refused_closer = k_none;  // found here
    };

    // Looks for a closer from `j` (left where it stopped). `after`: an inline closer lies past
    // it. `over_code`: a code span is passed over instead of ending the search. `limit`: stop
    // once past it.
    Found look(std::string_view s, bool complete, std::size_t& j, bool display, std::size_t after,
               bool over_code, std::size_t limit);

    BacktickRuns runs_;
    Side sides_[2];  // inline, display
    std::size_t text_until_ = 0;
    std::size_t looked_ = 0;
};

}  // namespace kiv::markdown::detail
