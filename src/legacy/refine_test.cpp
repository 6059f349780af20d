#include "legacy/refine.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "legacy/legacy.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::legacy {
namespace {

// The error text, or `other` when the conversion succeeded.
template <class T>
std::string error_or(const Result<T>& r, std::string other) {
    return r ? other : r.error();
}

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Stand-in converters: shell scripts that answer like soffice would, or misbehave.
class Refine : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "tmp");
        doc_ = (dir_ / "a b.doc").string();
        std::ofstream(doc_) << "{\\rtf1 own reader}";
    }

    // A call of the script whose body follows the argument parsing (out = the output folder,
    // in = the document link).
    ConverterCall stand_in(const std::string& body,
                           std::chrono::milliseconds limit = std::chrono::seconds(60),
                           std::uint64_t output_limit = k_output_limit) {
        fs::path script = dir_ / ("soffice-" + std::to_string(++scripts_));
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$@\" > \""
                              << (dir_ / "args").string()
                              << "\"\n"
                                 "while [ $# -gt 0 ]; do\n"
                                 "  case $1 in --outdir) out=$2; shift;; *) in=$1;; esac; shift\n"
                                 "done\n"
                              << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
        ConverterCall call;
        call.program = script.string();
        call.time_limit = limit;
        call.output_limit = output_limit;
        call.profile_dir = (dir_ / "state/soffice-profile").string();
        call.temp_root = (dir_ / "tmp").string();
        return call;
    }

    util::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    std::string doc_;
    int scripts_ = 0;
};

TEST_F(Refine, TheConverterSeesAPrivateLinkAndProfile) {
    auto call = stand_in("readlink \"$in\" > \"" + (dir_ / "target").string() +
                         "\"\n"
                         "printf '<html>caf\\303\\251 \\377</html>' > \"$out/document.html\"\n"
                         "printf 'picture' > \"$out/document_html_1.png\"\n"
                         "echo 'convert done'");
    auto r = convert_with(call, doc_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "<html>caf\u00e9 \ufffd</html>");
    std::string args = slurp(dir_ / "args");
    EXPECT_TRUE(args.starts_with("-env:UserInstallation=file://" +
                                 util::percent_encode(call.profile_dir) +
                                 "\n--headless\n--norestore\n--convert-to\nhtml\n--outdir\n" +
                                 call.temp_root + "/kiv-convert-"))
        << args;
    EXPECT_TRUE(args.ends_with("/document.doc\n")) << args;
    EXPECT_EQ(slurp(dir_ / "target"), doc_ + "\n");
    EXPECT_TRUE(fs::is_directory(call.profile_dir));
    // The private output folder is gone afterwards.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

    // An RTFD package is converted through its RTF text.
    fs::create_directories(dir_ / "p.rtfd");
    std::ofstream(dir_ / "p.rtfd/TXT.rtf") << "{\\rtf1 x}";
    ASSERT_TRUE(convert_with(call, (dir_ / "p.rtfd").string()));
    EXPECT_EQ(slurp(dir_ / "target"), (dir_ / "p.rtfd/TXT.rtf").string() + "\n");
    EXPECT_TRUE(slurp(dir_ / "args").ends_with("/document.rtf\n"));
    fs::create_directories(dir_ / "empty.rtfd");
    EXPECT_EQ(convert_with(call, (dir_ / "empty.rtfd").string()).error(),
              "rtfd: package has no TXT.rtf");
}

TEST_F(Refine, Failures) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        ConverterCall call;
        std::string error;
    } cases[] = {
        {"message on standard error",
         stand_in(
             "echo 'progress' ; printf '  Error: source file could not be loaded\\n' >&2; exit 1"),
         "doc: soffice failed: Error: source file could not be loaded"},
        {"success without a file", stand_in("echo 'Error: no export filter'"),
         "doc: soffice failed: Error: no export filter"},
        {"silent failure", stand_in("exit 3"), "doc: soffice failed: exit status: 3"},
        {"killed", stand_in("kill -9 $$"), "doc: soffice failed: signal: 9"},
        {"stuck", stand_in("sleep 30", 200ms), "doc: converter timed out after 200 ms"},
        {"output growing while it runs",
         stand_in("head -c 5000 /dev/zero > \"$out/document.html\"; sleep 30", 60s, 4096),
         "doc: converter output over 4096 bytes"},
        {"output too large at the end",
         stand_in("head -c 4097 /dev/zero > \"$out/document.html\"", 60s, 4096),
         "doc: converter output over 4096 bytes"},
    };
    for (Case& c : cases)
        EXPECT_EQ(error_or(convert_with(c.call, doc_), "(converted)"), c.error) << c.name;

    ConverterCall missing = stand_in("");
    missing.program = (dir_ / "none/soffice").string();
    EXPECT_EQ(convert_with(missing, doc_).error(),
              "doc: soffice unavailable: " + util::os_error_text(ENOENT));
    EXPECT_EQ(error_or(convert_with(missing, (dir_ / "a b.docx").string()), ""),
              "doc: soffice unavailable: " + util::os_error_text(ENOENT));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Refine, ATimeLimitEndsTheWholeGroup) {
    using namespace std::chrono_literals;
    std::string pid_file = (dir_ / "pid").string();
    // The limit leaves the script time to start its helper even on a busy machine.
    auto call = stand_in("sleep 30 & echo $! > \"" + pid_file + "\"; wait", 1s);
    EXPECT_EQ(convert_with(call, doc_).error(), "doc: converter timed out after 1 s");
    std::string pid_text = slurp(pid_file);
    ASSERT_FALSE(pid_text.empty()) << "the helper never started";
    // SIGKILL is sent; the helper ends once the kernel has acted on it, which its pidfd tells.
    const pid_t helper = std::stoi(pid_text);
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
    if (fd < 0) {
        EXPECT_EQ(errno, ESRCH);  // already gone
        return;
    }
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "the helper outlived the time limit";
    ::close(fd);
}

TEST_F(Refine, AvailabilityFollowsTheSwitch) {
    // The switch's name says what it turns off; its first name keeps working.
    for (const char* name : {"KIV_NO_LIBREOFFICE", "KIV_NO_TEXTUTIL"}) {
        const char* old_new = std::getenv("KIV_NO_LIBREOFFICE");
        const char* old_old = std::getenv("KIV_NO_TEXTUTIL");
        std::string saved_new = old_new ? old_new : "", saved_old = old_old ? old_old : "";
        unsetenv("KIV_NO_LIBREOFFICE");
        unsetenv("KIV_NO_TEXTUTIL");
        bool installed = find_converter().has_value();
        setenv(name, "1", 1);
        EXPECT_FALSE(textutil_available()) << name;
        // Without the converter, the full conversion is the own reader's.
        EXPECT_EQ(doc_job(doc_).value_or(""), "<p>own reader</p>") << name;
        for (const char* other : {"true", "0", ""}) {
            setenv(name, other, 1);
            EXPECT_EQ(textutil_available(), installed) << name << " " << other;
        }
        unsetenv(name);
        if (old_new) setenv("KIV_NO_LIBREOFFICE", saved_new.c_str(), 1);
        if (old_old) setenv("KIV_NO_TEXTUTIL", saved_old.c_str(), 1);
        if (installed) {
            EXPECT_TRUE(find_converter()->starts_with("/"));
        }
    }
}

}  // namespace
}  // namespace kiv::legacy
