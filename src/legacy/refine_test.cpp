#include "legacy/refine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "legacy/legacy.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/test_temp_dir.h"
#include "zip/test_zip.h"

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

// The pictures are not kept, so their tags become the placeholder instead of broken images.
TEST_F(Refine, PicturesBecomePlaceholders) {
    auto call = stand_in("cat \"" + (dir_ / "page").string() + "\" > \"$out/document.html\"");
    const std::string ph = "<span class=\"noimg\">[image]</span>";
    const std::pair<std::string, std::string> cases[] = {
        {"<p><img src=\"document_html_1.png\" name=\"Image1\" width=\"48\" border=\"0\"/>\n</p>",
         "<p>" + ph + "\n</p>"},
        {"<IMG SRC=\"x.gif\">a<img\nsrc='y.png' alt='1 > 0'>b<img>", ph + "a" + ph + "b" + ph},
        {"<p><imgx> <i>img</i> &lt;img src=x&gt;</p>",
         "<p><imgx> <i>img</i> &lt;img src=x&gt;</p>"},
        {"<p>cut <img src=\"a.png", "<p>cut <img src=\"a.png"},
    };
    for (const auto& [page, want] : cases) {
        std::ofstream(dir_ / "page") << page;
        auto r = convert_with(call, doc_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, want) << page;
    }
}

// Linked pictures would be fetched while the converter loads the document: the profile blocks
// them before every run, whatever the converter left in it, and keeps the rest.
TEST_F(Refine, TheProfileBlocksLinkedPictures) {
    auto call = stand_in("printf '<p>x</p>' > \"$out/document.html\"");
    const fs::path xcu = fs::path(call.profile_dir) / "user/registrymodifications.xcu";
    const std::string block = "oor:name=\"BlockUntrustedRefererLinks\" oor:op=\"fuse\"><value>true";
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string theirs =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items "
        "xmlns:oor=\"http://openoffice.org/2001/registry\">\n<item oor:path=\"/a\"><prop "
        "oor:name=\"b\" oor:op=\"fuse\"><value>1</value></prop></item>\n</oor:items>\n";
    for (const std::string& before : {std::string(), theirs, std::string("garbage")}) {
        fs::remove_all(call.profile_dir);
        if (!before.empty()) {
            fs::create_directories(xcu.parent_path());
            std::ofstream(xcu) << before;
        }
        for (int run = 0; run < 2; ++run) {
            auto r = convert_with(call, doc_);
            ASSERT_TRUE(r) << r.error();
            std::string now = slurp(xcu);
            EXPECT_EQ(count(now, block), 1u) << now;
            EXPECT_TRUE(now.starts_with("<?xml") && now.ends_with("</oor:items>\n")) << now;
            EXPECT_EQ(count(now, "oor:name=\"b\""), before == theirs ? 1u : 0u) << now;
        }
    }
    fs::remove(xcu);
    fs::create_directories(xcu);  // a folder in the file's place
    EXPECT_TRUE(error_or(convert_with(call, doc_), "").starts_with("doc: profile settings: "));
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
        // The launcher's Java warnings (and its progress line) explain nothing.
        {"launcher noise",
         stand_in("echo \"convert $in -> $out/document.html using filter : HTML\"\n"
                  "echo 'Warning: failed to launch javaldx - java may not function correctly' >&2\n"
                  "echo 'Error: source file could not be loaded' >&2; exit 1"),
         "doc: soffice failed: Error: source file could not be loaded"},
        {"only launcher noise",
         stand_in("echo 'Warning: failed to launch javaldx - java may not function correctly' >&2\n"
                  "exit 1"),
         "doc: soffice failed: exit status: 1"},
        // Libraries inside the converter print their own diagnostics, with stray bytes, before
        // the converter says why it gave up: the reason is what it says.
        {"library diagnostics before the reason",
         stand_in("printf 'librdf error K\\377\\034\\037V - XML parser error - Document is "
                  "empty\\n' >&2\n"
                  "echo 'Error: source file could not be loaded' >&2; exit 1"),
         "doc: soffice failed: Error: source file could not be loaded"},
        {"control characters", stand_in("printf 'no\\034\\033 reason\\r\\n' >&2; exit 1"),
         "doc: soffice failed: no reason"},
        // A converter that crashed prints its stack: the reason is what it says before that.
        {"crash report",
         stand_in("printf 'Unspecified Application Error\\n\\n\\nFatal exception: Signal 6\\n"
                  "Stack:\\n/usr/lib/libreoffice/program/libuno_sal.so.3(+0x37722)[0x7f5f6e48d722]"
                  "\\n' >&2; exit 134"),
         "doc: soffice failed: Unspecified Application Error; Fatal exception: Signal 6"},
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
    // A document that is gone, or a pipe in its place, never reaches the converter.
    EXPECT_EQ(error_or(convert_with(missing, (dir_ / "a b.docx").string()), ""),
              "doc: " + util::os_error_text(ENOENT));
    ASSERT_EQ(::mkfifo((dir_ / "pipe.doc").c_str(), 0600), 0);
    EXPECT_EQ(error_or(convert_with(stand_in("touch \"" + (dir_ / "ran").string() + "\""),
                                    (dir_ / "pipe.doc").string()),
                       ""),
              "doc: not a regular file");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Refine, ATimeLimitEndsTheWholeGroup) {
    using namespace std::chrono_literals;
    std::string pid_file = (dir_ / "pid").string();
    // The helper must have started before the limit ends the group; a machine too busy to start
    // it within one second gets the run again with twice the time.
    std::string pid_text;
    for (auto limit = 1s; pid_text.empty() && limit <= 64s; limit *= 2) {
        auto call = stand_in("sleep 30 & echo $! > \"" + pid_file + "\"; wait", limit);
        EXPECT_EQ(convert_with(call, doc_).error(),
                  "doc: converter timed out after " + std::to_string(limit.count()) + " s");
        pid_text = slurp(pid_file);
    }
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

// A document saved while the converter runs ends it at once with the changed answer, instead
// of holding it to its time limit for a version nobody will see.
TEST_F(Refine, ADocumentSavedMeanwhileEndsTheConverter) {
    using namespace std::chrono_literals;
    // The script saves the document itself, so the change comes while it surely runs; left
    // running, it would mark that it went on past the save.
    const fs::path went_on = dir_ / "went-on";
    auto call = stand_in("sleep 0.2; printf 'saved again' >> \"" + doc_ + "\"; sleep 30; touch \"" +
                             went_on.string() + "\"",
                         1h);
    EXPECT_EQ(convert_with(call, doc_).error(), util::k_changed_text);
    EXPECT_FALSE(fs::exists(went_on)) << "the converter ran on after the save";
}

// Two kiv processes sharing a state folder share the profile: a conversion waits for the other
// process's lock (at most its time limit) instead of handing its call to the other's instance.
TEST_F(Refine, TheProfileLockKeepsOtherProcessesOff) {
    using namespace std::chrono_literals;
    auto call = stand_in(
        "touch \"" + (dir_ / "ran").string() + "\"; printf '<p>x</p>' > \"$out/document.html\"",
        300ms);
    fs::create_directories(dir_ / "state");
    // Another open of the lock file stands for the other process: flock locks conflict
    // between open files, also within one process.
    int other = ::open((call.profile_dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    EXPECT_EQ(error_or(convert_with(call, doc_), ""),
              "doc: the LibreOffice profile stayed busy in another kiv process");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    ::close(other);
    // Once the lock is free the conversion runs, with a limit no busy machine reaches.
    call.time_limit = std::chrono::hours(1);
    EXPECT_EQ(error_or(convert_with(call, doc_), "(converted)"), "(converted)");
    EXPECT_TRUE(fs::exists(dir_ / "ran"));
}

// The full answer keeps what the own reader knows better: a password and an empty file (the
// converter is not even started) and a refusal of a file the converter turns into a blank page.
TEST_F(Refine, TheOwnReadersRefusalsStand) {
    const std::string ran = (dir_ / "ran").string();
    auto page = [&](const std::string& body) {
        return stand_in("touch \"" + ran + "\"; printf '<html><head><title>t</title></head><body>" +
                        body + "</body></html>' > \"$out/document.html\"");
    };
    std::string locked = (dir_ / "locked.odt").string();
    std::ofstream(locked, std::ios::binary) << zip::testing::make_zip(
        {{"META-INF/manifest.xml", "<manifest:encryption-data/>"}, {"content.xml", "<x/>"}});
    EXPECT_EQ(error_or(refine_with(page("<p>x</p>"), locked), ""),
              "odt: file is password-protected");
    EXPECT_FALSE(fs::exists(ran));

    for (const char* name : {"empty.doc", "empty.rtf", "empty.odt"}) {
        std::string empty = (dir_ / name).string();
        std::ofstream(empty).flush();
        EXPECT_EQ(error_or(refine_with(page("<p>words</p>"), empty), ""),
                  std::string(name).substr(6) + ": the file is empty (0 bytes)");
    }
    EXPECT_FALSE(fs::exists(ran));

    std::string junk = (dir_ / "junk.doc").string();
    std::ofstream(junk) << "junk";
    EXPECT_EQ(error_or(refine_with(page("<p>&nbsp;</p>\n"), junk), ""),
              "doc: not a Word 97-2003 file (no OLE2 header)");
    EXPECT_TRUE(fs::exists(ran));
    // Text from the converter wins where the own reader fails; a blank page stands where the
    // own reader succeeds.
    EXPECT_EQ(refine_with(page("<p>words</p>"), junk).value_or(""),
              "<html><head><title>t</title></head><body><p>words</p></body></html>");
    EXPECT_EQ(refine_with(page(""), doc_).value_or(""),
              "<html><head><title>t</title></head><body></body></html>");
}

TEST(HtmlHasText, OnlyTheBodysCharactersCount) {
    struct Case {
        std::string html;
        bool text;
    } cases[] = {
        {"", false},
        {"<html><head><title>Title</title><style>p{}</style></head><body></body></html>", false},
        {"<body>\n <p> &nbsp;&#160;</p>\xc2\xa0<br/></body>", false},
        {"<body><p>x</p></body>", true},
        {"<body><p>&amp;</p></body>", true},
        {"<p>no body tag</p>", true},
        {"<body><p", false},
    };
    for (const Case& c : cases) EXPECT_EQ(html_has_text(c.html), c.text) << c.html;
}

// Folders of conversions whose kiv ended without its cleanup go; folders of running
// conversions (locked), young folders and anything that is not a plain folder stay.
TEST(StaleConversions, OnlyOldUnlockedFoldersGo) {
    util::TempDir tmp;
    fs::path root = tmp.path();
    auto old = [](const fs::path& p) {
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    for (const char* name : {"kiv-convert-old", "kiv-convert-held", "kiv-convert-new", "other"}) {
        fs::create_directories(root / name / "sub");
        std::ofstream(root / name / "document.html") << "x";
    }
    fs::create_symlink(root / "other", root / "kiv-convert-link");
    std::ofstream(root / "kiv-convert-file") << "x";
    for (const char* name :
         {"kiv-convert-old", "kiv-convert-held", "other", "kiv-convert-link", "kiv-convert-file"})
        old(root / name);
    int held = ::open((root / "kiv-convert-held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    remove_stale_conversions(root.string());
    ::close(held);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kiv-convert-file", "kiv-convert-held",
                                              "kiv-convert-link", "kiv-convert-new", "other"}));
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
