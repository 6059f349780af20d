// The one HTML writer of the old word-processor readers (RTF, Word 97-2003, OpenDocument text).
// Readers feed it characters in a run style, ready-made markup, paragraph ends and table cell
// and row ends; it turns that stream into one HTML fragment of paragraphs, headings, bulleted
// list items and simple tables.
//
// Content only moves outward: run -> paragraph -> cell or body, cell -> row -> table -> body.
// Each closing step first closes what is still open inside it, so a reader may end a row or a
// table without ending its cell or paragraph first. A table may sit in a cell of another
// (set_table_depth): it goes into that cell when it closes.
//
// The writer counts the bytes it holds as they grow (text is taken in slices of at most 64 KiB):
// once the fragment passes its limit it stops taking input and finish() reports "{area}: output
// exceeds the {limit} byte limit". Content moves outward without being copied once it is large
// (see Rope), so a conversion holds about the limit at most, plus one slice. A writer belongs to
// one conversion on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::legacy {

// The largest fragment one conversion may produce (and the largest file the readers take).
inline constexpr std::uint64_t k_output_limit = 268435456;

struct RunStyle {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool operator==(const RunStyle&) const = default;
};

enum class ParaKind : std::uint8_t { plain = 0, heading = 1, list_item = 2 };

// Appends `text` HTML-escaped ("&", "<", ">"; quotes unchanged) and wrapped, innermost first, in
// <u>, <em>, <strong>.
void wrap_run(std::string& target, std::string_view text, RunStyle style);

namespace detail {

// Text that grows at its end and moves whole to the end of another without copying its large
// part: bytes collect in a small buffer, which goes into a chunk of its own memory mapping once
// it holds a mebibyte. Moving a rope hands its chunks over; taking the text out copies chunk by
// chunk and unmaps each at once, so the whole text is held about once at every moment.
class Rope {
  public:
    Rope() = default;
    Rope(Rope&&) = default;
    Rope& operator=(Rope&&) = default;

    void append(std::string_view s) {
        tail_ += s;
        size_ += s.size();
        if (tail_.size() >= k_chunk) seal();
    }
    // Lets `f` append to the small buffer directly (escaping without a copy in between).
    template <class F>
    void write(F&& f) {
        const std::size_t before = tail_.size();
        f(tail_);
        size_ += tail_.size() - before;
        if (tail_.size() >= k_chunk) seal();
    }
    // Moves all of `src` to the end of this rope; `src` is left empty.
    void splice(Rope& src);
    void clear();
    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The whole text; the rope is left empty.
    std::string take();

  private:
    static constexpr std::size_t k_chunk = std::size_t(1) << 20;
    struct Chunk {
        char* data = nullptr;
        std::size_t size = 0;
        explicit Chunk(std::string_view bytes);
        Chunk(Chunk&& o) noexcept : data(o.data), size(o.size) { o.data = nullptr; }
        Chunk& operator=(Chunk&&) = delete;
        ~Chunk();
    };
    void seal();

    std::vector<Chunk> chunks_;
    std::string tail_;
    std::uint64_t size_ = 0;
};

}  // namespace detail

class LegacyHtmlWriter {
  public:
    explicit LegacyHtmlWriter(std::uint64_t limit = k_output_limit) : limit_(limit) {}

    // One Unicode scalar value in `style`; a style change first closes the pending run.
    void push_char(char32_t c, RunStyle style);
    // Valid UTF-8 text, all in `style` (the same as push_char for each of its characters).
    void push_text(std::string_view utf8, RunStyle style);
    // Closes the pending run and appends `html` to the paragraph unchanged.
    void push_markup(std::string_view html);

    // Closes the paragraph: <p class="li">• …</p> for a list item, <p class="empty"></p> when
    // it holds nothing, <hN>…</hN> for a heading, else <p>…</p>. It goes into the current cell
    // while in_cell is set; otherwise any open table is closed first and it goes to the body.
    void end_paragraph(ParaKind kind = ParaKind::plain, std::uint8_t level = 0);
    void end_cell();
    void end_row();
    // Closes every table, nested ones first.
    void end_table();

    // Cells, rows and paragraphs in a cell go to the table at `depth` from now on: 1 is a table
    // of the body, 2 one inside the current cell of that table, and so on (at most
    // k_max_table_depth). Going deeper first ends the open paragraph into the current cell;
    // going back up closes the inner tables into the cells that hold them.
    void set_table_depth(std::size_t depth);
    std::size_t table_depth() const { return 1 + outer_.size(); }
    static constexpr std::size_t k_max_table_depth = 64;

    // The fragment: the last paragraph is closed (into its cell when in_cell is set), then the
    // table. Error: "{area}: output exceeds the {limit} byte limit".
    Result<std::string> finish(std::string_view area) &&;

    bool in_cell() const { return in_cell_; }
    void set_in_cell(bool on) { in_cell_ = on; }
    // Nothing written into the current paragraph yet (no run text, no markup).
    bool paragraph_empty() const { return para_.empty(); }
    bool cell_empty() const { return cell_.empty(); }
    // The current row holds at least one finished cell.
    bool row_has_cells() const { return !row_.empty(); }
    // True once the output passed the limit; from then on input is ignored.
    bool over_limit() const { return over_; }

  private:
    void flush_run();
    void open_run();
    void set_style(RunStyle style) {
        if (style != style_) {
            flush_run();
            style_ = style;
        }
    }
    // out, cell, row and table (the parts that change only at structural steps).
    void recount() {
        settled_ = out_.size() + cell_.size() + row_.size() + table_.size() + outer_bytes_;
    }
    void open_nested();
    void close_nested();
    bool check() {
        // The finished fragment holds at least these bytes; finish() checks its exact size.
        if (settled_ + para_.size() > limit_) over_ = true;
        return !over_;
    }

    detail::Rope out_;
    // The current paragraph, the pending run included: a run's opening tags are written with
    // its first character, its closing tags when it ends.
    detail::Rope para_;
    detail::Rope cell_;
    detail::Rope row_;
    detail::Rope table_;
    // The tables the current one sits in, outermost first: each with its open cell (which will
    // hold the inner table), row and table so far.
    struct Outer {
        detail::Rope cell, row, table;
    };
    std::vector<Outer> outer_;
    std::uint64_t outer_bytes_ = 0;
    RunStyle style_;
    bool run_open_ = false;
    bool in_cell_ = false;
    bool over_ = false;
    std::uint64_t limit_;
    std::uint64_t settled_ = 0;
};

}  // namespace kiv::legacy
