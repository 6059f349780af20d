// Streaming standard input into a live tab: what a command writes to kiv-cli's standard input is
// copied into a stream file that the viewer shows and follows like any growing file.
//
// Three threads take part: the main thread (set-up and the first chunk), a detached reader (the
// only reader of the input and the only sender) and the writer (the only writer of the file after
// the first chunk). They share only a bounded channel of chunks, so the file's bytes are the
// input's bytes in order; when the disk is slower than the input, up to 16 MiB of chunks queue in
// memory, and then the reader waits, so the producer waits on its full pipe instead of the client
// growing without end.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/channel.h"
#include "util/result.h"

namespace kiv::cli {

inline constexpr std::size_t k_chunk_bytes = 65536;
inline constexpr std::chrono::milliseconds k_first_chunk_wait{400};
inline constexpr int k_max_stream_number = 9999;
inline constexpr std::size_t k_max_queued_chunks = 256;  // 16 MiB of 64 KiB chunks

// "diff", "json" or "txt", from the first chunk alone: leading TAB, LF, FF, CR and space are
// skipped; then "diff --git", "--- " or "Index: " mean a diff, and "{", "[{" or "[\"" mean JSON.
std::string_view stream_extension(std::string_view first_chunk);

// Removes the files of `folder` whose modification time lies more than a day before `now`, whose
// writer has finished, that no running viewer shows and no saved window names
// (instance::remove_old_streams).
void clean_stream_folder(const std::string& folder, std::time_t now);

// Creates "stdin.{ext}", else the first free "stdin-{n}.{ext}" for n = 2 .. 9999, as a new file
// (never an existing one), mode 0600, locked for the writer. Errors: "{folder}: too many streams",
// "{file}: {os error}".
struct StreamFile {
    int fd = -1;
    std::string path;
};
Result<StreamFile> create_stream_file(const std::string& folder, std::string_view ext);

// The channel of chunks between the reader and the main or writer thread, holding at most
// `max_chunks` chunks. A send waits while it is full and fails once the receiver has gone (the
// reader then stops); closing the sending end ends the input.
class ChunkChannel : public util::Channel<std::string> {
  public:
    explicit ChunkChannel(std::size_t max_chunks = k_max_queued_chunks) : Channel(max_chunks) {}
};

// The reader thread's body: reads `fd` 64 KiB at a time and sends exactly what each read gave.
// Stops at the end of input, on a read error (not reported) or when the receiver has gone;
// stopping closes the channel.
void stdin_reader(int fd, std::shared_ptr<ChunkChannel> channel);

// The writer thread's body: writes each chunk whole, in order, until the channel is closed and
// empty, then closes `fd`. Error: "{path}: {os error}".
Result<void> stream_writer(int fd, const std::string& path, std::shared_ptr<ChunkChannel> channel);

// A running stream: the file's path and its writer. Destroying a stream whose writer still runs
// leaves the writer running (the process is about to end).
class Stream {
  public:
    struct End {
        bool ok = true;
        std::string message;  // the writer's error text; empty for a writer that panicked
    };
    Stream(std::string path, int fd, std::shared_ptr<ChunkChannel> channel);
    Stream(Stream&&) = default;
    ~Stream();
    const std::string& path() const { return path_; }
    // Waits for the writer to finish.
    End wait();

  private:
    struct Outcome {
        std::optional<std::string> error;
        bool panicked = false;
    };
    std::string path_;
    std::shared_ptr<Outcome> outcome_;
    std::thread writer_;
};

// Sets a stream up: makes and cleans the folder `folder` (instance::stream_folder(), under the
// user's cache folder), starts the reader on `input_fd`, waits up to `first_wait` for the first
// chunk, picks the extension, creates the file, writes the first chunk and starts the writer.
// nullopt when the input ended before its first byte (no file is made).
Result<std::optional<Stream>> setup_stream(
    int input_fd, const std::string& folder,
    std::chrono::milliseconds first_wait = k_first_chunk_wait);

}  // namespace kiv::cli
