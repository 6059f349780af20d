/*
 * Runs external programs through util::spawn in two ways. start_program launches a program given
 * by an absolute path and waits at most `wait`: it reports the exit status if the program ended in
 * time, or else leaves the child running to be reaped later. run_program searches PATH, adds the
 * given environment, optionally captures output, and blocks until the program exits. In both,
 * success means a normal exit with status 0.
 */
#include "server/spawn.h"

#include <sys/wait.h>

#include <cerrno>

#include "util/encode.h"
#include "util/spawn.h"

namespace kiv::server {

Result<BoundedRun> start_program(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds wait) {
    // Only an absolute program path is run, since this spawn does not search PATH. An empty argv
    // or a relative name fails with the EINVAL text.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
        return fail(util::os_error_text(EINVAL));
    auto child = util::spawn({.argv = argv});
    if (!child) return fail(std::move(child.error()));

    BoundedRun run;
    if (child->watch(util::Child::Clock::now() + wait) == util::Child::Watch::exited) {
        auto status = child->wait();
        if (!status) return fail(util::os_error_text(ECHILD));  // reaped elsewhere
        run.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        run.status_text = util::wait_status_text(*status);
        return run;
    }
    // Still running at the deadline means running is true and success stays false.
    run.running = true;
    // The program took the request and works on; reap it whenever it ends.
    child->reap_later();
    return run;
}

Result<ProgramRun> run_program(const std::vector<std::string>& argv,
                               const std::vector<std::pair<std::string, std::string>>& env,
                               bool capture) {
    auto child = util::spawn(
        {.argv = argv, .search_path = true, .env = env, .capture_out = capture, .keep = 1u << 20});
    if (!child) return fail(std::move(child.error()));
    auto status = child->wait();
    if (!status) return fail(std::move(status.error()));
    ProgramRun run;
    run.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    run.status_text = util::wait_status_text(*status);
    run.out = std::move(child->out());
    return run;
}

}  // namespace kiv::server
