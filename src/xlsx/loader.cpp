#include "xlsx/loader.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "formats/xml/tokenizer.h"
#include "ooxml/package.h"
#include "util/channel.h"
#include "util/panic.h"
#include "util/thread.h"
#include "xlsx/workbook.h"
#include "xlsx/worksheet.h"

namespace kiv::xlsx {

namespace {

struct ReadError {
    std::string text;
};
using Message = std::variant<std::string, ReadError>;

// The bounded channel of chunks: the receiving end closes when the parser is done with it, and
// a send to it then fails (the inflate thread stops).
using Channel = util::Channel<Message>;

// Chunk buffers the parser is done with, for the inflate thread to fill again: fresh 256 KiB
// buffers cost a zero fill and, where the allocator has given their pages back, page faults.
// At most 4 are kept (1 MiB), shared by the loads running, and let go when the last one ends.
class SpareBuffers {
  public:
    static void enter() {
        std::lock_guard<std::mutex> g(mu_);
        ++loads_;
    }
    static void leave() {
        std::vector<std::string> gone;
        std::lock_guard<std::mutex> g(mu_);
        if (--loads_ == 0) gone.swap(spares_);
    }
    static std::string take() {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!spares_.empty()) {
                std::string b = std::move(spares_.back());
                spares_.pop_back();
                b.resize(k_chunk_bytes);  // a full one (the usual) is not written to
                return b;
            }
        }
        return std::string(k_chunk_bytes, '\0');
    }
    static void give(std::string b) {
        if (b.capacity() < k_chunk_bytes || b.capacity() > 2 * k_chunk_bytes) return;
        std::lock_guard<std::mutex> g(mu_);
        if (loads_ > 0 && spares_.size() < 4) spares_.push_back(std::move(b));
    }

  private:
    static inline std::mutex mu_;
    static inline std::vector<std::string> spares_;
    static inline std::size_t loads_ = 0;
};

// The XML reader's byte source: decompressed chunks from the channel, one at a time.
class ChunkReader : public xml::ChunkSource {
  public:
    explicit ChunkReader(Channel& channel) : channel_(channel) { SpareBuffers::enter(); }
    ~ChunkReader() override {
        channel_.close_receiver();
        SpareBuffers::leave();
    }

    Result<std::string_view> next_chunk() override {
        std::optional<Message> m = channel_.receive();
        if (!m) {
            current_.clear();
            return std::string_view();
        }
        if (auto* e = std::get_if<ReadError>(&*m)) return fail(std::move(e->text));
        SpareBuffers::give(std::move(current_));
        current_ = std::move(std::get<std::string>(*m));
        return std::string_view(current_);
    }

  private:
    Channel& channel_;
    std::string current_;
};

// At the cap, whether the sheet goes on: the parse then ends on a cut tag or row, and its
// "unexpected end of input" would read as a damaged file. This text takes its place (the
// rows before the cut stay).
Result<void> cut_at_cap(zip::EntryReader& reader, std::uint64_t total, std::uint64_t cap) {
    if (total < cap) return {};
    char probe = 0;
    auto n = reader.read(std::span<char>(&probe, 1));
    if (n && *n == 0) return {};
    return fail(fmt::format("xlsx: the sheet was cut at the size limit of {} bytes", cap));
}

// Closes the sending end however the inflate body ends.
struct SenderGuard {
    Channel& channel;
    ~SenderGuard() { channel.close_sender(); }
};

Result<void> xlsx_inflate_thread(const zip::Archive& package, std::string_view entry,
                                 Channel& channel, std::uint64_t cap) {
    SenderGuard guard{channel};
    std::optional<std::size_t> index = package.find(entry);
    const std::string missing = fmt::format("xlsx: zip: entry not found: {}", entry);
    if (!index) return fail(missing);
    auto reader = package.open_entry(*index, cap);
    if (!reader) return fail(missing);
    // Past the cap the input simply ends (the reader itself would report an overrun).
    std::uint64_t total = 0;
    for (;;) {
        std::string buf = SpareBuffers::take();
        std::size_t filled = 0;
        while (filled < buf.size()) {
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - filled, cap - total));
            if (want == 0) break;
            auto n = reader->read(std::span<char>(buf.data() + filled, want));
            if (!n) {
                // The parser reports it, after the bytes before it.
                if (filled > 0) {
                    buf.resize(filled);
                    if (!channel.send(std::move(buf))) return {};
                }
                channel.send(ReadError{n.error()});
                return {};
            }
            if (*n == 0) break;
            filled += *n;
            total += *n;
        }
        if (filled == 0) return cut_at_cap(*reader, total, cap);
        const bool last = filled < buf.size();
        buf.resize(filled);
        if (!channel.send(std::move(buf))) return {};
        if (last) return cut_at_cap(*reader, total, cap);
    }
}

// A joinable helper thread with the viewer's stack size; the body runs under a catch-all.
struct ScopedThread {
    pthread_t id{};
    std::move_only_function<void()> body;
    static void* trampoline(void* self) {
        auto* t = static_cast<ScopedThread*>(self);
        try {
            t->body();
        } catch (...) {
            util::report_current_exception();
        }
        return nullptr;
    }
    int start() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, util::k_thread_stack_bytes);
        int rc = pthread_create(&id, &attr, &ScopedThread::trampoline, this);
        pthread_attr_destroy(&attr);
        return rc;
    }
    void join() { pthread_join(id, nullptr); }
};

std::string in_xlsx_area(const std::string& text) {
    if (text.starts_with("xlsx: ")) return text;
    return fmt::format("xlsx: {}", text);
}

struct Opened {
    zip::Archive package;
    XlsxWorkbook workbook;
    std::uint64_t entry_size = 0;
};

Result<Opened> open_workbook(const std::string& path, std::uint64_t sheet) {
    auto package = ooxml::open_ooxml_zip(path, "xlsx");
    if (!package) return fail(package.error());
    auto wb = read_xlsx_workbook(*package, sheet);
    if (!wb) return fail(in_xlsx_area(wb.error()));
    std::uint64_t size = 0;
    if (auto i = package->find(wb->sheet_entry)) size = package->entry(*i).uncompressed_size;
    return Opened{std::move(*package), std::move(*wb), size};
}

std::shared_ptr<sheet::SheetStore> make_store(XlsxWorkbook& wb) {
    return std::make_shared<sheet::SheetStore>(std::move(wb.sheet_names), std::move(wb.strings),
                                               std::move(wb.formats));
}

}  // namespace

Result<void> load_xlsx_sheet(const zip::Archive& package, std::string_view entry,
                             const std::shared_ptr<sheet::SheetStore>& store, std::uint64_t cap) {
    Channel channel(k_channel_slots);
    std::optional<std::variant<Result<void>, std::string>> inflated;  // result or panic text
    ScopedThread inflater;
    inflater.body = [&] {
        auto r =
            util::catch_panic([&] { return xlsx_inflate_thread(package, entry, channel, cap); });
        if (r) {
            inflated.emplace(std::in_place_index<0>, std::move(*r));
        } else {
            inflated.emplace(std::in_place_index<1>, r.error());
        }
    };
    if (inflater.start() != 0) return fail("xlsx: the sheet parser panicked");

    Result<void> parsed;
    {
        ChunkReader chunks(channel);
        XlsxRowSink sink(store);
        auto r = util::catch_panic([&] {
            xml::Tokenizer reader(chunks);
            return parse_sheet_xml(reader, sink);
        });
        sink.flush();
        if (!r) {
            // The receiving end closes with `chunks`, so the inflate thread ends before the join.
            parsed = fail("xlsx: the sheet parser panicked");
        } else {
            parsed = std::move(*r);
        }
    }  // the receiving end is dropped here: a blocked sender fails and ends
    inflater.join();

    if (!inflated || inflated->index() == 1) return fail("xlsx: inflate thread panicked");
    Result<void>& inflate_result = std::get<0>(*inflated);
    if (!inflate_result) return fail(inflate_result.error());
    return parsed;
}

void xlsx_parser_thread(XlsxJob job) {
    std::optional<std::string> status;
    auto r = util::catch_panic([&] { return load_xlsx_sheet(job.package, job.entry, job.store); });
    if (!r) {
        status = "xlsx: the sheet parser panicked";
    } else if (!*r) {
        status = r->error();
    }
    sheet::finish_sheet(*job.store, std::move(status));
    const std::uint64_t size = job.entry_size;
    {
        XlsxJob gone = std::move(job);  // closes the file and lets the store go
    }
    if (wants_memory_relief(size)) malloc_trim(0);
}

Result<std::shared_ptr<sheet::SheetStore>> start_xlsx_sheet(const std::string& path,
                                                            std::uint64_t sheet) {
    auto opened = open_workbook(path, sheet);
    if (!opened) return fail(opened.error());
    std::shared_ptr<sheet::SheetStore> store = make_store(opened->workbook);
    XlsxJob job{std::move(opened->workbook.sheet_entry), std::move(opened->package), store,
                opened->entry_size};
    auto started = util::spawn_thread(
        "kiv-xlsx", [job = std::move(job)]() mutable { xlsx_parser_thread(std::move(job)); });
    if (!started) return fail(fmt::format("xlsx: start parser thread: {}", started.error()));
    return store;
}

Result<std::shared_ptr<sheet::SheetStore>> load_xlsx_workbook(const std::string& path,
                                                              std::uint64_t sheet) {
    auto opened = open_workbook(path, sheet);
    if (!opened) return fail(opened.error());
    std::shared_ptr<sheet::SheetStore> store = make_store(opened->workbook);
    // A second reference, so the loader does not take the private store for an abandoned
    // one and stop after its first batch.
    std::shared_ptr<sheet::SheetStore> wanted = store;
    Result<void> r = load_xlsx_sheet(opened->package, opened->workbook.sheet_entry, store);
    std::optional<std::string> status;
    if (!r) status = r.error();
    sheet::finish_sheet(*store, status);
    std::uint64_t rows = 0;
    {
        std::lock_guard<std::mutex> g(store->mu);
        rows = store->state.rows;
    }
    if (status && rows == 0) return fail(std::move(*status));
    return store;
}

}  // namespace kiv::xlsx
