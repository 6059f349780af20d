// A private folder for one test, for the tests of every module: made with mkdtemp under
// $TMPDIR (else /tmp) and removed with everything in it when the object goes. Links inside are
// removed as links, never followed, so a test that links to a real folder cannot empty it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::util {

class TempDir {
  public:
    // The folder is "<prefix>-XXXXXX" with the X's made unique.
    explicit TempDir(std::string_view prefix = "kiv-test") {
        const char* root = std::getenv("TMPDIR");
        std::string tmpl = (root && *root ? std::string(root) : std::string("/tmp")) + "/" +
                           std::string(prefix) + "-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
        path_ = std::move(tmpl);
    }
    ~TempDir() { remove_tree(AT_FDCWD, path_.c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder itself.
    const std::string& path() const { return path_; }
    // The path of `name` inside; nothing is made.
    std::string path(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `bytes` to `name` inside (its folders made first, the file replaced); its path.
    std::string write(std::string_view name, std::string_view bytes) const {
        std::string p = path(name);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    // The bytes of the file `name` inside; empty when it cannot be read.
    std::string read(std::string_view name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Makes the folder `name` inside with its parents; its path.
    std::string make_dir(std::string_view name) const {
        std::string p = path(name);
        std::filesystem::create_directories(p);
        return p;
    }

  private:
    // Removes `name` below the folder `at`: a folder with its contents, anything else (a link
    // included) as itself. Folders a test made unreadable are opened up first. The depth is
    // what the test made.
    static void remove_tree(int at, const char* name) {
        struct stat st {};
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(at, name, 0);
            return;
        }
        if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmodat(at, name, st.st_mode | S_IRWXU, 0);
        int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // The names first: a folder is not changed while it is being read.
            std::vector<std::string> names;
            if (DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
                while (dirent* e = ::readdir(d)) {
                    std::string_view n = e->d_name;
                    if (n != "." && n != "..") names.emplace_back(n);
                }
                ::closedir(d);
            }
            for (const std::string& n : names) remove_tree(fd, n.c_str());
            ::close(fd);
        }
        ::unlinkat(at, name, AT_REMOVEDIR);
    }

    std::string path_;
};

}  // namespace kiv::util
