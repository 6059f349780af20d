// The page speaks of the system it runs on: no texts written for another desktop.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "web/page.h"

namespace {

TEST(PageWords, NoTextsWrittenForAnotherSystem) {
    std::string page(kiv::web::page_html());
    // "openFinder" and friends are code names; only words a user reads count here.
    const char* wrong[] = {
        R"(\bMac\b)",   R"(\bMac's\b)",   R"(macOS)",      R"(Show in Finder)",
        R"(in Finder)", R"(from Finder)", R"(Super\+Tab)",
    };
    for (const char* w : wrong) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(page, m, std::regex(w)))
            << w << " in: " << page.substr(std::size_t(std::max<long>(0, m.position() - 60)), 160);
    }
    // `cmd | kiv` streams as `cmd | kiv-cli` does: either may be shown.
    for (const char* right : {"Show in Folder", "on this computer", "cmd | kiv"})
        EXPECT_NE(page.find(right), std::string::npos) << right;
}

}  // namespace
