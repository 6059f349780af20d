/*
 * Tests the choice of a stream's extension, file numbering and day-old clean-up, the reader,
 * writer and bounded channel, and setup_stream over real pipes. File ages are set with utimes
 * relative to a fixed `now`, so the day boundary is tested to the second. Tests that need to know
 * a sender is blocked use promises, so they never rely on thread start-up timing.
 */
#include "cli/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instance/single_instance.h"
#include "util/encode.h"
#include "util/test_temp_dir.h"

namespace kiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exactly as written for comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes one byte, then sets both access and modification time to `mtime` in whole seconds.
void touch(const std::string& path, std::time_t mtime) {
    std::ofstream(path) << "x";
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// A set makes the comparison independent of directory order.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// "\v{" gives txt because the skipped set leaves out the vertical tab. "   \n" is all whitespace,
// so the rest is empty and matches no marker.
TEST(StreamExtension, FromTheStartOfTheFirstChunk) {
    struct Case {
        std::string input;
        std::string_view ext;
    } cases[] = {
        {"\n\ndiff --git a/x b/x\n", "diff"},
        {"--- a/x\n+++ b/x\n", "diff"},
        {"Index: x.c\n", "diff"},
        {" \t\r\f{\"a\":1}", "json"},
        {"[{\"a\":1}]", "json"},
        {"[\"a\"]", "json"},
        {"[1, 2]", "txt"},       // only "[{" and "[\"" count
        {"\v{\"a\":1}", "txt"},  // a vertical tab stops the skipping
        {"diff --gi", "txt"},    // a marker cut by the end of the chunk
        {"---x", "txt"},
        {"   \n", "txt"},
        {"", "txt"},
        {"hello {", "txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(stream_extension(c.input), c.ext) << c.input;
}

TEST(StreamFile, NumberingAndDayOldCleanup) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::time_t now = std::time(nullptr);
    touch(dir + "/stdin.txt", now - 60);
    touch(dir + "/stdin-2.txt", now - 60);

    // Both files are only a minute old and stay, so the next free txt name is stdin-3.
    clean_stream_folder(dir, now);
    auto third = create_stream_file(dir, "txt");
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_EQ(third->path, dir + "/stdin-3.txt");
    ::close(third->fd);
    // Names are per extension.
    auto json = create_stream_file(dir, "json");
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->path, dir + "/stdin.json");
    ::close(json->fd);

    // A day old goes; a day less a minute stays; a time in the future stays.
    touch(dir + "/stdin.txt", now - 86401);
    touch(dir + "/stdin-2.txt", now - 86340);
    touch(dir + "/stdin-3.txt", now + 3600);
    clean_stream_folder(dir, now);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"stdin-2.txt", "stdin-3.txt", "stdin.json"}));
    // The freed name stdin.txt is reused: numbering takes the first free name, not one past the
    // highest.
    auto again = create_stream_file(dir, "txt");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->path, dir + "/stdin.txt");
    ::close(again->fd);
}

TEST(StreamFile, CleanupKeepsStreamsInUseOrNamedBySavedWindows) {
    util::TempDir tmp;
    // The state folder is pointed at a temporary one so the windows file written below is the one
    // the clean-up reads.
    std::string dir = tmp.path() + "/stdin", state = tmp.path() + "/state";
    fs::create_directories(dir);
    fs::create_directories(state);
    ::setenv("KIV_STATE_DIR", state.c_str(), 1);
    // Two days old: by age alone, every stream here could be removed.
    std::time_t old = std::time(nullptr) - 2 * 86400;
    for (const char* name : {"stdin.txt", "stdin-2.txt", "stdin-3.txt", "stdin-4.txt"})
        touch(dir + "/" + name, old);
    // stdin.txt and "stdin 5.txt" are tabs of a saved window (the file encodes the space);
    // stdin-2.txt and stdin-4.txt no one names.
    touch(dir + "/stdin 5.txt", old);
    std::ofstream(state + "/windows") << "kiv-windows 1\nrestore 0\nwindow 0 0 800 600 0\ntab "
                                      << util::percent_encode(dir + "/stdin.txt") << "\ntab "
                                      << util::percent_encode(dir + "/stdin 5.txt") << "\n";
    // stdin.json's writer still runs; a running viewer shows stdin-3.txt.
    auto writer = create_stream_file(dir, "json");
    ASSERT_TRUE(writer.has_value());
    touch(writer->path, old);
    instance::StreamHolds viewer;
    viewer.hold(dir, dir + "/stdin-3.txt");
    clean_stream_folder(dir, std::time(nullptr));
    // Only stdin-2.txt and stdin-4.txt are neither named, held nor being written, so only they go.
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"stdin.txt", "stdin 5.txt", "stdin-3.txt", "stdin.json"}));
    ::close(writer->fd);
    ::unsetenv("KIV_STATE_DIR");
}

TEST(StreamFile, CreationErrors) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    // The first failing open that is not EEXIST ends the search, so the error names the first
    // candidate, stdin.txt.
    std::string missing = dir + "/none";
    EXPECT_EQ(create_stream_file(missing, "txt").error(),
              missing + "/stdin.txt: " + util::os_error_text(ENOENT));

    // All 9999 names are taken, so every open gives EEXIST and the loop runs out.
    for (int n = 1; n <= k_max_stream_number; ++n) {
        std::string name = n == 1 ? "/stdin.diff" : "/stdin-" + std::to_string(n) + ".diff";
        int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(create_stream_file(dir, "diff").error(), dir + ": too many streams");
}

TEST(StdinReader, ChunksOfAtMost64KiBInOrder) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // 200000 bytes need at least 4 reads of 65536. The reader runs on the test thread before any
    // receive; this works only because the whole input fits in the channel's 256 chunks.
    std::string input(200000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    std::thread writer([&] {
        (void)!::write(p[1], input.data(), input.size());
        ::close(p[1]);
    });
    auto channel = std::make_shared<ChunkChannel>();
    stdin_reader(p[0], channel);
    writer.join();
    ::close(p[0]);
    std::string joined;
    int chunks = 0;
    while (auto c = channel->receive()) {
        EXPECT_LE(c->size(), k_chunk_bytes);
        joined += *c;
        ++chunks;
    }
    EXPECT_GE(chunks, 4);
    EXPECT_EQ(joined, input);
}

TEST(StreamWriter, WriteErrorNamesTheFile) {
    // Writes to /dev/full fail with ENOSPC, which exercises the writer's error path.
    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto channel = std::make_shared<ChunkChannel>();
    channel->send("some bytes");
    channel->close_sender();
    EXPECT_EQ(stream_writer(fd, "/tmp/kiv-stdin/stdin.txt", channel).error(),
              "/tmp/kiv-stdin/stdin.txt: " + util::os_error_text(ENOSPC));
    // The reader is told that nobody listens any more.
    EXPECT_FALSE(channel->send("more"));
}

TEST(ChunkChannel, FullChannelHoldsTheReaderBack) {
    // A capacity of 2 chunks makes a third send wait.
    auto channel = std::make_shared<ChunkChannel>(2);
    ASSERT_TRUE(channel->send("1"));
    ASSERT_TRUE(channel->send("2"));
    // Each sender says it is running before it sends, so "still waiting" is not merely "not
    // started yet".
    std::promise<bool> third;
    std::promise<void> third_started;
    auto third_sent = third.get_future();
    std::thread sender([&] {
        third_started.set_value();
        third.set_value(channel->send("3"));
    });
    third_started.get_future().wait();
    EXPECT_EQ(third_sent.wait_for(20ms), std::future_status::timeout);
    // Taking "1" frees a slot, and the waiting send completes with true.
    EXPECT_EQ(channel->receive(), "1");
    EXPECT_TRUE(third_sent.get());
    sender.join();

    // A writer that gave up frees a waiting reader.
    std::promise<bool> fourth;
    std::promise<void> fourth_started;
    auto fourth_sent = fourth.get_future();
    // The channel holds "2" and "3" again, so this send waits until close_receiver wakes it with
    // false.
    std::thread blocked([&] {
        fourth_started.set_value();
        fourth.set_value(channel->send("4"));
    });
    fourth_started.get_future().wait();
    EXPECT_EQ(fourth_sent.wait_for(20ms), std::future_status::timeout);
    channel->close_receiver();
    EXPECT_FALSE(fourth_sent.get());
    blocked.join();
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        // O_CLOEXEC keeps the ends out of processes started meanwhile; write asserts the whole
        // string went in at once.
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        r = p[0];
        w = p[1];
    }
    void write(std::string_view s) {
        ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void close_write() {
        ::close(w);
        w = -1;
    }
    // The read end is left open: the detached reader thread may still be reading it.
};

TEST(SetupStream, CopiesTheWholeInputIntoANewFile) {
    util::TempDir tmp;
    std::string folder = tmp.path("deeper/kiv-stdin");  // parents are made too
    Pipe in;
    in.write("{\"a\":1}\n");
    // The JSON first chunk gives stdin.json, and the missing parents are created.
    auto s = setup_stream(in.r, folder, 5s);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->has_value());
    Stream stream = std::move(**s);
    EXPECT_EQ(stream.path(), folder + "/stdin.json");
    std::string rest(150000, 'z');
    // The rest reaches the file through the writer thread, after the first chunk written during
    // setup_stream.
    in.write(rest);
    in.close_write();
    // wait returns once the writer has drained the closed channel and closed the file.
    auto end = stream.wait();
    EXPECT_TRUE(end.ok) << end.message;
    EXPECT_EQ(read_file(stream.path()), "{\"a\":1}\n" + rest);
}

TEST(SetupStream, SlowProducerStartsAnEmptyTextFile) {
    util::TempDir tmp;
    std::string folder = tmp.path();
    Pipe in;
    // No bytes within 20 ms give an empty first chunk, so the extension is txt.
    auto s = setup_stream(in.r, folder, 20ms);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->has_value());
    Stream stream = std::move(**s);
    EXPECT_EQ(stream.path(), folder + "/stdin.txt");  // later JSON does not change the name
    in.write("{\"late\":true}");
    in.close_write();
    EXPECT_TRUE(stream.wait().ok);
    EXPECT_EQ(read_file(stream.path()), "{\"late\":true}");
}

TEST(SetupStream, EmptyInputMakesNoFile) {
    util::TempDir tmp;
    std::string folder = tmp.path();
    Pipe in;
    in.close_write();
    // The reader sees end of input at once and closes the channel, so no file is created.
    auto s = setup_stream(in.r, folder, 5s);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_FALSE(s->has_value());
    EXPECT_TRUE(names_in(folder).empty());
}

TEST(SetupStream, FolderThatCannotBeMadeFailsAtTheFile) {
    util::TempDir tmp;
    std::string base = tmp.path();
    std::ofstream(base + "/file") << "x";
    // The parent "file" is a regular file, so create_directories fails silently and the open
    // reports ENOTDIR for the stdin.txt path ("x" gives txt).
    std::string folder = base + "/file/kiv-stdin";
    Pipe in;
    in.write("x");
    auto s = setup_stream(in.r, folder, 5s);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), folder + "/stdin.txt: " + util::os_error_text(ENOTDIR));
    // Closing the write end lets the detached reader reach end of input and stop.
    in.close_write();
}

}  // namespace
}  // namespace kiv::cli
