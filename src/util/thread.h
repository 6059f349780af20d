// Starting the viewer's threads. Every thread is detached, has a 2 MiB stack and runs its body
// inside a catch-all, because an exception that leaves a thread body ends the whole process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::util {

inline constexpr std::size_t k_thread_stack_bytes = 2 * 1024 * 1024;

// Starts a detached thread named `name` that runs `body`. The full name lives in a thread-local
// slot (Linux keeps only 15 bytes of a thread name, and "kiv-convert-small" does not fit); the OS
// name is the first 15 bytes. An empty name makes an unnamed thread. A panic or exception that
// escapes `body` is reported through the panic hook (util/panic.h) and ends only the thread.
// Error: the system's text for the failed thread creation (os_error_text), e.g.
// "Resource temporarily unavailable (os error 11)".
Result<void> spawn_thread(std::string name, std::move_only_function<void()> body);

// The calling thread's full name: the name given to spawn_thread, else "main" on the process's
// main thread, else "?" (an unnamed thread). The view stays valid for the thread's life.
std::string_view current_thread_name();

// Names the calling thread (slot and OS name); for threads not made by spawn_thread.
void set_current_thread_name(std::string name);

}  // namespace kiv::util
