// Starting a helper program without a shell, and watching it with a deadline. One place for
// what every start needs: arguments checked for NUL bytes, standard input on the null device or
// fed from a pipe, output and error on the null device or a pipe, SIGPIPE and SIGHUP (which the
// viewer ignores) back at their default actions, an optional process group of its own, and a wait
// that never outlasts its deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kiv::util {

struct SpawnSpec {
    std::vector<std::string> argv = {};  // argv[0] is the program
    // argv[0] without a "/" is looked up in PATH; otherwise every program is a path as given.
    bool search_path = false;
    // Set in the child's environment, replacing inherited entries of the same name.
    std::vector<std::pair<std::string, std::string>> env = {};
    // Standard output and error go into pipes the Child reads (else to the null device).
    bool capture_out = false;
    bool capture_err = false;
    // Bytes kept of each captured stream; the rest is read and dropped, so the child never
    // blocks on a full pipe.
    std::size_t keep = 64 << 10;
    // Standard output is kept whole: for a child whose answer is its output (its size is the
    // caller's to bound).
    bool keep_all_out = false;
    // Standard input is a pipe fed with these bytes while watch() or wait() runs (else the null
    // device). It is closed once they are written, unless `hold_input`: then it stays open until
    // the child is reaped or the Child goes, so that the end of its input tells the child that
    // its parent has gone, however the parent ended.
    std::optional<std::string> input = std::nullopt;
    bool hold_input = false;
    // The child leads a process group of its own, which kill_group() ends with every helper
    // it started.
    bool own_group = false;
};

// "exit status: N" or "signal: N" for a wait status; empty for anything else.
std::string wait_status_text(int status);

// A started child. It is never reaped behind the caller's back: until wait() or reap_later(),
// its pid (and its group) cannot be reused, so kill_group() never reaches a stranger.
class Child {
  public:
    enum class Watch { exited, deadline, stopped };
    using Clock = std::chrono::steady_clock;

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    // Closes the pipes; the process itself is left as it is (see reap_later).
    ~Child();

    pid_t pid() const { return pid_; }
    // What was read so far of the captured streams, at most `keep` bytes each.
    std::string& out() { return out_; }
    std::string& err() { return err_; }

    // Feeds the input and reads the captured streams until the child exits, `deadline` passes or
    // `stop` returns true (asked at least every `tick`). The child is not reaped.
    Watch watch(Clock::time_point deadline, const std::function<bool()>& stop = {},
                std::chrono::milliseconds tick = std::chrono::milliseconds(100));
    // Reads the captured streams until the child exits, reaps it, then reads what is left
    // and closes them. The wait status; error: the OS error text of a failed wait.
    Result<int> wait();
    // The processor time the child has used so far, all its threads (not its own children's):
    // the work it has been given, however busy the machine. Nothing once it has been reaped or
    // when the system does not tell.
    std::optional<std::chrono::nanoseconds> cpu_time() const;
    // SIGKILL to the child's group (own_group), else to the child.
    void kill_group();
    // Leaves the child to a thread that reaps it whenever it ends. Without a thread the child
    // stays a zombie until we exit, which beats holding the caller.
    void reap_later();

  private:
    friend Result<Child> spawn(const SpawnSpec& spec);
    Child() = default;
    bool exited();
    void read_ready();
    void feed();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    bool reaped_ = false;
    bool own_group_ = false;
    bool hold_input_ = false;
    std::size_t keep_ = 0;
    std::size_t keep_out_ = 0;
    std::string input_;
    std::size_t input_at_ = 0;
    std::string out_;
    std::string err_;
};

// Starts spec.argv. Errors: the OS error text of an empty argv (EINVAL), of a failed pipe or
// start; k_nul_path_text for an argument or environment entry holding a NUL byte.
Result<Child> spawn(const SpawnSpec& spec);

}  // namespace kiv::util
