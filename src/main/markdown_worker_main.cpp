// The entry of kiv-markdown, the Markdown worker that the viewer starts for a document that is
// not small (convert/markdown_worker.h). It holds the renderer alone, so that it starts in about
// a millisecond instead of loading the viewer's window libraries for every render.
#include <cstdio>
#include <string_view>

#include "convert/markdown_worker.h"
#include "util/sync.h"

int main(int argc, char** argv) {
    using namespace kiv;
    if (argc != 2 || argv[1] != convert::k_markdown_worker_arg) {
        std::fputs("kiv-markdown: the viewer's Markdown worker, started by kiv only\n", stderr);
        return 2;
    }
    util::exit_now(convert::markdown_worker_main());
}
