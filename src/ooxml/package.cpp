/*
 * Opens OOXML zip packages and reads their parts and relationship parts. When zip::open_zip fails,
 * open_ooxml_zip looks at the file's first eight bytes to say why. find_main_part follows the root
 * "_rels/.rels" to the main part and loads that part's relationships, and resolve_part_path joins
 * each Target onto the folder of the part that holds it. Part reads go through find_zip_entry,
 * which tolerates backslashes and case, and then read_zip_entry, which checks the declared size
 * before inflating and catches data that runs past it. Failures come back as text, and the
 * functions keep no state between calls.
 */
#include "ooxml/package.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>

#include "formats/xml/helpers.h"
#include "formats/xml/tokenizer.h"
#include "kind/kind.h"
#include "util/file.h"
#include "util/give_up.h"

namespace kiv::ooxml {

namespace {

// (folder, name) of a part name: split at the last "/"; a lone leading "/" gives no folder.
std::pair<std::string_view, std::string_view> split_part(std::string_view path) {
    std::size_t slash = path.rfind('/');
    // With no slash the folder is empty and the whole path is the name.
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A missing part and bad XML both give an empty list, so callers cannot tell absence from damage;
// this is what lets find_main_part and read_part_rels never fail.
std::vector<Relationship> rels_or_empty(const zip::Archive& archive, std::string_view name) {
    auto bytes = read_part(archive, name);
    if (!bytes) return {};
    auto rels = parse_rels(*bytes);
    if (!rels) return {};
    return std::move(*rels);
}

}  // namespace

// The file's head is read only after open_zip fails. The checks run in order: empty file, OLE2
// signature, truncated zip, then open_zip's own text.
Result<zip::Archive> open_ooxml_zip(std::string_view path, std::string_view label) {
    auto archive = zip::open_zip(path);
    if (archive) return std::move(*archive);
    const std::string& e = archive.error();
    std::array<unsigned char, 8> head{};
    // A failed read_head counts as zero bytes read, the same as an empty file.
    std::size_t n = kind::read_head(path, head).value_or(0);
    // Zero bytes alone could mean an unreadable file, so the empty-file text needs the file to be
    // confirmed as an empty regular file.
    if (n == 0 && util::is_empty_regular_file(path))
        return fail(fmt::format("{}: the file is empty (0 bytes)", label));
    static constexpr unsigned char k_ole2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // All eight bytes must be present and must match.
    if (n == 8 && std::memcmp(head.data(), k_ole2, 8) == 0)
        return fail(fmt::format("{}: file is password-protected (encrypted Office file)", label));
    // Both tests are needed: the bytes must start like a zip and open_zip's error must name the
    // missing end record. A zip-looking file that fails for another reason gets the generic text.
    if (n >= 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04 &&
        e.find("EOCD") != std::string::npos)
        return fail(fmt::format(
            "{}: the file is incomplete: it ends before its table of contents. It may still be "
            "downloading or copying, or was cut short",
            label));
    // Fallback: the label prefixed to open_zip's error unchanged.
    return fail(fmt::format("{}: {}", label, e));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". Both "book.xml" and "/book.xml" give
// "_rels/book.xml.rels", because a lone leading slash leaves an empty folder.
std::string rels_part_name(std::string_view part_name) {
    auto [folder, name] = split_part(part_name);
    if (folder.empty()) return fmt::format("_rels/{}.rels", name);
    return fmt::format("{}/_rels/{}.rels", folder, name);
}

PackagePart find_main_part(const zip::Archive& archive, std::string_view default_name) {
    PackagePart part;
    std::optional<std::string> path;
    for (const Relationship& r : rels_or_empty(archive, "_rels/.rels")) {
        // Matching on the suffix accepts any namespace URI before "/officeDocument".
        if (!ends_with(r.type, "/officeDocument")) continue;
        // If this Target climbs above the root, path stays empty and the break still ends the
        // loop, so default_name is used and later officeDocument entries are not tried.
        path = resolve_part_path("", r.target);
        break;  // only the first one is tried
    }
    part.path = path ? std::move(*path) : std::string(default_name);
    // The folder comes from the final path, resolved or default, which has no leading slash when
    // resolved.
    part.folder = std::string(split_part(part.path).first);
    part.rels = rels_or_empty(archive, rels_part_name(part.path));
    return part;
}

Result<std::vector<Relationship>> parse_rels(std::string_view bytes) {
    std::vector<Relationship> out;
    xml::Tokenizer tok(bytes);
    for (;;) {
        auto ev = tok.next();
        // One tokenizer error discards the whole list; there is no partial result.
        if (!ev) return fail(fmt::format("rels xml: {}", ev.error()));
        if (ev->kind == xml::Kind::eof) break;
        // Only start tags and empty-element tags can be relationships; end tags and text are
        // skipped.
        if (ev->kind != xml::Kind::start && ev->kind != xml::Kind::empty) continue;
        // local_name drops any prefix, so "pr:Relationship" counts.
        if (xml::local_name(ev->name) != "Relationship") continue;
        // Only TargetMode exactly "External" drops an entry; an absent or other value keeps it.
        if (xml::xml_attr(*ev, "TargetMode") == std::optional<std::string>("External")) continue;
        // Missing attributes become empty strings instead of dropping the entry.
        out.push_back(Relationship{xml::xml_attr(*ev, "Id").value_or(""),
                                   xml::xml_attr(*ev, "Target").value_or(""),
                                   xml::xml_attr(*ev, "Type").value_or("")});
    }
    return out;
}

std::optional<std::string> resolve_part_path(std::string_view base_folder,
                                             std::string_view target) {
    std::vector<std::string_view> segs;
    // Calls each on every segment between slashes, including the empty ones from leading, doubled
    // or trailing slashes. It stops early and returns false when each does.
    auto split = [](std::string_view s, auto&& each) {
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = s.find('/', start);
            std::string_view seg =
                s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
            if (!each(seg)) return false;
            if (slash == std::string_view::npos) return true;
            start = slash + 1;
        }
    };
    // A Target that starts with "/" ignores the base folder and starts from the root.
    if (target.empty() || target[0] != '/') {
        // Base segments are kept as written apart from empty ones; "." and ".." in the base are
        // not interpreted, so "a/../b" plus "c" gives "a/../b/c".
        split(base_folder, [&](std::string_view seg) {
            if (!seg.empty()) segs.push_back(seg);
            return true;
        });
    }
    bool ok = split(target, [&](std::string_view seg) {
        if (seg.empty() || seg == ".") return true;
        if (seg == "..") {
            // A ".." with nothing left to pop fails the whole resolution. For example, base "xl"
            // with "../../x.xml": the first ".." pops "xl" and the second fails.
            if (segs.empty()) return false;
            segs.pop_back();
            return true;
        }
        segs.push_back(seg);
        return true;
    });
    if (!ok) return std::nullopt;
    // Joined with "/" and no leading slash; the result may be "", as for base "xl" with "..".
    std::string out;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (i) out += '/';
        out += segs[i];
    }
    return out;
}

std::optional<std::string> rel_target_by_id(const PackagePart& part, std::string_view id) {
    for (const Relationship& r : part.rels) {
        // Ids compare case-sensitively, and only the first matching relationship is used.
        if (r.id != id) continue;
        if (auto p = resolve_part_path(part.folder, r.target)) return p;
        // An unresolvable Target is returned as written, not as nothing.
        return r.target;
    }
    return std::nullopt;
}

std::string part_by_rel_type(const PackagePart& part, std::string_view type_suffix,
                             std::string_view default_name) {
    // The default is resolved like a Target: folder "xl" with "styles.xml" gives "xl/styles.xml".
    std::string_view chosen = default_name;
    for (const Relationship& r : part.rels) {
        if (ends_with(r.type, type_suffix)) {
            chosen = r.target;
            break;
        }
    }
    if (auto p = resolve_part_path(part.folder, chosen)) return std::move(*p);
    return std::string(chosen);
}

std::vector<Relationship> read_part_rels(const zip::Archive& archive, std::string_view part_name) {
    // Targets resolve against the folder of part_name itself, so "ppt/slides/slide1.xml" uses
    // "ppt/slides".
    std::string_view folder = split_part(part_name).first;
    std::vector<Relationship> out;
    // The loop runs over a temporary vector, so its entries can be rewritten and moved out.
    for (Relationship& r : rels_or_empty(archive, rels_part_name(part_name))) {
        auto p = resolve_part_path(folder, r.target);
        if (!p) continue;
        r.target = std::move(*p);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::string> find_zip_entry(const zip::Archive& archive, std::string_view name) {
    // An exact match avoids the linear scan.
    if (archive.find(name)) return std::string(name);
    // Folds ASCII A to Z only.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const zip::Entry& e : archive.entries()) {
        // Mapping a backslash to a slash keeps the length, so a length mismatch rules an entry
        // out. Only the stored name's backslashes are mapped, not the query's.
        if (e.name.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = e.name[i] == '\\' ? '/' : e.name[i];
            same = fold(c) == fold(name[i]);
        }
        if (same) return std::string(e.name);
    }
    return std::nullopt;
}

Result<std::string> read_part(const zip::Archive& archive, std::string_view name) {
    std::optional<std::string> stored = find_zip_entry(archive, name);
    // With no match, the name as asked goes through, so the not-found error names what the caller
    // asked for.
    return read_zip_entry(archive, stored ? std::string_view(*stored) : name, k_part_limit);
}

Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t limit) {
    std::optional<std::size_t> index = archive.find(name);
    const std::string not_found = fmt::format("zip: entry not found: {}", name);
    if (!index) return fail(not_found);
    // The size comes from the entry record and is checked before any data is inflated.
    const std::uint64_t declared = archive.entry(*index).uncompressed_size;
    if (declared > limit)
        return fail(fmt::format("zip: entry {} is {} bytes, over the {} byte limit", name, declared,
                                limit));
    // One byte of room past the limit shows an entry whose data lies about its size.
    auto reader = archive.open_entry(*index, limit + 1);
    // An entry that cannot be opened is reported as not found.
    if (!reader) return fail(not_found);
    std::string out;
    out.reserve(declared);
    // Chunk size used once the declared size has been read.
    std::size_t step = 64 * 1024;
    bool probed = false;
    for (;;) {
        // Checked before each chunk so that a long read can be abandoned.
        if (util::given_up()) return fail(std::string(util::k_given_up_text));
        std::size_t at = out.size();
        if (at == declared && !probed) {
            // The declared size is reached: one byte of room tells the end from an entry that
            // lies about its size, without doubling the string's room for the usual end.
            probed = true;
            char probe;
            auto n = reader->read(std::span<char>(&probe, 1));
            if (!n) return fail(fmt::format("zip: decompress: {}", n.error()));
            // No byte past the declared size: the normal end.
            if (*n == 0) break;
            // An extra byte is kept, and reading goes on in chunks to measure the overrun.
            out.push_back(probe);
            continue;
        }
        // Before the declared size, only the rest of it is requested; after it, whole chunks are.
        std::uint64_t room = at < declared ? declared - at : step;
        // Also capped so that out never passes limit + 1. Example: declared 10 and limit 100 reads
        // 10, probes 1, then min(65536, 101 - 11) = 90, then 0, which stops with 101 bytes.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::min<std::uint64_t>(step, room),
                                    limit + 1 - std::min<std::uint64_t>(limit + 1, at)));
        if (want == 0) break;
        // Inflated straight into the string's new room, which is never zero-filled first (that
        // fill cost as much as a sixth of reading a large part).
        std::optional<std::string> error;
        std::size_t got = 0;
        // The callback returns the string's new length; on error it keeps only the first at bytes.
        out.resize_and_overwrite(at + want, [&](char* data, std::size_t) noexcept {
            auto n = reader->read(std::span<char>(data + at, want));
            if (!n) {
                error = std::move(n.error());
                return at;
            }
            got = *n;
            return at + got;
        });
        if (error) return fail(fmt::format("zip: decompress: {}", *error));
        // A read of zero bytes means the stream has ended.
        if (got == 0) break;
    }
    // Only data longer than its declared size can get here, as in the 101-byte example.
    if (out.size() > limit)
        return fail(fmt::format("zip: entry {} exceeds the {} byte limit", name, limit));
    return out;
}

}  // namespace kiv::ooxml
