#include "convert/conversions.h"

#include <fmt/format.h>

#include "archive/archive.h"
#include "convert/jobs.h"
#include "convert/word_package.h"
#include "docx/docx.h"
#include "formats/markdown/markdown.h"
#include "iwork/iwork.h"
#include "legacy/legacy.h"
#include "legacy/refine.h"
#include "util/fingerprint.h"

namespace kiv::convert {
namespace {

util::SharedText share(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

enum class Lane { by_size, refine };

using TextDelivery = Delivery<util::SharedText>;

// The first half of the document flow: the version's key, or nothing when `to` has been answered
// (from the cache, or with the stat's error). An asker that names the version it means
// (`version`) gets the changed-file answer for any other: a page that read the metadata of one
// version never shows another as if it were that one (the half-written file of a save in place).
std::optional<ConversionKey> key_to_convert(ConvertService& svc, std::string_view kind,
                                            std::string_view path, TextDelivery& to,
                                            const Version& version) {
    auto fp = util::stat_fingerprint(path);
    if (!fp) {
        to.done(fail(std::move(fp.error())));
        return std::nullopt;
    }
    if (version && *version != util::version_stamp(*fp)) {
        to.done(fail(std::string(util::k_changed_text)));
        return std::nullopt;
    }
    ConversionKey key{std::string(kind), *fp};
    if (auto hit = svc.cache->lookup(key)) {
        to.done(std::move(hit));
        return std::nullopt;
    }
    return key;
}

// A converter as a job's work: its text shared.
template <class F>
auto shared_work(F convert) {
    return [convert = std::move(convert)]() mutable -> Result<util::SharedText> {
        auto r = convert();
        if (!r) return fail(std::move(r.error()));
        return share(std::move(*r));
    };
}

// The second half, on the converter thread: re-check the file, cache and hand the text over.
// What was read of a file that changed meanwhile, text or failure, is the changed-file answer.
// A reader that made sure it read the key's version (`read_checked`) is not asked again: a file
// saved again while its bytes were rendered still shows the version that was read.
TextDelivery finishing(ConvertService& svc, ConversionKey key, std::string_view path,
                       TextDelivery to, bool read_checked = false) {
    auto finish = [cache = svc.cache, key = std::move(key), path = std::string(path), read_checked,
                   done = std::move(to.done)](Result<util::SharedText> result) mutable {
        // (A job given up unrun answers nobody.)
        if (!result && result.error() == k_dropped_text) return done(std::move(result));
        if (!read_checked)
            if (auto same = util::check_fingerprint(path, key.fp); !same)
                return done(fail(std::move(same.error())));
        if (!result) return done(std::move(result));
        cache->remove_other_versions(key);
        std::uint64_t len = (*result)->size();
        if (len <= k_max_cached_text) cache->insert(key, *result, len);
        done(std::move(result));
    };
    return TextDelivery{std::move(finish), std::move(to.wanted)};
}

// Joins the conversion of `key` in flight, or starts one with `post` (given the run's Delivery),
// unless a run that ended since the caller's lookup has cached the text meanwhile.
template <class Post>
void join_run(ConvertService& svc, const ConversionKey& key, TextDelivery to, Post post) {
    svc.runs.join(key, std::move(to), [&](TextDelivery run) {
        if (auto hit = svc.cache->lookup(key)) return run.done(std::move(hit));
        post(std::move(run));
    });
}

// The document flow: cache, else join the conversion in flight or convert on a queue, then (on
// the converter thread) re-check the file, cache and hand the text over. `convert` owns its
// inputs and returns the converted text or an error text.
template <class F>
void document_flow(ConvertService& svc, std::string_view kind, std::string_view path, F convert,
                   TextDelivery to, const Version& version, Lane lane = Lane::by_size) {
    auto key = key_to_convert(svc, kind, path, to, version);
    if (!key) return;
    join_run(svc, *key, std::move(to), [&](TextDelivery run) {
        const std::uint64_t size = key->fp.size;
        // A version gone by its turn is not converted (a file saved again and again queues one
        // conversion per version on the external converter's lane).
        auto work = shared_work([convert = std::move(convert), path = std::string(path),
                                 fp = key->fp]() mutable -> Result<std::string> {
            if (auto same = util::check_fingerprint(path, fp); !same)
                return fail(std::move(same.error()));
            return convert();
        });
        auto finish = finishing(svc, *key, path, std::move(run));
        // Every full conversion asked for waits its turn on the external converter's lane: none
        // holds a request thread meanwhile, and one whose askers have gone is dropped when its
        // turn comes. An empty file is refused by the own reader at once: it never waits behind a
        // conversion.
        auto post = [&](auto& queue) {
            post_on_queue<util::SharedText>(queue, size, std::move(work), std::move(finish));
        };
        if (lane == Lane::refine && size > 0)
            post(*svc.queues.refine);
        else
            svc.queues.by_size(size, *svc.queues.doc, post);
    });
}

// The render reads the version of `key` and no other (or answers the file changed), so what it
// renders of it stands however often the file is saved meanwhile.
void render_markdown_run(ConvertService& svc, ConversionKey key, std::string_view path,
                         std::string_view token, TextDelivery to) {
    const std::uint64_t size = key.fp.size;
    std::string version = util::version_stamp(key.fp);
    const auto& apart = svc.converters.markdown_apart;
    if (apart && size > k_markdown_in_process_limit) {
        // A worker process per render, watched by a thread of a workers' pool (one render of a
        // file at a time), and ended once none of its askers waits for it, or once it has done
        // more work than any real document needs (or, stuck, none for minutes).
        JobPool& pool = size <= k_markdown_mid_limit ? *svc.queues.markdown_workers
                                                     : *svc.queues.markdown_large_workers;
        RenderWatch watch{to.wanted, svc.markdown_render_limit,
                          markdown_slow_text(svc.markdown_render_limit), k_markdown_stall_limit,
                          markdown_stuck_text(k_markdown_stall_limit)};
        auto work = shared_work([apart, path = std::string(path), token = std::string(token), size,
                                 watch = std::move(watch), version = std::move(version)] {
            return apart(path, token, size, watch, version);
        });
        return post_on_queue<util::SharedText>(
            pool, size, std::move(work), finishing(svc, std::move(key), path, std::move(to), true),
            std::string(path));
    }
    auto work = shared_work(
        [render = svc.converters.markdown, path = std::string(path), token = std::string(token),
         version = std::move(version)] { return render(path, util::raw_link(token), version); });
    auto finish = finishing(svc, std::move(key), path, std::move(to), true);
    // Markdown files up to the small limit render side by side in their own pool (never two
    // versions of one file at once), so that no README waits behind a slow document; larger ones
    // wait their turn on the doc queue.
    if (size <= k_small_input_limit)
        return post_on_queue<util::SharedText>(*svc.queues.markdown, size, std::move(work),
                                               std::move(finish), std::string(path));
    post_on_queue<util::SharedText>(*svc.queues.doc, size, std::move(work), std::move(finish));
}

void markdown_flow(ConvertService& svc, std::string_view path, std::string_view token,
                   TextDelivery to, const Version& version = std::nullopt) {
    auto key = key_to_convert(svc, "md", path, to, version);
    if (!key) return;
    join_run(svc, *key, std::move(to), [&](TextDelivery run) {
        render_markdown_run(svc, *key, path, token, std::move(run));
    });
}

template <class Fn>
void path_only_flow(ConvertService& svc, std::string_view kind, std::string_view path, const Fn& fn,
                    TextDelivery to, const Version& version) {
    document_flow(
        svc, kind, path, [fn, path = std::string(path)] { return fn(path); }, std::move(to),
        version);
}

template <class Fn>
void token_flow(ConvertService& svc, std::string_view kind, std::string_view path,
                std::string_view token, const Fn& fn, TextDelivery to, const Version& version) {
    document_flow(
        svc, kind, path,
        [fn, path = std::string(path), token = std::string(token)] { return fn(path, token); },
        std::move(to), version);
}

template <class Fn>
void archive_flow(ConvertService& svc, std::string_view route,
                  std::optional<std::uint64_t> outer_size, std::string_view path,
                  std::string_view second, const Fn& fn, Delivery<std::string> to) {
    std::uint64_t weight = outer_size.value_or(k_unknown_weight);
    auto post = [&](Delivery<std::string> run) {
        svc.queues.by_size(weight, *svc.queues.data, [&](auto& queue) {
            post_on_queue<std::string>(
                queue, weight,
                [fn, path = std::string(path), second = std::string(second)] {
                    return fn(path, second);
                },
                std::move(run));
        });
    };
    // An outer file that cannot be stat'ed is left to the reader, which says why.
    auto fp = util::stat_fingerprint(path);
    if (!fp) return post(std::move(to));
    svc.archive_runs.join(ArchiveKey{std::string(route), std::string(second), std::move(*fp)},
                          std::move(to), post);
}

}  // namespace

Converters Converters::defaults() {
    Converters c;
    c.markdown = markdown::render_markdown;
    c.docx = docx::docx_job;
    c.pptx = pptx_job;
    c.doc = legacy::doc_job;
    c.doc_is_external = legacy::textutil_available;
    c.docfast = [](const std::string& path) { return legacy::convert_legacy_doc(path); };
    c.iwork = iwork::convert_iwork;
    c.list_archive = archive::list_archive;
    c.read_archive_entry = archive::read_archive_entry;
    c.list_archive_exact = archive::list_archive_exact;
    c.read_archive_entry_exact = archive::read_archive_entry_exact;
    return c;
}

std::shared_ptr<ConvertService> ConvertService::start() {
    auto svc = std::make_shared<ConvertService>();
    svc->queues = ConverterQueues::start();
    svc->cache = util::make_cache<ConversionCache>(k_conversion_cache_limits);
    svc->converters = Converters::defaults();
    (void)svc->queues.refine->send(ConverterJob{
        [] { (void)util::catch_panic([] { legacy::remove_stale_conversions(); }); }, 0});
    return svc;
}

void submit_md(ConvertService& svc, std::string_view path, std::string_view token, TextDelivery to,
               const Version& version) {
    markdown_flow(svc, path, token, std::move(to), version);
}
Result<util::SharedText> prewarm_md(ConvertService& svc, std::string_view path,
                                    std::string_view token) {
    return wait_for<util::SharedText>(
        [&](TextDelivery to) { markdown_flow(svc, path, token, std::move(to)); });
}
void submit_docx(ConvertService& svc, std::string_view path, std::string_view token,
                 TextDelivery to, const Version& version) {
    token_flow(svc, "docx", path, token, svc.converters.docx, std::move(to), version);
}
void submit_pptx(ConvertService& svc, std::string_view path, std::string_view token,
                 TextDelivery to, const Version& version) {
    token_flow(svc, "pptx", path, token, svc.converters.pptx, std::move(to), version);
}
// A Word package under a word-processor name goes to the Word package converter; the choice is
// made on the converter thread, where reading the zip's directory blocks no request.
template <class Fn>
auto or_word_package(const Converters& c, const Fn& fn) {
    return [fn, docx = c.docx](const std::string& path, const std::string& token) {
        return is_word_package(path) ? docx(path, token) : fn(path);
    };
}
void submit_docfast(ConvertService& svc, std::string_view path, std::string_view token,
                    TextDelivery to, const Version& version) {
    token_flow(svc, "docfast", path, token, or_word_package(svc.converters, svc.converters.docfast),
               std::move(to), version);
}
void submit_doc(ConvertService& svc, std::string_view path, std::string_view token, TextDelivery to,
                const Version& version) {
    bool external = svc.converters.doc_is_external && svc.converters.doc_is_external();
    document_flow(
        svc, "doc", path,
        [fn = or_word_package(svc.converters, svc.converters.doc), path = std::string(path),
         token = std::string(token)] { return fn(path, token); },
        std::move(to), version, external ? Lane::refine : Lane::by_size);
}
void submit_iwork(ConvertService& svc, std::string_view path, TextDelivery to,
                  const Version& version) {
    path_only_flow(svc, "iwork", path, svc.converters.iwork, std::move(to), version);
}

void submit_zipentry(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                     std::string_view path, std::string_view entry, Delivery<std::string> to) {
    archive_flow(svc, "zipentry", outer_size, path, entry, svc.converters.read_archive_entry,
                 std::move(to));
}
void submit_zip_listing(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                        std::string_view path, std::string_view inner, Delivery<std::string> to) {
    archive_flow(svc, "zip", outer_size, path, inner, svc.converters.list_archive, std::move(to));
}
void submit_zipentry_exact(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                           std::string_view path, std::string_view address,
                           Delivery<std::string> to) {
    archive_flow(svc, "zipentry exact", outer_size, path, address,
                 svc.converters.read_archive_entry_exact, std::move(to));
}
void submit_zip_listing_exact(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                              std::string_view path, std::string_view address,
                              Delivery<std::string> to) {
    archive_flow(svc, "zip exact", outer_size, path, address, svc.converters.list_archive_exact,
                 std::move(to));
}

}  // namespace kiv::convert
