/*
 * Turns decoded document text into HTML. Characters and text are escaped into the paragraph rope
 * inside style tags. A finished paragraph goes to the open cell or to the body. Cells build rows,
 * rows build tables, and outer tables wait on a stack while a nested one is open. After each step
 * the writer calls check(); once over_ is set, the pushes return at once. Rope chunks are separate
 * anonymous mappings, so joining the output frees each chunk as soon as it is copied.
 */
#include "legacy/writer.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "util/path.h"

namespace kiv::legacy {
namespace {

// Bytes of `w` that equal `c` get their high bit set (the others stay below 0x80 there).
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t x = w ^ (ones * c);
    // x has a zero byte wherever w equals c. Subtracting one from that byte borrows and sets its
    // high bit, while ~x keeps bytes at 0x80 and above out. For example, with c = '&' (0x26), a
    // byte of 0x26 gives x = 0; 0 - 1 wraps to 0xFF, and 0xFF & 0xFF & 0x80 = 0x80. The result is
    // used only as "some byte matched".
    return (x - ones) & ~x & highs;
}

void append_escaped(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    const char* start = p;
    while (p < end) {
        // Eight bytes at a time while none of them needs escaping.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // A hit only stops the fast loop; the byte loop below finds which byte matched.
            if (bytes_equal(w, '&') | bytes_equal(w, '<') | bytes_equal(w, '>')) break;
            p += 8;
        }
        if (p == end) break;
        const char c = *p;
        if (c == '&' || c == '<' || c == '>') {
            // Unescaped bytes since `start` are copied in one append before the entity.
            out.append(start, std::size_t(p - start));
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            start = p + 1;
        }
        ++p;
    }
    // Flushes the run after the last special byte; empty text appends nothing.
    out.append(start, std::size_t(end - start));
}

// Wraps HTML that is already escaped.
void wrap_escaped(std::string& target, std::string_view html, RunStyle style) {
    // Tags open strong, em, u and close in reverse order, so they nest properly.
    if (style.bold) target += "<strong>";
    if (style.italic) target += "<em>";
    if (style.underline) target += "<u>";
    target += html;
    if (style.underline) target += "</u>";
    if (style.italic) target += "</em>";
    if (style.bold) target += "</strong>";
}

// Text is escaped and counted in slices of this many bytes.
constexpr std::size_t k_slice = 64 * 1024;

// Must open in the same order that close_tags closes in reverse; a run is opened and closed by
// these two separately.
void open_tags(std::string& target, RunStyle style) {
    if (style.bold) target += "<strong>";
    if (style.italic) target += "<em>";
    if (style.underline) target += "<u>";
}
void close_tags(std::string& target, RunStyle style) {
    if (style.underline) target += "</u>";
    if (style.italic) target += "</em>";
    if (style.bold) target += "</strong>";
}

}  // namespace

namespace detail {

// Each chunk is a mapping of its own: unmapping it returns its pages at once, where freed heap
// memory would stay with the process (and a large text would be held twice while it is joined).
Rope::Chunk::Chunk(std::string_view bytes) : size(bytes.size()) {
    // seal() builds a chunk only from a non-empty tail.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    std::memcpy(p, bytes.data(), size);
    data = static_cast<char*>(p);
}

Rope::Chunk::~Chunk() {
    if (data) ::munmap(data, size);
}

// Moves the tail into a mapping of its own; the byte order is unchanged.
void Rope::seal() {
    if (tail_.empty()) return;
    chunks_.emplace_back(tail_);
    tail_.clear();
}

void Rope::splice(Rope& src) {
    // Without this, the src.clear() below would empty this rope.
    if (&src == this) return;
    if (src.chunks_.empty()) {
        append(src.tail_);
    } else {
        // Sealing first keeps the order: our bytes, then src's chunks, then src's tail, which
        // becomes our tail.
        seal();
        chunks_.reserve(chunks_.size() + src.chunks_.size());
        for (Chunk& c : src.chunks_) chunks_.push_back(std::move(c));
        tail_.swap(src.tail_);  // ours is empty after seal()
        size_ += src.size_;
    }
    src.clear();
}

void Rope::clear() {
    chunks_.clear();
    tail_.clear();
    size_ = 0;
}

std::string Rope::take() {
    if (chunks_.empty()) {
        std::string out = std::move(tail_);
        clear();
        return out;
    }
    std::string out;
    out.reserve(size_);
    for (Chunk& c : chunks_) {
        out.append(c.data, c.size);
        // Moving the chunk into a local unmaps it at the end of this iteration, so peak memory is
        // about the result plus one chunk.
        Chunk gone(std::move(c));  // unmapped here, as soon as it is copied
    }
    out += tail_;
    clear();
    return out;
}

}  // namespace detail

void wrap_run(std::string& target, std::string_view text, RunStyle style) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
    wrap_escaped(target, escaped, style);
}

void LegacyHtmlWriter::flush_run() {
    if (!run_open_) return;
    para_.write([&](std::string& t) { close_tags(t, style_); });
    run_open_ = false;
}

void LegacyHtmlWriter::open_run() {
    if (run_open_) return;
    para_.write([&](std::string& t) { open_tags(t, style_); });
    run_open_ = true;
}

void LegacyHtmlWriter::push_char(char32_t c, RunStyle style) {
    if (over_) return;
    set_style(style);
    open_run();
    para_.write([c](std::string& t) {
        switch (c) {
            case '&':
                t += "&amp;";
                break;
            case '<':
                t += "&lt;";
                break;
            case '>':
                t += "&gt;";
                break;
            default:
                if (c < 0x80)
                    t += char(c);
                else
                    util::append_utf8(t, c);
        }
    });
    check();
}

void LegacyHtmlWriter::push_text(std::string_view utf8, RunStyle style) {
    if (over_ || utf8.empty()) return;
    set_style(style);
    open_run();
    // Slices may split a UTF-8 sequence: escaping works on bytes, and they are joined again.
    while (!utf8.empty()) {
        // Checking after each 64 KiB slice stops an over-limit text at most one slice past the
        // limit.
        const std::string_view slice = utf8.substr(0, k_slice);
        utf8.remove_prefix(slice.size());
        para_.write([slice](std::string& t) { append_escaped(t, slice); });
        if (!check()) return;
    }
}

void LegacyHtmlWriter::push_markup(std::string_view html) {
    if (over_) return;
    // Closes the run so the markup never lands inside style tags.
    flush_run();
    para_.append(html);
    check();
}

void LegacyHtmlWriter::end_paragraph(ParaKind kind, std::uint8_t level) {
    if (over_) return;
    flush_run();
    detail::Rope& target = in_cell_ ? cell_ : out_;
    // Sets the paragraph aside while end_table writes any pending table to out_, so "a 07 b 07 07
    // after" gives the table and then <p>after</p>.
    if (!in_cell_) {
        // A body paragraph follows the table, even one whose last row never ended.
        detail::Rope body;
        body.splice(para_);
        end_table();
        para_.splice(body);
    }
    // A list item keeps its bullet even when it is empty; other empty paragraphs become the
    // "empty" class.
    if (kind == ParaKind::list_item) {
        target.append("<p class=\"li\">\u2022 ");
        target.splice(para_);
        target.append("</p>");
    } else if (para_.empty()) {
        target.append("<p class=\"empty\"></p>");
    } else if (kind == ParaKind::heading) {
        target.append(fmt::format("<h{}>", level));
        target.splice(para_);
        target.append(fmt::format("</h{}>", level));
    } else {
        target.append("<p>");
        target.splice(para_);
        target.append("</p>");
    }
    recount();
    check();
}

void LegacyHtmlWriter::end_cell() {
    if (over_) return;
    // Setting in_cell_ for the call sends the pending paragraph to cell_ and does not end the
    // table.
    if (!paragraph_empty()) {
        bool was = in_cell_;
        in_cell_ = true;
        end_paragraph(ParaKind::plain, 0);
        in_cell_ = was;
    }
    // A cell with no paragraph still gives "<td></td>", as with an empty middle cell.
    row_.append("<td>");
    row_.splice(cell_);
    row_.append("</td>");
    recount();
    check();
}

void LegacyHtmlWriter::end_row() {
    if (over_) return;
    if (!paragraph_empty() || !cell_.empty()) end_cell();
    // A row with no cells writes no <tr>.
    if (!row_.empty()) {
        table_.append("<tr>");
        table_.splice(row_);
        table_.append("</tr>");
    }
    recount();
    check();
}

void LegacyHtmlWriter::open_nested() {
    if (!paragraph_empty()) {
        bool was = in_cell_;
        in_cell_ = true;
        end_paragraph(ParaKind::plain, 0);
        in_cell_ = was;
    }
    Outer& up = outer_.emplace_back();
    up.cell.splice(cell_);
    up.row.splice(row_);
    up.table.splice(table_);
    // outer_bytes_ tracks the parked text, so it can still be counted while it is off the working
    // ropes.
    outer_bytes_ += up.cell.size() + up.row.size() + up.table.size();
}

void LegacyHtmlWriter::close_nested() {
    if (!paragraph_empty() || !row_.empty() || !cell_.empty()) end_row();
    detail::Rope inner;
    inner.splice(table_);
    Outer& up = outer_.back();
    outer_bytes_ -= up.cell.size() + up.row.size() + up.table.size();
    cell_.splice(up.cell);
    row_.splice(up.row);
    table_.splice(up.table);
    outer_.pop_back();
    // The finished inner table becomes part of the restored outer cell.
    if (!inner.empty()) {
        cell_.append("<table>");
        cell_.splice(inner);
        cell_.append("</table>");
    }
}

void LegacyHtmlWriter::set_table_depth(std::size_t depth) {
    if (over_) return;
    // A depth of 0 counts as 1, and deeper values are cut to k_max_table_depth.
    depth = std::clamp<std::size_t>(depth, 1, k_max_table_depth);
    if (depth == table_depth()) return;
    while (table_depth() < depth) open_nested();
    while (table_depth() > depth) close_nested();
    recount();
    check();
}

void LegacyHtmlWriter::end_table() {
    if (over_) return;
    while (!outer_.empty()) close_nested();
    if (!row_.empty() || !cell_.empty()) end_row();
    if (!table_.empty()) {
        out_.append("<table>");
        out_.splice(table_);
        out_.append("</table>");
    }
    recount();
    check();
}

Result<std::string> LegacyHtmlWriter::finish(std::string_view area) && {
    // The pending paragraph is ended while in_cell_ still holds, so inside a cell it goes to
    // cell_.
    if (!paragraph_empty()) end_paragraph(ParaKind::plain, 0);
    in_cell_ = false;
    end_table();
    // The size is checked again on the final rope, after the closing tags are written.
    if (over_ || out_.size() > limit_)
        return fail(fmt::format("{}: output exceeds the {} byte limit", area, limit_));
    return out_.take();
}

}  // namespace kiv::legacy
