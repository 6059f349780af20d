/*
 * panic() throws a Panic, and a catch block hands it to report_current_exception. That function
 * rethrows it to sort it into Panic, std::exception or anything else, builds the message and
 * location, and passes them to the hook held in an atomic global. A thread-local flag stops the
 * hook from being entered again on its own thread while it runs.
 */
#include "util/panic.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "util/thread.h"

namespace kiv::util {
namespace {

std::atomic<PanicHook> g_hook{&default_panic_hook};
thread_local bool t_in_hook = false;

// Locations are compiled in as absolute paths; "src/..." is enough to find the line.
std::string_view short_file(std::string_view file) {
    // For "/build/kiv/src/util/path.cpp" this keeps "src/util/path.cpp"; a file name without
    // "/src/" comes back whole.
    std::size_t at = file.rfind("/src/");
    return at == std::string_view::npos ? file : file.substr(at + 1);
}

}  // namespace

void panic(std::string message, std::source_location location) {
    throw Panic{std::move(message), location};
}

PanicHook set_panic_hook(PanicHook hook) {
    // A null hook puts the default back, so g_hook is never null when run_panic_hook loads and
    // calls it.
    return g_hook.exchange(hook ? hook : &default_panic_hook);
}

void default_panic_hook(std::string_view message, std::string_view location) {
    std::string line = fmt::format("kiv: thread '{}' panicked at {}: {}\n", current_thread_name(),
                                   location, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void run_panic_hook(std::string_view message, std::string_view location) {
    if (t_in_hook) return;
    t_in_hook = true;
    try {
        g_hook.load()(message, location);
    } catch (...) {
    }
    t_in_hook = false;
}

std::string report_current_exception() {
    std::string message;
    std::string location = "unknown";
    try {
        // Rethrows the exception now being handled, so this only works inside a catch block.
        throw;
    } catch (const Panic& p) {
        message = p.message;
        location = fmt::format("{}:{}", short_file(p.location.file_name()), p.location.line());
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    run_panic_hook(message, location);
    return message;
}

}  // namespace kiv::util
