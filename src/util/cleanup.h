// What the process must not leave behind when it ends in the middle of a job: the process groups
// of helper programs it started (LibreOffice keeps running under init otherwise) and the private
// folders they work in. Whoever starts such a group or makes such a folder registers it here and
// takes it off again when done; end_leftovers() ends what is still registered. exit_now() and
// the end-signal wait call it, so every way out of the program goes through it.
//
// Safe from any thread. None of it is async-signal-safe: signals are turned into a normal wake-up
// of the main thread first (wait_for_end_signal).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace kiv::util {

// A process group led by `leader`, which the caller has not reaped yet (so the group id cannot
// have gone to a stranger). Once the program is ending, the group is killed at once instead.
void keep_group(pid_t leader);
// Takes the group off the list; call it before reaping the leader.
void drop_group(pid_t leader);

// A folder removed whole (links inside are removed, never followed) if the program ends while it
// is registered. Once the program is ending it is removed at once instead.
void keep_folder(std::string path);
void drop_folder(std::string_view path);

// Runs `hook` first when the program ends (end_leftovers), on the thread that ends it: a last
// word to peers (a close to the page's sockets). Hooks must be quick and must not block for
// long; one that throws is skipped.
void at_end(std::function<void()> hook);

// Runs the hooks of at_end, kills every registered group (SIGKILL) and removes every registered
// folder; later keep_group and keep_folder calls act at once. Runs its work once; later calls
// return at once.
void end_leftovers();

// Whether `sig` is ignored now; asked before a handler is installed, it tells what whoever
// started us asked for (nohup ignores SIGHUP, a shell's background job SIGINT).
bool ignored_at_start(int sig);

// Blocks the calling thread until SIGTERM, SIGINT or SIGHUP arrives, then ends the leftovers and
// ends the process by that signal (as the default action would have). A SIGHUP or SIGINT that
// was ignored when this is called stays ignored. For the headless server, whose main thread has
// nothing else to do.
[[noreturn]] void wait_for_end_signal();

}  // namespace kiv::util
