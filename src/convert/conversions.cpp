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

// Counts a request waiting on the refine lane for as long as it lives.
class RefineSeat {
  public:
    explicit RefineSeat(std::atomic<int>& count) : count_(count) {
        taken_ = count_.fetch_add(1) < k_refine_waiters;
    }
    ~RefineSeat() { count_.fetch_sub(1); }
    RefineSeat(const RefineSeat&) = delete;
    RefineSeat& operator=(const RefineSeat&) = delete;
    bool taken() const { return taken_; }

  private:
    std::atomic<int>& count_;
    bool taken_;
};

// The document flow: cache, else convert on a queue, re-check the file, cache, answer.
// `convert` owns its inputs and returns the converted text or an error text.
template <class F>
Result<util::SharedText> document_flow(ConvertService& svc, std::string_view kind,
                                       std::string_view path, F convert,
                                       Lane lane = Lane::by_size) {
    auto fp = util::stat_fingerprint(path);
    if (!fp) return fail(std::move(fp.error()));
    if (auto hit = svc.cache->lookup(ConversionKey{std::string(kind), *fp})) return hit;

    auto work = [convert = std::move(convert)]() mutable -> Result<util::SharedText> {
        auto r = convert();
        if (!r) return fail(std::move(r.error()));
        return share(std::move(*r));
    };
    Result<util::SharedText> result;
    // An empty file is refused by the own reader at once: it never waits behind a conversion.
    if (lane == Lane::refine && fp->size > 0) {
        RefineSeat seat(svc.refine_waiters);
        if (!seat.taken()) return fail(std::string(k_refine_busy_text));
        result = run_on_queue<util::SharedText>(*svc.queues.refine, fp->size, std::move(work));
    } else {
        result = run_on_queue<util::SharedText>(svc.queues.pick(fp->size, *svc.queues.doc),
                                                fp->size, std::move(work));
    }
    if (!result) return result;
    if (auto same = util::check_fingerprint(path, *fp); !same) return fail(std::move(same.error()));
    svc.cache->remove_other_versions(ConversionKey{std::string(kind), *fp});
    std::uint64_t len = (*result)->size();
    if (len <= k_max_cached_text)
        svc.cache->insert(ConversionKey{std::string(kind), *fp}, *result, len);
    return result;
}

Result<util::SharedText> markdown_flow(ConvertService& svc, std::string_view path,
                                       std::string_view token) {
    return document_flow(
        svc, "md", path,
        [render = svc.converters.markdown, path = std::string(path), token = std::string(token)] {
            return render(path, util::raw_link(token));
        });
}

template <class Fn>
Result<util::SharedText> path_only_flow(ConvertService& svc, std::string_view kind,
                                        std::string_view path, const Fn& fn) {
    return document_flow(svc, kind, path, [fn, path = std::string(path)] { return fn(path); });
}

template <class Fn>
Result<util::SharedText> token_flow(ConvertService& svc, std::string_view kind,
                                    std::string_view path, std::string_view token, const Fn& fn) {
    return document_flow(
        svc, kind, path,
        [fn, path = std::string(path), token = std::string(token)] { return fn(path, token); });
}

template <class Fn>
Result<std::string> archive_flow(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                                 std::string_view path, std::string_view second, const Fn& fn) {
    std::uint64_t weight = outer_size.value_or(k_unknown_weight);
    return run_on_queue<std::string>(
        svc.queues.pick(weight, *svc.queues.data), weight,
        [fn, path = std::string(path), second = std::string(second)] { return fn(path, second); });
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

Result<util::SharedText> submit_md(ConvertService& svc, std::string_view path,
                                   std::string_view token) {
    return markdown_flow(svc, path, token);
}
Result<util::SharedText> prewarm_md(ConvertService& svc, std::string_view path,
                                    std::string_view token) {
    return markdown_flow(svc, path, token);
}
Result<util::SharedText> submit_docx(ConvertService& svc, std::string_view path,
                                     std::string_view token) {
    return token_flow(svc, "docx", path, token, svc.converters.docx);
}
Result<util::SharedText> submit_pptx(ConvertService& svc, std::string_view path,
                                     std::string_view token) {
    return token_flow(svc, "pptx", path, token, svc.converters.pptx);
}
// A Word package under a word-processor name goes to the Word package converter; the choice is
// made on the converter thread, where reading the zip's directory blocks no request.
template <class Fn>
auto or_word_package(const Converters& c, const Fn& fn) {
    return [fn, docx = c.docx](const std::string& path, const std::string& token) {
        return is_word_package(path) ? docx(path, token) : fn(path);
    };
}
Result<util::SharedText> submit_docfast(ConvertService& svc, std::string_view path,
                                        std::string_view token) {
    return token_flow(svc, "docfast", path, token,
                      or_word_package(svc.converters, svc.converters.docfast));
}
Result<util::SharedText> submit_doc(ConvertService& svc, std::string_view path,
                                    std::string_view token) {
    bool external = svc.converters.doc_is_external && svc.converters.doc_is_external();
    return document_flow(
        svc, "doc", path,
        [fn = or_word_package(svc.converters, svc.converters.doc), path = std::string(path),
         token = std::string(token)] { return fn(path, token); },
        external ? Lane::refine : Lane::by_size);
}
Result<util::SharedText> submit_iwork(ConvertService& svc, std::string_view path) {
    return path_only_flow(svc, "iwork", path, svc.converters.iwork);
}

Result<std::string> submit_zipentry(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                                    std::string_view path, std::string_view entry) {
    return archive_flow(svc, outer_size, path, entry, svc.converters.read_archive_entry);
}
Result<std::string> submit_zip_listing(ConvertService& svc, std::optional<std::uint64_t> outer_size,
                                       std::string_view path, std::string_view inner) {
    return archive_flow(svc, outer_size, path, inner, svc.converters.list_archive);
}

}  // namespace kiv::convert
