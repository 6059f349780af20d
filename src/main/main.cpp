// The entry of the viewer program kiv.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "convert/markdown_worker.h"
#include "main/launch.h"
#include "main/run.h"
#include "shell/gtk/gtk_backend.h"
#include "trace/report.h"
#include "trace/usage_log.h"
#include "util/path.h"
#include "util/state.h"
#include "util/sync.h"

int main(int argc, char** argv) {
    using namespace kiv;
    // A Markdown worker started by a viewer (convert/markdown_worker.h): nothing of the viewer
    // starts.
    if (argc == 2 && argv[1] == convert::k_markdown_worker_arg)
        util::exit_now(convert::markdown_worker_main());
    trace::fix_start_instant();
    trace::install_panic_hook();
    util::ignore_sigpipe();

    app::LaunchChoice choice = app::parse_command_line(argc, argv);
    if (auto* report = std::get_if<app::LaunchReport>(&choice)) {
        auto dir = util::chosen_state_dir();
        if (!dir) {
            std::fputs("kiv: no state directory ($HOME unset)\n", stderr);
            util::exit_now(0);
        }
        if (auto why = util::state_dir_problem(*dir)) {
            std::string line =
                "kiv: state folder " + util::lossy_utf8(*dir) + ": " + std::string(*why) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            util::exit_now(0);
        }
        std::string text =
            trace::usage_report(trace::traces_folder(*dir),
                                trace::report_earliest(trace::wall_clock_ms(), report->days));
        std::fwrite(text.data(), 1, text.size(), stdout);
        util::exit_now(0);
    }
    auto result = app::run(std::move(std::get<app::LaunchOptions>(choice)),
                           [](shell::ShellOptions options) -> Result<void> {
                               auto backend = shell::gtk::make_gtk_backend(options.state_dir);
                               if (!backend) return fail(backend.error());
                               return shell::gui_main(std::move(options), **backend);
                           });
    if (!result) {
        std::string line = "kiv: " + result.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        util::exit_now(1);
    }
    util::exit_now(0);
}
