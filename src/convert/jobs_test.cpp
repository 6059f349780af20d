#include "convert/jobs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "util/test_temp_dir.h"

namespace kiv::convert {
namespace {

TEST(PptxJob, PicksTheConverterByTheFirstBytes) {
    util::TempDir tmp;
    std::string dir = tmp.path() + "/";
    std::ofstream(dir + "short.ppt") << "abc";
    auto r = pptx_job(dir + "short.ppt", "00ff");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("pptx: ")) << r.error();

    std::string src = KIV_SOURCE_DIR;
    auto ppt = pptx_job(src + "/tests/fixtures/pptx/deck.ppt", "00ff");
    ASSERT_TRUE(ppt) << ppt.error();
    for (const char* text : {"Slide 2 of 2", "First slide title", "Alpha bullet",
                             "Beta &amp; gamma", "Cell B2", "aspect-ratio:4/3"})
        EXPECT_NE(ppt->find(text), std::string::npos) << text;
    auto pptx = pptx_job(src + "/tests/fixtures/pptx/deck.pptx", "00ff");
    ASSERT_TRUE(pptx) << pptx.error();
    EXPECT_NE(pptx->find("/api/zipentry?t=00ff&amp;p="), std::string::npos);
}

}  // namespace
}  // namespace kiv::convert
