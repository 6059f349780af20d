#include "archive/extract.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "archive/compressed.h"
#include "archive/tar.h"
#include "sevenz/sevenz.h"
#include "util/give_up.h"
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

// A hard link whose target is itself a link is followed this many times at most: each step is
// one more pass over the archive (by decompressing it again for a stream), and the tar writers
// always link to a name that has the bytes.
constexpr int k_max_link_steps = 4;

// The bytes of the hard link `name`, which stands for the last member named `target` before its
// `before`th member (as extracting the archive leaves them on disk); `start` begins a pass over
// the archive from its first member.
template <typename Start>
Result<std::string> linked_tar_entry(Start& start, std::string_view name, std::string target,
                                     std::uint64_t before, std::uint64_t limit,
                                     const HeadCheck& check) {
    for (int step = 0; step < k_max_link_steps; ++step) {
        auto state = start();
        if (!state) return fail(std::move(state.error()));
        std::optional<TarEntry> found;
        std::uint64_t found_at = 0;
        std::optional<std::string> bytes;
        bool ended = false;
        for (std::uint64_t i = 0; i < before && !ended; ++i) {
            auto e = next_tar_entry(**state);
            if (!e) return fail(std::move(e.error()));
            ended = !*e;  // (the archive changed since the first pass)
            if (ended || !same_tar_path((*e)->name, target)) continue;
            // Only the last one counts: the bytes of an earlier one are dropped first.
            found = std::move(**e);
            found_at = i;
            bytes.reset();
            if (!found->is_dir && !found->link && found->size <= limit) {
                auto data = read_tar_entry_data(**state, found->size);
                if (!data) return fail(std::move(data.error()));
                bytes = std::move(*data);
            }
        }
        if (!found) {
            // Said apart from a missing one: a target that comes later is a damaged archive
            // (or one written in an order no extractor follows).
            for (std::uint64_t i = before; !ended; ++i) {
                auto e = next_tar_entry(**state);
                ended = !e || !*e;
                if (!ended && i > before && same_tar_path((*e)->name, target))
                    return fail(fmt::format(
                        "tar: hard link {}: its target {} comes after it in the archive", name,
                        target));
            }
            return fail(fmt::format("tar: hard link {}: its target {} is not in the archive", name,
                                    target));
        }
        if (found->is_dir) return fail(fmt::format("archive: {} is a folder", name));
        if (!found->link) {
            if (found->size > limit) return too_big(name, found->size, limit);
            if (check)
                if (auto r = check(std::string_view(*bytes).substr(0, k_kind_head_bytes)); !r)
                    return fail(std::move(r.error()));
            return std::move(*bytes);
        }
        target = std::move(*found->link);
        before = found_at;
    }
    return fail(
        fmt::format("tar: hard link {}: more than {} links in a row", name, k_max_link_steps));
}

// The first member named `name` decides; a hard link gives the bytes of the member it stands
// for. `start` begins a pass over the archive from its first member.
template <typename Start>
Result<std::string> tar_entry(Start& start, std::string_view name, std::uint64_t limit,
                              const HeadCheck& check) {
    auto state = start();
    if (!state) return fail(std::move(state.error()));
    for (std::uint64_t index = 0;; ++index) {
        auto e = next_tar_entry(**state);
        if (!e) return fail(std::move(e.error()));
        if (!*e) return not_found(name);
        if ((*e)->name != name) continue;
        if ((*e)->is_dir) return fail(fmt::format("archive: {} is a folder", name));
        if ((*e)->link)
            return linked_tar_entry(start, name, std::move(*(*e)->link), index, limit, check);
        if ((*e)->size > limit) return too_big(name, (*e)->size, limit);
        return read_tar_entry_data(**state, (*e)->size, check);
    }
}

constexpr std::uint64_t k_solid_work_limit = 4ull << 30;

Result<std::string> sevenz_entry(const ArchiveSource& source, std::string_view name,
                                 std::uint64_t limit, const HeadCheck& check) {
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
    if (!file->has_stream) {
        if (check)
            if (auto r = check({}); !r) return fail(std::move(r.error()));
        return std::string();
    }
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
        if (util::given_up()) return fail(std::string(util::k_given_up_text));
        auto n = (*reader)->read(std::span<char>(buf, std::min<std::uint64_t>(left, sizeof buf)));
        if (!n) return fail(fmt::format("7z: decompress {}: {}", name, n.error()));
        if (*n == 0) return fail(fmt::format("7z: {} is truncated", name));
        left -= *n;
    }
    sevenz::LimitedReader entry(std::move(*reader), file->size);
    auto bytes = read_decompressed_limited(entry, name, limit, file->size, check);
    if (!bytes) return bytes;
    if (bytes->size() < file->size) return fail(fmt::format("7z: {} is truncated", name));
    if (file->crc && zip::crc32_of(*bytes) != *file->crc)
        return fail(fmt::format("7z: CRC mismatch in {} (corrupt archive)", name));
    return bytes;
}

}  // namespace

Result<std::string> read_zip_entry(const zip::Archive& archive, std::string_view name,
                                   std::uint64_t limit, const HeadCheck& check) {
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
    // Room for the declared size and the one byte that tells an entry longer than it says from
    // its end, so that the end never grows the string (a copy of the whole entry, twice its
    // size at once). Inflated straight into that room, never zero-filled first, in pieces, so
    // that a reading whose asker has gone ends within one of them.
    // The first bytes, when they are to be checked, come alone.
    constexpr std::uint64_t k_piece = 8 << 20;
    std::string out;
    out.reserve(static_cast<std::size_t>(e.uncompressed_size) + 1);
    bool checked = !check;
    for (;;) {
        if (util::given_up()) return fail(std::string(util::k_given_up_text));
        const std::size_t at = out.size();
        if (!checked && (at >= k_kind_head_bytes || at > limit)) {
            checked = true;
            if (auto r = check(out); !r) return fail(std::move(r.error()));
        }
        if (at > limit) break;
        std::uint64_t want = std::min<std::uint64_t>(k_piece, limit + 1 - at);
        if (out.capacity() > at) want = std::min<std::uint64_t>(want, out.capacity() - at);
        if (!checked) want = std::min<std::uint64_t>(want, k_kind_head_bytes - at);
        Result<std::size_t> n = 0;
        out.resize_and_overwrite(at + want, [&](char* data, std::size_t) {
            n = reader->read(std::span<char>(data + at, static_cast<std::size_t>(want)));
            return at + (n ? *n : 0);
        });
        if (!n) return fail("zip: decompress: " + n.error());
        if (*n == 0) break;
    }
    if (!checked)
        if (auto r = check(out); !r) return fail(std::move(r.error()));
    if (out.size() > limit)
        return fail(fmt::format("zip: entry {} exceeds the {} byte limit", name, limit));
    return out;
}

// The zip directory of a source, with the texts an empty or damaged zip is answered with.
static Result<zip::Archive> open_zip(const ArchiveSource& source) {
    auto data = archive_source_data(source);
    if (!data) return fail(std::move(data.error()));
    if ((*data)->size() == 0) return fail(std::string(zip::k_empty_file_text));
    auto zip = zip::Archive::open(*data);
    if (!zip) return fail("zip: not a valid archive: " + zip.error());
    return zip;
}

Result<std::string> extract_archive_entry(const ArchiveSource& source, std::string_view name,
                                          std::uint64_t limit, const HeadCheck& check) {
    auto kind = detect_archive_kind(source);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case ArchiveKind::Zip: {
            auto zip = open_zip(source);
            if (!zip) return fail(std::move(zip.error()));
            return read_zip_entry(*zip, name, limit, check);
        }
        case ArchiveKind::Tar: {
            auto reader = open_archive_source(source);
            if (!reader) return fail(std::move(reader.error()));
            // Every pass reads the same open file from its start.
            TarState state;
            auto start = [&]() -> Result<TarState*> {
                (*reader)->seek(0);
                state = TarState::over(**reader);
                return &state;
            };
            return tar_entry(start, name, limit, check);
        }
        case ArchiveKind::Gz:
        case ArchiveKind::Xz: {
            auto stream = open_compressed_stream(source);
            if (!stream) return fail(std::move(stream.error()));
            if (auto* tar = std::get_if<TarStream>(&*stream)) {
                // A stream is read forward only: a pass after the first decompresses it again
                // (the decoder before it freed first).
                std::unique_ptr<CappedReader> current = std::move(tar->reader);
                bool fresh = true;
                TarState state;
                auto start = [&]() -> Result<TarState*> {
                    if (!fresh) {
                        current.reset();
                        auto again = open_compressed_stream(source);
                        if (!again) return fail(std::move(again.error()));
                        auto* next = std::get_if<TarStream>(&*again);
                        if (!next) return fail("archive: file changed while it was read");
                        current = std::move(next->reader);
                    }
                    fresh = false;
                    state = TarState::over_stream(*current);
                    return &state;
                };
                return tar_entry(start, name, limit, check);
            }
            auto& single = std::get<SingleFile>(*stream);
            if (single.name != name) return not_found(name);
            if (single.size && *single.size > limit) return too_big(name, *single.size, limit);
            return read_decompressed_limited(*single.reader, name, limit, single.size, check);
        }
        case ArchiveKind::SevenZ:
            return sevenz_entry(source, name, limit, check);
    }
    return not_found(name);
}

namespace {

// Marks in `found` the first member of each of `names` (as extracting takes the first one):
// true when it holds bytes, false for a folder. Stops once every name is decided.
class MemberMarks {
  public:
    MemberMarks(std::span<const std::string_view> names, std::vector<std::optional<bool>>& found)
        : found_(found), left_(names.size()) {
        found_.assign(names.size(), std::nullopt);
        for (std::size_t i = 0; i < names.size(); ++i) index_.try_emplace(names[i], i);
        left_ = index_.size();
    }
    // False once every name is decided.
    bool see(std::string_view name, bool is_dir) {
        auto it = index_.find(name);
        if (it != index_.end() && !found_[it->second]) {
            found_[it->second] = !is_dir;
            --left_;
        }
        return left_ > 0;
    }
    bool done() const { return left_ == 0; }

  private:
    std::vector<std::optional<bool>>& found_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::size_t left_;
};

Result<void> mark_tar_members(TarState& state, MemberMarks& marks) {
    while (!marks.done()) {
        auto e = next_tar_entry(state);
        if (!e) return fail(std::move(e.error()));
        if (!*e) break;
        marks.see((*e)->name, (*e)->is_dir);
    }
    return {};
}

}  // namespace

Result<std::vector<bool>> archive_file_members(const ArchiveSource& source,
                                               std::span<const std::string_view> names) {
    std::vector<std::optional<bool>> found;
    MemberMarks marks(names, found);
    auto result = [&]() -> Result<std::vector<bool>> {
        std::vector<bool> out(names.size());
        // A name given twice is decided by its first place.
        std::unordered_map<std::string_view, std::size_t> first;
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto at = first.try_emplace(names[i], i).first->second;
            out[i] = found[at].value_or(false);
        }
        return out;
    };
    if (names.empty()) return result();
    auto kind = detect_archive_kind(source);
    if (!kind) return fail(std::move(kind.error()));
    switch (*kind) {
        case ArchiveKind::Zip: {
            auto zip = open_zip(source);
            if (!zip) return fail(std::move(zip.error()));
            for (std::string_view name : names)
                if (auto i = zip->find(name)) {
                    std::string_view raw = zip->entry(*i).raw_name;
                    marks.see(name, !raw.empty() && (raw.back() == '/' || raw.back() == '\\'));
                }
            break;
        }
        case ArchiveKind::Tar: {
            auto reader = open_archive_source(source);
            if (!reader) return fail(std::move(reader.error()));
            TarState state = TarState::over(**reader);
            if (auto r = mark_tar_members(state, marks); !r) return fail(std::move(r.error()));
            break;
        }
        case ArchiveKind::Gz:
        case ArchiveKind::Xz: {
            auto stream = open_compressed_stream(source, /*verify=*/false);
            if (!stream) return fail(std::move(stream.error()));
            if (auto* tar = std::get_if<TarStream>(&*stream)) {
                TarState state = TarState::over_stream(*tar->reader);
                if (auto r = mark_tar_members(state, marks); !r) return fail(std::move(r.error()));
                break;
            }
            marks.see(std::get<SingleFile>(*stream).name, false);
            break;
        }
        case ArchiveKind::SevenZ: {
            auto data = archive_source_data(source);
            if (!data) return fail(std::move(data.error()));
            auto a = sevenz::sevenz_read_archive(*data);
            if (!a) return fail(std::move(a.error()));
            sevenz::name_unnamed_files(*a, source.name);
            for (const auto& f : a->files)
                if (!marks.see(f.name, f.is_dir)) break;
            break;
        }
    }
    return result();
}

}  // namespace kiv::archive
