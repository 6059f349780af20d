#include "legacy/writer.h"

#include <fmt/format.h>

#include <cstring>

#include "util/path.h"

namespace kiv::legacy {
namespace {

// Bytes of `w` that equal `c` get their high bit set (the others stay below 0x80 there).
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const std::uint64_t x = w ^ (ones * c);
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
            if (bytes_equal(w, '&') | bytes_equal(w, '<') | bytes_equal(w, '>')) break;
            p += 8;
        }
        if (p == end) break;
        const char c = *p;
        if (c == '&' || c == '<' || c == '>') {
            out.append(start, std::size_t(p - start));
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : "&gt;";
            start = p + 1;
        }
        ++p;
    }
    out.append(start, std::size_t(end - start));
}

// Wraps HTML that is already escaped.
void wrap_escaped(std::string& target, std::string_view html, RunStyle style) {
    if (style.bold) target += "<strong>";
    if (style.italic) target += "<em>";
    if (style.underline) target += "<u>";
    target += html;
    if (style.underline) target += "</u>";
    if (style.italic) target += "</em>";
    if (style.bold) target += "</strong>";
}

}  // namespace

void wrap_run(std::string& target, std::string_view text, RunStyle style) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
    wrap_escaped(target, escaped, style);
}

void LegacyHtmlWriter::flush_run() {
    if (run_.empty()) return;
    wrap_escaped(para_, run_, style_);
    run_.clear();
}

void LegacyHtmlWriter::push_char(char32_t c, RunStyle style) {
    if (over_) return;
    set_style(style);
    switch (c) {
        case '&':
            run_ += "&amp;";
            break;
        case '<':
            run_ += "&lt;";
            break;
        case '>':
            run_ += "&gt;";
            break;
        default:
            if (c < 0x80)
                run_ += char(c);
            else
                util::append_utf8(run_, c);
    }
    check();
}

void LegacyHtmlWriter::push_text(std::string_view utf8, RunStyle style) {
    if (over_ || utf8.empty()) return;
    set_style(style);
    append_escaped(run_, utf8);
    check();
}

void LegacyHtmlWriter::push_markup(std::string_view html) {
    if (over_) return;
    flush_run();
    para_ += html;
    check();
}

void LegacyHtmlWriter::end_paragraph(ParaKind kind, std::uint8_t level) {
    if (over_) return;
    flush_run();
    std::string& target = in_cell_ ? cell_ : out_;
    if (!in_cell_) end_table();
    // para_ keeps its buffer for the next paragraph.
    if (kind == ParaKind::list_item) {
        target += "<p class=\"li\">\u2022 ";
        target += para_;
        target += "</p>";
    } else if (para_.empty()) {
        target += "<p class=\"empty\"></p>";
    } else if (kind == ParaKind::heading) {
        fmt::format_to(std::back_inserter(target), "<h{}>", level);
        target += para_;
        fmt::format_to(std::back_inserter(target), "</h{}>", level);
    } else {
        target += "<p>";
        target += para_;
        target += "</p>";
    }
    para_.clear();
    recount();
    check();
}

void LegacyHtmlWriter::end_cell() {
    if (over_) return;
    if (!paragraph_empty()) {
        bool was = in_cell_;
        in_cell_ = true;
        end_paragraph(ParaKind::plain, 0);
        in_cell_ = was;
    }
    row_ += "<td>";
    row_ += cell_;
    row_ += "</td>";
    cell_.clear();
    recount();
    check();
}

void LegacyHtmlWriter::end_row() {
    if (over_) return;
    if (!paragraph_empty() || !cell_.empty()) end_cell();
    if (!row_.empty()) {
        table_ += "<tr>";
        table_ += row_;
        table_ += "</tr>";
        row_.clear();
    }
    recount();
    check();
}

void LegacyHtmlWriter::end_table() {
    if (over_) return;
    if (!row_.empty() || !cell_.empty()) end_row();
    if (!table_.empty()) {
        out_ += "<table>";
        out_ += table_;
        out_ += "</table>";
        table_.clear();
    }
    recount();
    check();
}

Result<std::string> LegacyHtmlWriter::finish(std::string_view area) && {
    if (!paragraph_empty()) end_paragraph(ParaKind::plain, 0);
    in_cell_ = false;
    end_table();
    if (over_ || out_.size() > limit_)
        return fail(fmt::format("{}: output exceeds the {} byte limit", area, limit_));
    return std::move(out_);
}

}  // namespace kiv::legacy
