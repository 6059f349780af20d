/*
 * Holds the process exit that skips static destructors and the switch that turns a SIGPIPE death
 * into an EPIPE error.
 */
#include "util/sync.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "util/cleanup.h"

namespace kiv::util {

void exit_now(int code) {
    end_leftovers();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit does not flush stdio buffers or run atexit handlers, so every flush above must come
    // first.
    _exit(code);
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kiv::util
