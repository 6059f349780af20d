#include "util/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "util/encode.h"
#include "util/panic.h"

namespace kiv::util {
namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

bool on_main_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// The OS keeps 15 bytes; cut there, backing off so no UTF-8 character is split.
std::string os_name(const std::string& name) {
    if (name.size() <= 15) return name;
    std::size_t n = 15;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

struct Start {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // The outer catch-all covers what the boundary itself may throw (naming the thread, or
    // bad_alloc while it builds its report): nothing may leave a thread body.
    try {
        if (!start->name.empty()) set_current_thread_name(std::move(start->name));
        // The boundary runs the panic hook.
        (void)catch_panic([&] { start->body(); });
        start.reset();  // the body's captures die inside the catch-all too
    } catch (...) {
    }
    try {
        start.reset();
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

Result<void> spawn_thread(std::string name, std::move_only_function<void()> body) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0) return fail(os_error_text(err));
    pthread_attr_setstacksize(&attr, k_thread_stack_bytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t tid;
    int err = pthread_create(&tid, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) return fail(os_error_text(err));
    start.release();  // owned by the thread now
    return {};
}

std::string_view current_thread_name() {
    if (t_named) return t_name;
    return on_main_thread() ? "main" : "?";
}

void set_current_thread_name(std::string name) {
    pthread_setname_np(pthread_self(), os_name(name).c_str());
    t_name = std::move(name);
    t_named = true;
}

}  // namespace kiv::util
