// Panics: the one use of exceptions in kiv. `panic()` throws a Panic; the boundaries (request
// handler, converter job, sheet parser, scan threads, every thread body) catch it together with
// std::exception and `...`, run the process-wide panic hook once, and turn the failure into their
// own error text.
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kiv::util {

// Deliberately not derived from std::exception, so that a stray `catch (std::exception&)` in a
// reader cannot swallow a panic; boundaries catch it first by name.
struct Panic {
    std::string message;
    std::source_location location;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// Runs on the thread that caught the failure. `location` is "file:line" for a Panic and
// "unknown" for any other exception; `message` is the panic text, what() of a std::exception,
// or empty for anything else.
using PanicHook = void (*)(std::string_view message, std::string_view location);

// Installs `hook` and returns the hook installed before it (initially default_panic_hook), which
// a new hook is expected to call at its end. Thread-safe.
PanicHook set_panic_hook(PanicHook hook);

// Prints "kiv: thread '{name}' panicked at {location}: {message}" on standard error.
void default_panic_hook(std::string_view message, std::string_view location);

// Calls the installed hook. A failure inside the hook, and a hook called again on the same thread
// while it runs, are ignored: a panic report never recurses or deadlocks.
void run_panic_hook(std::string_view message, std::string_view location);

// For use inside a catch block: classifies std::current_exception(), runs the panic hook, and
// returns the failure's message (see PanicHook).
std::string report_current_exception();

// The boundary: runs `f()`; a Panic, std::exception or anything else thrown out of it runs the
// panic hook and comes back as the error side holding the failure's message. The caller turns
// that into its own text ("converter panicked on this file", "internal error: handler panicked").
template <class F>
auto catch_panic(F&& f) -> std::expected<std::invoke_result_t<F>, std::string> {
    using R = std::invoke_result_t<F>;
    try {
        if constexpr (std::is_void_v<R>) {
            std::forward<F>(f)();
            return {};
        } else {
            return std::forward<F>(f)();
        }
    } catch (...) {
        return std::unexpected(report_current_exception());
    }
}

}  // namespace kiv::util
