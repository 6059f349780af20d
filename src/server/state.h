// ServerState: the one record that every request thread, converter job and window reaches.
// Built once by the run step before any request thread starts, shared by reference count and
// never replaced. Read-only after start-up except through the locks of its fields.
//
// Modules that serve routes of their own take the pieces they need from here (the dispatcher
// passes them), so that a reader never depends on the server: a module with caches of its own
// (line indexes, highlighting checkpoints, csv indexes, sheets) adds its service object here
// and the run step makes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "convert/conversions.h"
#include "server/listing.h"
#include "server/settle.h"
#include "text/service.h"
#include "trace/usage_log.h"
#include "util/file_cache.h"
#include "util/state.h"
#include "util/sync.h"
#include "watch/kernel.h"
#include "watch/watch.h"
#include "workbook/service.h"

namespace kiv::server {

struct ServerState {
    std::string token;  // 32 lower-case hex digits
    std::string nonce;  // the page script's CSP nonce: 32 lower-case hex digits, new each run
    util::StateDir state_dir;
    FilesCache files_cache;
    util::RecentList recent;
    std::shared_ptr<trace::MarkRing> marks = std::make_shared<trace::MarkRing>();
    std::shared_ptr<trace::UsageLogger> logger;
    std::unique_ptr<LsCache> ls_cache = util::make_cache<LsCache>(k_ls_cache_limits);
    // The three converter queues, the ConversionCache and the readers they call.
    std::shared_ptr<convert::ConvertService> convert;
    // Line indexes and highlighting checkpoints of the text views.
    std::shared_ptr<text::TextService> text = std::make_shared<text::TextService>();
    // CSV row indexes, cached sheets and the workbook readers of /api/sheet.
    std::shared_ptr<workbook::SheetService> sheet = std::make_shared<workbook::SheetService>();
    // Failed reads of files written moments ago, held until the file settles (dispatcher).
    std::shared_ptr<SettleWaits> settle = std::make_shared<SettleWaits>();

    util::Mutex ready_lock;
    std::optional<std::uint64_t> ready_ms;  // guarded by ready_lock

    // The page built for one settings text.
    util::Mutex page_lock;
    std::optional<std::pair<std::string, util::SharedText>> page_cache;  // guarded by page_lock

    util::Mutex watch_lock;
    watch::WatchSender watch_tx;  // guarded by watch_lock; a closed channel means live reload off
    watch::WatchKq watch_kq;

    std::uint16_t port = 0;
    bool log_requests = false;  // KIV_LOG is exactly "1"
};

}  // namespace kiv::server
