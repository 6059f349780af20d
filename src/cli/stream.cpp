#include "cli/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <vector>

#include "instance/single_instance.h"
#include "util/encode.h"
#include "util/state.h"

namespace kiv::cli {

std::string_view stream_extension(std::string_view first_chunk) {
    std::size_t i = 0;
    while (i < first_chunk.size()) {
        char c = first_chunk[i];
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
        ++i;
    }
    std::string_view rest = first_chunk.substr(i);
    for (std::string_view m : {"diff --git", "--- ", "Index: "})
        if (rest.starts_with(m)) return "diff";
    for (std::string_view m : {"{", "[{", "[\""})
        if (rest.starts_with(m)) return "json";
    return "txt";
}

void clean_stream_folder(const std::string& folder, std::time_t now) {
    // Streams the saved windows name come back at the viewer's next start; a running viewer
    // holds its own (instance::StreamHolds).
    instance::remove_old_streams(folder, now, instance::saved_window_tabs(util::state_dir()));
}

Result<StreamFile> create_stream_file(const std::string& folder, std::string_view ext) {
    for (int n = 1; n <= k_max_stream_number; ++n) {
        std::string path = n == 1 ? fmt::format("{}/stdin.{}", folder, ext)
                                  : fmt::format("{}/stdin-{}.{}", folder, n, ext);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Held while the stream runs: clean-ups pass over a file being written. Shared, as the
            // viewers' holds on the streams they show are.
            (void)::flock(fd, LOCK_SH | LOCK_NB);
            return StreamFile{fd, std::move(path)};
        }
        if (errno != EEXIST) return fail(util::io_error_text(path, errno));
    }
    return fail(folder + ": too many streams");
}

void stdin_reader(int fd, std::shared_ptr<ChunkChannel> channel) {
    std::vector<char> buf(k_chunk_bytes);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input, or an error (a closed descriptor included)
        if (!channel->send(std::string(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    channel->close_sender();
}

namespace {

Result<void> write_all(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(util::io_error_text(path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<void> stream_writer(int fd, const std::string& path, std::shared_ptr<ChunkChannel> channel) {
    while (auto chunk = channel->receive()) {
        if (auto r = write_all(fd, path, *chunk); !r) {
            channel->close_receiver();  // the reader stops at its next chunk
            ::close(fd);
            return r;
        }
        // The file was removed: nobody can read on, so the stream ends (and the disk is not
        // filled with bytes no one can see).
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
            channel->close_receiver();
            break;
        }
    }
    ::close(fd);
    return {};
}

Stream::Stream(std::string path, int fd, std::shared_ptr<ChunkChannel> channel)
    : path_(std::move(path)), outcome_(std::make_shared<Outcome>()) {
    writer_ = std::thread([fd, path = path_, channel = std::move(channel), out = outcome_] {
        try {
            auto r = stream_writer(fd, path, channel);
            if (!r) out->error = r.error();
        } catch (...) {
            out->panicked = true;
        }
    });
}

Stream::~Stream() {
    if (writer_.joinable()) writer_.detach();
}

Stream::End Stream::wait() {
    if (writer_.joinable()) writer_.join();
    if (outcome_->panicked) return {false, ""};
    if (outcome_->error) return {false, *outcome_->error};
    return {true, ""};
}

Result<std::optional<Stream>> setup_stream(int input_fd, const std::string& folder,
                                           std::chrono::milliseconds first_wait) {
    // The folder, then away with streams older than a day. A failure to make it shows up
    // as the file creation's error below.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) clean_stream_folder(folder, std::time(nullptr));

    // The reader of standard input, on a thread of its own: it may block for as long as the
    // producer is silent.
    auto channel = std::make_shared<ChunkChannel>();
    std::thread([input_fd, channel] {
        try {
            stdin_reader(input_fd, channel);
        } catch (...) {
            channel->close_sender();
        }
    }).detach();

    // The first chunk, or an empty one when the producer is slow to start.
    std::string first;
    auto got = channel->receive_for(first_wait);
    if (std::holds_alternative<ChunkChannel::Closed>(got)) return std::optional<Stream>();
    if (auto* chunk = std::get_if<std::string>(&got)) first = std::move(*chunk);

    // The file, named after what the first chunk looks like.
    auto file = create_stream_file(folder, stream_extension(first));
    if (!file) {
        channel->close_receiver();
        return fail(file.error());
    }
    if (auto r = write_all(file->fd, file->path, first); !r) {
        ::close(file->fd);
        channel->close_receiver();
        return fail(r.error());
    }
    // The writer takes the rest.
    return std::optional<Stream>(Stream(file->path, file->fd, channel));
}

}  // namespace kiv::cli
