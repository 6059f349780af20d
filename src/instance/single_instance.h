// The single-instance socket: one viewer per user listens on a unix stream socket, and a second
// `kiv PATH` or kiv-cli hands it each path as one OpenRequest instead of opening windows itself.
//
// OpenRequest, one per connection, sender to owner: an optional byte 0x01 (open in a new window),
// then the absolute path's raw bytes, ended by the sender's half-close. The owner reads at most
// 64 KiB and answers exactly "ok\n" when it took the request; a refused request is closed with no
// byte. Each side waits at most 2 s per step.
//
// LaunchRequest, what the viewer's own launcher sends (a desktop launch of `kiv`, `kiv` with files
// or with none): the byte 0x02, then items each ended by a NUL byte:
//   "new"          open the first path in a new window
//   "reopen"       no files: show the front window, or open the one path (the launcher's folder)
//                  in a new window when none is shown
//   "startup=ID"   the desktop's startup notification id (or activation token), printable ASCII
//   "/..."         an absolute path, in order; at least one
// Unknown items are skipped, so a later launcher may add some. A viewer older than this form
// refuses the 0x02 byte like any request that does not start with "/" (no answer), and the launcher
// then starts a viewer of its own, as before. kiv-cli sends this form too; the viewer still takes
// the OpenRequest of older clients.
//
// kiv-cli links this file too, so it must stay free of GTK and of the server.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::instance {

inline constexpr std::chrono::milliseconds k_socket_timeout{2000};
inline constexpr std::size_t k_max_request_bytes = 65536;
inline constexpr std::size_t k_sun_path_max = 103;  // sun_path's 104 bytes less the terminator

// The folder that keeps the streams piped into kiv-cli (and `cmd | kiv`): "kiv/stdin" in the
// user's cache folder ($XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache), on disk
// since a stream may be large (the runtime folder lives in memory). Missing folders are made
// 0700; the last one is checked like util::private_folder. Given back in canonical form, as the
// client's paths are. Without HOME and XDG_CACHE_HOME: "kiv-stdin" in util::temp_folder(), as
// private. Error: "temporary folder {}: {}".
Result<std::string> stream_folder();
// Whether `path` lies directly inside `folder` (no I/O).
bool in_folder(std::string_view path, std::string_view folder);
// A stream is in use while any process holds an flock on its file: its writer (kiv-cli, while
// it copies) and every viewer whose windows or closed-tab lists name it. In-use streams are never
// removed.
bool stream_in_use(const std::string& path);
// Shared flocks a viewer holds on the streams its tabs name, for as long as it runs: a closed tab
// may come back (Reopen Closed Tab, Open Recent), so a hold is never given up before the end.
class StreamHolds {
  public:
    StreamHolds() = default;
    StreamHolds(const StreamHolds&) = delete;
    StreamHolds& operator=(const StreamHolds&) = delete;
    StreamHolds(StreamHolds&&) = default;
    StreamHolds& operator=(StreamHolds&&) = default;
    ~StreamHolds();
    // Holds `path` when it lies directly in `folder`; a file that cannot be opened is passed over.
    void hold(const std::string& folder, const std::string& path);
    bool holds(const std::string& path) const { return fds_.contains(path); }

  private:
    std::map<std::string, int> fds_;
};
// The tab paths the saved windows name ("tab" lines of the windows file in `state_dir`).
std::vector<std::string> saved_window_tabs(const std::optional<std::string>& state_dir);
// Removes the finished streams of `folder` (regular files only) last written more than a day
// before `now`, except those `keep` names and those in use. Times in the future, entries that
// cannot be read and removal errors are passed over.
void remove_old_streams(const std::string& folder, std::time_t now,
                        const std::vector<std::string>& keep);
inline constexpr std::time_t k_stream_max_age_s = 86400;

// The socket path, the same rule for the viewer and the client: $KIV_SOCKET (raw bytes, the whole
// path) when set; else "kiv-<uid>.sock" in $XDG_RUNTIME_DIR when set, not empty and valid UTF-8,
// else in "/run/user/<uid>" when that is a folder, else in util::temp_folder(). Fails only
// through util::temp_folder.
Result<std::string> socket_path();

// The sending side of one OpenRequest to the owner at `socket`. Errors: "connect {socket}: {}"
// (also "listener belongs to another user (uid N)", checked with SO_PEERCRED)
// (also "paths must not contain interior null bytes" / "path must be shorter than SUN_LEN"),
// "socket timeout: {}", "send path: {}", "read reply: {}", and
// "running instance did not acknowledge" for any answer but exactly "ok\n". Writes never raise
// SIGPIPE. `timeout` is the send and receive time-out (tests shorten it).
Result<void> send_open_request(std::string_view socket, std::string_view path, bool new_window,
                               std::chrono::milliseconds timeout = k_socket_timeout);

// A request the owner took: the path bytes unchanged and the new-window flag (both forms); from a
// LaunchRequest also the further paths, the startup id and the reopen flag (then `path` is the
// launcher's folder). The event loop turns it into its handoff ShellEvent.
struct Handoff {
    std::string path;
    bool new_window = false;
    std::vector<std::string> more_paths;  // each a tab after `path`, in order
    std::string startup_id;               // empty: none
    bool reopen = false;
    bool operator==(const Handoff&) const = default;
};

inline constexpr char k_launch_request_byte = '\x02';
inline constexpr std::size_t k_startup_id_max = 512;

// The desktop's startup notification for this launch: DESKTOP_STARTUP_ID (X11), else
// XDG_ACTIVATION_TOKEN (Wayland); empty without either.
std::string startup_id_from_env();

// What the launcher and kiv-cli ask of the running viewer.
struct LaunchRequest {
    std::vector<std::string> paths;  // absolute; with `reopen`, the launcher's folder alone
    bool new_window = false;
    bool reopen = false;
    std::string startup_id;  // sent only when printable ASCII and at most 512 bytes
};
// The LaunchRequest messages, each at most 64 KiB: the first carries the flags and the startup id,
// further ones (only for paths that do not fit) plain paths that join the same window.
std::vector<std::string> launch_messages(const LaunchRequest& request);
// Sends them one connection each, as send_open_request does (same errors); the first failure
// stops.
Result<void> send_launch_request(std::string_view socket, const LaunchRequest& request,
                                 std::chrono::milliseconds timeout = k_socket_timeout);
// Posts a handoff to the event loop; called on the listener thread, so it must be thread-safe.
using PostHandoff = std::function<void(Handoff)>;

// The request in `message` (as read), or nothing when the owner must refuse it: empty, a lone
// 0x01, or a path that does not start with "/"; a LaunchRequest without a path.
std::optional<Handoff> parse_open_request(std::string_view message);

// Binds the socket at `path`: a live owner there gives "another KIV already listens on {path}"
// ("connect {path}: listener belongs to another user (uid N)" when it is not ours);
// otherwise any file at the path is removed and a fresh socket bound, listened on and set to
// mode 0600 ("bind {path}: {}", "chmod {path}: {}"). Returns the listening descriptor
// (close-on-exec).
Result<int> bind_single_instance(const std::string& path);

// Serves one accepted connection (and closes it): a peer of another user id is closed at once;
// otherwise reads the request under `timeout`, and for a
// good one posts it and answers "ok\n" (the answer says the request was taken, not that the file
// opened). A bad, empty or unreadable request, and one longer than 64 KiB (which no path is, and
// which cut short would name another file), is closed without an answer.
void serve_open_connection(int conn, const PostHandoff& post,
                           std::chrono::milliseconds timeout = k_socket_timeout);

// The listener thread's body: accepts connections on `listen_fd` one after the other and serves
// each; after an accept error it waits 100 ms. Never returns.
[[noreturn]] void listen_single_instance(int listen_fd, PostHandoff post);

// The lock file beside the socket: "{socket}.lock". Whoever holds an exclusive flock on it is the
// instance, from before the socket is bound until the process ends, so that two launches a moment
// apart cannot both bind (and the second unlink the first one's socket).
std::string lock_path(std::string_view socket);
// Takes that lock without waiting (the file made 0600; the descriptor kept, close-on-exec): true
// when this process now holds it, false when another process does (or this one already).
// Error: "lock {path}: {}".
Result<bool> lock_instance(const std::string& socket);

// Hand-offs taken before the event loop runs wait here, in order; attach() hands them, and every
// later one, to the loop. Thread-safe.
class HandoffInbox {
  public:
    void post(Handoff h);
    void attach(PostHandoff loop);

  private:
    std::mutex lock_;
    std::vector<Handoff> waiting_;
    PostHandoff loop_;
};

// Becomes the single instance: the lock at socket_path(), then the socket bound and the unnamed,
// detached listener thread started with `post`. Gives back the socket path; nothing when another
// process holds the lock (a viewer that runs or is starting: hand the launch to it). On failure
// writes "kiv: single instance disabled: {}" to standard error and returns the error; the viewer
// then runs without a socket.
Result<std::optional<std::string>> claim_single_instance(PostHandoff post);

// claim_single_instance, with the lock held elsewhere an error too ("another KIV already listens
// on {path}", written as above).
Result<std::string> start_single_instance(PostHandoff post);

// Removes the socket file when the event loop exits (a failure is passed over) and lets the lock
// go.
void remove_socket_file(const std::string& path);

}  // namespace kiv::instance
