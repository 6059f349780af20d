// The entry of the command-line client kiv-cli.
#include <string>
#include <vector>

#include "cli/client.h"
#include "util/sync.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Leave without static destructors: the stream's reader thread may still be blocked in read.
    kiv::util::exit_now(kiv::cli::cli_main(args));
}
