// OOXML package access: the one place that opens an xlsx, xlsb, docx or pptx zip package,
// explains why a file that should be one is not, finds the main part, reads and resolves
// relationship parts, finds entries by name and reads a part whole under a byte limit.
//
// Every function returns a value or an "area: detail" text; nothing here panics on package
// content. An open zip::Archive is immutable, so a package may be read from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "zip/zip.h"

namespace kiv::ooxml {

inline constexpr std::uint64_t k_part_limit = 268435456;  // 256 MiB per part read whole

struct Relationship {
    std::string id;
    std::string target;  // as written, or resolved where a function says so
    std::string type;
    bool operator==(const Relationship&) const = default;
};

struct PackagePart {
    std::string path;                // full entry name of the main part
    std::string folder;              // path before its last "/" ("" at the root)
    std::vector<Relationship> rels;  // Targets as written
};

// Opens the package through zip::open_zip. Errors start with `label`: the password-protected
// text for an OLE2 file (an encrypted Office document), the incomplete-file text for a zip cut
// short before its central directory, else "{label}: {open_zip's text}".
Result<zip::Archive> open_ooxml_zip(std::string_view path, std::string_view label);

// The main part from "_rels/.rels" (its first officeDocument relationship), else
// `default_name`, with the main part's relationships. Never fails.
PackagePart find_main_part(const zip::Archive& archive, std::string_view default_name);

// A relationship part's relationships in document order; "rels xml: {parser text}" on bad XML.
Result<std::vector<Relationship>> parse_rels(std::string_view bytes);

// Joins a Target to the folder of the part that holds it; nothing when it climbs above the root.
std::optional<std::string> resolve_part_path(std::string_view base_folder, std::string_view target);

// The resolved Target of the relationship with exactly this Id (as written when it cannot be
// resolved), or nothing.
std::optional<std::string> rel_target_by_id(const PackagePart& part, std::string_view id);

// The resolved Target of the first relationship whose Type ends with `type_suffix`, else
// `default_name` resolved against the part's folder.
std::string part_by_rel_type(const PackagePart& part, std::string_view type_suffix,
                             std::string_view default_name);

// The relationships of any part, Targets resolved (unresolvable ones dropped); empty on any
// failure.
std::vector<Relationship> read_part_rels(const zip::Archive& archive, std::string_view part_name);

// The stored name of `name`: exact, else the first entry equal after "\" -> "/" and ASCII case
// folding.
std::optional<std::string> find_zip_entry(const zip::Archive& archive, std::string_view name);

// A part whole (looked up with find_zip_entry), at most k_part_limit bytes.
Result<std::string> read_part(const zip::Archive& archive, std::string_view name);

// The entry with exactly this name, whole, at most `limit` bytes. Errors: "zip: entry not
// found: {}", "zip: entry {} is {} bytes, over the {} byte limit", "zip: decompress: {}",
// "zip: entry {} exceeds the {} byte limit".
Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t limit);

// "{folder}/_rels/{name}.rels", or "_rels/{name}.rels" at the root.
std::string rels_part_name(std::string_view part_name);

}  // namespace kiv::ooxml
