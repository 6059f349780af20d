// The text views' share of the server state: the line index and highlighting checkpoint caches,
// made empty with their limits. The server holds one and hands it to api_lines and api_find.
#pragma once

#include <memory>

#include "text/find.h"
#include "text/line_index.h"
#include "text/lines.h"
#include "util/file_cache.h"

namespace kiv::text {

struct TextService {
    std::unique_ptr<LineIndexCache> line_indexes =
        util::make_cache<LineIndexCache>(k_line_index_cache_limits);
    std::unique_ptr<HighlightCache> highlights =
        util::make_cache<HighlightCache>(k_highlight_cache_limits);

    kiv::Result<std::string> lines(const LinesQuery& query) {
        return api_lines(*line_indexes, *highlights, query);
    }
    kiv::Result<std::string> find(const FindQuery& query) { return api_find(*line_indexes, query); }
};

}  // namespace kiv::text
