#include "archive/extract.h"

#include <fmt/format.h>

#include "archive/compressed.h"
#include "archive/tar.h"
#include "sevenz/sevenz.h"
#include "zip/zip.h"

namespace kiv::archive {
namespace {

Error not_found(std::string_view name) {
    return fail(fmt::format("archive: entry not found: {}", name));
}
Error too_big(std::string_view name, std::uint64_t size, std::uint64_t limit) {
    return fail(
        fmt::format("archive: entry {} is {} bytes, over the {} byte limit", name, size, limit));
}

// The first member named `name` decides.
Result<std::string> tar_entry(TarState& state, std::string_view name, std::uint64_t limit) {
    for (;;) {
        auto e = next_tar_entry(state);
        if (!e) return fail(std::move(e.error()));
        if (!*e) return not_found(name);
        if ((*e)->name != name) continue;
        if ((*e)->is_dir) return fail(fmt::format("archive: {} is a folder", name));
        if ((*e)->size > limit) return too_big(name, (*e)->size, limit);
        return read_tar_entry_data(state, (*e)->size);
    }
}

constexpr std::uint64_t k_solid_work_limit = 4ull << 30;

Result<std::string> sevenz_entry(const ArchiveSource& source, std::string_view name,
                                 std::uint64_t limit) {
    auto data = archive_source_data(source);
    if (!data) return fail(std::move(data.error()));
    auto a = sevenz::sevenz_read_archive(*data);
    if (!a) return fail(std::move(a.error()));
    sevenz::name_unnamed_files(*a, source.name);
    const sevenz::SevenzFile* file = nullptr;
    for (const auto& f : a->files)
        if (f.name == name) {
            file = &f;
            break;
        }
    if (!file) return not_found(name);
    if (file->is_dir) return fail(fmt::format("archive: {} is a folder", name));
    if (file->size > limit) return too_big(name, file->size, limit);
    if (!file->has_stream) return std::string();
    if (file->offset > k_solid_work_limit)
        return fail(
            fmt::format("7z: {} starts {} bytes into a solid block, over the {} byte "
                        "work limit",
                        name, file->offset, k_solid_work_limit));
    auto reader = sevenz::sevenz_folder_decoder(*data, *a, file->folder);
    if (!reader) return fail(std::move(reader.error()));
    // Decode and drop what precedes the entry in its folder.
    char buf[64 * 1024];
    std::uint64_t left = file->offset;
    while (left > 0) {
        auto n = (*reader)->read(std::span<char>(buf, std::min<std::uint64_t>(left, sizeof buf)));
        if (!n) return fail(fmt::format("7z: decompress {}: {}", name, n.error()));
        if (*n == 0) return fail(fmt::format("7z: {} is truncated", name));
        left -= *n;
    }
    sevenz::LimitedReader entry(std::move(*reader), file->size);
    auto bytes = read_decompressed_limited(entry, name, limit, file->size);
    if (!bytes) return bytes;
    if (bytes->size() < file->size) return fail(fmt::format("7z: {} is truncated", name));
    if (file->crc && zip::crc32_of(*bytes) != *file->crc)
        return fail(fmt::format("7z: CRC mismatch in {} (corrupt archive)", name));
    return bytes;
}

}  // namespace

Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t limit) {
    auto index = archive.find(name);
    if (!index) return fail(fmt::format("zip: entry not found: {}", name));
    const zip::Entry& e = archive.entry(*index);
    // An encrypted entry is named as such rather than reported missing.
    if (e.encrypted())
        return fail(fmt::format("zip: entry {} is encrypted; passwords are not supported", name));
    if (e.uncompressed_size > limit)
        return fail(fmt::format("zip: entry {} is {} bytes, over the {} byte limit", name,
                                e.uncompressed_size, limit));
    auto reader = archive.open_entry(*index, limit + 1);
    if (!reader) return fail("zip: " + reader.error());
    std::string out(static_cast<std::size_t>(e.uncompressed_size), '\0');
    std::size_t at = 0;
    for (;;) {
        if (at == out.size()) {
            if (at > limit) break;
            out.resize(at + 1);
        }
        auto n = reader->read(std::span<char>(out.data() + at, out.size() - at));
        if (!n) return fail("zip: decompress: " + n.error());
        if (*n == 0) break;
        at += *n;
    }
    if (at > limit)
        return fail(fmt::format("zip: entry {} exceeds the {} byte limit", name, limit));
    out.resize(at);
    return out;
}

Result<std::string> extract_archive_entry(const ArchiveSource& source, std::string_view name,
                                          std::uint64_t limit) {
    auto kind = detect_archive_kind(source);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case ArchiveKind::Zip: {
            auto data = archive_source_data(source);
            if (!data) return fail(std::move(data.error()));
            if ((*data)->size() == 0) return fail(std::string(zip::k_empty_file_text));
            auto zip = zip::Archive::open(*data);
            if (!zip) return fail("zip: not a valid archive: " + zip.error());
            return read_zip_entry(*zip, name, limit);
        }
        case ArchiveKind::Tar: {
            auto reader = open_archive_source(source);
            if (!reader) return fail(std::move(reader.error()));
            TarState state = TarState::over(**reader);
            return tar_entry(state, name, limit);
        }
        case ArchiveKind::Gz:
        case ArchiveKind::Xz: {
            auto stream = open_compressed_stream(source);
            if (!stream) return fail(std::move(stream.error()));
            if (auto* tar = std::get_if<TarStream>(&*stream)) {
                TarState state = TarState::over_stream(*tar->reader);
                return tar_entry(state, name, limit);
            }
            auto& single = std::get<SingleFile>(*stream);
            if (single.name != name) return not_found(name);
            if (single.size && *single.size > limit) return too_big(name, *single.size, limit);
            return read_decompressed_limited(*single.reader, name, limit, single.size);
        }
        case ArchiveKind::SevenZ:
            return sevenz_entry(source, name, limit);
    }
    return not_found(name);
}

}  // namespace kiv::archive
