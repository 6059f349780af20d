// fuzz-deps: kiv_util kiv_image
// The image readers over arbitrary bytes: the EXIF answer, the frame list and a few frames.
// Any outcome but a crash, a hang or a runaway allocation is fine; every answer must be JSON
// that starts with "{" and every served frame must start with its magic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/exif.h"
#include "image/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto file = kiv::image::MediaFile::from_bytes(bytes);
    if (auto exif = kiv::image::read_exif_file(file); exif && (exif->empty() || (*exif)[0] != '{'))
        std::abort();
    // The same bytes behind each container's magic, so the walkers past the magic get the input.
    for (const char* magic : {"\xFF\xD8", "\x89PNG\r\n\x1a\n", "RIFF\xff\xff\xff\x7fWEBP",
                              "\0\0\0\x18"
                              "ftyp"}) {
        std::string m =
            std::string(magic, magic[0] == 0 ? 8 : std::char_traits<char>::length(magic));
        (void)kiv::image::read_exif_file(kiv::image::MediaFile::from_bytes(m + bytes));
    }
    if (auto list = kiv::image::list_frames_file(file); list && (*list)[0] != '{') std::abort();
    for (std::uint64_t i : {0ull, 1ull, 2ull, 9999ull}) {
        auto frame = kiv::image::read_frame_file(file, i);
        if (frame && !(frame->starts_with("GIF89a") || frame->starts_with("RIFF"))) std::abort();
    }
    return 0;
}
