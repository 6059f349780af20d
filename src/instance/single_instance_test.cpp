/*
 * Tests for the single-instance socket and launch requests. FakeOwner stands in for a running
 * viewer on a real bound socket and records the bytes a sender writes. Socketpair tests drive
 * serve_open_connection directly with no listener, and serve_in_thread runs the real
 * listen_single_instance on a detached thread. Tests that change the environment do so through
 * util::EnvGuard, and the other-user test runs only as root, forking children under uid 65534.
 */
#include "instance/single_instance.h"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/encode.h"
#include "util/test_env.h"
#include "util/test_temp_dir.h"

namespace kiv::instance {
namespace {

using namespace std::chrono_literals;

// How long a request to a listener that answers waits for the answer: a busy machine may keep
// the listener's thread from running for seconds.
constexpr std::chrono::milliseconds k_answered = 60s;

// An owner that takes one connection, records the request bytes and answers with `reply`
// (nothing at all when `reply` is nullopt, keeping the connection open until the sender goes).
class FakeOwner {
  public:
    // Binding through bind_single_instance gives the fake a real 0600 socket. The thread accepts
    // exactly one connection: with a reply it reads until the sender's half-close (recv returns 0)
    // and then answers; the silent owner stops after the first chunk and waits on release_ with
    // the connection open.
    FakeOwner(std::string path, std::optional<std::string> reply) : path_(std::move(path)) {
        auto fd = bind_single_instance(path_);
        EXPECT_TRUE(fd.has_value()) << fd.error();
        listen_fd_ = *fd;
        thread_ = std::thread([this, reply = std::move(reply)] {
            int conn = ::accept(listen_fd_, nullptr, nullptr);
            if (conn < 0) return;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
                received_.append(buf, static_cast<std::size_t>(n));
                if (!reply) break;  // the silent owner does not wait for the half-close
            }
            if (reply)
                ::send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
            else
                release_.get_future().wait();  // hold the connection open, silent
            ::close(conn);
        });
    }
    // free_owner must come before join: a silent owner thread is blocked on the future, and
    // joining first would hang the test.
    ~FakeOwner() {
        free_owner();
        thread_.join();
        ::close(listen_fd_);
    }
    // Valid once the sender has returned (the owner thread is joined).
    std::string received() {
        // The join makes received_ complete and safe to read. The empty replacement thread keeps
        // the destructor's join valid, since joining a thread that was already joined throws
        // std::system_error.
        free_owner();
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

  private:
    // released_ guards the promise, because a second set_value throws std::future_error;
    // received() and the destructor both call this.
    void free_owner() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    std::promise<void> release_;
    bool released_ = false;
    std::string path_;
    int listen_fd_ = -1;
    std::string received_;
    std::thread thread_;
};

// The rules are checked in order. KIV_SOCKET wins even over a usable XDG_RUNTIME_DIR; then the
// runtime folder; then a non-UTF-8 or empty runtime value falls through to /run/user/<uid> or the
// temp folder.
TEST(SocketPath, RuleOrder) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    util::EnvGuard env;
    std::string sock = fmt::format("kiv-{}.sock", ::getuid());

    env.set("KIV_SOCKET", "/some/where/else.sock");
    env.set("XDG_RUNTIME_DIR", dir.c_str());
    EXPECT_EQ(socket_path().value(), "/some/where/else.sock");

    env.set("KIV_SOCKET", nullptr);
    EXPECT_EQ(socket_path().value(), dir + "/" + sock);

    // Not UTF-8: passed over.
    env.set("XDG_RUNTIME_DIR", "/tmp/\xff");
    // The fallback expectation relies on util::temp_folder taking TMPDIR, so the last rule lands
    // in the test's own folder.
    env.set("TMPDIR", dir.c_str());
    std::string run_user = fmt::format("/run/user/{}", ::getuid());
    struct stat st {};
    // Whether /run/user/<uid> exists depends on the machine, so the expected path is worked out
    // with the same stat test socket_path uses.
    bool has_run_user = ::stat(run_user.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    EXPECT_EQ(socket_path().value(), (has_run_user ? run_user : dir) + "/" + sock);
    env.set("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(socket_path().value(), (has_run_user ? run_user : dir) + "/" + sock);
}

// The wire form is just an optional 0x01 byte and then the path bytes unchanged; non-UTF-8 bytes
// are sent as they are.
TEST(OpenRequest, ExactBytesOnTheWire) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    struct Case {
        std::string path;
        bool new_window;
        std::string wire;
    } cases[] = {
        {"/tmp/a b", false, "/tmp/a b"},
        {"/tmp/a b", true, "\x01/tmp/a b"},
        {"/not/utf8/\xff\xfe", false, "/not/utf8/\xff\xfe"},
    };
    for (const auto& c : cases) {
        // The same path is reused each round. The previous owner's listening descriptor is closed
        // by then, so the bind probe is refused and the leftover file is unlinked and bound
        // afresh.
        std::string sock = dir + "/s.sock";
        FakeOwner owner(sock, "ok\n");
        auto r = send_open_request(sock, c.path, c.new_window, k_answered);
        EXPECT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(owner.received(), c.wire);
    }
}

// Every reply that is not exactly "ok\n" fails. For the last one, 23 bytes, the sender keeps 16
// ("ok\n-and-seventee"), sets too_long and still reads to the end, so a prefix match cannot pass.
TEST(OpenRequest, OnlyExactlyOkIsAnAcknowledgement) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    const char* bad[] = {
        "", "ok", "ok\nok\n", "OK\n", "ok\r\n", "no\n", "ok\n-and-seventeen-bytes"};
    for (const char* reply : bad) {
        std::string sock = dir + "/s.sock";
        FakeOwner owner(sock, std::string(reply));
        auto r = send_open_request(sock, "/x", false, k_answered);
        ASSERT_FALSE(r.has_value()) << reply;
        EXPECT_EQ(r.error(), "running instance did not acknowledge") << reply;
    }
}

// Address errors come back with the "connect {socket}: " prefix, before any socket is made.
TEST(OpenRequest, SenderErrors) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string missing = dir + "/none.sock";
    EXPECT_EQ(send_open_request(missing, "/x", false).error(),
              fmt::format("connect {}: {}", missing, util::os_error_text(ENOENT)));

    // 104 bytes is one more than k_sun_path_max (103).
    std::string long_path = "/" + std::string(103, 'a');  // 104 bytes
    EXPECT_EQ(send_open_request(long_path, "/x", false).error(),
              "connect " + long_path + ": path must be shorter than SUN_LEN");
    // An empty path is refused with ENOENT rather than naming a Linux abstract socket.
    EXPECT_EQ(send_open_request("", "/x", false).error(),
              "connect : " + util::os_error_text(ENOENT));
    std::string nul_path("/tmp/a\0b", 8);
    EXPECT_EQ(send_open_request(nul_path, "/x", false).error(),
              "connect " + nul_path + ": paths must not contain interior null bytes");

    // An owner that never answers: the sender's read time-out ends the wait.
    std::string sock = dir + "/silent.sock";
    FakeOwner owner(sock, std::nullopt);
    // The silent owner never answers. The 50 ms SO_RCVTIMEO makes the sender's recv fail with
    // EAGAIN, reported as a read error.
    auto r = send_open_request(sock, "/x", false, 50ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "read reply: " + util::os_error_text(EAGAIN));
}

TEST(Listener, RequestsItRefusesAndTakes) {
    // In "\x01\x01/x" only one flag byte is taken off, so the rest does not start with "/" and the
    // request is refused.
    struct Case {
        std::string message;
        std::optional<std::string> path;
        bool new_window;
    } cases[] = {
        {"", std::nullopt, false},
        {"\x01", std::nullopt, false},
        {"relative/path", std::nullopt, false},
        {"\x01relative", std::nullopt, false},
        {"\x01\x01/x", std::nullopt, false},
        {"/tmp/a b", "/tmp/a b", false},
        {"\x01/tmp/a b", "/tmp/a b", true},
        {"/\xff\n", "/\xff\n", false},
        // Bytes travel unchanged; a NUL is refused later, before any system call on the path.
        {std::string("/a\0b", 4), std::string("/a\0b", 4), false},
    };
    for (const auto& c : cases) {
        int sv[2];
        // Both ends of a socketpair belong to this process, so the peer uid check passes.
        // serve_open_connection takes ownership of sv[1] and closes it.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::send(sv[0], c.message.data(), c.message.size(), 0),
                  static_cast<ssize_t>(c.message.size()));
        ::shutdown(sv[0], SHUT_WR);
        std::vector<Handoff> posted;
        // The sender has already half-closed, so the server reads to the end at once and never
        // needs its 2 s time-out.
        serve_open_connection(sv[1], [&](Handoff h) { posted.push_back(std::move(h)); });
        char buf[8];
        // After a refusal, sv[1] was closed with no byte written, so recv returns 0; eight bytes
        // are room enough for "ok\n".
        ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
        ::close(sv[0]);
        if (!c.path) {
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(n, 0) << "refused without a byte";
            continue;
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].path, *c.path);
        EXPECT_EQ(posted[0].new_window, c.new_window);
        // std::max keeps a failed recv (n < 0) from becoming a huge string length.
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "ok\n");
    }
}

// Without a half-close, the server's recv times out after 50 ms. That is treated as a failed read:
// nothing is posted, and the closed connection reads as end of stream.
TEST(Listener, SenderThatNeverHalfClosesGetsNoAnswer) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(::send(sv[0], "/tmp/x", 6, 0), 6);
    bool posted = false;
    serve_open_connection(
        sv[1], [&](Handoff) { posted = true; }, 50ms);
    char buf[4];
    EXPECT_EQ(::recv(sv[0], buf, sizeof buf, 0), 0);
    EXPECT_FALSE(posted);
    ::close(sv[0]);
}

// Exactly k_max_request_bytes is taken. One byte more is refused, because the server reads one
// byte past the limit to tell the cases apart. Three times the limit is refused while the writer
// is still sending.
TEST(Listener, RequestOf64KiBIsReadAndLongerIsRefused) {
    for (std::size_t size :
         {k_max_request_bytes, k_max_request_bytes + 1, 3 * k_max_request_bytes}) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A leading "/" makes a valid path of exactly `size` bytes.
        std::string big = "/" + std::string(size - 1, 'p');
        // A send this large may block until the server drains it, so it runs on its own thread.
        // MSG_NOSIGNAL matters because the server closes early on refusal and the write then fails
        // instead of raising SIGPIPE.
        std::thread writer([&] {
            (void)::send(sv[0], big.data(), big.size(), MSG_NOSIGNAL);
            ::shutdown(sv[0], SHUT_WR);
        });
        std::vector<Handoff> posted;
        serve_open_connection(sv[1], [&](Handoff h) { posted.push_back(std::move(h)); });
        writer.join();
        ::close(sv[0]);
        if (size == k_max_request_bytes) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].path, big);
        } else {
            EXPECT_TRUE(posted.empty()) << size;
        }
    }
}

TEST(Binding, ModeStaleFileAndLiveOwner) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string sock = dir + "/kiv.sock";
    // With umask 0, the 0600 seen below can only come from the chmod in bind_single_instance. The
    // old mask is restored at once.
    mode_t old_mask = ::umask(0);
    auto fd = bind_single_instance(sock);
    ::umask(old_mask);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The first descriptor still listens, so the probe connects and is reported as a live owner of
    // the same user.
    EXPECT_EQ(bind_single_instance(sock).error(), "another KIV already listens on " + sock);

    // The owner went away without removing its file: the next one takes the path over.
    ::close(*fd);
    // Once the owner's descriptor is closed, its file is stale: the probe is refused, and the file
    // is unlinked and bound again.
    auto again = bind_single_instance(sock);
    ASSERT_TRUE(again.has_value()) << again.error();
    ::close(*again);

    // The folder plus 111 bytes is over 103, so unix_address fails before the unlink and the bind.
    std::string long_path = dir + "/" + std::string(110, 'a');
    EXPECT_EQ(bind_single_instance(long_path).error(),
              "bind " + long_path + ": path must be shorter than SUN_LEN");
}

// Binds `sock` and serves it in a thread of its own (the listener never returns; the thread
// ends with the test process); the handoffs it took, behind their lock.
std::pair<std::shared_ptr<std::mutex>, std::shared_ptr<std::vector<Handoff>>> serve_in_thread(
    const std::string& sock) {
    // Shared pointers because the detached listener outlives this function and the test. Readers
    // take *mu before touching got.
    auto mu = std::make_shared<std::mutex>();
    auto got = std::make_shared<std::vector<Handoff>>();
    auto fd = bind_single_instance(sock);
    EXPECT_TRUE(fd.has_value()) << fd.error();
    if (fd) {
        std::thread([fd = *fd, mu, got] {
            listen_single_instance(fd, [mu, got](Handoff h) {
                std::lock_guard g(*mu);
                got->push_back(std::move(h));
            });
        }).detach();
    }
    return {mu, got};
}

// Each send returns only after "ok\n", which the listener writes after posting, so the list is
// complete when locked. "b" is refused with no handoff, and its sender sees no acknowledgement.
TEST(Binding, ListenerServesRequestsInOrder) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string sock = dir + "/kiv.sock";
    auto [mu, got] = serve_in_thread(sock);

    ASSERT_TRUE(send_open_request(sock, "/a", true, k_answered).has_value());
    EXPECT_EQ(send_open_request(sock, "b", false, k_answered).error(),
              "running instance did not acknowledge");
    ASSERT_TRUE(send_open_request(sock, "/c", false, k_answered).has_value());
    std::lock_guard g(*mu);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].path, "/a");
    EXPECT_TRUE((*got)[0].new_window);
    EXPECT_EQ((*got)[1].path, "/c");
    EXPECT_FALSE((*got)[1].new_window);
}

}  // namespace
}  // namespace kiv::instance

namespace kiv::instance {
namespace {

// Two launches a moment apart: whoever holds the lock beside the socket is the instance, so the
// other never binds (and never unlinks the first one's socket); the lock goes with its holder.
TEST(Binding, TheLockBesideTheSocketDecidesWhoIsTheInstance) {
    util::TempDir tmp;
    std::string sock = tmp.path() + "/kiv.sock";
    EXPECT_EQ(lock_path(sock), sock + ".lock");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The lock must be held by another process. Within this one, lock_instance answers false from
    // g_claim_fd without touching flock.
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto locked = lock_instance(sock);
        char c = locked && *locked ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);  // held until the parent has looked
        // _exit keeps the child from running gtest's teardown and exit handlers a second time.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto other = lock_instance(sock);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_FALSE(*other);
    // Taking or losing the lock never creates the socket file.
    EXPECT_EQ(::access(sock.c_str(), F_OK), -1) << "the loser binds nothing";
    (void)!::write(done[1], "x", 1);
    int status = 0;
    // The child's flock went with its descriptors when it exited, so this process can now take the
    // lock.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    auto mine = lock_instance(sock);
    ASSERT_TRUE(mine.has_value()) << mine.error();
    EXPECT_TRUE(*mine);
    // Closing g_claim_fd lets later tests in this process claim again.
    remove_socket_file(sock);  // lets it go again
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Hand-offs the listener takes while the viewer is still starting wait, in order, for the loop.
TEST(Binding, TheInboxHoldsEarlyHandOffsUntilTheLoopRuns) {
    // Posts before attach are queued; attach replays them in order and then stores the loop, so
    // "/c" goes straight to it.
    HandoffInbox inbox;
    inbox.post(Handoff{"/a"});
    inbox.post(Handoff{"/b"});
    std::vector<std::string> got;
    inbox.attach([&](Handoff h) { got.push_back(h.path); });
    inbox.post(Handoff{"/c"});
    EXPECT_EQ(got, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(Binding, StartTakesTheSocketPathOnceAndSaysWhyNot) {
    util::TempDir tmp;
    std::string dir = tmp.path();
    std::string sock = dir + "/kiv.sock";
    util::EnvGuard env;
    env.set("KIV_SOCKET", sock.c_str());
    auto mu = std::make_shared<std::mutex>();
    auto got = std::make_shared<std::vector<std::string>>();
    auto post = [mu, got](Handoff h) {
        std::lock_guard g(*mu);
        got->push_back(h.path);
    };
    // KIV_SOCKET points socket_path into the test folder, and the listener thread started here
    // keeps running after the test.
    auto first = start_single_instance(post);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, sock);
    ASSERT_TRUE(send_open_request(sock, "/from/a/second/start", false, k_answered).has_value());
    {
        std::lock_guard g(*mu);
        EXPECT_EQ(*got, std::vector<std::string>{"/from/a/second/start"});
    }

    // A second viewer (say with --new) runs on without a socket, and says so.
    ::testing::internal::CaptureStderr();
    // This process already holds the lock through g_claim_fd, so the claim yields nothing, which
    // start_single_instance turns into this error and the stderr line.
    auto second = start_single_instance(post);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.error(), "another KIV already listens on " + sock);
    EXPECT_EQ(err, "kiv: single instance disabled: another KIV already listens on " + sock + "\n");

    // The socket file goes and the lock is released, but the detached listener still holds its
    // descriptor.
    remove_socket_file(sock);
    EXPECT_FALSE(std::filesystem::exists(sock));
}

}  // namespace
}  // namespace kiv::instance

namespace kiv::instance {
namespace {

// The same number serves as the child's group id as well.
constexpr uid_t k_other_uid = 65534;  // nobody

// A connected unix socket made with system calls only (safe in a forked child).
int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

TEST(OtherUser, ListenerDropsTheirRequestsAndWeRefuseTheirListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another user id";
    util::TempDir tmp;
    std::string dir = tmp.path();
    // A 0777 folder lets the other user reach sockets inside it.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);

    // Their request to our listener: closed without an answer or a handoff.
    std::string ours = dir + "/ours.sock";
    auto fd = bind_single_instance(ours);
    ASSERT_TRUE(fd.has_value()) << fd.error();
    ASSERT_EQ(::chmod(ours.c_str(), 0666), 0);  // let the other user reach the peer check
    pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because once the uid drops the child can no longer change
        // it. Exit codes 10 and 11 tell setup failures apart.
        if (::setgid(k_other_uid) != 0 || ::setuid(k_other_uid) != 0) ::_exit(10);
        int c = raw_connect(ours);
        if (c < 0) ::_exit(11);
        (void)::write(c, "/etc/passwd", 11);
        ::shutdown(c, SHUT_WR);
        char buf[8];
        // No answer: the end of the stream, or a reset for the request left unread.
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got > 0) (void)::write(2, buf, size_t(got));
        ::_exit(got <= 0 ? 0 : 100 + int(got));
    }
    ASSERT_GT(child, 0);
    // The parent accepts and serves on its own thread. The uid check closes the connection before
    // anything is read.
    int conn = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    bool posted = false;
    serve_open_connection(conn, [&](Handoff) { posted = true; });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(posted);
    ::close(*fd);

    // Their listener: neither the sender nor the bind probe deals with it.
    std::string theirs = dir + "/theirs.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    child = ::fork();
    // The other user's listener answers "ok\n" to everyone, so the refusals below can come only
    // from the SO_PEERCRED check.
    if (child == 0) {
        if (::setgid(k_other_uid) != 0 || ::setuid(k_other_uid) != 0) ::_exit(10);
        int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, theirs.data(), theirs.size());
        if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0)
            ::_exit(11);
        (void)::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(l, nullptr, nullptr);
            if (c >= 0) {
                (void)::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
            }
        }
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::string refused =
        fmt::format("connect {}: listener belongs to another user (uid {})", theirs, k_other_uid);
    EXPECT_EQ(send_open_request(theirs, "/a", false).error(), refused);
    EXPECT_EQ(bind_single_instance(theirs).error(), refused);
    // The bind probe refused the foreign listener before its unlink, so the file is still there.
    EXPECT_TRUE(std::filesystem::exists(theirs));  // not taken over
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
}

}  // namespace
}  // namespace kiv::instance

namespace kiv::instance {
namespace {

using namespace std::string_literals;

// The launcher's form: flags, the startup id and every path in one message; refused when it names
// no path; unknown items and unsafe startup ids are passed over.
TEST(LaunchRequest, ParsedFromItems) {
    struct Case {
        std::string message;
        std::optional<Handoff> want;
    };
    // h builds a Handoff in member order: path, new_window, more_paths, startup_id, reopen.
    auto h = [](std::string path, std::vector<std::string> more, bool new_window, std::string id,
                bool reopen) {
        return Handoff{path, new_window, more, id, reopen};
    };
    // The string_literals suffix keeps the embedded NULs. "with space" fails printable_ascii,
    // since space is not above ' ', and 513 bytes is over k_startup_id_max; a bad id is dropped
    // but the request still stands.
    const Case cases[] = {
        {"\x02/a\0"s, h("/a", {}, false, "", false)},
        {"\x02new\0startup=kde-123_TIME42\0/a\0/b c\0/\xff\0"s,
         h("/a", {"/b c", "/\xff"}, true, "kde-123_TIME42", false)},
        {"\x02reopen\0startup=t\0/home/me\0"s, h("/home/me", {}, false, "t", true)},
        // The last item may end with the stream.
        {"\x02/a"s, h("/a", {}, false, "", false)},
        {"\x02later-item\0/a\0"s, h("/a", {}, false, "", false)},
        {"\x02startup=with space\0startup=\x01\0/a\0"s, h("/a", {}, false, "", false)},
        {"\x02startup=" + std::string(k_startup_id_max + 1, 'x') + "\0/a\0"s,
         h("/a", {}, false, "", false)},
        {"\x02"s, std::nullopt},
        {"\x02new\0startup=t\0"s, std::nullopt},
        {"\x02relative\0"s, std::nullopt},
        {"\x02reopen\0"s, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_open_request(c.message), c.want) << c.message;
}

// Each path is 4006 bytes plus a NUL (4007), and the first head is 22 bytes. Sixteen paths give
// 64134 bytes, and a seventeenth would exceed 65536. Later messages start at 1 byte and also fit
// sixteen, so 40 paths split as 16, 16 and 8.
TEST(LaunchRequest, LongListsSplitUnder64KiBAndKeepTheirOrder) {
    LaunchRequest r;
    r.new_window = true;
    r.startup_id = "id_TIME7";
    for (int i = 0; i < 40; ++i)
        r.paths.push_back(fmt::format("/{:04}/", i) + std::string(4000, 'p'));
    auto messages = launch_messages(r);
    ASSERT_GT(messages.size(), 1u);
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_LE(messages[i].size(), k_max_request_bytes);
        auto h = parse_open_request(messages[i]);
        // Later messages start with 0x02 and carry paths only, so they parse without the flags or
        // the id.
        ASSERT_TRUE(h);
        // Flags and the id come once, with the first message.
        EXPECT_EQ(h->new_window, i == 0);
        EXPECT_EQ(h->startup_id, i == 0 ? "id_TIME7" : "");
        seen.push_back(h->path);
        seen.insert(seen.end(), h->more_paths.begin(), h->more_paths.end());
    }
    EXPECT_EQ(seen, r.paths);
}

TEST(LaunchRequest, ReachesTheListenerNextToPlainRequests) {
    util::TempDir tmp;
    std::string sock = tmp.path() + "/kiv.sock";
    auto [mu, got] = serve_in_thread(sock);
    ASSERT_TRUE(
        send_launch_request(sock, {{"/x", "/y"}, false, false, "s_TIME1"}, k_answered).has_value());
    ASSERT_TRUE(send_open_request(sock, "/z", false, k_answered).has_value());
    ASSERT_TRUE(send_launch_request(sock, {{"/home"}, false, true, ""}, k_answered).has_value());
    // With reopen and no paths, the single message is the head alone. The parser refuses it, so
    // nothing is acknowledged or recorded and got stays at three.
    EXPECT_EQ(send_launch_request(sock, {{}, false, true, ""}, k_answered).error(),
              "running instance did not acknowledge");
    std::lock_guard g(*mu);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], (Handoff{"/x", false, {"/y"}, "s_TIME1", false}));
    EXPECT_EQ((*got)[1], (Handoff{"/z", false, {}, "", false}));
    EXPECT_EQ((*got)[2], (Handoff{"/home", false, {}, "", true}));
}

}  // namespace
}  // namespace kiv::instance
