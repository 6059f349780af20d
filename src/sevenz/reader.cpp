/*
 * Implements the shared byte readers. read_full repeatedly calls any Reader in pieces of at most 8
 * MiB, checking util::given_up before each piece, until the span is full or a read returns 0.
 * SourceReader serves a read from its buffer when the position lies inside it; otherwise a request
 * of at least the buffer's size goes straight to the Source, and a smaller one refills the buffer
 * from the current position. LimitedReader trims each request to what is left and counts the bytes
 * down.
 */
#include "sevenz/reader.h"

#include <algorithm>
#include <cstring>

#include "util/give_up.h"

namespace kiv::sevenz {

Result<std::size_t> read_full(Reader& r, std::span<char> out) {
    // In pieces, so that a reading whose asker has gone ends within one of them.
    constexpr std::size_t k_piece = 8 << 20;
    std::size_t at = 0;
    while (at < out.size()) {
        if (util::given_up()) return fail(std::string(util::k_given_up_text));
        auto n = r.read(out.subspan(at, std::min(out.size() - at, k_piece)));
        if (!n) return fail(std::move(n.error()));
        // A read of zero bytes stops early; the caller gets a count below out.size() and decides
        // whether that is an error.
        if (*n == 0) break;
        at += *n;
    }
    return at;
}

SourceReader::SourceReader(std::shared_ptr<const zip::Source> source)
    : source_(std::move(source)) {}

void SourceReader::seek(std::uint64_t offset) {
    pos_ = offset;
}

Result<std::size_t> SourceReader::read(std::span<char> out) {
    if (out.empty()) return 0;
    // seek only moves pos_, so seeking back into bytes already buffered still reads them from the
    // buffer.
    if (pos_ >= buf_start_ && pos_ < buf_start_ + buf_len_) {
        std::size_t off = static_cast<std::size_t>(pos_ - buf_start_);
        std::size_t n = std::min(out.size(), buf_len_ - off);
        std::memcpy(out.data(), buf_ + off, n);
        pos_ += n;
        return n;
    }
    // Large reads go straight to the source; small ones refill the buffer.
    if (out.size() >= sizeof buf_) {
        auto n = source_->read_at(pos_, out);
        if (!n) return fail(std::move(n.error()));
        pos_ += *n;
        return *n;
    }
    auto n = source_->read_at(pos_, std::span<char>(buf_, sizeof buf_));
    if (!n) return fail(std::move(n.error()));
    buf_start_ = pos_;
    buf_len_ = *n;
    std::size_t take = std::min(out.size(), buf_len_);
    std::memcpy(out.data(), buf_, take);
    pos_ += take;
    return take;
}

Result<std::size_t> LimitedReader::read(std::span<char> out) {
    if (left_ == 0 || out.empty()) return 0;
    // Trimming before the call means the inner reader is never asked for bytes past the limit.
    if (out.size() > left_) out = out.first(static_cast<std::size_t>(left_));
    auto n = inner_->read(out);
    if (!n) return n;
    left_ -= *n;
    return n;
}

}  // namespace kiv::sevenz
