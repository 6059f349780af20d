/*
 * Tests two things. The presentation job must pick its reader by content and name empty files by
 * extension. Every document reader must refuse a named pipe with a "not a regular file" error
 * instead of waiting in open().
 */
#include "convert/jobs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "convert/conversions.h"
#include "util/link.h"
#include "util/test_temp_dir.h"

namespace kiv::convert {
namespace {

TEST(PptxJob, PicksTheConverterByTheFirstBytes) {
    util::TempDir tmp;
    std::string dir = tmp.path() + "/";
    // Three bytes under a .ppt name are too short for the OLE2 signature, so the pptx converter
    // takes the file and reports the failure.
    std::ofstream(dir + "short.ppt") << "abc";
    auto r = pptx_job(dir + "short.ppt", "00ff");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("pptx: ")) << r.error();
    for (const char* name : {"empty.ppt", "empty.PPS", "empty.pptx"}) {
        std::ofstream(dir + name).flush();
        // Only names ending in "x" expect the pptx prefix. "empty.PPS" checks that upper-case
        // extensions still count as old formats.
        const std::string area = std::string(name).ends_with("x") ? "pptx" : "ppt";
        EXPECT_EQ(pptx_job(dir + name, "00ff").error(), area + ": the file is empty (0 bytes)");
    }

    std::string src = KIV_SOURCE_DIR;
    auto ppt = pptx_job(src + "/tests/fixtures/pptx/deck.ppt", "00ff");
    ASSERT_TRUE(ppt) << ppt.error();
    // The ampersand is expected escaped, as "&amp;", and the 4/3 aspect ratio is expected from the
    // old deck's slide size.
    for (const char* text : {"Slide 2 of 2", "First slide title", "Alpha bullet",
                             "Beta &amp; gamma", "Cell B2", "aspect-ratio:4/3"})
        EXPECT_NE(ppt->find(text), std::string::npos) << text;
    auto pptx = pptx_job(src + "/tests/fixtures/pptx/deck.pptx", "00ff");
    ASSERT_TRUE(pptx) << pptx.error();
    // Pictures in PresentationML output link through /api/zipentry carrying the given token.
    EXPECT_NE(pptx->find("/api/zipentry?t=00ff&amp;p="), std::string::npos);
}

}  // namespace
}  // namespace kiv::convert

namespace kiv::convert {
namespace {

// A named pipe put in a document's place after the request's checks must not hold the converter
// thread in open(): every reader behind the document routes refuses it at once.
TEST(Readers, RefuseANamedPipeWithoutBlocking) {
    util::TempDir tmp;
    Converters c = Converters::defaults();
    using Read = std::function<Result<std::string>(const std::string&)>;
    const std::pair<std::string, Read> readers[] = {
        {"a.md", [&](const std::string& p) { return c.markdown(p, util::raw_link("00"), ""); }},
        {"b.ppt", [&](const std::string& p) { return c.pptx(p, "00"); }},
        {"c.pptx", [&](const std::string& p) { return c.pptx(p, "00"); }},
        {"d.docx", [&](const std::string& p) { return c.docx(p, "00"); }},
        {"e.doc", c.docfast},
        {"f.rtf", c.docfast},
        {"g.odt", c.docfast},
        {"h.zip", [&](const std::string& p) { return c.list_archive(p, ""); }},
    };
    for (const auto& [name, read] : readers) {
        std::string path = tmp.path() + "/" + name;
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Each reader runs on its own thread, so a reader stuck on the pipe can be timed out
        // instead of hanging the whole test.
        auto r = std::async(std::launch::async, [&read, path] { return read(path); });
        if (r.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << ": the reader blocked on the pipe";
            // Let it go: a writer that closes at once ends the blocked open and read.
            ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            int fd = ::open(path.c_str(), O_WRONLY);
            if (fd >= 0) ::close(fd);
        }
        // get() waits for the reader to return; after a timeout, the writers opened above are what
        // let it finish.
        auto result = r.get();
        ASSERT_FALSE(result) << name;
        // The check looks for the message anywhere in the error, since each reader adds its own
        // prefix.
        EXPECT_NE(result.error().find("not a regular file"), std::string::npos)
            << name << ": " << result.error();
    }
}

}  // namespace
}  // namespace kiv::convert
