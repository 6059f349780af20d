// Conversion requests: the request-thread side of whole-document routes. The document routes look
// the file version up in the ConversionCache, and only on a miss queue a job, which checks that
// the file did not change meanwhile and caches the text when it ends. Nested-archive requests are
// queued the same way but never cached. A request for what is being converted already joins that
// conversion and takes its answer. No function here waits for a job: each hands its result to a
// callback. They are safe to call from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "convert/markdown_worker.h"
#include "convert/queue.h"
#include "convert/shared_runs.h"
#include "util/file_cache.h"
#include "util/link.h"
#include "util/result.h"

namespace kiv::convert {

// Key of the ConversionCache: a kind text ("md", "docx", "pptx", "docfast", "doc", "iwork") plus
// a file version.
struct ConversionKey {
    std::string kind;
    util::FileFingerprint fp;
    friend bool operator==(const ConversionKey&, const ConversionKey&) = default;
};
// A new version of a file replaces the old one's text of the same kind only.
inline bool other_version_of(const ConversionKey& entry, const ConversionKey& probe) {
    return entry.kind == probe.kind && util::is_other_version(entry.fp, probe.fp);
}
using ConversionCache = util::FileCache<ConversionKey, const std::string>;
inline constexpr util::CacheLimits k_conversion_cache_limits{16, 32ull << 20};

// The readers, as seams (tests put fakes here). All are called on a converter thread.
struct Converters {
    // `version`: the VersionStamp whose bytes are rendered (render_markdown's).
    std::function<Result<std::string>(const std::string& path, const util::LinkMaker& links,
                                      const std::string& version)>
        markdown;
    // Markdown over k_markdown_in_process_limit, rendered apart from the viewer so that it can be
    // ended (render_in_worker; the token is for its raw links). Unset: such files render in the
    // process too, those up to k_small_input_limit on the Markdown pool, larger ones on the doc
    // queue. The viewer sets it to its own worker mode; defaults() leaves it unset.
    std::function<Result<std::string>(const std::string& path, const std::string& token,
                                      std::uint64_t size, const RenderWatch& watch,
                                      const std::string& version)>
        markdown_apart;
    // docx and pptx get the access token (their pictures link through /api/zipentry).
    std::function<Result<std::string>(const std::string& path, const std::string& token)> docx;
    std::function<Result<std::string>(const std::string& path, const std::string& token)> pptx;
    std::function<Result<std::string>(const std::string& path)> doc;  // full conversion
    // True when `doc` runs the external converter (its own lane); false when it is the own reader.
    std::function<bool()> doc_is_external;
    std::function<Result<std::string>(const std::string& path)> docfast;  // own reader only
    std::function<Result<std::string>(const std::string& path)> iwork;
    // (outer path, inner path joined by "!/") -> listing JSON.
    std::function<Result<std::string>(const std::string& path, const std::string& inner)>
        list_archive;
    // (outer path, entry path "outer!/inner!/name") -> entry bytes.
    std::function<Result<std::string>(const std::string& path, const std::string& entry)>
        read_archive_entry;
    // The same, the address in the exact form that names every level (archive::exact_address).
    std::function<Result<std::string>(const std::string& path, const std::string& address)>
        list_archive_exact;
    std::function<Result<std::string>(const std::string& path, const std::string& address)>
        read_archive_entry_exact;

    // The readers built into this program.
    static Converters defaults();
};

// A nested-archive request: the route ("zipentry" or "zip", followed by " exact" for an address
// in the exact form), the entry or inner path, and the outer file's version.
struct ArchiveKey {
    std::string route;
    std::string inner;
    util::FileFingerprint fp;
    friend bool operator==(const ArchiveKey&, const ArchiveKey&) = default;
};

// What the server holds for conversions: the queues, the ConversionCache, the conversions in
// flight and the readers.
struct ConvertService {
    ConverterQueues queues;
    std::shared_ptr<ConversionCache> cache;
    // One conversion per file version and kind at a time, shared by all who ask for it meanwhile,
    // and given up once none of them waits any more.
    SharedRuns<ConversionKey, util::SharedText> runs;
    SharedRuns<ArchiveKey, std::string> archive_runs;
    Converters converters;
    // The processor time a render in a worker may use (tests shorten it).
    std::chrono::milliseconds markdown_render_limit = k_markdown_render_limit;

    // Starts the four converter threads, makes the empty cache (16 texts, 32 MiB) and takes
    // Converters::defaults(). The refine lane's first job removes the folders that conversions
    // of an earlier run left behind.
    static std::shared_ptr<ConvertService> start();
};

// Converted texts longer than this are answered but not cached.
inline constexpr std::uint64_t k_max_cached_text = 8 * 1024 * 1024;

// The document routes. Each hands its result to `to` (Delivery, convert/queue.h) and returns at
// once: from the cache or on a failed stat on the calling thread, else on the converter thread
// when the job ends. Result: the converted HTML, or an error text: "stat {}: {}", the queue
// texts, "converter panicked on this file", the reader's own text, or util::k_changed_text when
// the file changed while it was converted. Askers of one version and kind share one conversion
// while it runs (ConvertService::runs): each gets its answer, and the conversion is dropped or
// ended once none of them is wanted any more. submit_doc runs on the refine lane when the converter
// is external: every full conversion asked for is carried out in its turn there. submit_md
// renders a file over k_markdown_in_process_limit through Converters::markdown_apart when it is
// set, on one of the two pools of workers (by k_markdown_mid_limit), ended once `to.wanted` says
// no, once its worker has used markdown_render_limit of processor time (markdown_slow_text) or
// once it has had none for k_markdown_stall_limit (markdown_stuck_text).
// `version`, when given, is the VersionStamp the asker means: another version is answered
// util::k_changed_text without being read.
using Version = std::optional<std::string>;
void submit_md(ConvertService& svc, std::string_view path, std::string_view token,
               Delivery<util::SharedText> to, const Version& version = std::nullopt);
void submit_docx(ConvertService& svc, std::string_view path, std::string_view token,
                 Delivery<util::SharedText> to, const Version& version = std::nullopt);
void submit_pptx(ConvertService& svc, std::string_view path, std::string_view token,
                 Delivery<util::SharedText> to, const Version& version = std::nullopt);
// The old word-processor routes; a Word package under their names (a renamed .docx) is converted
// by the docx reader, which needs the token for its picture links.
void submit_docfast(ConvertService& svc, std::string_view path, std::string_view token,
                    Delivery<util::SharedText> to, const Version& version = std::nullopt);
void submit_doc(ConvertService& svc, std::string_view path, std::string_view token,
                Delivery<util::SharedText> to, const Version& version = std::nullopt);
void submit_iwork(ConvertService& svc, std::string_view path, Delivery<util::SharedText> to,
                  const Version& version = std::nullopt);
// The preload of a Markdown file handed to a window: the same flow as submit_md, waited for (it
// runs on a thread of its own).
Result<util::SharedText> prewarm_md(ConvertService& svc, std::string_view path,
                                    std::string_view token);

// Nested archives (e holds "!/", or a non-empty inner path): no cache, no re-check. The small
// queue takes outer files of at most 4 MiB, the data queue the rest and unknown sizes. Askers of
// one entry (or listing) of one version of the outer file share one read while it runs.
void submit_zipentry(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                     std::string_view path, std::string_view entry, Delivery<std::string> to);
void submit_zip_listing(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                        std::string_view path, std::string_view inner, Delivery<std::string> to);
// The same for an address in the exact form.
void submit_zipentry_exact(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                           std::string_view path, std::string_view address,
                           Delivery<std::string> to);
void submit_zip_listing_exact(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                              std::string_view path, std::string_view address,
                              Delivery<std::string> to);

// workbook_job, for /api/sheet: runs `load` (owning its inputs, returning Result<T>) on the small
// queue for files of at most 4 MiB, else the data queue, with the file size as weight.
template <class T, class F>
void submit_workbook(ConvertService& svc, std::uint64_t file_size, F load, Delivery<T> to) {
    svc.queues.by_size(file_size, *svc.queues.data, [&](auto& queue) {
        post_on_queue<T>(queue, file_size, std::move(load), std::move(to));
    });
}

// A text route's job (a first index, a whole-file search) on the text pool, one at a time per
// `file` and side by side for different files, with the file size as weight.
template <class T, class F>
void submit_text(ConvertService& svc, std::string file, std::uint64_t file_size, F work,
                 Delivery<T> to) {
    post_on_queue<T>(*svc.queues.text, file_size, std::move(work), std::move(to), std::move(file));
}

}  // namespace kiv::convert
