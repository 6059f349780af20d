// Temporary files for the text module's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "util/test_temp_dir.h"

namespace kiv::text::testing {

// The shared test folder with the ways these tests change a file under a reader.
class TempDir : public util::TempDir {
  public:
    std::string append(const std::string& name, const std::string& bytes) const {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
        return p;
    }
    // Writes into a new file and renames it over `name`: another inode, same path.
    std::string replace(const std::string& name, const std::string& bytes) const {
        write(name + ".new", bytes);
        std::filesystem::rename(path(name + ".new"), path(name));
        return path(name);
    }
    // Overwrites in place (same inode) without changing the size unless `bytes` is longer.
    std::string overwrite(const std::string& name, const std::string& bytes) const {
        std::string p = path(name);
        int fd = ::open(p.c_str(), O_WRONLY);
        if (fd >= 0) {
            [[maybe_unused]] auto n = ::pwrite(fd, bytes.data(), bytes.size(), 0);
            ::close(fd);
        }
        return p;
    }
};

}  // namespace kiv::text::testing
