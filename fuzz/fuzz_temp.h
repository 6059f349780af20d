// A per-process scratch folder for the targets that need a path: created on first use, removed
// with everything in it when the run ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kiv::fuzzing {

inline const std::string& scratch_dir(std::string_view name) {
    static const struct Dir {
        std::string path;
        explicit Dir(std::string_view n)
            : path("/tmp/" + std::string(n) + "_" + std::to_string(::getpid())) {
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir(name);
    return dir.path;
}

// Writes `bytes` to `path`, replacing what was there (the previous input's file or folder).
inline void put_file(const std::string& path, std::string_view bytes) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

}  // namespace kiv::fuzzing
