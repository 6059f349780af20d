#include "server/meta.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "iwork/iwa.h"
#include "kind/kind.h"
#include "legacy/refine.h"
#include "server/paths.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/path.h"
#include "zip/zip.h"

namespace kiv::server {

namespace {

// The name of the first preview picture of an iWork package that is present and opens, at the
// zip's top or else in its package folder (a zip of the folder); any failure (a folder package,
// not a zip, a damaged entry) only means there is none.
std::optional<std::string> iwork_preview(std::string_view path) {
    auto archive = zip::open_zip(path);
    if (!archive) return std::nullopt;
    const std::string folder = iwork::zip_package_folder(*archive);
    for (const std::string& in : {std::string(), folder}) {
        for (std::string_view name :
             {"preview.jpg", "QuickLook/Thumbnail.jpg", "preview-web.jpg"}) {
            std::string entry = in + std::string(name);
            auto index = archive->find(entry);
            if (index && archive->open_entry(*index)) return entry;
        }
        if (folder.empty()) break;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> api_meta(std::string_view path) {
    auto c = util::to_c_path(path);
    if (!c) return fail("meta: " + c.error());
    struct stat st {};
    if (::stat(c->c_str(), &st) != 0) return fail("meta: " + util::os_error_text(errno));
    auto kind = kind::detect_kind(path);
    if (!kind) return fail("meta: detect: " + kind.error());

    PathSplit split = split_path(path);
    bool refine = false;
    std::optional<std::string> preview;
    if (*kind == kind::FileKind::iwork)
        preview = iwork_preview(path);
    else if (*kind == kind::FileKind::doc)
        refine = legacy::textutil_available();

    std::string out;
    out.reserve(256 + path.size() * 3);
    out += "{\"kind\":";
    util::append_json_string(out, kind::kind_name(*kind));
    out += ",\"name\":";
    util::append_json_string(out, util::lossy_utf8(split.name ? *split.name : path));
    out += ",\"path\":";
    util::append_json_string(out, util::lossy_utf8(path));
    out += ",\"parent\":";
    util::append_json_string(out, util::lossy_utf8(split.parent.value_or("")));
    out += ",\"ext\":";
    util::append_json_string(out, util::lower_extension(path));
    fmt::format_to(std::back_inserter(out), ",\"size\":{},\"v\":", std::uint64_t(st.st_size));
    // A package folder's version is that of its Index files.
    struct stat versioned = st;
    util::fold_package_folder(path, versioned);
    util::append_json_string(out, util::version_stamp(versioned));
    out += refine ? ",\"refine\":true,\"preview\":" : ",\"refine\":false,\"preview\":";
    if (preview)
        util::append_json_string(out, *preview);
    else
        out += "null";
    // A path that is not UTF-8 is written above as text; its bytes follow so that the page
    // names the same file again.
    util::append_exact_member(out, "xpath", path);
    util::append_exact_member(out, "xparent", split.parent.value_or(""));
    out += '}';
    return out;
}

std::optional<std::string> watch_meta(const std::string& path) {
    auto r = api_meta(path);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace kiv::server
