#include "server/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "util/test_temp_dir.h"

namespace kiv::server {
namespace {

using namespace std::chrono_literals;

// One answer handed over after the dispatcher returned, waited for.
struct Handed {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Response> response;

    Later later() {
        return Later{[this](Response r) {
                         std::lock_guard g(m);
                         response = std::move(r);
                         cv.notify_all();
                     },
                     [] { return true; }};
    }
    std::optional<Response> wait() {
        std::unique_lock l(m);
        cv.wait_for(l, 120s, [&] { return response.has_value(); });
        return std::move(response);
    }
};

void expect_same(const Response& got, const Response& want) {
    EXPECT_EQ(got.status, want.status);
    ASSERT_EQ(got.headers.size(), want.headers.size());
    for (std::size_t i = 0; i < got.headers.size(); ++i) {
        EXPECT_EQ(got.headers[i].name, want.headers[i].name);
        EXPECT_EQ(got.headers[i].value, want.headers[i].value);
    }
    EXPECT_EQ(std::get<std::string>(got.body), std::get<std::string>(want.body));
}

// A text file read for the first time needs its line index, a scan of the whole file: the
// request thread hands it to a job and returns, even while a build of the same file holds the
// file's build lock (held here by the test). The job's answer is the one the route gives once the
// index is cached.
TEST(Dispatch, TextRoutesOfAFileNotYetIndexedAnswerWhenTheirJobEnds) {
    util::TempDir dir;
    const std::string p = dir.write("a.txt", "alpha\nbeta\ngamma\ndelta\n");
    ServerState state;
    state.token = std::string(32, 'a');
    state.convert = convert::ConvertService::start();
    struct Case {
        std::string_view route;
        QueryMap query;
        std::string_view holds;
    };
    const Case cases[] = {
        {"/api/lines", {{"p", p}, {"s", "1"}, {"n", "2"}}, "[\"beta\",\"gamma\"]"},
        {"/api/find", {{"p", p}, {"q", "gam"}}, "\"line\":2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        state.text = std::make_shared<text::TextService>();
        Handed handed;
        Later later = handed.later();
        std::future<std::optional<Response>> request;  // ends after the build lock is let go
        auto building = state.text->line_indexes->lock_build(p);
        request = std::async(std::launch::async, [&] {
            return api_dispatch(state, c.route, c.query, nullptr, &later);
        });
        ASSERT_EQ(request.wait_for(60s), std::future_status::ready)
            << "the request thread waited for the index build";
        EXPECT_FALSE(request.get().has_value());
        building.unlock();
        std::optional<Response> answer = handed.wait();
        ASSERT_TRUE(answer.has_value());
        std::optional<Response> in_place = api_dispatch(state, c.route, c.query, nullptr);
        ASSERT_TRUE(in_place.has_value());
        expect_same(*answer, *in_place);
        EXPECT_NE(std::get<std::string>(answer->body).find(c.holds), std::string::npos)
            << std::get<std::string>(answer->body);
        // Once indexed, the file's lines are answered in place.
        Later again = handed.later();
        EXPECT_TRUE(api_dispatch(state, "/api/lines", c.query, nullptr, &again).has_value());
    }
}

// A large log's index build (held here by the test, as a scan of gigabytes would hold it) keeps
// its own job waiting, and nothing else: another log's first window and search, and a workbook's
// opening, are answered meanwhile.
TEST(Dispatch, JobsOfOtherFilesRunWhileOneFilesIndexBuildRuns) {
    util::TempDir dir;
    std::string log;
    for (int i = 0; log.size() <= (5u << 20); ++i) log += fmt::format("{} request served\n", i);
    const std::string held_log = dir.write("held.log", log);
    const std::string other_log = dir.write("other.log", log);
    const std::string book = dir.write("book.xlsx", std::string(5u << 20, 'x'));
    ServerState state;
    state.token = std::string(32, 'a');
    state.convert = convert::ConvertService::start();
    state.text = std::make_shared<text::TextService>();

    auto building = state.text->line_indexes->lock_build(held_log);
    Handed held;
    Later held_later = held.later();
    ASSERT_FALSE(api_dispatch(state, "/api/lines", {{"p", held_log}}, nullptr, &held_later));

    struct Case {
        std::string_view route;
        QueryMap query;
        std::string_view holds;
    };
    const Case cases[] = {
        {"/api/lines",
         {{"p", other_log}, {"n", "2"}},
         "[\"0 request served\",\"1 request served\"]"},
        {"/api/find", {{"p", other_log}, {"q", "70000 request"}}, "\"line\":70000"},
        {"/api/sheet", {{"p", book}}, "xlsx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        Handed handed;
        Later later = handed.later();
        ASSERT_FALSE(api_dispatch(state, c.route, c.query, nullptr, &later));
        std::optional<Response> answer = handed.wait();
        ASSERT_TRUE(answer.has_value()) << "waited behind the other file's build";
        const std::string& body = std::get<std::string>(answer->body);
        EXPECT_NE(body.find(c.holds), std::string::npos) << body.substr(0, 200);
    }
    {
        std::lock_guard g(held.m);
        EXPECT_FALSE(held.response.has_value());
    }
    building.unlock();
    std::optional<Response> answer = held.wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200u);
}

}  // namespace
}  // namespace kiv::server
