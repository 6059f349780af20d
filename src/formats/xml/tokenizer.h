// A pull tokenizer for the XML inside office packages. It hands out one event at a time as views
// into the input, copying nothing in the common case, and never expands anything: entity and
// character references come out as events of their own, so an undeclared name such as &nbsp;
// is the reader's business, not a fatal error. Text is never trimmed; in text and CDATA, CR LF
// and a lone CR come out as LF, as XML reads them.
//
// What it checks: tags are closed, end tags match their start tags (an end tag with no open
// element is an error too), references end with ";", comments, CDATA, PIs and DOCTYPE are closed.
// What it leaves to readers: elements still open at the end of input (readers of truncated
// parts keep what they saw; depth() tells), attribute syntax (walked lazily by Attributes,
// which flags malformed ones), duplicate attributes (readers take the first match anyway),
// and the characters allowed in names and text.
//
// Nesting is tracked on an explicit stack (no recursion), capped at k_max_depth.
// A Tokenizer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::xml {

enum class Kind : std::uint8_t {
    start,    // <name attrs>
    end,      // </name>
    empty,    // <name attrs/> (reported as one event, not a start and an end)
    text,     // character data between markup, raw
    cdata,    // <![CDATA[body]]>
    ref,      // &name; or &#N; or &#xN; — name holds the bytes between "&" and ";"
    comment,  // <!--body-->
    pi,       // <?name body?>
    decl,     // <?xml body?>
    doctype,  // <!DOCTYPE body>
    eof,      // end of input; repeated on every further call
};

struct Event {
    Kind kind = Kind::eof;
    // start/end/empty: the tag name as written (prefix included); ref: the reference name;
    // pi: the target.
    std::string_view name;
    // text/cdata/comment: the content; start/empty: the raw attribute text after the name;
    // pi/decl/doctype: what follows the name.
    std::string_view body;
    // Byte offset of the event's first byte in the whole input.
    std::uint64_t offset = 0;
};

// One attribute as written: the raw name (prefix included) and the raw value between the
// quotes; normalize_attr_value (helpers.h) unescapes it. `malformed` marks one without "=" or
// without a quoted value; its raw_value is then empty.
struct Attribute {
    std::string_view name;
    std::string_view raw_value;
    bool malformed = false;
};

// Walks the attributes of a start or empty-element event in document order:
//   for (Attribute a : Attributes(event)) ...
class Attributes {
  public:
    explicit Attributes(const Event& tag) : rest_(tag.body) {}
    explicit Attributes(std::string_view raw) : rest_(raw) {}

    class iterator {
      public:
        iterator() = default;
        explicit iterator(std::string_view rest) : rest_(rest), done_(false) { advance(); }
        const Attribute& operator*() const { return current_; }
        const Attribute* operator->() const { return &current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const { return done_ == other.done_ && done_; }

      private:
        void advance();
        std::string_view rest_;
        Attribute current_;
        bool done_ = true;
    };

    iterator begin() const { return iterator(rest_); }
    iterator end() const { return iterator(); }

  private:
    std::string_view rest_;
};

// The name after its last ":" (the whole name when there is none).
inline std::string_view local_name(std::string_view name) {
    std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// A source of input in chunks, for documents read while they are decompressed. Each chunk
// stays valid until the next call; an empty chunk ends the input; an error text is passed on
// unchanged as the tokenizer's error.
class ChunkSource {
  public:
    virtual ~ChunkSource() = default;
    virtual Result<std::string_view> next_chunk() = 0;
};

class Tokenizer {
  public:
    static constexpr std::size_t k_max_depth = 10'000;
    // Streaming only: a tag, comment, CDATA section or PI longer than this is an error, and
    // text that runs past k_text_piece without markup is handed out in pieces of about that size
    // (cut between UTF-8 characters), so memory stays bounded.
    // A whole-buffer tokenizer has neither limit: everything is in memory already.
    static constexpr std::size_t k_max_token = 64u << 20;
    static constexpr std::size_t k_text_piece = 1u << 20;

    // Over a whole document; the views of every event point into `input`, which must outlive
    // the tokenizer.
    explicit Tokenizer(std::string_view input);
    // Over a chunked source; views stay valid until the next call to next().
    explicit Tokenizer(ChunkSource& source);

    // The next event. After an error every further call gives the same error.
    // Error texts name the byte offset: "mismatched end tag </b> (expected </a>) at byte 12".
    // A document read for an asker who has gone ends with util::k_given_up_text (util/give_up.h),
    // asked every k_events_per_check events.
    Result<Event> next();

    // Elements open now (after the last event).
    std::size_t depth() const { return open_.size(); }

    // The unread input already in memory (possibly empty; empty after an error). A reader that
    // recognises complete markup there may step over it with skip(n), n at most the size of
    // what buffered() gave, instead of taking its events; the markup skipped must be balanced
    // (every element it opens also closes), since the open-element stack does not see it.
    std::string_view buffered() const {
        if (failed_ || !buf_) return {};
        return std::string_view(buf_ + pos_, len_ - pos_);
    }
    void skip(std::size_t n) {
        pos_ += n;
        if (in_carry_) leave_carry_if_possible();
    }

  private:
    enum class Step : std::uint8_t { ok, more, error };
    Step scan(Event& ev);
    Step scan_markup(Event& ev);
    Step scan_text(Event& ev);
    Step scan_ref(Event& ev);
    Step scan_tag(Event& ev);
    Step scan_end_tag(Event& ev);
    Step scan_until(std::size_t from, std::string_view terminator, std::size_t& found);
    Step set_error(std::string text, std::size_t at);
    std::string_view normalize_line_ends(std::string_view text);
    bool refill();
    void leave_carry_if_possible();

    // The window being scanned: [buf_, buf_ + len_), of which pos_ is consumed; offset of
    // buf_[0] in the whole input is base_. final_ means no input follows the window.
    const char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    std::uint64_t base_ = 0;
    bool final_ = true;

    // Streaming state: the current chunk and how much of it has moved into the window.
    ChunkSource* source_ = nullptr;
    std::string_view chunk_;
    std::size_t chunk_used_ = 0;
    std::uint64_t chunk_base_ = 0;
    bool in_carry_ = false;
    std::string carry_;
    std::size_t carry_chunk_start_ = 0;  // where chunk_'s bytes begin inside carry_

    // Names of the open elements: offsets into the input when it is one whole buffer (stable,
    // nothing to copy), else into names_, where streamed names are copied back to back.
    struct Open {
        std::uint64_t at;
        std::uint32_t length;
    };
    std::vector<Open> open_;
    std::string names_;
    const char* whole_ = nullptr;

    // Text and CDATA bodies whose line ends were rewritten (see normalize_line_ends).
    std::string normalized_;
    std::deque<std::string> kept_;

    bool failed_ = false;
    std::string error_;

    static constexpr std::uint32_t k_events_per_check = 4096;
    std::uint32_t until_check_ = k_events_per_check;
};

}  // namespace kiv::xml
