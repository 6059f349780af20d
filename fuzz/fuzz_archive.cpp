// fuzz-deps: kiv_util kiv_zip kiv_archive kiv_sevenz
// The archive readers over arbitrary bytes held in memory: the first byte picks the source name
// (so that name-based kind rules and tar-in-stream decisions are reached), the rest is the
// archive. Lists it, then reads every entry the kind's own reader names, under a small limit.
// Any outcome but a crash, a hang or a runaway allocation is fine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/compressed.h"
#include "archive/extract.h"
#include "archive/tar.h"
#include "sevenz/sevenz.h"

using namespace kiv::archive;

namespace {

std::vector<std::string> names_of(const ArchiveSource& source, ArchiveKind kind) {
    std::vector<std::string> names;
    auto data = archive_source_data(source);
    if (!data) return names;
    switch (kind) {
        case ArchiveKind::Zip: {
            auto zip = kiv::zip::Archive::open(*data);
            if (zip)
                for (std::size_t i = 0; i < zip->size() && i < 32; ++i)
                    names.emplace_back(zip->entry(i).name);
            break;
        }
        case ArchiveKind::Tar: {
            kiv::sevenz::SourceReader reader(*data);
            TarState state = TarState::over(reader);
            for (int i = 0; i < 32; ++i) {
                auto e = next_tar_entry(state);
                if (!e || !*e) break;
                names.push_back((*e)->name);
            }
            break;
        }
        case ArchiveKind::SevenZ: {
            auto a = kiv::sevenz::sevenz_read_archive(*data);
            if (a) kiv::sevenz::name_unnamed_files(*a, source.name);
            if (a)
                for (std::size_t i = 0; i < a->files.size() && i < 32; ++i)
                    names.push_back(a->files[i].name);
            break;
        }
        case ArchiveKind::Gz:
        case ArchiveKind::Xz: {
            auto stream = open_compressed_stream(source);
            if (stream && std::holds_alternative<SingleFile>(*stream))
                names.push_back(std::get<SingleFile>(*stream).name);
            break;
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const k_names[] = {"x.zip", "x.tar", "x.tgz", "x.gz",
                                          "x.xz",  "x.7z",  "x.bin", "x.tar.xz"};
    if (size == 0) return 0;
    ArchiveSource source{
        k_names[data[0] % 8],
        std::make_shared<const std::string>(reinterpret_cast<const char*>(data + 1), size - 1)};
    (void)list_archive_source(source);
    auto kind = detect_archive_kind(source);
    if (!kind) return 0;
    for (const auto& name : names_of(source, *kind))
        (void)extract_archive_entry(source, name, 1 << 20);
    return 0;
}
