/*
 * Tests of the usage log, the query field selection, the mark ring, the start-up timings and the
 * panic hook. Most tests build a logger over a temporary folder with a clock fixed at k_dec_2026,
 * call log_event and compare the month file's bytes with the expected lines. Sparse files give
 * month files large sizes for the roll-over and pruning limits without filling the disk. The panic
 * test must own the process-wide logger slot: it installs the hook, raises one panic before
 * publishing, then publishes and raises more.
 */
#include "trace/usage_log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "util/panic.h"
#include "util/state.h"
#include "util/test_env.h"
#include "util/test_temp_dir.h"
#include "util/thread.h"

namespace kiv::trace {
namespace {

namespace fs = std::filesystem;

using util::TempDir;

// Reads the whole file as bytes; for a missing file nothing is inserted, so the result is the
// empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A sparse file of `size` bytes: counts fully for the limits without using the disk.
void sized_file(const std::string& path, std::uint64_t size) {
    // Creates or empties the file, then resize_file extends it without writing, so fstatat in
    // log_event sees the full size.
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// 2026-12-14T12:00:00Z
constexpr std::uint64_t k_dec_2026 = 1797249600000;

// A traces folder inside a private state folder, as the viewer has it (the folder that holds
// the traces folder is checked like a state folder, so it cannot be /tmp itself).
class TracesDir {
  public:
    // root_ is declared before dir_, so it is built first and root_.path is valid in this
    // initializer; swapping the members would use an unbuilt TempDir.
    TracesDir() : dir_(root_.path("traces")) { fs::create_directory(dir_); }
    const std::string& path() const { return dir_; }
    std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  private:
    TempDir root_;
    std::string dir_;
};

// The clock returns `ms` on every call, so every line carries the same "t" and lands in one month
// file; it is set before the logger is shared, as the header asks.
std::shared_ptr<UsageLogger> fixed_logger(const std::string& folder, std::uint64_t ms) {
    auto logger = std::make_shared<UsageLogger>(folder);
    logger->now_ms = [ms] { return ms; };
    return logger;
}

// The cases sit on month edges: the epoch, the last millisecond of 2026, a leap day and 2000,
// which is a leap year only by the 400 rule.
TEST(MonthFileName, UtcCalendar) {
    struct Case {
        std::uint64_t ms;
        const char* name;
    } cases[] = {
        {0, "1970-01.jsonl"},
        {k_dec_2026, "2026-12.jsonl"},
        {1798761599999, "2026-12.jsonl"},  // 2026-12-31T23:59:59.999Z
        {1798761600000, "2027-01.jsonl"},  // one millisecond later, already January in UTC
        {1709164800000, "2024-02.jsonl"},  // 2024-02-29 (leap day)
        {1709251200000, "2024-03.jsonl"},
        {951782400000, "2000-02.jsonl"},  // 2000-02-29, a leap year of the 400 rule
    };
    for (const Case& c : cases) EXPECT_EQ(month_file_name(c.ms), c.name) << c.ms;
}

TEST(LogEvent, LineFormatAndPathField) {
    TempDir tmp;
    auto logger = fixed_logger(tmp.path("state/traces"), k_dec_2026);
    // "ms" carries raw JSON text, so it appears unquoted; "p" is hashed because trace_paths starts
    // false.
    log_event(*logger, "slow",
              {{"route", util::json_string("lines")},
               {"ext", util::json_string("md")},
               {"ms", "123.4"},
               {"p", path_field(*logger, "abc")}});
    log_event(*logger, "error",
              {{"p", path_field(*logger, "")}, {"msg", util::json_string("a\"<")}});
    // Turning trace_paths on between events makes only the third line carry the clear path.
    logger->trace_paths = true;
    log_event(*logger, "x", {{"p", path_field(*logger, "/a b")}});
    // An empty field list yields just the "t" and "ev" members.
    log_event(*logger, "bare", {});
    EXPECT_EQ(
        read_file(tmp.path("state/traces/2026-12.jsonl")),
        "{\"t\":1797249600000,\"ev\":\"slow\",\"route\":\"lines\",\"ext\":\"md\",\"ms\":123.4,"
        "\"p\":\"e71fa2190541\"}\n"
        "{\"t\":1797249600000,\"ev\":\"error\",\"p\":\"cbf29ce48422\",\"msg\":\"a\\\"\\u003c\"}\n"
        "{\"t\":1797249600000,\"ev\":\"x\",\"p\":\"/a b\"}\n"
        "{\"t\":1797249600000,\"ev\":\"bare\"}\n");
}

// Makes writes past `bytes` of any file fail as on a full disk (a short write, then EFBIG)
// for one scope.
class FileSizeLimit {
  public:
    // SIGXFSZ is ignored first, so a write past the limit returns short or fails with EFBIG
    // instead of ending the process; the destructor restores the limit and the handler.
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_signal_);
    }

  private:
    rlimit old_{};
    void (*old_signal_)(int) = SIG_DFL;
};

TEST(LogEvent, AFullDiskKeepsOnlyWholeLines) {
    TempDir tmp;
    auto logger = fixed_logger(tmp.path("traces"), k_dec_2026);
    const std::string file = tmp.path("traces/2026-12.jsonl");
    log_event(*logger, "first", {});
    const std::string first = read_file(file);
    {
        // The limit leaves room for only ten more bytes; the "lost" line is longer, so its write
        // is short and append_all truncates the file back to its size before the write.
        FileSizeLimit full(first.size() + 10);
        log_event(*logger, "lost", {{"msg", util::json_string("longer than ten bytes")}});
    }
    EXPECT_EQ(read_file(file), first);
    // The next line must follow the first one directly, proving no half line was left behind.
    log_event(*logger, "next", {});
    EXPECT_EQ(read_file(file), first + "{\"t\":1797249600000,\"ev\":\"next\"}\n");
}

TEST(LogEvent, NothingWrittenWhenOffOrWithoutFolder) {
    TempDir tmp;
    auto logger = fixed_logger(tmp.path("traces"), k_dec_2026);
    {
        // With KIV_TRACE exactly "0", apply_usage_flags clears enabled, and log_event returns
        // before opening or creating any folder; the check below relies on that.
        util::EnvGuard env("KIV_TRACE", "0");
        apply_usage_flags(*logger, "{}");
        log_event(*logger, "open", {});
    }
    EXPECT_FALSE(fs::exists(tmp.path("traces")));
    UsageLogger none(std::nullopt);
    // A logger without a folder returns at the `!logger.traces` test.
    log_event(none, "open", {});  // no folder: nothing, no crash
}

// The log names the files viewed: in a state folder open to others, under umask 022, the month
// file is its user's alone, and a traces folder and month file an older build left open are
// closed (the lines already there kept).
TEST(LogEvent, TheLogIsItsUsersAloneInAFolderOpenToOthers) {
    // Each pass uses a fresh temporary folder: once with no traces folder, once with a folder and
    // month file left open to others.
    for (bool older_build : {false, true}) {
        TempDir tmp;
        const std::string state = tmp.path("state"), traces = traces_folder(state);
        ASSERT_EQ(::mkdir(state.c_str(), 0755), 0);
        // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly.
        ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
        if (older_build) {
            ASSERT_EQ(::mkdir(traces.c_str(), 0755), 0);
            ASSERT_EQ(::chmod(traces.c_str(), 0755), 0);
            std::ofstream(traces + "/2026-12.jsonl") << "{\"ev\":\"before\"}\n";
            ASSERT_EQ(::chmod((traces + "/2026-12.jsonl").c_str(), 0644), 0);
        }
        auto logger = fixed_logger(traces, k_dec_2026);
        // Under umask 022 the month file must still end at 0600: append_all compares the mode
        // after opening and applies fchmod when it differs.
        mode_t old = ::umask(022);
        log_event(*logger, "open", {});
        ::umask(old);
        auto mode = [](const std::string& p) {
            struct stat st {};
            EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(traces + "/2026-12.jsonl"), 0600u) << older_build;
        EXPECT_EQ(mode(traces), 0700u) << older_build;
        // The state folder itself keeps 0755; only the traces folder and month file are closed.
        EXPECT_EQ(mode(state), 0755u) << older_build;
        EXPECT_EQ(read_file(traces + "/2026-12.jsonl"),
                  std::string(older_build ? "{\"ev\":\"before\"}\n" : "") +
                      "{\"t\":1797249600000,\"ev\":\"open\"}\n");
    }
}

// A "traces" link planted in the state folder is refused, not followed; so is a month file
// planted as a link or as a second name of another file.
TEST(LogEvent, PlantedLinksAreRefused) {
    TempDir tmp;
    const std::string state = tmp.path("state");
    const std::string planted = tmp.path("planted");
    fs::create_directory(state);
    fs::create_directory(planted);
    // A "traces" link to another folder: log_event must refuse it, leaving the planted folder
    // empty and the link in place.
    ASSERT_EQ(::symlink(planted.c_str(), (state + "/traces").c_str()), 0);
    auto logger = fixed_logger(traces_folder(state), k_dec_2026);
    log_event(*logger, "open", {});
    EXPECT_TRUE(fs::is_empty(planted));
    EXPECT_TRUE(fs::is_symlink(state + "/traces"));

    fs::remove(state + "/traces");
    fs::create_directory(state + "/traces");
    const std::string victim = tmp.path("victim");
    std::ofstream(victim) << "precious";
    // A second name of another file gives the month file st_nlink 2, so append_all closes it
    // without writing.
    ASSERT_EQ(::link(victim.c_str(), (state + "/traces/2026-12.jsonl").c_str()), 0);
    log_event(*logger, "open", {});
    EXPECT_EQ(read_file(victim), "precious");
    fs::remove(state + "/traces/2026-12.jsonl");
    // A month file that is a link makes openat with O_NOFOLLOW fail, so the victim's bytes stay as
    // they were.
    ASSERT_EQ(::symlink(victim.c_str(), (state + "/traces/2026-12.jsonl").c_str()), 0);
    log_event(*logger, "open", {});
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_TRUE(list_trace_files(planted).empty());
    // The link itself still counts as one jsonl entry: list_at stats with AT_SYMLINK_NOFOLLOW.
    EXPECT_TRUE(list_trace_files(state + "/traces").size() == 1);
}

// The cases cover white space around the colon, "trace" inside a string or a nested object
// (ignored), the string "false" (not the literal), and KIV_TRACE values other than exactly "0".
TEST(ApplyUsageFlags, Table) {
    struct Case {
        const char* env;
        const char* settings;
        bool enabled;
        bool trace_paths;
    } cases[] = {
        {nullptr, "{}", true, false},
        {nullptr, "{\"trace\":false}", false, false},
        {nullptr, "{\"trace\": false}", false, false},
        {nullptr, "{\n  \"trace\" :\tfalse,\n  \"trace_paths\" : true\n}", false, true},
        {nullptr, "{\"note\":\"\\\"trace\\\":false\",\"x\":{\"trace\":false}}", true, false},
        {nullptr, "{\"trace\":\"false\"}", true, false},
        {nullptr, "{\"trace_paths\":true}", true, true},
        {"1", "{\"trace\":true,\"trace_paths\":true}", true, true},
        {"0", "{\"trace\":true}", false, false},
        {"00", "{}", true, false},
    };
    for (const Case& c : cases) {
        util::EnvGuard env("KIV_TRACE", c.env);
        UsageLogger logger(std::nullopt);
        apply_usage_flags(logger, c.settings);
        EXPECT_EQ(logger.enabled.load(), c.enabled) << c.settings;
        EXPECT_EQ(logger.trace_paths.load(), c.trace_paths) << c.settings;
    }
}

TEST(LogEvent, MonthFileRollsOverAt8MiB) {
    TracesDir tmp;
    auto logger = fixed_logger(tmp.path(), k_dec_2026);
    // The padding makes each whole line exactly 1000 bytes: the template already holds the two
    // quotes json_string adds.
    std::string pad(1000 - std::string("{\"t\":1797249600000,\"ev\":\"e\",\"x\":\"\"}\n").size(),
                    'a');
    Field field{"x", util::json_string(pad)};
    // 8,388,000 + 1,000 = 8,389,000 > 8,388,608, so the month file is renamed to 2026-12.1.jsonl
    // and the line starts a new 1000-byte file.
    sized_file(tmp.path("2026-12.jsonl"), 8'388'000);
    log_event(*logger, "e", {field});  // 8,388,000 + 1,000 > 8 MiB
    EXPECT_EQ(fs::file_size(tmp.path("2026-12.1.jsonl")), 8'388'000u);
    EXPECT_EQ(fs::file_size(tmp.path("2026-12.jsonl")), 1000u);

    // Exactly at the limit stays in the file.
    sized_file(tmp.path("2026-12.jsonl"), 8'388'608 - 1000);
    log_event(*logger, "e", {field});
    EXPECT_EQ(fs::file_size(tmp.path("2026-12.jsonl")), 8'388'608u);
    // A second roll-over in the month replaces the first one.
    log_event(*logger, "e", {field});
    EXPECT_EQ(fs::file_size(tmp.path("2026-12.1.jsonl")), 8'388'608u);
    EXPECT_EQ(fs::file_size(tmp.path("2026-12.jsonl")), 1000u);
}

TEST(LogEvent, PrunesOldestMonthsTo16MiB) {
    TracesDir tmp;
    auto logger = fixed_logger(tmp.path(), k_dec_2026);
    // Three 6 MiB months plus the new line pass 16 MiB; removing 2026-10, first in path order,
    // brings the total to about 12 MiB, and pruning stops.
    const std::uint64_t six = 6 * 1024 * 1024;
    sized_file(tmp.path("2026-10.jsonl"), six);
    sized_file(tmp.path("2026-11.jsonl"), six);
    sized_file(tmp.path("2026-12.jsonl"), six);
    // notes.txt does not end in .jsonl, so its 64 MiB is neither counted nor deleted.
    sized_file(tmp.path("notes.txt"), 64 * 1024 * 1024);
    log_event(*logger, "e", {});
    EXPECT_FALSE(fs::exists(tmp.path("2026-10.jsonl")));
    EXPECT_EQ(fs::file_size(tmp.path("2026-11.jsonl")), six);
    EXPECT_GT(fs::file_size(tmp.path("2026-12.jsonl")), six);
    EXPECT_TRUE(fs::exists(tmp.path("notes.txt")));

    // A month's rolled-over part goes before the month file.
    sized_file(tmp.path("2026-11.1.jsonl"), six);
    prune_traces(tmp.path());
    EXPECT_FALSE(fs::exists(tmp.path("2026-11.1.jsonl")));
    EXPECT_TRUE(fs::exists(tmp.path("2026-11.jsonl")));

    auto files = list_trace_files(tmp.path());
    EXPECT_EQ(files.size(), 2u);  // notes.txt is not a trace file
}

TEST(LogEvent, NewUtcMonthStartsNewFile) {
    TracesDir tmp;
    // The last millisecond of 2026; the clock captures `now` by reference, so the increment moves
    // the next event into January.
    std::uint64_t now = 1798761599999;
    auto logger = std::make_shared<UsageLogger>(tmp.path());
    logger->now_ms = [&now] { return now; };
    log_event(*logger, "a", {});
    now += 1;
    log_event(*logger, "b", {});
    EXPECT_THAT(read_file(tmp.path("2026-12.jsonl")), testing::HasSubstr("\"a\""));
    EXPECT_THAT(read_file(tmp.path("2027-01.jsonl")), testing::HasSubstr("\"b\""));
}

TEST(QueryFields, EventAndMarkSelection) {
    UsageLogger logger(std::nullopt);
    std::vector<std::pair<std::string, std::string>> query = {
        {"t", "tok"},
        {"ev", "open"},
        {"v", "1.2"},
        {"vis", "1"},
        {"kind", "md"},
        {"p", "abc"},
        {std::string(17, 'k'), "x"},
        {"long", std::string(257, 'x')},
        {"ms", "12"},
    };
    // t, ev, v and vis are dropped, as are the 17-byte key and the 257-byte value; "p" is hashed
    // and every other value becomes a JSON string, so "12" stays quoted.
    auto fields = event_fields(query, logger);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& f : fields) got.emplace_back(f.name, f.json);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"kind", "\"md\""}, {"p", "\"e71fa2190541\""}, {"ms", "\"12\""}}));
    logger.trace_paths = true;
    EXPECT_EQ(event_fields(std::map<std::string, std::string>{{"p", "abc"}}, logger)[0].json,
              "\"abc\"");

    // For marks only "t" and the lengths matter: 1025 bytes is dropped, exactly 1024 kept, and ev,
    // v, vis and the 257-byte value all pass.
    query.push_back({"big", std::string(1025, 'y')});
    query.push_back({"at", std::string(1024, 'z')});
    std::string marks = mark_fields(query);
    EXPECT_EQ(marks,
              "\"ev\":\"open\",\"v\":\"1.2\",\"vis\":\"1\",\"kind\":\"md\",\"p\":\"abc\","
              "\"long\":\"" +
                  std::string(257, 'x') + "\",\"ms\":\"12\",\"at\":\"" + std::string(1024, 'z') +
                  "\"");
    EXPECT_EQ(mark_fields(std::vector<std::pair<std::string, std::string>>{{"t", "x"}}), "");
}

TEST(MarkRing, KeepsLast256OldestFirst) {
    MarkRing ring;
    // 301 pushes into a ring of 256 drop the oldest 45, leaving marks 45 to 299 and then the empty
    // one, which the regex below does not match.
    for (int i = 0; i < 300; ++i) push_mark(ring, fmt::format("\"i\":{}", i));
    push_mark(ring, "");
    std::string all = marks_joined(ring);
    std::regex one(R"(\{"at_ns":\d+,"i":(\d+)\})");
    std::vector<int> seen;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), one); it != std::sregex_iterator();
         ++it)
        seen.push_back(std::stoi((*it)[1]));
    ASSERT_EQ(seen.size(), 255u);
    EXPECT_EQ(seen.front(), 45);
    EXPECT_EQ(seen.back(), 299);
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(,\{"at_ns":\d+\}$)")))
        << all.substr(all.size() - 40);
}

TEST(Timings, MarksInOrderAndPrintsWhenAsked) {
    // The start instant may already be fixed by an earlier test; then this call changes nothing.
    fix_start_instant();
    {
        util::EnvGuard env("KIV_TIMINGS", "1");
        testing::internal::CaptureStderr();
        mark_timing("server ready");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(err, std::regex(R"(kiv: timing server ready \d+\.\dms\n)")))
            << err;
    }
    {
        util::EnvGuard env("KIV_TIMINGS", nullptr);
        testing::internal::CaptureStderr();
        // The quoted label checks that timings_json escapes labels.
        mark_timing("announced \"x\"");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    auto list = timings();
    // The timings list is shared by the whole process, so other entries may precede these two.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2].first, "server ready");
    EXPECT_LE(list[list.size() - 2].second, list.back().second);
    EXPECT_TRUE(std::regex_match(
        timings_json(), std::regex(R"(\{.*"server ready":\d+\.\d,"announced \\"x\\"":\d+\.\d\})")))
        << timings_json();
    EXPECT_GE(ms_since_start(), list.back().second);
}

// Runs `body` on a named thread made by spawn_thread and waits for it.
void on_thread(std::string name, std::function<void()> body) {
    std::promise<void> done;
    auto finished = done.get_future();
    ASSERT_TRUE(util::spawn_thread(std::move(name), [&] {
        body();
        done.set_value();
    }));
    finished.wait();
}

// One test owns the process-wide slot (it is set once for the whole binary).
TEST(PanicHook, LogsPanicsAfterPublicationOnly) {
    // The slot can be set once per process, so a second run in the same binary cannot test
    // publication.
    if (published_logger())
        GTEST_SKIP() << "the process-wide logger was published by an earlier run";
    TracesDir tmp;
    install_panic_hook();
    testing::internal::CaptureStderr();
    (void)util::catch_panic([] { util::panic("before"); });  // no logger yet: not logged
    auto logger = fixed_logger(tmp.path(), k_dec_2026);
    ASSERT_TRUE(publish_logger(logger));
    // A second publication fails and the first logger stays in the slot.
    EXPECT_FALSE(publish_logger(fixed_logger(tmp.path(), 0)));
    int line = 0;
    on_thread("kiv-convert-small", [&] {
        // Records the number of the line that raises the panic, which the expected location must
        // end with.
        line = __LINE__ + 1;
        (void)util::catch_panic([] { util::panic("boom \xff"); });
    });
    // The expectation below shows a plain exception reported with location "unknown" and, on an
    // unnamed thread, the name "?".
    on_thread("", [] { (void)util::catch_panic([] { throw std::runtime_error("plain"); }); });
    std::string err = testing::internal::GetCapturedStderr();
    // The hook installed earlier still runs after the usage hook.
    EXPECT_THAT(err, testing::HasSubstr("boom"));  // the earlier hook still reports

    std::string log = read_file(tmp.path("2026-12.jsonl"));
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("before")));
    // The byte \xff in the message comes out as U+FFFD (EF BF BD) through lossy_utf8.
    EXPECT_THAT(log, testing::MatchesRegex(fmt::format(
                         "\\{{\"t\":1797249600000,\"ev\":\"panic\",\"msg\":\"boom \xEF\xBF\xBD at "
                         "[^\"]*usage_log_test.cpp:{}\",\"thread\":\"kiv-convert-small\"\\}}\n.*",
                         line)));
    EXPECT_THAT(log, testing::HasSubstr("\"msg\":\"plain at unknown\",\"thread\":\"?\"}\n"));

    // A panic report raised on the thread that is writing the log skips its event instead of
    // waiting for its own lock; a failure that unwinds through the writer poisons the lock.
    TracesDir other;
    auto inner = std::make_shared<UsageLogger>(other.path());
    int calls = 0;
    // The first clock read, inside log_event's critical section, raises a panic report;
    // t_in_log_event makes the nested log_event return before taking the lock, and the outer line
    // is still written.
    inner->now_ms = [&] {
        if (++calls == 1) util::run_panic_hook("inside", "x.cpp:1");
        return k_dec_2026;
    };
    testing::internal::CaptureStderr();
    log_event(*inner, "outer", {});
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(read_file(other.path("2026-12.jsonl")), testing::HasSubstr("\"ev\":\"outer\""));
    EXPECT_THAT(read_file(other.path("2026-12.jsonl")), testing::Not(testing::HasSubstr("inside")));

    // A panic from the clock unwinds through the held lock and poisons it, so the later "after"
    // event returns at guard.poisoned() and writes nothing.
    inner->now_ms = []() -> std::uint64_t { util::panic("clock"); };
    testing::internal::CaptureStderr();
    (void)util::catch_panic([&] { log_event(*inner, "lost", {}); });
    testing::internal::GetCapturedStderr();
    inner->now_ms = [] { return k_dec_2026; };
    log_event(*inner, "after", {});
    EXPECT_TRUE(inner->lock.is_poisoned());
    EXPECT_THAT(read_file(other.path("2026-12.jsonl")), testing::Not(testing::HasSubstr("after")));
}

}  // namespace
}  // namespace kiv::trace
