/*
 * Converts a WordprocessingML package to one HTML string. docx_to_html reads the main part's
 * relationships into image links and web hyperlinks. It first walks the footnote, endnote and
 * comment parts to collect each note's HTML by id, then walks the body with those notes as lookup,
 * numbering each note at its first known reference in a shared NoteRefs. Each walk is a single
 * streaming pass of the XML tokenizer through a Walk, which builds paragraphs in a buffer, parks
 * outer paragraphs while nested ones are written, and patches colspan and rowspan into table cells
 * already written. note_sections then appends numbered note lists whose back links match the
 * reference ids, and the total is held to a byte limit.
 */
#include "docx/docx.h"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "formats/xml/helpers.h"
#include "formats/xml/tokenizer.h"
#include "kind/kind.h"
#include "ooxml/package.h"
#include "util/ascii.h"
#include "util/encode.h"

namespace kiv::docx {
namespace {

using xml::Kind;

// A zip entry name is at most 65,535 bytes, so a longer Target can never name a picture.
constexpr std::size_t k_max_entry_name = 65535;

// Lowers ASCII letters only and passes other bytes, UTF-8 included, unchanged, so style ids
// compare case-insensitively with no locale involved.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// escape_html_text plus '"', for attribute values.
void append_attr_text(std::string& out, std::string_view text) {
    // Escapes first and swaps the quote afterwards, so the '&' of an inserted &quot; is never
    // escaped a second time.
    for (char c : xml::escape_html_text(text)) {
        if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
}

// b, i, strike: absent val is on, "0" or "false" off, anything else on.
bool toggle_value(const xml::Event& ev, std::string& scratch) {
    auto v = xml::xml_attr_view(ev, "val", scratch);
    return !v || (*v != "0" && *v != "false");
}

// The heading tag a paragraph style asks for, or "p".
std::string_view tag_for_style(std::string_view style) {
    // Example: "Heading3" leaves rest "3" and gives h3, and "heading+12" drops the plus and gives
    // 12, which becomes h6. "Heading", "heading 3" and "HeadingX" all give p, as the rest must be
    // digits only.
    std::string s = ascii_lower(style);
    if (s == "title") return "h1";
    if (s == "subtitle") return "h2";
    if (!s.starts_with("heading")) return "p";
    std::string_view rest = std::string_view(s).substr(7);
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty()) return "p";
    // Digits accumulate with an early stop above 255, so a long string of digits cannot overflow
    // and simply yields p.
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return "p";
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return "p";
    }
    // Only levels 1 to 5 index this table, so its first entry is never reached; level 0 and levels
    // 6 to 255 become h6.
    static constexpr std::string_view k_levels[] = {"h6", "h1", "h2", "h3", "h4", "h5"};
    return value >= 1 && value <= 5 ? k_levels[value] : "h6";
}

// Parses a decimal count with surrounding ASCII whitespace and an optional plus. Any other
// character, an empty field or a value past UINT64_MAX gives nullopt. Example: " +42\n" gives 42,
// while "-1" and "4e2" give nothing.
std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r'))
        text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Checks before multiplying: value*10+d fits only while value <= (UINT64_MAX-d)/10, so the
        // largest value accepted is exactly UINT64_MAX.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// State of one walk over one part.
class Walk {
  public:
    Walk(const PartLinks& links, const NoteMaps& lookup, NoteRefs& refs, NoteMaps* collect,
         std::size_t limit)
        : links_(links), lookup_(lookup), refs_(refs), collect_(collect), limit_(limit) {
        // Seeds each kind's index from refs, which may already hold ids, so a note already
        // numbered keeps its 1-based number and new ones continue after the last.
        for (std::size_t k = 0; k < 3; ++k) {
            const std::vector<std::string>& list = list_of(static_cast<NoteKind>(k));
            for (std::size_t i = 0; i < list.size(); ++i) index_[k].emplace(list[i], i + 1);
        }
    }

    // Reads the part once, event by event. Tags change state, text inside a t element is styled
    // into the current paragraph, and finished paragraphs and table markup go to out_. Any
    // tokenizer error fails the whole part.
    Result<std::string> run(std::string_view part) {
        xml::Tokenizer tok(part);
        for (;;) {
            auto ev = tok.next();
            if (!ev) return fail(fmt::format("docx: bad xml: {}", ev.error()));
            if (ev->kind == Kind::eof) break;
            // Inside a Fallback subtree every event is dropped. The depth counts nested starts, so
            // only the matching end closes the skip; empty elements leave the depth alone.
            if (skip_depth_ > 0) {
                if (ev->kind == Kind::start) ++skip_depth_;
                if (ev->kind == Kind::end) --skip_depth_;
                continue;
            }
            switch (ev->kind) {
                case Kind::start:
                case Kind::empty:
                    on_tag(*ev, ev->kind == Kind::start);
                    break;
                case Kind::end:
                    on_end(xml::local_name(ev->name));
                    break;
                // Only text inside a t element is kept, so text held by any other element is
                // dropped.
                case Kind::text:
                    if (in_text_) wrap_run(para_, ev->body, style_);
                    break;
                case Kind::ref:
                    // An entity reference inside text is resolved and styled like the text around
                    // it.
                    if (in_text_) wrap_run(para_, xml::resolve_xml_entity(ev->name), style_);
                    break;
                default:
                    break;
            }
            // The limit counts finished output, the open paragraph and the parked outer
            // paragraphs, so text cannot pile up unchecked in one long or deeply nested paragraph.
            // It is checked after every event.
            if (out_.size() + para_.size() + held_ > limit_)
                return fail(fmt::format("docx: converted HTML is over the {} byte limit", limit_));
        }
        return std::move(out_);
    }

  private:
    // An outer paragraph waiting while a paragraph nested in it (a text box in one of its runs)
    // is written on its own.
    struct Outer {
        std::string para;
        std::string style;
        bool list_item;
        std::size_t open_links;
        std::string id;
    };

    // Start-only tags open containers and return. Every other start or empty tag then falls
    // through to the property and inline checks, so a self-closing b or br acts just like an open
    // one.
    void on_tag(const xml::Event& ev, bool is_start) {
        std::string_view name = xml::local_name(ev.name);
        if (is_start) {
            // Fallback is the alternate content of an AlternateContent block; the other choice is
            // read, so skipping this one keeps a drawing or text box from appearing twice.
            if (name == "Fallback") {
                skip_depth_ = 1;
                return;
            }
            // A self-closing p is not a start, matches nothing below, and writes nothing.
            if (name == "p") return paragraph_start();
            if (name == "r") {
                // Each run starts plain; the toggles in its properties that follow set the style
                // for this run's text only.
                style_ = RunStyle{};
                return;
            }
            if (name == "t") {
                in_text_ = true;
                return;
            }
            if (name == "tbl") {
                out_ += "<table>";
                tables_.push_back(Table{});
                return;
            }
            if (name == "tr") {
                out_ += "<tr>";
                if (!tables_.empty()) tables_.back().column = 0;
                return;
            }
            if (name == "tc") {
                std::size_t start = out_.size();
                out_ += "<td>";
                // The Cell keeps the offsets of the '<' and '>' of the "<td>" just written, so
                // gridSpan and vMerge met later in the cell can insert attributes there or drop
                // the cell.
                if (!tables_.empty()) tables_.back().cell = Cell{start, out_.size() - 1};
                return;
            }
            if (name == "hyperlink") return hyperlink_start(ev);
            if (name == "footnote") return note_start(ev, NoteKind::footnote);
            if (name == "endnote") return note_start(ev, NoteKind::endnote);
            if (name == "comment") return note_start(ev, NoteKind::comment);
        }
        if (name == "b") {
            style_.bold = toggle_value(ev, scratch_);
        } else if (name == "i") {
            style_.italic = toggle_value(ev, scratch_);
        } else if (name == "u") {
            // An underline val of "0" or "none" turns it off; any other value, such as single or
            // double, turns it on.
            auto v = xml::xml_attr_view(ev, "val", scratch_);
            style_.underline = !v || (*v != "0" && *v != "none");
        } else if (name == "strike" || name == "dstrike") {
            style_.strike = toggle_value(ev, scratch_);
        } else if (name == "vertAlign") {
            // Any other value, such as baseline, clears both.
            auto v = xml::xml_attr_view(ev, "val", scratch_);
            style_.superscript = v && *v == "superscript";
            style_.subscript = v && *v == "subscript";
        } else if (name == "br") {
            para_ += "<br>";
        } else if (name == "tab") {
            para_ += '\t';
        } else if (name == "pStyle") {
            // pStyle holds a style id, not a display name; tag_for_style maps it to a tag when the
            // paragraph ends.
            style_text_ = xml::xml_attr(ev, "val").value_or("");
        } else if (name == "numPr") {
            // numPr marks a list item, written with a bullet; its numbering level and format are
            // not read.
            list_item_ = true;
        } else if (name == "gridSpan") {
            grid_span(ev);
        } else if (name == "vMerge") {
            if (!tables_.empty() && tables_.back().cell) {
                auto v = xml::xml_attr_view(ev, "val", scratch_);
                tables_.back().cell->merge =
                    v && *v == "restart" ? Cell::Merge::restart : Cell::Merge::proceed;
            }
        } else if (name == "extent") {
            // cx is in EMUs, 9525 to a CSS pixel (914400 per inch at 96 pixels per inch), and the
            // width waits for the next picture. Example: cx 1905000 gives width 200. A missing or
            // unreadable cx clears any pending width.
            auto cx = xml::xml_attr_view(ev, "cx", scratch_);
            std::optional<std::uint64_t> v = cx ? read_unsigned(*cx) : std::nullopt;
            pending_width_ = v ? std::optional<std::uint64_t>(*v / 9525) : std::nullopt;
        } else if (name == "blip" || name == "imagedata") {
            image(ev);
        } else if (name == "bookmarkStart") {
            bookmark(ev);
        } else if (name == "commentRangeStart") {
            // Comment ranges nest and may span paragraphs. The counter tracks depth and only the
            // outermost range writes <mark>; a start met outside a paragraph is only counted, and
            // the next paragraph opens the mark.
            if (in_paragraph_ && open_ranges_ == 0) {
                para_ += "<mark class=\"cm\">";
                open_ranges_ = 1;
            } else {
                ++open_ranges_;
            }
        } else if (name == "commentRangeEnd") {
            // An unmatched end is ignored. The mark closes here only when the outermost range ends
            // inside a paragraph; otherwise paragraph_end has already closed it.
            if (open_ranges_ > 0) {
                --open_ranges_;
                if (open_ranges_ == 0 && in_paragraph_) para_ += "</mark>";
            }
        } else if (name == "footnoteReference") {
            reference(ev, NoteKind::footnote);
        } else if (name == "endnoteReference") {
            reference(ev, NoteKind::endnote);
        } else if (name == "commentReference") {
            reference(ev, NoteKind::comment);
        }
    }

    // Only local names are compared, so any namespace prefix is accepted.
    void on_end(std::string_view name) {
        if (name == "p") return paragraph_end();
        if (name == "t") {
            in_text_ = false;
        } else if (name == "tbl") {
            out_ += "</table>";
            table_end();
        } else if (name == "tr") {
            out_ += "</tr>";
        } else if (name == "tc") {
            out_ += "</td>";
            cell_end();
        } else if (name == "hyperlink") {
            // link_opened_ pairs each hyperlink end tag with its start, so a link that wrote no
            // <a> closes nothing.
            if (!link_opened_.empty()) {
                if (link_opened_.back()) {
                    para_ += "</a>";
                    if (open_links_ > 0) --open_links_;
                }
                link_opened_.pop_back();
            }
        } else if (name == "footnote" || name == "endnote" || name == "comment") {
            note_end();
        }
    }

    // A paragraph starting inside another (a text box within a run) parks the outer buffer and
    // state in outers_ and counts its bytes in held_. The inner paragraph is then written to out_
    // ahead of the outer one.
    void paragraph_start() {
        if (in_paragraph_) {
            held_ += para_.size();
            outers_.push_back(Outer{std::move(para_), std::move(style_text_), list_item_,
                                    open_links_, std::move(para_id_)});
        }
        para_.clear();
        style_text_.clear();
        para_id_.clear();
        list_item_ = false;
        open_links_ = 0;
        in_paragraph_ = true;
        // A comment range still open from an earlier paragraph is reopened here, since
        // paragraph_end closed its mark.
        if (open_ranges_ > 0) para_ += "<mark class=\"cm\">";
        // Bookmarks met between paragraphs mark the paragraph that follows them.
        for (std::string& name : pending_bookmarks_) add_bookmark(std::move(name));
        pending_bookmarks_.clear();
    }

    // The paragraph takes its first bookmark as its id (the target of links to it); further
    // ones become empty anchors where they stand.
    void add_bookmark(std::string name) {
        if (para_id_.empty()) {
            para_id_ = std::move(name);
            return;
        }
        para_ += "<a id=\"";
        append_attr_text(para_, name);
        para_ += "\"></a>";
    }

    // Empty names and names longer than k_max_bookmark are dropped. Outside a paragraph at most
    // k_max_pending_bookmarks wait, and further ones are lost.
    void bookmark(const xml::Event& ev) {
        auto name = xml::xml_attr(ev, "name");
        if (!name || name->empty() || name->size() > k_max_bookmark) return;
        if (in_paragraph_)
            add_bookmark(std::move(*name));
        else if (pending_bookmarks_.size() < k_max_pending_bookmarks)
            pending_bookmarks_.push_back(std::move(*name));
    }

    // " id=\"{}\"" for the current paragraph's bookmark, or nothing.
    std::string id_attribute() const {
        if (para_id_.empty()) return {};
        std::string out = " id=\"";
        append_attr_text(out, para_id_);
        out += '"';
        return out;
    }

    void paragraph_end() {
        // A link left open inside the paragraph (its end tag lies past a nested paragraph's)
        // must not swallow the rest of the page.
        for (; open_links_ > 0; --open_links_) para_ += "</a>";
        // Closes the mark but leaves open_ranges_ as it is, so the next paragraph reopens it.
        if (open_ranges_ > 0) para_ += "</mark>";
        std::string id = id_attribute();
        // A list item ignores its style's tag, and an empty non-list paragraph is kept as an empty
        // p so blank lines survive. Otherwise the style picks the tag.
        if (list_item_) {
            out_ += "<p class=\"li\"" + id + ">• ";
            out_ += para_;
            out_ += "</p>";
        } else if (para_.empty()) {
            out_ += "<p class=\"empty\"" + id + "></p>";
        } else {
            // Example: style Heading2 with text Hi gives <h2>Hi</h2>, plus an id attribute when a
            // bookmark named the paragraph.
            std::string_view tag = tag_for_style(style_text_);
            fmt::format_to(std::back_inserter(out_), "<{}{}>{}</{}>", tag, id, para_, tag);
        }
        // With no outer paragraph waiting, the walk is between paragraphs again. Otherwise the
        // innermost parked paragraph resumes and its bytes leave held_.
        if (outers_.empty()) {
            in_paragraph_ = false;
            return;
        }
        Outer& outer = outers_.back();
        held_ -= outer.para.size();
        para_ = std::move(outer.para);
        style_text_ = std::move(outer.style);
        list_item_ = outer.list_item;
        open_links_ = outer.open_links;
        para_id_ = std::move(outer.id);
        outers_.pop_back();
    }

    // A link to a web address (its relationship), to a place in it (the anchor as fragment), or
    // with only an anchor to a bookmark of this document. A relationship that is not a web
    // address leaves the text plain, anchor or not.
    void hyperlink_start(const xml::Event& ev) {
        // Outside a paragraph nothing is written, but an entry is still pushed so the stack stays
        // matched with end tags.
        bool opened = false;
        if (in_paragraph_) {
            std::optional<std::string> href;
            auto anchor = xml::xml_attr(ev, "anchor");
            // An empty or overlong anchor counts as no anchor.
            if (anchor && (anchor->empty() || anchor->size() > k_max_bookmark)) anchor.reset();
            if (auto id = xml::xml_attr(ev, "id")) {
                auto it = links_.hyperlinks.find(*id);
                if (it != links_.hyperlinks.end()) {
                    href = it->second;
                    if (anchor) {
                        href->resize(std::min(href->size(), href->find('#')));
                        *href += '#' + util::percent_encode(*anchor);
                    }
                }
            } else if (anchor) {
                // With no relationship id, the anchor alone links within the page to the id a
                // paragraph took from that bookmark.
                href = '#' + util::percent_encode(*anchor);
            }
            if (href) {
                para_ += "<a href=\"";
                append_attr_text(para_, *href);
                para_ += "\">";
                ++open_links_;
                opened = true;
            }
        }
        link_opened_.push_back(opened);
    }

    // A cell spanning several grid columns: the colspan goes into its <td>, written just before
    // the cell's properties are read.
    void grid_span(const xml::Event& ev) {
        if (tables_.empty() || !tables_.back().cell) return;
        Cell& cell = *tables_.back().cell;
        // Applies once per cell, and only while the four bytes ending at at are still exactly
        // "<td>". Example: a cell begun at offset 100 has at 103, and a span of 3 makes <td
        // colspan="3">.
        if (cell.span != 1 || cell.at < 3 || cell.at >= out_.size() ||
            out_.compare(cell.at - 3, 4, "<td>") != 0)
            return;
        auto v = xml::xml_attr_view(ev, "val", scratch_);
        std::optional<std::uint64_t> n = v ? read_unsigned(*v) : std::nullopt;
        // Spans under 2 add nothing, and spans over k_max_span are ignored, which bounds the
        // grid's column numbers.
        if (!n || *n < 2 || *n > k_max_span) return;
        out_.insert(cell.at, fmt::format(" colspan=\"{}\"", *n));
        cell.span = *n;
    }

    // Vertically merged cells: the first cell of a run gets a rowspan, the cells that continue it
    // are dropped, so the table keeps its grid.
    void cell_end() {
        // The column advances by the cell's span before the depth check, so a cell not tracked for
        // merges still keeps later cells in their grid columns.
        if (tables_.empty() || !tables_.back().cell) return;
        Table& table = tables_.back();
        Cell cell = *table.cell;
        table.cell.reset();
        std::uint64_t column = table.column;
        table.column += cell.span;
        if (tables_.size() > k_max_merge_depth) return;
        auto active = table.active.find(column);
        // A continuing cell under an active merge adds a row to it and is cut from the output,
        // from its "<td" through all its content. A continuing cell with no merge above it in that
        // column stays as an ordinary cell.
        if (cell.merge == Cell::Merge::proceed && active != table.active.end()) {
            ++table.merges[active->second].rows;
            if (cell.start <= out_.size()) out_.resize(cell.start);
        } else if (cell.merge == Cell::Merge::restart) {
            table.active[column] = table.merges.size();
            table.merges.push_back(Merge{cell.at, 1});
        } else if (active != table.active.end()) {
            table.active.erase(active);
        }
    }

    void table_end() {
        if (tables_.empty()) return;
        Table table = std::move(tables_.back());
        tables_.pop_back();
        // Only merges that grew past one row get a rowspan.
        std::vector<Merge> spans;
        for (const Merge& m : table.merges)
            if (m.rows > 1 && m.at < out_.size()) spans.push_back(m);
        if (spans.empty()) return;
        // One pass over the table's HTML, however many cells get a rowspan.
        std::string tail;
        // Example: merges at 10 (2 rows) and 50 (3 rows) rebuild the text as out_[..10) +
        // rowspan="2" + out_[10..50) + rowspan="3" + out_[50..), each landing just before a cell's
        // '>'.
        std::size_t from = spans.front().at;
        for (const Merge& m : spans) {
            tail.append(out_, from, m.at - from);
            fmt::format_to(std::back_inserter(tail), " rowspan=\"{}\"", m.rows);
            from = m.at;
        }
        tail.append(out_, from);
        out_.resize(spans.front().at);
        out_ += tail;
    }

    // A DrawingML blip carries its picture in embed and VML imagedata carries it in id; either is
    // a relationship id looked up among this part's web images.
    void image(const xml::Event& ev) {
        auto id = xml::xml_attr(ev, "embed");
        if (!id) id = xml::xml_attr(ev, "id");
        if (!id) {
            // A picture linked to a file outside the package is not fetched: it shows as
            // missing.
            if (xml::xml_attr(ev, "link")) para_ += "<span class=\"noimg\">[image]</span>";
            return;
        }
        auto it = links_.images.find(*id);
        if (it != links_.images.end()) {
            para_ += "<img src=\"";
            append_attr_text(para_, it->second);
            para_ += '"';
            // A zero or missing width leaves the picture at its natural size. The pending width is
            // consumed only when a picture is written.
            if (pending_width_ && *pending_width_ != 0)
                fmt::format_to(std::back_inserter(para_), " width=\"{}\"", *pending_width_);
            para_ += " alt=\"\">";
            pending_width_.reset();
        } else if (!id->empty()) {
            para_ += "<span class=\"noimg\">[image]</span>";
        }
    }

    // Only ids that have a collected note are numbered. In the walks over the note parts lookup_
    // is empty, so references inside notes write nothing.
    void reference(const xml::Event& ev, NoteKind kind) {
        std::string id = xml::xml_attr(ev, "id").value_or("");
        bool known = kind == NoteKind::footnote  ? lookup_.footnotes.contains(id)
                     : kind == NoteKind::endnote ? lookup_.endnotes.contains(id)
                                                 : lookup_.comments.contains(id);
        if (!known) return;
        // Numbered as intern_note_id does, through a hash index: a linear search per reference
        // would make a document of many distinct notes quadratic.
        std::vector<std::string>& list = list_of(kind);
        // Example: the first reference to footnote id 7 gets number 1 and the id fnref-1; a second
        // reference to 7 links to fn-1 without an id, so each back link has a single target.
        auto [it, is_new] = index_[static_cast<std::size_t>(kind)].emplace(id, list.size() + 1);
        if (is_new) list.push_back(id);
        std::size_t number = it->second;
        switch (kind) {
            case NoteKind::footnote:
                note_reference_html(para_, "fn", "fn", number, is_new, std::to_string(number));
                break;
            case NoteKind::endnote:
                note_reference_html(para_, "fn", "en", number, is_new, roman_numeral(number));
                break;
            case NoteKind::comment:
                note_reference_html(para_, "cm", "cm", number, is_new,
                                    fmt::format("[c{}]", number));
                break;
        }
    }

    void note_start(const xml::Event& ev, NoteKind kind) {
        if (!collect_) return;
        // Resets before any early return, so a skipped separator leaves no note for note_end to
        // store; comment ranges carried from the previous note are dropped as well.
        note_.reset();
        open_ranges_ = 0;
        std::string id = xml::xml_attr(ev, "id").value_or("");
        auto type = xml::xml_attr_view(ev, "type", scratch_);
        if (type && (*type == "separator" || *type == "continuationSeparator" ||
                     *type == "continuationNotice"))
            return;
        // Footnote and endnote ids 0 and -1 are skipped like the separator types; comments keep
        // every id.
        if (kind != NoteKind::comment && (id == "0" || id == "-1")) return;
        // start is out_'s current size, so the note's HTML is everything its paragraphs write to
        // out_ until the note ends.
        Note n{kind, std::move(id), {}, {}, out_.size()};
        if (kind == NoteKind::comment) {
            n.author = xml::xml_attr(ev, "author").value_or("");
            n.date = xml::xml_attr(ev, "date").value_or("");
        }
        note_ = std::move(n);
    }

    void note_end() {
        if (!note_ || !collect_) return;
        // Gives an empty note if out_ has shrunk below start. A later note with the same id
        // replaces the earlier one.
        std::string html = note_->start <= out_.size() ? out_.substr(note_->start) : "";
        switch (note_->kind) {
            case NoteKind::footnote:
                collect_->footnotes[note_->id] = std::move(html);
                break;
            case NoteKind::endnote:
                collect_->endnotes[note_->id] = std::move(html);
                break;
            case NoteKind::comment:
                collect_->comments[note_->id] =
                    CommentNote{std::move(note_->author), std::move(note_->date), std::move(html)};
                break;
        }
        note_.reset();
    }

    std::vector<std::string>& list_of(NoteKind kind) {
        return kind == NoteKind::footnote  ? refs_.footnotes
               : kind == NoteKind::endnote ? refs_.endnotes
                                           : refs_.comments;
    }

    struct Note {
        NoteKind kind;
        std::string id;
        std::string author;
        std::string date;
        std::size_t start;
    };

    const PartLinks& links_;
    const NoteMaps& lookup_;
    NoteRefs& refs_;
    NoteMaps* collect_;
    std::size_t limit_;

    std::string out_;
    std::string para_;
    bool in_paragraph_ = false;
    bool in_text_ = false;
    RunStyle style_;
    bool list_item_ = false;
    std::string style_text_;
    // Depth of open comment ranges, carried across paragraphs.
    std::uint64_t open_ranges_ = 0;
    std::optional<std::uint64_t> pending_width_;
    // The note being collected; set only while collect_ is non-null.
    std::optional<Note> note_;
    std::size_t skip_depth_ = 0;
    std::vector<Outer> outers_;
    std::unordered_map<std::string, std::size_t> index_[3];  // NoteRefs positions, by kind
    std::size_t held_ = 0;  // bytes of the waiting outer paragraphs, counted against the limit
    std::string para_id_;   // the current paragraph's bookmark
    std::vector<std::string> pending_bookmarks_;  // met outside a paragraph
    // Bookmark names are short (Word allows 40 characters); longer ones are not kept, and only
    // so many wait for a paragraph.
    static constexpr std::size_t k_max_bookmark = 256;
    static constexpr std::size_t k_max_pending_bookmarks = 64;
    std::vector<bool> link_opened_;  // per open hyperlink element: whether it wrote <a>
    std::size_t open_links_ = 0;     // <a> written into the current paragraph and not closed
    // Open tables, innermost last. Merges are tracked in the outer few levels only, so that a
    // hostile nest of tables cannot make the rowspan pass quadratic.
    static constexpr std::size_t k_max_merge_depth = 8;
    static constexpr std::uint64_t k_max_span = 1000;
    struct Cell {
        std::size_t start;  // offset of its "<td"
        std::size_t at;     // where attributes go (its ">")
        // Grid columns this cell covers, set at most once by gridSpan.
        std::uint64_t span = 1;
        enum class Merge : std::uint8_t { none, restart, proceed } merge = Merge::none;
    };
    struct Merge {
        // at is the '>' offset of the merge's first cell; rows counts that cell and every cell
        // continuing it.
        std::size_t at;
        std::uint64_t rows;
    };
    struct Table {
        // Grid column of the next cell in the row, reset by each tr.
        std::uint64_t column = 0;
        std::optional<Cell> cell;
        std::unordered_map<std::uint64_t, std::size_t> active;  // grid column -> its merge
        std::vector<Merge> merges;                              // in document order, so by offset
    };
    std::vector<Table> tables_;
    std::string scratch_;
};

// Only http, https and mailto targets, compared case-insensitively, become links; every other
// scheme is dropped.
bool safe_link_target(std::string_view target) {
    return util::ascii_istarts_with(target, "http://") ||
           util::ascii_istarts_with(target, "https://") ||
           util::ascii_istarts_with(target, "mailto:");
}

// External hyperlink targets by Id; the package reader drops external relationships.
std::unordered_map<std::string, std::string> hyperlinks_of(std::string_view rels) {
    std::unordered_map<std::string, std::string> out;
    xml::Tokenizer tok(rels);
    for (;;) {
        auto ev = tok.next();
        // A tokenizer error ends the scan and keeps the links read so far instead of failing.
        if (!ev || ev->kind == Kind::eof) break;
        if (ev->kind != Kind::start && ev->kind != Kind::empty) continue;
        if (xml::local_name(ev->name) != "Relationship") continue;
        // The TargetMode comparison is exact and case-sensitive.
        if (xml::xml_attr(*ev, "TargetMode") != std::optional<std::string>("External")) continue;
        if (!xml::xml_attr(*ev, "Type").value_or("").ends_with("/hyperlink")) continue;
        std::string target = xml::xml_attr(*ev, "Target").value_or("");
        if (!safe_link_target(target) || target.size() > k_max_entry_name) continue;
        // A repeated Id keeps its last target.
        out[xml::xml_attr(*ev, "Id").value_or("")] = std::move(target);
    }
    return out;
}

void note_list(std::string& out, std::string_view cls, std::string_view type_attr,
               std::string_view prefix, const std::vector<std::string>& ids,
               const std::unordered_map<std::string, std::string>& notes) {
    // Writes nothing when there are no references. Otherwise item n gets the id prefix-n and a
    // back link to prefixref-n, which matches note_reference_html because the ids are listed in
    // numbering order. Example: prefix fn with a second id gives <li id="fn-2">.
    if (ids.empty()) return;
    fmt::format_to(std::back_inserter(out), "<section class=\"{}\"><hr><ol{}>", cls, type_attr);
    std::size_t n = 0;
    for (const std::string& id : ids) {
        ++n;
        auto it = notes.find(id);
        std::string_view html = it == notes.end() ? std::string_view() : it->second;
        fmt::format_to(std::back_inserter(out),
                       "<li id=\"{0}-{1}\">{2} <a href=\"#{0}ref-{1}\" class=\"back\">↩</a></li>",
                       prefix, n, html);
    }
    out += "</ol></section>";
}

}  // namespace

// At most five tags wrap a run, and superscript wins over subscript. Example: bold italic text x
// gives <strong><em>x</em></strong>.
void wrap_run(std::string& target, std::string_view text, const RunStyle& style) {
    // Outermost first; closed in reverse. Written straight into the target, no temporaries.
    std::string_view tags[5];
    std::size_t n = 0;
    if (style.superscript)
        tags[n++] = "sup";
    else if (style.subscript)
        tags[n++] = "sub";
    if (style.bold) tags[n++] = "strong";
    if (style.italic) tags[n++] = "em";
    if (style.underline) tags[n++] = "u";
    if (style.strike) tags[n++] = "s";
    for (std::size_t i = 0; i < n; ++i) {
        target += '<';
        target += tags[i];
        target += '>';
    }
    xml::append_html_text(target, text);
    for (std::size_t i = n; i-- > 0;) {
        target += "</";
        target += tags[i];
        target += '>';
    }
}

// Returns the id's 1-based position and whether it was appended now. Example: with list {a, b}, b
// gives {2, false} and c gives {3, true}.
std::pair<std::size_t, bool> intern_note_id(std::vector<std::string>& list, std::string_view id) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == id) return {i + 1, false};
    list.emplace_back(id);
    return {list.size(), true};
}

void note_reference_html(std::string& para, std::string_view cls, std::string_view prefix,
                         std::size_t number, bool is_first, std::string_view text) {
    // Only the first reference to a note carries the id its back link targets. Example: prefix fn,
    // number 2, first gives <sup class="fn"><a href="#fn-2" id="fnref-2">2</a></sup>.
    std::string id_attr = is_first ? fmt::format(" id=\"{}ref-{}\"", prefix, number) : "";
    fmt::format_to(std::back_inserter(para), "<sup class=\"{}\"><a href=\"#{}-{}\"{}>{}</a></sup>",
                   cls, prefix, number, id_attr, xml::escape_html_text(text));
}

// Greedy lowercase Roman numeral: 14 gives xiv and 1994 gives mcmxciv, while 0 gives an empty
// string and large numbers repeat m.
std::string roman_numeral(std::uint64_t n) {
    static constexpr std::pair<std::uint64_t, std::string_view> k_pairs[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    for (auto [value, letters] : k_pairs) {
        while (n >= value) {
            out += letters;
            n -= value;
        }
    }
    return out;
}

std::string note_sections(const NoteMaps& notes, const NoteRefs& refs) {
    std::string out;
    note_list(out, "footnotes", "", "fn", refs.footnotes, notes.footnotes);
    // Endnotes share the footnotes class, and type i makes the browser number their list in
    // lowercase Roman, matching roman_numeral at their references.
    note_list(out, "footnotes endnotes", " type=\"i\"", "en", refs.endnotes, notes.endnotes);
    if (!refs.comments.empty()) {
        out += "<section class=\"comments\"><h3>Comments</h3><ol>";
        std::size_t n = 0;
        for (const std::string& id : refs.comments) {
            ++n;
            auto it = notes.comments.find(id);
            // A missing comment is skipped but n still counts it, so later items keep the numbers
            // their references link to.
            if (it == notes.comments.end()) continue;
            const CommentNote& c = it->second;
            // With T turned into a space and only the first 16 bytes kept, an ISO 8601 timestamp
            // shows its date and its time to the minute.
            std::string date = c.date;
            for (char& ch : date)
                if (ch == 'T') ch = ' ';
            // Cut at a character boundary so a hostile date cannot leave half a character.
            std::size_t cut = std::min<std::size_t>(date.size(), 16);
            while (cut > 0 && cut < date.size() &&
                   (static_cast<unsigned char>(date[cut]) & 0xC0) == 0x80)
                --cut;
            date.resize(cut);
            fmt::format_to(std::back_inserter(out),
                           "<li id=\"cm-{0}\"><p class=\"cm-meta\"><strong>{1}</strong> "
                           "<span>{2}</span> <a href=\"#cmref-{0}\" class=\"back\">↩</a></p>{3}"
                           "</li>",
                           n, xml::escape_html_text(c.author), xml::escape_html_text(date), c.html);
        }
        out += "</ol></section>";
    }
    return out;
}

Result<PartLinks> read_part_links(const zip::Archive& archive, std::string_view part_path,
                                  const util::LinkMaker& link) {
    // A part with no relationships part just has no links, while a malformed one fails.
    PartLinks out;
    std::size_t slash = part_path.rfind('/');
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : part_path.substr(0, slash);
    auto bytes = ooxml::read_part(archive, ooxml::rels_part_name(part_path));
    if (!bytes) return out;
    auto rels = ooxml::parse_rels(*bytes);
    if (!rels) return fail(rels.error());
    for (const ooxml::Relationship& rel : *rels) {
        auto resolved = ooxml::resolve_part_path(folder, rel.target);
        // Targets that don't resolve inside the package or are too long for a zip entry name are
        // skipped, and only web image types become links.
        if (!resolved || resolved->size() > k_max_entry_name) continue;
        if (!kind::is_web_image(*resolved)) continue;
        out.images[rel.id] = link(*resolved);
    }
    out.hyperlinks = hyperlinks_of(*bytes);
    return out;
}

Result<std::string> docx_body_to_html(std::string_view part, const PartLinks& links,
                                      const NoteMaps& lookup, NoteRefs& refs, NoteMaps* collect,
                                      std::size_t limit) {
    return Walk(links, lookup, refs, collect, limit).run(part);
}

Result<std::string> docx_job(const std::string& path, const std::string& token) {
    // Opens path as an OOXML zip; pictures are linked as entries of that same file through token.
    auto archive = ooxml::open_ooxml_zip(path, "docx");
    if (!archive) return fail(archive.error());
    return docx_to_html(*archive, util::zipentry_link(token, path));
}

Result<std::string> docx_to_html(const zip::Archive& package, const util::LinkMaker& link) {
    const zip::Archive* archive = &package;
    // The main part comes from the package relationships, with word/document.xml given as the
    // fallback name.
    ooxml::PackagePart main = ooxml::find_main_part(*archive, "word/document.xml");
    auto body_bytes = ooxml::read_part(*archive, main.path);
    if (!body_bytes) return fail(fmt::format("docx: {}", body_bytes.error()));
    auto links = read_part_links(*archive, main.path, link);
    if (!links) return fail(links.error());

    NoteMaps notes;
    static constexpr std::pair<std::string_view, std::string_view> k_note_parts[] = {
        {"/footnotes", "footnotes.xml"},
        {"/endnotes", "endnotes.xml"},
        {"/comments", "comments.xml"}};
    // Note parts are walked before the body, with empty lookup and refs and only collecting, so
    // every note exists before the body numbers its references. A part that is absent or fails is
    // skipped, and only its error is logged.
    for (auto [suffix, default_name] : k_note_parts) {
        std::string name = ooxml::part_by_rel_type(main, suffix, default_name);
        auto bytes = ooxml::read_part(*archive, name);
        if (!bytes) continue;
        // Each note part resolves pictures and links through its own relationships, or through
        // none if those are malformed.
        PartLinks part_links = read_part_links(*archive, name, link).value_or(PartLinks{});
        NoteMaps no_lookup;
        NoteRefs no_refs;
        // The walk's HTML is discarded, since note_end has already stored each note's HTML into
        // notes.
        auto walked = docx_body_to_html(*bytes, part_links, no_lookup, no_refs, &notes);
        if (!walked) fmt::print(stderr, "docx: skipping {}: {}\n", name, walked.error());
    }

    NoteRefs refs;
    // The body walk collects nothing and uses notes as lookup, so only notes that have content get
    // numbered.
    auto body = docx_body_to_html(*body_bytes, *links, notes, refs, nullptr);
    if (!body) return fail(body.error());
    std::string html = std::move(*body);
    html += note_sections(notes, refs);
    // This check covers the body together with the appended note sections.
    if (html.size() > k_html_limit)
        return fail(fmt::format("docx: converted HTML is over the {} byte limit", k_html_limit));
    return html;
}

}  // namespace kiv::docx
