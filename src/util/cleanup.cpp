#include "util/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

namespace kiv::util {

namespace {

struct Leftovers {
    std::mutex lock;
    bool ending = false;
    std::vector<pid_t> groups;
    std::vector<std::string> folders;
    std::vector<std::function<void()>> hooks;
};

// Never destroyed: helper threads may still register while the process exits.
Leftovers& leftovers() {
    static auto* l = new Leftovers;
    return *l;
}

void remove_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int g_signal_pipe = -1;

void on_end_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &b, 1);
    errno = saved;
}

}  // namespace

void keep_group(pid_t leader) {
    if (leader <= 0) return;
    Leftovers& l = leftovers();
    std::lock_guard g(l.lock);
    if (l.ending) {
        ::kill(-leader, SIGKILL);
        return;
    }
    l.groups.push_back(leader);
}

void drop_group(pid_t leader) {
    Leftovers& l = leftovers();
    std::lock_guard g(l.lock);
    std::erase(l.groups, leader);
}

void keep_folder(std::string path) {
    Leftovers& l = leftovers();
    {
        std::lock_guard g(l.lock);
        if (!l.ending) {
            l.folders.push_back(std::move(path));
            return;
        }
    }
    remove_folder(path);
}

void drop_folder(std::string_view path) {
    Leftovers& l = leftovers();
    std::lock_guard g(l.lock);
    auto it = std::find(l.folders.begin(), l.folders.end(), path);
    if (it != l.folders.end()) l.folders.erase(it);
}

void at_end(std::function<void()> hook) {
    Leftovers& l = leftovers();
    std::lock_guard g(l.lock);
    if (!l.ending) l.hooks.push_back(std::move(hook));
}

void end_leftovers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Leftovers& l = leftovers();
        std::vector<std::function<void()>> hooks;
        {
            std::lock_guard g(l.lock);
            hooks.swap(l.hooks);
        }
        for (auto& hook : hooks) {
            try {
                hook();
            } catch (...) {
                // Ending all the same.
            }
        }
        std::vector<std::string> folders;
        {
            // Killed under the lock: a leader is dropped before it is reaped, so every id
            // here still names our own group.
            std::lock_guard g(l.lock);
            l.ending = true;
            for (pid_t leader : l.groups) ::kill(-leader, SIGKILL);
            l.groups.clear();
            folders.swap(l.folders);
        }
        for (const auto& f : folders) remove_folder(f);
    });
}

bool ignored_at_start(int sig) {
    struct sigaction now {};
    return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

void wait_for_end_signal() {
    int fds[2];
    int sig = SIGTERM;
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        g_signal_pipe = fds[1];
        struct sigaction sa {};
        sa.sa_handler = on_end_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // A SIGHUP or SIGINT ignored by whoever started us stays ignored: nohup asks a server
        // to outlive its terminal, and a shell's background job is not ended by Ctrl-C.
        bool ignored[2] = {ignored_at_start(SIGHUP), ignored_at_start(SIGINT)};
        auto handled = [&](int end) {
            return !(end == SIGHUP && ignored[0]) && !(end == SIGINT && ignored[1]);
        };
        for (int end : {SIGTERM, SIGINT, SIGHUP})
            if (handled(end)) ::sigaction(end, &sa, nullptr);
        for (;;) {
            unsigned char b = 0;
            ssize_t n = ::read(fds[0], &b, 1);
            if (n == 1) {
                sig = b;
                break;
            }
            if (n < 0 && errno == EINTR) continue;
            // The pipe broke: back to the default action, which ends us without the cleanup.
            for (int end : {SIGTERM, SIGINT, SIGHUP})
                if (handled(end)) ::signal(end, SIG_DFL);
            for (;;) ::pause();
        }
    } else {
        // No pipe: wait the old way; the signal's default action ends the process.
        for (;;) ::pause();
    }
    end_leftovers();
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    _exit(128 + sig);
}

}  // namespace kiv::util
