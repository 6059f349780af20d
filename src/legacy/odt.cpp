#include "legacy/odt.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "formats/xml/helpers.h"
#include "ooxml/package.h"
#include "util/give_up.h"
#include "util/path.h"

namespace kiv::legacy {
namespace {

constexpr std::uint64_t k_manifest_limit = 1 << 20;
constexpr std::uint64_t k_max_spaces = 1000;
constexpr std::size_t k_text_slice = 64 * 1024;
constexpr std::string_view k_image_markup = "<span class=\"noimg\">[image]</span>";

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StyleMap = std::unordered_map<std::string, RunStyle, NameHash, std::equal_to<>>;

// Decimal digits with an optional leading "+"; nothing for anything else or past `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

class OdtWalk {
  public:
    OdtWalk(std::string_view content, std::uint64_t limit) : tok_(content), w_(limit) {}

    Result<std::string> run() {
        for (;;) {
            auto ev = tok_.next();
            if (!ev) return fail(fmt::format("odt: bad content.xml: {}", ev.error()));
            if (ev->kind == xml::Kind::eof) break;
            step(*ev);
            if (w_.over_limit()) break;
        }
        return std::move(w_).finish("odt");
    }

  private:
    RunStyle top() const { return styles_.empty() ? RunStyle{} : styles_.back(); }

    RunStyle span_style(const xml::Event& tag) {
        RunStyle enclosing = top();
        auto name = xml::xml_attr_view(tag, "style-name", scratch_);
        if (!name) return enclosing;
        auto it = map_.find(*name);
        if (it == map_.end()) return enclosing;
        return {enclosing.bold || it->second.bold, enclosing.italic || it->second.italic,
                enclosing.underline || it->second.underline};
    }

    void text(std::string_view t) {
        if (paras_.empty()) return;
        // In slices, so that one huge text is never copied whole (repaired) and the writer stops
        // at its limit (or once no one waits for the document) before the rest is looked at.
        while (!t.empty() && !w_.over_limit() && !util::given_up()) {
            std::size_t n = std::min(t.size(), k_text_slice);
            if (n < t.size()) {
                // Never split a UTF-8 sequence: its lead byte starts the next slice.
                std::size_t k = n;
                while (k + 3 > n && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80) --k;
                if ((static_cast<unsigned char>(t[k]) & 0xC0) != 0x80) n = k;
            }
            const std::string_view slice = t.substr(0, n);
            t.remove_prefix(n);
            if (is_ascii(slice) || util::is_valid_utf8(slice))
                w_.push_text(slice, top());
            else
                w_.push_text(util::lossy_utf8(slice), top());
        }
    }

    enum class Tag : std::uint8_t {
        other,
        hidden,
        style,
        text_properties,
        p,
        h,
        span,
        s,
        tab,
        line_break,
        image,
        list,
        table,
        cell,
        row,
    };
    // One switch per element instead of a chain of name comparisons.
    static Tag classify(std::string_view qname, std::string_view local) {
        switch (local.size()) {
            case 1:
                if (local[0] == 'p') return Tag::p;
                if (local[0] == 'h') return Tag::h;
                if (local[0] == 's') return Tag::s;
                break;
            case 3:
                if (local == "tab") return Tag::tab;
                break;
            case 4:
                if (local == "span") return Tag::span;
                if (local == "note") return Tag::hidden;
                if (local == "list") return Tag::list;
                if (qname == "svg:desc") return Tag::hidden;
                break;
            case 5:
                if (local == "image") return Tag::image;
                if (local == "table") return Tag::table;
                if (qname == "style:style") return Tag::style;
                if (qname == "svg:title") return Tag::hidden;
                break;
            case 9:
                if (local == "table-row") return Tag::row;
                break;
            case 10:
                if (local == "line-break") return Tag::line_break;
                if (local == "annotation") return Tag::hidden;
                if (local == "table-cell") return Tag::cell;
                break;
            case 15:
                if (local == "text-properties") return Tag::text_properties;
                if (local == "tracked-changes") return Tag::hidden;
                break;
            case 18:
                if (local == "covered-table-cell") return Tag::cell;
                break;
            default:
                break;
        }
        return Tag::other;
    }

    void step(const xml::Event& ev) {
        using xml::Kind;
        const bool is_start = ev.kind == Kind::start;
        const bool is_empty = ev.kind == Kind::empty;
        const bool is_end = ev.kind == Kind::end;
        const Tag tag = (is_start || is_empty || is_end)
                            ? classify(ev.name, xml::local_name(ev.name))
                            : Tag::other;

        // Hidden content, counted also while hidden so that nesting is followed.
        if ((is_start || is_end) && tag == Tag::hidden) {
            if (is_start)
                ++hidden_;
            else if (hidden_ > 0)
                --hidden_;
            return;
        }
        // Style definitions, also while hidden.
        if (tag == Tag::style) {
            if (is_start) {
                auto name = xml::xml_attr(ev, "name");
                current_style_ = name;
            } else if (is_end) {
                current_style_.reset();
            }
            return;
        }
        if ((is_start || is_empty) && tag == Tag::text_properties) {
            if (current_style_) map_[*current_style_] = odt_text_properties(ev);
            return;
        }
        if (hidden_ > 0) return;

        switch (ev.kind) {
            case Kind::text:
            case Kind::cdata:
                text(ev.body);
                return;
            case Kind::ref:
                if (!paras_.empty()) text(xml::resolve_xml_entity(ev.name));
                return;
            case Kind::start:
            case Kind::empty:
            case Kind::end:
                break;
            default:
                return;
        }

        if (tag == Tag::p || tag == Tag::h) {
            if (is_end) {
                if (!styles_.empty()) styles_.pop_back();
                if (!paras_.empty()) {
                    auto [kind, level] = paras_.back();
                    paras_.pop_back();
                    w_.end_paragraph(kind, level);
                }
                return;
            }
            if (!paras_.empty() && !w_.paragraph_empty()) w_.end_paragraph(ParaKind::plain);
            ParaKind kind = ParaKind::plain;
            std::uint8_t level = 0;
            if (tag == Tag::h) {
                kind = ParaKind::heading;
                level = 1;
                if (auto v = xml::xml_attr(ev, "outline-level")) {
                    auto n = parse_unsigned(util::trim_white_space(*v), 255);
                    if (n && *n > 0)
                        level = static_cast<std::uint8_t>(std::min<std::uint64_t>(*n, 6));
                }
            } else if (lists_ > 0) {
                kind = ParaKind::list_item;
            }
            if (is_empty) {
                w_.end_paragraph(kind, level);
                return;
            }
            styles_.push_back(span_style(ev));
            paras_.push_back({kind, level});
            return;
        }
        if (tag == Tag::span) {
            if (is_start && !paras_.empty())
                styles_.push_back(span_style(ev));
            else if (is_end && !styles_.empty() && !paras_.empty())
                styles_.pop_back();
            return;
        }
        if (tag == Tag::s) {
            if (is_end || paras_.empty()) return;
            std::uint64_t count = 1;
            if (auto c = xml::xml_attr_view(ev, "c", scratch_)) {
                std::string_view v = util::trim_white_space(*c);
                if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
                    std::uint64_t n = 0;
                    for (char d : v)
                        n = std::min<std::uint64_t>(n * 10 + std::uint64_t(d - '0'), k_max_spaces);
                    if (n > 0) count = n;
                }
            }
            static const std::string k_spaces(k_max_spaces, ' ');
            w_.push_text(std::string_view(k_spaces).substr(0, count), top());
            return;
        }
        if (tag == Tag::tab) {
            if (!is_end && !paras_.empty()) w_.push_char(U'\t', top());
            return;
        }
        if (tag == Tag::line_break) {
            if (!is_end && !paras_.empty()) w_.push_markup("<br>");
            return;
        }
        if (tag == Tag::image) {
            if (!is_end) w_.push_markup(k_image_markup);
            return;
        }
        if (tag == Tag::list) {
            if (is_start)
                ++lists_;
            else if (is_end && lists_ > 0)
                --lists_;
            return;
        }
        if (tag == Tag::table) {
            if (is_start) {
                if (tables_ == 0) {
                    if (!w_.paragraph_empty()) w_.end_paragraph(ParaKind::plain);
                    w_.set_in_cell(false);
                    w_.end_table();
                }
                ++tables_;
            } else if (is_end) {
                if (tables_ == 1) {
                    w_.set_in_cell(false);
                    w_.end_table();
                }
                if (tables_ > 0) --tables_;
            }
            return;
        }
        if (tag == Tag::cell) {
            if (tables_ != 1) return;
            if (is_start) {
                w_.set_in_cell(true);
            } else if (is_empty) {
                w_.set_in_cell(true);
                w_.end_cell();
                w_.set_in_cell(false);
            } else {
                w_.end_cell();
                w_.set_in_cell(false);
            }
            return;
        }
        if (tag == Tag::row && is_end && tables_ == 1) w_.end_row();
    }

    xml::Tokenizer tok_;
    LegacyHtmlWriter w_;
    StyleMap map_;
    std::optional<std::string> current_style_;
    std::vector<RunStyle> styles_;
    std::vector<std::pair<ParaKind, std::uint8_t>> paras_;
    std::uint64_t hidden_ = 0;
    std::uint64_t lists_ = 0;
    std::uint64_t tables_ = 0;
    std::string scratch_;
};

}  // namespace

RunStyle odt_text_properties(const xml::Event& tag) {
    RunStyle s;
    std::string scratch;
    if (auto v = xml::xml_attr_view(tag, "font-weight", scratch)) {
        auto n = parse_unsigned(*v, UINT32_MAX);
        s.bold = *v == "bold" || (n && *n >= 600);
    }
    if (auto v = xml::xml_attr_view(tag, "font-style", scratch))
        s.italic = *v == "italic" || *v == "oblique";
    if (auto v = xml::xml_attr_view(tag, "text-underline-style", scratch))
        s.underline = *v != "none";
    return s;
}

Result<std::string> odt_content_to_html(std::string_view content, std::uint64_t limit) {
    return OdtWalk(content, limit).run();
}

Result<std::string> convert_odt(std::string_view path) {
    auto archive = ooxml::open_ooxml_zip(path, "odt");
    if (!archive) return fail(std::move(archive.error()));
    if (auto manifest =
            ooxml::read_zip_entry(*archive, "META-INF/manifest.xml", k_manifest_limit)) {
        // Only the marker matters; invalid UTF-8 around it cannot hide it.
        if (manifest->find("encryption-data") != std::string::npos)
            return fail("odt: file is password-protected");
    }
    auto content = ooxml::read_zip_entry(*archive, "content.xml", k_output_limit);
    if (!content) return fail("odt: " + content.error());
    return odt_content_to_html(*content);
}

}  // namespace kiv::legacy
