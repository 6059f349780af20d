/*
 * Reads the workbook-level parts of an xlsx package before any sheet rows stream.
 * read_xlsx_workbook takes the main part found by ooxml::find_main_part for sheet names, ids and
 * the 1904 date flag, then picks a sheet and resolves its zip entry. It then fills a string pool
 * from the shared-strings part and a number-format table from the styles part. Each part is parsed
 * by a pull loop over xml::Tokenizer events that compares local element names, so namespace
 * prefixes do not matter.
 */
#include "xlsx/workbook.h"

#include <fmt/format.h>

#include <charconv>

#include "formats/xml/helpers.h"
#include "ooxml/package.h"
#include "util/path.h"

namespace kiv::xlsx {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

using util::append_utf8;

// The four characters of an escape as hexadecimal; a leading "+" may stand for the first digit.
std::optional<std::uint32_t> escape_value(std::string_view four) {
    // A leading '+' takes the first digit's place, so "+041" yields 0x41 just as "0041" does; only
    // the first position may hold it.
    std::size_t i = four[0] == '+' ? 1 : 0;
    std::uint32_t v = 0;
    for (; i < 4; ++i) {
        char c = four[i];
        if (!is_hex(c)) return std::nullopt;
        // (c | 0x20) lowercases A-F, so "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    // Surrogate code points cannot stand alone in UTF-8, so such an escape is left undecoded.
    if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;
    return v;
}

std::string xml_error(std::string_view area, const std::string& parser_text) {
    return fmt::format("xlsx: {} xml: {}", area, parser_text);
}

struct SheetRef {
    std::string name;
    std::string id;
};

Result<void> parse_workbook(std::string_view bytes, std::vector<SheetRef>& sheets, bool& date1904) {
    xml::Tokenizer tok(bytes);
    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(xml_error("workbook", ev.error()));
        if (ev->kind == xml::Kind::eof) return {};
        // Only opening and self-closing tags carry the attributes read here; the loop ends only at
        // end of input or on a tokenizer error.
        if (ev->kind != xml::Kind::start && ev->kind != xml::Kind::empty) continue;
        std::string_view name = xml::local_name(ev->name);
        if (name == "workbookPr") {
            auto v = xml::xml_attr(*ev, "date1904");
            // Only the exact values "1" and "true" set the flag, and a later workbookPr overrides
            // an earlier one.
            date1904 = v && (*v == "1" || *v == "true");
        } else if (name == "sheet") {
            // Sheets are kept in document order, which is the order the sheet index counts; a
            // missing attribute is stored as an empty string.
            sheets.push_back(
                {xml::xml_attr(*ev, "name").value_or(""), xml::xml_attr(*ev, "id").value_or("")});
        }
    }
}

Result<void> parse_shared_strings(std::string_view bytes, sheet::StringPool& pool) {
    xml::Tokenizer tok(bytes);
    std::string buf;
    bool in_string = false, in_text = false, phonetic = false;
    std::uint64_t total = 0;
    // Text counts only inside a t element and outside an rPh phonetic run. A piece that would push
    // the string past k_max_shared_string is dropped whole, while later smaller pieces may still
    // be added.
    auto take = [&](std::string_view piece) {
        if (!in_text || phonetic) return;
        if (buf.size() + piece.size() > k_max_shared_string) return;
        buf += piece;
    };
    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(xml_error("sharedStrings", ev.error()));
        switch (ev->kind) {
            case xml::Kind::eof:
                return {};
            case xml::Kind::start:
            case xml::Kind::empty: {
                std::string_view name = xml::local_name(ev->name);
                bool empty = ev->kind == xml::Kind::empty;
                if (name == "si") {
                    buf.clear();
                    // A self-closing si has no end event, so its empty string is pushed here to
                    // keep pool indexes in step with the si order.
                    if (empty) {
                        pool.push("");
                        in_string = false;
                    } else {
                        in_string = true;
                    }
                } else if (name == "t") {
                    // A t is read only inside an si; a self-closing t adds nothing.
                    in_text = !empty && in_string;
                } else if (name == "rPh") {
                    phonetic = !empty;
                }
                break;
            }
            case xml::Kind::end: {
                std::string_view name = xml::local_name(ev->name);
                if (name == "t") {
                    in_text = false;
                } else if (name == "rPh") {
                    phonetic = false;
                } else if (name == "si") {
                    // Escapes are decoded once over all the joined runs after entities were
                    // resolved, so the total counts decoded bytes.
                    std::string s = unescape_xstring(buf);
                    pool.push(s);
                    in_string = false;
                    total += s.size();
                    // Once the decoded total passes k_max_shared_total, the rest of the part is
                    // skipped and the call succeeds with the strings pushed so far, including the
                    // one that crossed the limit.
                    if (total > k_max_shared_total) return {};
                }
                break;
            }
            case xml::Kind::text:
            case xml::Kind::cdata:
                take(ev->body);
                break;
            case xml::Kind::ref:
                take(xml::resolve_xml_entity(ev->name));
                break;
            default:
                break;
        }
    }
}

Result<void> parse_styles(std::string_view bytes,
                          std::vector<std::pair<std::uint32_t, std::string>>& custom,
                          std::vector<std::uint32_t>& cell_formats) {
    xml::Tokenizer tok(bytes);
    bool in_cell_xfs = false;
    for (;;) {
        auto ev = tok.next();
        if (!ev) return fail(xml_error("styles", ev.error()));
        if (ev->kind == xml::Kind::eof) return {};
        std::string_view name = xml::local_name(ev->name);
        // End tags are handled before the start/empty filter so that leaving cellXfs clears the
        // flag.
        if (ev->kind == xml::Kind::end) {
            if (name == "cellXfs") in_cell_xfs = false;
            continue;
        }
        if (ev->kind != xml::Kind::start && ev->kind != xml::Kind::empty) continue;
        if (name == "numFmt") {
            auto id = numfmt_id_attr(*ev);
            auto code = xml::xml_attr(*ev, "formatCode");
            // A numFmt lacking either a valid id or a formatCode is skipped.
            if (id && code) custom.emplace_back(*id, std::move(*code));
        } else if (name == "cellXfs") {
            // A self-closing cellXfs has no children, so it leaves the flag false.
            in_cell_xfs = ev->kind == xml::Kind::start;
        } else if (name == "xf" && in_cell_xfs) {
            // Only xf elements under cellXfs are numbered, so an xf's position here is the style
            // index that cells refer to; a missing or invalid numFmtId becomes 0.
            cell_formats.push_back(numfmt_id_attr(*ev).value_or(0));
        }
    }
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    text = util::trim_white_space(text);
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars must consume the whole text and fails on overflow, so "12x", "++1" (one '+'
    // already removed) and values over 2^64-1 give nothing.
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> numfmt_id_attr(const xml::Event& tag) {
    auto v = xml::xml_attr(tag, "numFmtId");
    if (!v) return std::nullopt;
    auto n = parse_unsigned(*v);
    // Values above 0xFFFFFFFF are refused rather than truncated.
    if (!n || *n > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::string unescape_xstring(std::string_view text) {
    std::size_t at = text.find("_x");
    // Without any "_x" the text is returned as one copy, without building it piece by piece.
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (at != std::string_view::npos) {
        out.append(text.substr(pos, at - pos));
        std::optional<std::uint32_t> cp;
        // An escape needs seven characters, "_x", four digits and a closing '_' at offset 6; a
        // shorter tail such as "_x004" stays as written.
        if (text.size() - at >= 7 && text[at + 6] == '_') cp = escape_value(text.substr(at + 2, 4));
        // After a failed escape only "_x" is copied and scanning resumes right after it, so
        // "_xZZZZ_x0042_" still decodes its second escape; after a decoded one it resumes past the
        // closing '_', so "_x005F_x0041_" is not decoded twice.
        if (cp) {
            append_utf8(out, *cp);
            pos = at + 7;
        } else {
            out += "_x";
            pos = at + 2;
        }
        at = text.find("_x", pos);
    }
    out.append(text.substr(pos));
    return out;
}

Result<XlsxWorkbook> read_xlsx_workbook(const zip::Archive& archive, std::uint64_t sheet) {
    ooxml::PackagePart main = ooxml::find_main_part(archive, "xl/workbook.xml");
    auto wb_bytes = ooxml::read_part(archive, main.path);
    if (!wb_bytes) return fail(wb_bytes.error());

    std::vector<SheetRef> sheets;
    bool date1904 = false;
    if (auto r = parse_workbook(*wb_bytes, sheets, date1904); !r) return fail(r.error());
    // The workbook bytes are released before the possibly large shared-strings part is read.
    wb_bytes->clear();
    wb_bytes->shrink_to_fit();
    if (sheets.empty()) return fail("xlsx: workbook has no sheets");

    // An index past the end chooses the last sheet: with 3 sheets, index 7 gives 2.
    const std::size_t chosen = sheet < sheets.size() ? sheet : sheets.size() - 1;
    std::string part;
    if (auto t = ooxml::rel_target_by_id(main, sheets[chosen].id)) {
        part = std::move(*t);
    } else {
        // When the sheet's id has no relationship, the entry is guessed from its position (index 0
        // gives worksheets/sheet1.xml), resolved against the main part's folder or used unresolved
        // if that fails.
        std::string guess = fmt::format("worksheets/sheet{}.xml", chosen + 1);
        part = ooxml::resolve_part_path(main.folder, guess).value_or(guess);
    }

    XlsxWorkbook wb;
    std::string ss_name = ooxml::part_by_rel_type(main, "/sharedStrings", "sharedStrings.xml");
    // A shared-strings part that cannot be read is treated as absent and leaves the pool empty;
    // only an XML error fails the call.
    if (auto ss = ooxml::read_part(archive, ss_name)) {
        if (auto r = parse_shared_strings(*ss, wb.strings); !r) return fail(r.error());
    }

    std::vector<std::pair<std::uint32_t, std::string>> custom;
    std::vector<std::uint32_t> cell_formats;
    std::string st_name = ooxml::part_by_rel_type(main, "/styles", "styles.xml");
    if (auto st = ooxml::read_part(archive, st_name)) {
        if (auto r = parse_styles(*st, custom, cell_formats); !r) return fail(r.error());
    } else {
        custom.clear();
        cell_formats.clear();
    }
    // The date1904 flag goes into the compiled table, so date formats use the workbook's date
    // system.
    wb.formats = numfmt::compile_numfmts(custom, std::move(cell_formats), date1904);

    // find_zip_entry yields the name as stored, which may differ in case from part. This error and
    // a failed main-part read come back without the "xlsx: " prefix that the XML errors carry.
    auto entry = ooxml::find_zip_entry(archive, part);
    if (!entry) return fail(fmt::format("zip: entry not found: {}", part));
    wb.sheet_entry = std::move(*entry);
    wb.sheet_names.reserve(sheets.size());
    for (SheetRef& s : sheets) wb.sheet_names.push_back(std::move(s.name));
    return wb;
}

}  // namespace kiv::xlsx
