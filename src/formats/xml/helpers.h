// The small helpers every XML reader of office packages shares: references, attributes, HTML
// escaping, Windows-1252 text and the inline-picture test. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "formats/xml/tokenizer.h"

namespace kiv::xml {

// The text of one reference, given the bytes between "&" and ";": lt gt amp apos quot, and
// "#N" / "#xN" (lower-case x; one optional "+" after it; at most 32 bits) when N is a Unicode
// scalar value, U+0000 included. Anything else (nbsp, "#X41", "#-1", "#xD800") gives "".
std::string resolve_xml_entity(std::string_view name);
// The same, appended to `out`; false (and `out` unchanged) when the name is not recognised.
bool append_xml_entity(std::string& out, std::string_view name);

// "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;"; quotes and all else unchanged.
std::string escape_html_text(std::string_view text);
void append_html_text(std::string& out, std::string_view text);

// The attribute-value normalisation of XML 1.0 for CDATA attributes: tab, line feed and
// carriage return become a space (CR LF one space) and references are resolved. When a
// reference cannot be resolved (unknown name, "&" without ";") the raw value comes back
// unchanged. Returns `raw` itself when there is nothing to do, else a view of `scratch`.
std::string_view normalize_attr_value(std::string_view raw, std::string& scratch);

// The value of the first well-formed attribute of a start or empty-element tag whose local
// name (after the last ":") equals `name`, normalised as above; nothing when there is none.
std::optional<std::string> xml_attr(const Event& tag, std::string_view name);
// The same without allocating: a view into the tag when the value needs no normalisation,
// else into `scratch`. Valid while both the event and `scratch` are.
std::optional<std::string_view> xml_attr_view(const Event& tag, std::string_view name,
                                              std::string& scratch);

// One code point per byte, as UTF-8: Latin-1, except 0x80-0x9F through the WHATWG
// windows-1252 table (0x81 0x8D 0x8F 0x90 0x9D keep their own value). Never fails.
std::string decode_windows_1252(std::string_view bytes);

}  // namespace kiv::xml
