#include "convert/conversions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/markdown/markdown.h"
#include "util/encode.h"
#include "util/fingerprint.h"
#include "util/test_temp_dir.h"
#include "util/thread.h"
#include "zip/test_zip.h"

namespace kiv::convert {
namespace {

// The routes, waited for.
using Text = Result<util::SharedText>;
Text submit_md(ConvertService& svc, std::string_view path, std::string_view token,
               const Version& version = std::nullopt) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_md(svc, path, token, std::move(to), version); });
}
Text submit_docx(ConvertService& svc, std::string_view path, std::string_view token) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_docx(svc, path, token, std::move(to)); });
}
Text submit_pptx(ConvertService& svc, std::string_view path, std::string_view token) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_pptx(svc, path, token, std::move(to)); });
}
Text submit_docfast(ConvertService& svc, std::string_view path, std::string_view token = {}) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_docfast(svc, path, token, std::move(to)); });
}
Text submit_doc(ConvertService& svc, std::string_view path, std::string_view token = {}) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_doc(svc, path, token, std::move(to)); });
}
Text submit_iwork(ConvertService& svc, std::string_view path) {
    return wait_for<util::SharedText>(
        [&](auto to) { convert::submit_iwork(svc, path, std::move(to)); });
}
Result<std::string> submit_zipentry(ConvertService& svc, std::optional<std::uint64_t> size,
                                    std::string_view path, std::string_view entry) {
    return wait_for<std::string>(
        [&](auto to) { convert::submit_zipentry(svc, size, path, entry, std::move(to)); });
}
Result<std::string> submit_zip_listing(ConvertService& svc, std::optional<std::uint64_t> size,
                                       std::string_view path, std::string_view inner) {
    return wait_for<std::string>(
        [&](auto to) { convert::submit_zip_listing(svc, size, path, inner, std::move(to)); });
}

class Conversions : public ::testing::Test {
  protected:
    void SetUp() override {
        // One service for the whole binary: converter threads are never stopped.
        static std::shared_ptr<ConvertService> shared = ConvertService::start();
        svc_ = shared;
        svc_->cache = util::make_cache<ConversionCache>(k_conversion_cache_limits);
        svc_->converters = Converters::defaults();
        calls_ = 0;
    }
    void TearDown() override { svc_->converters = Converters::defaults(); }
    std::string write(const std::string& name, const std::string& content) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
    std::string sized(const std::string& name, off_t size) {
        std::string p = write(name, "");
        EXPECT_EQ(truncate(p.c_str(), size), 0);
        return p;
    }
    // A docfast converter that answers the name of the thread it ran on.
    void answer_thread_name() {
        svc_->converters.docfast = [this](const std::string&) -> Result<std::string> {
            ++calls_;
            return std::string(util::current_thread_name());
        };
        svc_->converters.read_archive_entry = svc_->converters.list_archive =
            [](const std::string&, const std::string&) -> Result<std::string> {
            return std::string(util::current_thread_name());
        };
    }

    util::TempDir tmp_;
    std::string dir_ = tmp_.path();
    std::shared_ptr<ConvertService> svc_;
    static inline std::atomic<int> calls_{0};
};

TEST_F(Conversions, MarkdownIsCachedPerVersionAndGetsRawLinks) {
    svc_->converters.markdown = [](const std::string& path, const util::LinkMaker& links,
                                   const std::string&) -> Result<std::string> {
        ++calls_;
        std::ifstream in(path);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        return body + "|" + links("/d/a b&c.png");
    };
    std::string p = write("a.md", "v1");
    auto first = submit_md(*svc_, p, "0123abcd");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(**first, "v1|/api/raw?t=0123abcd&p=/d/a%20b%26c.png");
    auto second = submit_md(*svc_, p, "0123abcd");
    EXPECT_EQ(second.value().get(), first->get());  // the cached text itself
    EXPECT_EQ(calls_.load(), 1);

    write("a.md", "version 2");
    EXPECT_EQ(*submit_md(*svc_, p, "0123abcd").value(),
              "version 2|/api/raw?t=0123abcd&p=/d/a%20b%26c.png");
    EXPECT_EQ(calls_.load(), 2);
    EXPECT_EQ(svc_->cache->stats().entries, 1u);  // the old version's entry went
    EXPECT_EQ(*prewarm_md(*svc_, p, "0123abcd").value(),
              "version 2|/api/raw?t=0123abcd&p=/d/a%20b%26c.png");
    EXPECT_EQ(calls_.load(), 2);
}

// A README asked for while another Markdown file of the small size renders (a paragraph that
// takes cmark-gfm seconds) is answered without waiting for it; a large one renders on the doc
// queue.
TEST_F(Conversions, MarkdownDoesNotWaitForAnotherMarkdown) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    svc_->converters.markdown = [&](const std::string& path, const util::LinkMaker&,
                                    const std::string&) -> Result<std::string> {
        if (path.ends_with("slow.md")) {
            started.set_value();
            released.wait();
        }
        return std::string(util::current_thread_name());
    };
    std::promise<Text> slow_text;
    convert::submit_md(
        *svc_, write("slow.md", std::string(2'000'000, 'a')), "t",
        Delivery<util::SharedText>{[&](Text r) { slow_text.set_value(std::move(r)); }, {}});
    started.get_future().wait();
    std::promise<Text> readme_text;
    auto readme = readme_text.get_future();
    convert::submit_md(
        *svc_, write("README.md", "# Hi\n"), "t",
        Delivery<util::SharedText>{[&](Text r) { readme_text.set_value(std::move(r)); }, {}});
    const bool answered = readme.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "the README waited for the slow document";
    EXPECT_EQ(*readme.get().value(), "kiv-convert-md");
    EXPECT_EQ(*slow_text.get_future().get().value(), "kiv-convert-md");
    EXPECT_EQ(*submit_md(*svc_, sized("large.md", 4194305), "t").value(), "kiv-convert-doc");
}

// A Markdown file saved again while the version read renders (an editor saving every moment)
// still shows that version: its bytes were that version's.
TEST_F(Conversions, MarkdownSavedWhileItRendersShowsTheVersionRead) {
    std::promise<void> read, release;
    svc_->converters.markdown = [&](const std::string& path, const util::LinkMaker& links,
                                    const std::string& version) {
        auto html = markdown::render_markdown(path, links, version);
        read.set_value();
        release.get_future().wait();
        return html;
    };
    const std::string doc = write("live.md", "# First\n");
    std::promise<Text> answer;
    convert::submit_md(
        *svc_, doc, "t",
        Delivery<util::SharedText>{[&](Text r) { answer.set_value(std::move(r)); }, {}});
    read.get_future().wait();
    write("live.md", "# Second, longer\n");
    release.set_value();
    auto html = answer.get_future().get();
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE((*html)->find("First"), std::string::npos) << **html;
    // The version read was made sure of: another version is the changed-file answer.
    EXPECT_EQ(
        submit_md(*svc_, doc, "t", util::version_stamp(*util::stat_fingerprint(doc)) + "0").error(),
        util::k_changed_text);
}

// With workers to render apart, a Markdown file over the in-process limit renders in one, watched
// from a pool by its size, told when its asker has gone and what work it may do; the answer is
// cached as any other.
TEST_F(Conversions, MarkdownOverTheInProcessLimitRendersApart) {
    svc_->converters.markdown = [](const std::string&, const util::LinkMaker&,
                                   const std::string&) -> Result<std::string> {
        return std::string(util::current_thread_name());
    };
    std::atomic<bool> asker_there{true};
    svc_->converters.markdown_apart = [&](const std::string&, const std::string& token,
                                          std::uint64_t size, const RenderWatch& watch,
                                          const std::string&) -> Result<std::string> {
        ++calls_;
        EXPECT_EQ(token, "t");
        EXPECT_TRUE(watch.wanted && watch.wanted());
        asker_there = false;
        EXPECT_FALSE(watch.wanted());
        EXPECT_EQ(watch.work_limit, k_markdown_render_limit);
        EXPECT_EQ(watch.slow_text,
                  "markdown: too slow to render: no answer from the Markdown library after 60 s of "
                  "processor time");
        EXPECT_EQ(watch.stall_limit, k_markdown_stall_limit);
        EXPECT_EQ(
            watch.stuck_text,
            "markdown: no answer from the Markdown library: its worker has not run for 300 s");
        return fmt::format("{} {}", util::current_thread_name(), size);
    };
    auto ask = [&](const std::string& p) {
        asker_there = true;
        Text r = wait_for<util::SharedText>([&](Delivery<util::SharedText> to) {
            to.wanted = [&] { return asker_there.load(); };
            convert::submit_md(*svc_, p, "t", std::move(to));
        });
        return r ? *r.value() : r.error();
    };
    EXPECT_EQ(ask(sized("in.md", k_markdown_in_process_limit)), "kiv-convert-md");
    EXPECT_EQ(ask(sized("mid.md", k_markdown_in_process_limit + 1)), "kiv-convert-mdw 16385");
    EXPECT_EQ(ask(sized("mid2.md", k_markdown_mid_limit)), "kiv-convert-mdw 262144");
    EXPECT_EQ(ask(sized("large.md", k_markdown_mid_limit + 1)), "kiv-convert-mdl 262145");
    EXPECT_EQ(ask(sized("huge.md", 4194305)), "kiv-convert-mdl 4194305");
    EXPECT_EQ(ask(dir_ + "/mid.md"), "kiv-convert-mdw 16385");  // from the cache
    EXPECT_EQ(calls_.load(), 4);
}

TEST_F(Conversions, InputSizeChoosesTheQueue) {
    answer_thread_name();
    EXPECT_EQ(*submit_docfast(*svc_, sized("small.doc", 4194304)).value(), "kiv-convert-small");
    EXPECT_EQ(*submit_docfast(*svc_, sized("large.doc", 4194305)).value(), "kiv-convert-doc");
    std::string outer = write("outer.zip", "");
    EXPECT_EQ(submit_zipentry(*svc_, 3u << 20, outer, "in.zip!/a").value(), "kiv-convert-small");
    EXPECT_EQ(submit_zipentry(*svc_, 5u << 20, outer, "in.zip!/a").value(), "kiv-convert-data");
    EXPECT_EQ(submit_zip_listing(*svc_, std::nullopt, outer, "in.zip").value(), "kiv-convert-data");
    // Nested-archive answers are never cached.
    EXPECT_EQ(svc_->cache->stats().entries, 2u);
}

// Small inputs are read side by side: a document or nested entry asked for while another small
// input's reading holds on (a 61 KB package whose text is 60 MiB) is answered without waiting.
TEST_F(Conversions, ASmallInputDoesNotWaitForAnotherOnesLongRead) {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto hold_long = [&](const std::string& path) {
        if (path.ends_with("long.odt")) {
            started.set_value();
            released.wait();
        }
    };
    svc_->converters.docfast = [&](const std::string& path) -> Result<std::string> {
        hold_long(path);
        return std::string(util::current_thread_name());
    };
    svc_->converters.read_archive_entry = [&](const std::string& path,
                                              const std::string&) -> Result<std::string> {
        hold_long(path);
        return std::string(util::current_thread_name());
    };
    std::promise<Text> long_text;
    convert::submit_docfast(
        *svc_, write("long.odt", "PK"), {},
        Delivery<util::SharedText>{[&](Text r) { long_text.set_value(std::move(r)); }, {}});
    started.get_future().wait();
    std::promise<Text> letter;
    convert::submit_docfast(
        *svc_, write("letter.rtf", "{\\rtf1 Dear}"), {},
        Delivery<util::SharedText>{[&](Text r) { letter.set_value(std::move(r)); }, {}});
    std::promise<Result<std::string>> nested;
    convert::submit_zipentry(
        *svc_, 3u << 20, write("outer.zip", "PK"), "inner.zip!/a",
        Delivery<std::string>{[&](Result<std::string> r) { nested.set_value(std::move(r)); }, {}});
    auto letter_answer = letter.get_future();
    auto nested_answer = nested.get_future();
    const bool answered =
        letter_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
        nested_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered) << "a small input waited for the long read";
    EXPECT_EQ(*letter_answer.get().value(), "kiv-convert-small");
    EXPECT_EQ(nested_answer.get().value(), "kiv-convert-small");
    EXPECT_EQ(*long_text.get_future().get().value(), "kiv-convert-small");
}

// A reading whose asker goes away while it runs is given up: the real reader of a package whose
// text inflates to megabytes stops, and its asker's answer is the dropped one, which nobody reads.
TEST_F(Conversions, AReadingIsGivenUpOnceItsAskerHasGone) {
    std::string para =
        "<text:p>The figures were read aloud, and all agreed to meet again.</text:p>";
    std::string text;
    while (text.size() < (24u << 20)) text += para;
    std::string odt = zip::testing::make_zip(
        {{.name = "content.xml",
          .data = "<office:document-content xmlns:office=\"o\" xmlns:text=\"t\"><office:body>"
                  "<office:text>" +
                  text + "</office:text></office:body></office:document-content>"}});
    text.clear();
    std::string p = write("long.odt", odt);
    // The asker is there when the reading starts, and gone at every later look.
    std::atomic<int> looks{0};
    Text r = wait_for<util::SharedText>([&](Delivery<util::SharedText> to) {
        to.wanted = [&] { return looks++ == 0; };
        convert::submit_docfast(*svc_, p, {}, std::move(to));
    });
    ASSERT_FALSE(r.has_value()) << "converted " << (*r)->size() << " bytes for no one";
    EXPECT_EQ(r.error(), k_dropped_text);
    EXPECT_GE(looks.load(), 2);
    // Asked for again by someone who waits, it is read whole.
    auto again = submit_docfast(*svc_, p);
    ASSERT_TRUE(again) << again.error();
    EXPECT_GT((*again)->size(), 20u << 20);
}

// The external converter takes seconds: its conversions have a lane of their own, so a small
// document asked for meanwhile is answered at once. Every full conversion asked for is carried
// out in its turn, without a thread waiting for it; one whose asker has gone before its turn is
// dropped unrun.
TEST_F(Conversions, TheExternalConverterHasALaneOfItsOwn) {
    std::promise<void> started, release;
    std::atomic<bool> first{true};
    auto released = release.get_future().share();
    std::mutex m;
    std::vector<std::string> converted;
    svc_->converters.doc_is_external = [] { return true; };
    svc_->converters.doc = [&](const std::string& path) -> Result<std::string> {
        if (first.exchange(false)) started.set_value();
        released.wait();
        std::lock_guard<std::mutex> g(m);
        converted.push_back(path.substr(path.rfind('/') + 1));
        return std::string(util::current_thread_name());
    };
    answer_thread_name();
    // Each full conversion is only asked for here; its answer comes on the lane's thread.
    std::vector<std::shared_ptr<std::promise<Text>>> answers;
    auto ask = [&](const std::string& name, std::function<bool()> wanted = {}) {
        auto answer = std::make_shared<std::promise<Text>>();
        answers.push_back(answer);
        convert::submit_doc(
            *svc_, write(name, name), {},
            Delivery<util::SharedText>{[answer](Text r) { answer->set_value(std::move(r)); },
                                       std::move(wanted)});
    };
    ask("a.doc");
    started.get_future().wait();
    // The conversion holds its lane: a fast conversion runs meanwhile on the small queue.
    EXPECT_EQ(*submit_docfast(*svc_, write("b.doc", "b")).value(), "kiv-convert-small");
    for (const char* name : {"c.doc", "d.doc", "e.doc"}) ask(name);
    ask("gone.doc", [] { return false; });
    ask("f.doc");
    release.set_value();
    std::vector<std::string> errors;
    for (auto& answer : answers) {
        Text r = answer->get_future().get();
        errors.push_back(r ? *r.value() : r.error());
    }
    EXPECT_EQ(errors,
              (std::vector<std::string>{"kiv-convert-refine", "kiv-convert-refine",
                                        "kiv-convert-refine", "kiv-convert-refine",
                                        std::string(k_dropped_text), "kiv-convert-refine"}));
    EXPECT_EQ(converted, (std::vector<std::string>{"a.doc", "c.doc", "d.doc", "e.doc", "f.doc"}));
    // An empty file never waits behind a conversion: the own reader refuses it at once.
    EXPECT_EQ(*submit_doc(*svc_, write("empty.doc", "")).value(), "kiv-convert-small");
    // Without the external converter the full conversion is the own reader's, sized as any.
    svc_->converters.doc_is_external = [] { return false; };
    svc_->converters.doc = [](const std::string&) -> Result<std::string> {
        return std::string(util::current_thread_name());
    };
    EXPECT_EQ(*submit_doc(*svc_, write("e.doc", "e")).value(), "kiv-convert-small");
}

TEST_F(Conversions, OnlyTextsUpTo8MiBAreCached) {
    std::string p = write("a.iwa", "x");
    std::size_t size = 8388608;
    svc_->converters.iwork = [&size](const std::string&) -> Result<std::string> {
        ++calls_;
        return std::string(size, 'h');
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(submit_iwork(*svc_, p).value()->size(), size);
    EXPECT_EQ(calls_.load(), 1);
    svc_->cache = util::make_cache<ConversionCache>(k_conversion_cache_limits);
    size = 8388609;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(submit_iwork(*svc_, p).value()->size(), size);
    EXPECT_EQ(calls_.load(), 3);
    EXPECT_EQ(svc_->cache->stats().entries, 0u);
}

TEST_F(Conversions, FailuresAreAnsweredAndNeverCached) {
    std::string p = write("a.docx", "zip bytes");
    std::string path_copy = p;
    svc_->converters.docx = [path_copy](const std::string&,
                                        const std::string&) -> Result<std::string> {
        std::ofstream(path_copy, std::ios::app) << "more";  // saved again while converting
        return std::string("<p>stale</p>");
    };
    EXPECT_EQ(submit_docx(*svc_, p, "t").error(), util::k_changed_text);
    // A failure on a file saved meanwhile (a half-written file) says nothing of the file either.
    svc_->converters.docx = [path_copy](const std::string&,
                                        const std::string&) -> Result<std::string> {
        std::ofstream(path_copy, std::ios::app) << "rest";
        return fail("docx: the file is incomplete");
    };
    EXPECT_EQ(submit_docx(*svc_, p, "t").error(), util::k_changed_text);

    svc_->converters.docx = [](const std::string&, const std::string&) -> Result<std::string> {
        util::panic("docx reader bug");
    };
    EXPECT_EQ(submit_docx(*svc_, p, "t").error(), "converter panicked on this file");
    svc_->converters.docx = [](const std::string&, const std::string&) -> Result<std::string> {
        return fail("docx: missing word/document.xml");
    };
    EXPECT_EQ(submit_docx(*svc_, p, "t").error(), "docx: missing word/document.xml");
    EXPECT_EQ(svc_->cache->stats().entries, 0u);

    std::string missing = dir_ + "/missing.md";
    EXPECT_EQ(submit_md(*svc_, missing, "t").error(),
              "stat " + missing + ": " + util::os_error_text(ENOENT));
}

TEST_F(Conversions, MarkdownRunsTheRendererWithRawLinks) {
    write("img.png", "png");
    std::string p = write("doc.md", "# Title\n\n![pic](img.png)\n");
    auto html = submit_md(*svc_, p, "00ff");
    ASSERT_TRUE(html) << html.error();
    EXPECT_NE((*html)->find("<h1>Title</h1>"), std::string::npos) << **html;
    EXPECT_NE((*html)->find("/api/raw?t=00ff&amp;p=" + util::percent_encode(dir_ + "/img.png")),
              std::string::npos)
        << **html;
}

// Each reader's own texts come back through the queue.
TEST_F(Conversions, ReadersAnswerTheirOwnErrors) {
    std::string p = write("f", "x");
    auto fast = submit_docfast(*svc_, p);
    ASSERT_FALSE(fast);
    EXPECT_EQ(fast.error(),
              "doc: . needs LibreOffice (soffice); only .doc, .rtf and .odt convert without it");
    auto docx = submit_docx(*svc_, p, "t");
    ASSERT_FALSE(docx);
    EXPECT_TRUE(docx.error().starts_with("docx: ")) << docx.error();
    auto pptx = submit_pptx(*svc_, p, "t");
    ASSERT_FALSE(pptx);
    EXPECT_TRUE(pptx.error().starts_with("pptx: ")) << pptx.error();
    auto iwork = submit_iwork(*svc_, p);
    ASSERT_FALSE(iwork);
    EXPECT_TRUE(iwork.error().starts_with("iwork: zip: not a valid archive")) << iwork.error();
    const char* not_archive = "archive: not a recognised archive (zip, tar, gz, xz or 7z)";
    EXPECT_EQ(submit_zip_listing(*svc_, 1, p, "a.zip").error(), not_archive);
    EXPECT_EQ(submit_zipentry(*svc_, 1, p, "a.zip!/b").error(), not_archive);
}

// A Word package saved under another word-processor name is converted as what it is, by both
// document routes; an OpenDocument file keeps the own reader.
TEST_F(Conversions, WordPackagesUnderOtherNamesGoToTheWordConverter) {
    const std::string document =
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
        "<w:body><w:p><w:r><w:t>renamed</w:t></w:r></w:p></w:body></w:document>";
    const std::string docx = zip::testing::make_zip(
        {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", document}});
    for (const char* name : {"a.doc", "a.rtf", "a.odt"}) {
        const std::string p = write(name, docx);
        for (bool fast : {true, false}) {
            auto html = fast ? submit_docfast(*svc_, p, "t") : submit_doc(*svc_, p, "t");
            ASSERT_TRUE(html) << name << ": " << html.error();
            EXPECT_NE((*html)->find("renamed"), std::string::npos) << name << ": " << **html;
        }
    }
    const std::string odt =
        write("b.doc", zip::testing::make_zip({{"mimetype", "x"}, {"content.xml", "<x/>"}}));
    EXPECT_TRUE(submit_docfast(*svc_, odt, "t")) << submit_docfast(*svc_, odt, "t").error();
}

// Askers of one version of a file at once share one conversion and its answer on every route,
// instead of converting it again, one after another, for each; a new version converts anew.
TEST_F(Conversions, AskersOfOneVersionShareOneConversion) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex m;
    std::map<std::string, int> runs;
    auto convert = [&](const std::string& route) -> Result<std::string> {
        {
            std::lock_guard<std::mutex> g(m);
            ++runs[route];
        }
        released.wait();
        return route;
    };
    Converters& c = svc_->converters;
    // As the renderer does, the file's bytes are those of the version asked for, or the file
    // changed (they are read once it may go on).
    c.markdown = [&](const std::string& path, const util::LinkMaker&,
                     const std::string& version) -> Result<std::string> {
        auto r = convert("md");
        auto now = util::stat_fingerprint(path);
        if (!now || util::version_stamp(*now) != version)
            return fail(std::string(util::k_changed_text));
        return r;
    };
    c.markdown_apart = [&](const std::string&, const std::string&, std::uint64_t,
                           const RenderWatch&, const std::string&) { return convert("md apart"); };
    c.docx = [&](const std::string&, const std::string&) { return convert("docx"); };
    c.pptx = [&](const std::string&, const std::string&) { return convert("pptx"); };
    c.doc_is_external = [] { return false; };
    c.doc = [&](const std::string&) { return convert("doc"); };
    c.docfast = [&](const std::string&) { return convert("docfast"); };
    c.iwork = [&](const std::string&) { return convert("iwork"); };
    c.read_archive_entry = [&](const std::string&, const std::string&) {
        return convert("zipentry");
    };
    c.list_archive = [&](const std::string&, const std::string&) { return convert("zip"); };

    using Start = std::function<void(Delivery<std::string>)>;
    const std::string md = write("a.md", "# a"), doc = write("a.doc", "d"),
                      zip = write("a.zip", "z");
    const std::string apart = sized("b.md", k_markdown_in_process_limit + 1);
    // Each route's answer as a text; a shared text is named by its address too, so that the
    // askers of one conversion are seen to get the one text itself.
    auto text_route = [&](auto submit) -> Start {
        return [&, submit](Delivery<std::string> to) {
            submit(Delivery<util::SharedText>{
                [done = std::move(to.done)](Text r) mutable {
                    done(r ? fmt::format("{} {}", **r, fmt::ptr(r->get())) : r.error());
                },
                std::move(to.wanted)});
        };
    };
    const std::vector<std::pair<std::string, Start>> routes = {
        {"md", text_route([&](auto to) { convert::submit_md(*svc_, md, "t", std::move(to)); })},
        {"md apart",
         text_route([&](auto to) { convert::submit_md(*svc_, apart, "t", std::move(to)); })},
        {"docx",
         text_route([&](auto to) { convert::submit_docx(*svc_, doc, "t", std::move(to)); })},
        {"pptx",
         text_route([&](auto to) { convert::submit_pptx(*svc_, doc, "t", std::move(to)); })},
        {"doc", text_route([&](auto to) { convert::submit_doc(*svc_, doc, "t", std::move(to)); })},
        {"docfast",
         text_route([&](auto to) { convert::submit_docfast(*svc_, doc, "t", std::move(to)); })},
        {"iwork", text_route([&](auto to) { convert::submit_iwork(*svc_, doc, std::move(to)); })},
        {"zipentry",
         [&](auto to) { convert::submit_zipentry(*svc_, 1, zip, "in.zip!/a", std::move(to)); }},
        {"zip",
         [&](auto to) { convert::submit_zip_listing(*svc_, 1, zip, "in.zip", std::move(to)); }},
    };
    constexpr int k_askers = 5;
    std::vector<std::vector<std::future<std::string>>> answers(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        for (int k = 0; k < k_askers; ++k) {
            auto answer = std::make_shared<std::promise<std::string>>();
            answers[i].push_back(answer->get_future());
            routes[i].second(Delivery<std::string>{
                [answer](Result<std::string> r) { answer->set_value(r ? *r : r.error()); },
                [] { return true; }});
        }
    }
    release.set_value();
    std::map<std::string, int> expected;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        expected[routes[i].first] = 1;
        const std::string first = answers[i][0].get();
        EXPECT_TRUE(first.starts_with(routes[i].first)) << first;
        for (int k = 1; k < k_askers; ++k) EXPECT_EQ(answers[i][k].get(), first);
    }
    EXPECT_EQ(runs, expected);

    // A version asked for while another one converts is converted on its own; the older one's
    // asker is told that the file changed.
    std::promise<void> hold;
    released = hold.get_future().share();
    const std::string c_md = write("c.md", "# c");
    auto ask_c = text_route([&](auto to) { convert::submit_md(*svc_, c_md, "t", std::move(to)); });
    std::promise<std::string> older, newer;
    ask_c(Delivery<std::string>{[&](Result<std::string> r) { older.set_value(r ? *r : r.error()); },
                                {}});
    write("c.md", "# version 2");
    ask_c(Delivery<std::string>{[&](Result<std::string> r) { newer.set_value(r ? *r : r.error()); },
                                {}});
    hold.set_value();
    EXPECT_EQ(older.get_future().get(), util::k_changed_text);
    EXPECT_TRUE(newer.get_future().get().starts_with("md ")) << "the new version";
    EXPECT_EQ(runs["md"], 3);
}

TEST(ConversionCache, ANewVersionReplacesOnlyTheTextOfItsKind) {
    auto fp = [](std::string path, std::uint64_t size) {
        return util::FileFingerprint{std::move(path), 10, 20, 1, 2, size};
    };
    auto text = [](const char* s) { return std::make_shared<const std::string>(s); };
    auto cache = util::make_cache<ConversionCache>(k_conversion_cache_limits);
    EXPECT_EQ(cache->max_entries(), 16u);
    EXPECT_EQ(cache->max_bytes(), 33554432u);
    cache->insert(ConversionKey{"md", fp("/d/a.md", 1)}, text("old md"), 6);
    cache->insert(ConversionKey{"docx", fp("/d/a.md", 1)}, text("docx"), 4);
    cache->insert(ConversionKey{"md", fp("/d/b.md", 1)}, text("b"), 1);
    cache->remove_other_versions(ConversionKey{"md", fp("/d//a.md", 3)});
    EXPECT_EQ(cache->stats().entries, 2u);
    EXPECT_NE(cache->lookup(ConversionKey{"docx", fp("/d/a.md", 1)}), nullptr);
    EXPECT_NE(cache->lookup(ConversionKey{"md", fp("/d/b.md", 1)}), nullptr);
}

}  // namespace
}  // namespace kiv::convert
