/*
 * Decoders for 7z coders, each a pull Reader that wraps an inner Reader and returns decoded bytes
 * from read(). LzmaStream owns a liblzma raw decoder, set up for LZMA2 or for LZMA1 with a known
 * size, and decode() advances caller spans through it. LzmaReader and InflateReader feed liblzma
 * and zlib through Input, which refills a 64 KiB buffer only once it is used up. DeltaReader and
 * BranchReader undo filters on their inner reader's output; BranchReader runs x86_decode or
 * arm64_decode over a buffer whose undecided tail is carried into the next refill.
 */
#include "sevenz/coders.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/bytes.h"

namespace kiv::sevenz {
namespace {

// Turns a liblzma return code into a message; codes not listed are reported by their number.
std::string lzma_error(lzma_ret r) {
    switch (r) {
        case LZMA_MEM_ERROR:
            return "out of memory";
        case LZMA_MEMLIMIT_ERROR:
            return "memory limit reached";
        case LZMA_OPTIONS_ERROR:
            return "unsupported LZMA options";
        case LZMA_DATA_ERROR:
            return "LZMA data is corrupt";
        case LZMA_BUF_ERROR:
            return "LZMA data is truncated";
        case LZMA_FORMAT_ERROR:
            return "not LZMA data";
        default:
            return fmt::format("LZMA decoder error {}", static_cast<int>(r));
    }
}

// The size of the buffers in Input and BranchReader.
constexpr std::size_t k_chunk = 64 * 1024;

}  // namespace

// ---- LzmaStream ----

struct LzmaStream::Impl {
    // LZMA_STREAM_INIT leaves strm ready for lzma_raw_decoder, and ~Impl's lzma_end frees whatever
    // the decoder allocated.
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_options_lzma opts{};
    ~Impl() { lzma_end(&strm); }
};

LzmaStream::LzmaStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LzmaStream::LzmaStream(LzmaStream&&) noexcept = default;
LzmaStream& LzmaStream::operator=(LzmaStream&&) noexcept = default;
LzmaStream::~LzmaStream() = default;

// An LZMA2 stream carries its own properties, so only the dictionary size is needed. A size below
// liblzma's minimum is raised to that minimum.
Result<LzmaStream> LzmaStream::lzma2(std::uint32_t dictionary) {
    auto impl = std::make_unique<Impl>();
    impl->opts.dict_size = std::max<std::uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &impl->opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r = lzma_raw_decoder(&impl->strm, filters);
    if (r != LZMA_OK) return fail(lzma_error(r));
    return LzmaStream(std::move(impl));
}

Result<LzmaStream> LzmaStream::lzma1(std::uint8_t props, std::uint32_t dictionary,
                                     std::uint64_t unpack_size) {
    // The properties byte is (pb * 5 + lp) * 9 + lc, so valid values are below 225. For example,
    // 93 gives lc 3 (93 % 9), lp 0 (10 % 5) and pb 2 (93 / 45).
    if (props >= 9 * 5 * 5) return fail("bad LZMA properties byte");
    auto impl = std::make_unique<Impl>();
    impl->opts.dict_size = std::max<std::uint32_t>(dictionary, LZMA_DICT_SIZE_MIN);
    impl->opts.lc = props % 9;
    impl->opts.lp = (props / 9) % 5;
    impl->opts.pb = props / 45;
    // LZMA1EXT decodes up to unpack_size, given as two 32-bit halves, and ALLOW_EOPM also accepts
    // an end marker in the data.
    impl->opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    impl->opts.ext_size_low = static_cast<std::uint32_t>(unpack_size);
    impl->opts.ext_size_high = static_cast<std::uint32_t>(unpack_size >> 32);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &impl->opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret r = lzma_raw_decoder(&impl->strm, filters);
    if (r != LZMA_OK) return fail(lzma_error(r));
    return LzmaStream(std::move(impl));
}

// The count of compressed bytes consumed so far, across all decode calls.
std::uint64_t LzmaStream::total_in() const {
    return impl_->strm.total_in;
}

// On return, `in` holds the input not yet read and `out` the room not yet filled. The result is
// true at stream end and false when more input or room is needed. `finish` tells liblzma that no
// more input will come.
Result<bool> LzmaStream::decode(std::span<const char>& in, std::span<char>& out, bool finish) {
    lzma_stream& s = impl_->strm;
    s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    s.avail_in = in.size();
    s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, finish ? LZMA_FINISH : LZMA_RUN);
    in = in.last(s.avail_in);
    out = out.last(s.avail_out);
    if (r == LZMA_STREAM_END) return true;
    if (r != LZMA_OK) return fail(lzma_error(r));
    return false;
}

// ---- pull readers ----

namespace {

// Shared input buffering for the decoders.
class Input {
  public:
    explicit Input(std::unique_ptr<Reader> inner) : inner_(std::move(inner)), buf_(k_chunk) {}
    // Refills when empty; returns the unread input (empty at the end).
    Result<std::span<const char>> get() {
        // A refill happens only after every buffered byte was consumed. A read of 0 bytes sets
        // eof_, and from then on get returns an empty span. consume must not pass the size of the
        // span last returned.
        if (pos_ == len_ && !eof_) {
            auto n = inner_->read(buf_);
            if (!n) return fail(std::move(n.error()));
            pos_ = 0;
            len_ = *n;
            if (*n == 0) eof_ = true;
        }
        return std::span<const char>(buf_.data() + pos_, len_ - pos_);
    }
    void consume(std::size_t n) { pos_ += n; }
    bool eof() const { return eof_; }

  private:
    std::unique_ptr<Reader> inner_;
    std::vector<char> buf_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

class LzmaReader final : public Reader {
  public:
    LzmaReader(std::unique_ptr<Reader> inner, LzmaStream s)
        : in_(std::move(inner)), stream_(std::move(s)) {}
    // Loops until some output is produced or the stream ends, so 0 is returned only at the end or
    // for an empty `out`. finish is passed once Input has reached its end.
    Result<std::size_t> read(std::span<char> out) override {
        if (done_ || out.empty()) return 0;
        for (;;) {
            auto avail = in_.get();
            if (!avail) return fail(std::move(avail.error()));
            std::span<const char> in = *avail;
            std::size_t in_before = in.size();
            std::span<char> rest = out;
            auto end = stream_.decode(in, rest, in_.eof());
            // The bytes consumed are measured by how much the span shrank, which keeps Input in
            // step with liblzma.
            in_.consume(in_before - in.size());
            if (!end) return fail(std::move(end.error()));
            std::size_t produced = out.size() - rest.size();
            if (*end) done_ = true;
            if (produced > 0 || done_) return produced;
            // At the end of the input, if nothing was consumed and nothing produced, no further
            // progress is possible. Without this check the loop would never return.
            if (in_.eof() && in_before == in.size()) return fail("LZMA data is truncated");
        }
    }

  private:
    Input in_;
    LzmaStream stream_;
    bool done_ = false;
};

class InflateReader final : public Reader {
  public:
    explicit InflateReader(std::unique_ptr<Reader> inner) : in_(std::move(inner)) {
        // A window of -15 selects raw deflate with no zlib header and a 32 KiB window. A failed
        // init is reported by read, not by the constructor.
        ok_ = inflateInit2(&z_, -15) == Z_OK;
    }
    ~InflateReader() override {
        if (ok_) inflateEnd(&z_);
    }
    Result<std::size_t> read(std::span<char> out) override {
        if (!ok_) return fail("cannot start inflating");
        if (done_ || out.empty()) return 0;
        for (;;) {
            auto avail = in_.get();
            if (!avail) return fail(std::move(avail.error()));
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(avail->data()));
            z_.avail_in = static_cast<uInt>(avail->size());
            z_.next_out = reinterpret_cast<Bytef*>(out.data());
            // avail_out is a uInt, so each call offers at most 1 GiB of `out`; a larger request
            // gets a short read.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
            uInt out_before = z_.avail_out;
            int r = inflate(&z_, Z_NO_FLUSH);
            in_.consume(avail->size() - z_.avail_in);
            std::size_t produced = out_before - z_.avail_out;
            if (r == Z_STREAM_END) {
                done_ = true;
                return produced;
            }
            // Z_BUF_ERROR only means no progress was possible with the current buffers, so the
            // loop fetches more input instead of failing.
            if (r != Z_OK && r != Z_BUF_ERROR)
                return fail(fmt::format("deflate data is corrupt ({})", z_.msg ? z_.msg : "zlib"));
            if (produced > 0) return produced;
            // If the input has ended with no output and no stream end, the data stops short.
            if (in_.eof()) return fail("deflate data is truncated");
        }
    }

  private:
    Input in_;
    z_stream z_{};
    bool ok_ = false;
    bool done_ = false;
};

class DeltaReader final : public Reader {
  public:
    DeltaReader(std::unique_ptr<Reader> inner, unsigned distance)
        : inner_(std::move(inner)), distance_(distance) {}
    // Each output byte is the inner byte plus the decoded byte distance_ positions back. history_
    // keeps the last 256 decoded bytes, indexed by pos_ mod 256. With distance 1, each byte adds
    // the previous output byte. With distance 256, the index equals pos_, which is read before it
    // is overwritten.
    Result<std::size_t> read(std::span<char> out) override {
        auto n = inner_->read(out);
        if (!n) return n;
        for (std::size_t i = 0; i < *n; ++i) {
            std::uint8_t b = static_cast<std::uint8_t>(out[i]) +
                             history_[static_cast<std::uint8_t>(pos_ - distance_)];
            history_[pos_++] = b;
            out[i] = static_cast<char>(b);
        }
        return n;
    }

  private:
    std::unique_ptr<Reader> inner_;
    unsigned distance_;
    std::uint8_t history_[256] = {};
    std::uint8_t pos_ = 0;  // wraps at 256, as the history does
};

class BranchReader final : public Reader {
  public:
    BranchReader(std::unique_ptr<Reader> inner, Branch kind)
        : inner_(std::move(inner)), kind_(kind), buf_(k_chunk) {}
    // Decided bytes are served from buf_[start_, start_ + ready_). Once they are drained, the
    // undecided rest is moved to the front, the buffer is refilled and converted again, and the
    // loop serves the result.
    Result<std::size_t> read(std::span<char> out) override {
        for (;;) {
            if (ready_ > 0) {
                std::size_t n = std::min(out.size(), ready_);
                std::memcpy(out.data(), buf_.data() + start_, n);
                start_ += n;
                ready_ -= n;
                return n;
            }
            // The end comes only when the inner reader is done and every byte in the buffer has
            // been served.
            if (eof_ && start_ == end_) return 0;
            // Keep the undecided tail, refill behind it, and convert what can be decided.
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            // The buffer is filled completely unless the inner reader ends, so the converter
            // always sees as many bytes as the buffer holds.
            while (!eof_ && end_ < buf_.size()) {
                auto n = inner_->read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
                if (!n) return fail(std::move(n.error()));
                if (*n == 0) eof_ = true;
                end_ += *n;
            }
            std::span<std::uint8_t> region(reinterpret_cast<std::uint8_t*>(buf_.data()), end_);
            // The converter returns how many leading bytes are settled. The few bytes after that
            // (under 5 for x86, under 4 for ARM64) stay for the next round, so an instruction
            // split across refills is still converted.
            std::size_t done =
                kind_ == Branch::x86 ? x86_decode(x86_, pos_, region) : arm64_decode(pos_, region);
            if (eof_) done = end_;  // a tail too short to convert passes unchanged
            // pos_ is the stream offset of buf_[0] for the next round, which the converters use as
            // the address of the buffer's start. It wraps at 2^32, as their arithmetic does.
            pos_ += static_cast<std::uint32_t>(done);
            ready_ = done;
        }
    }

  private:
    std::unique_ptr<Reader> inner_;
    Branch kind_;
    std::vector<char> buf_;
    std::size_t start_ = 0, end_ = 0, ready_ = 0;
    bool eof_ = false;
    std::uint32_t pos_ = 0;
    X86State x86_;
};

}  // namespace

std::unique_ptr<Reader> lzma_reader(std::unique_ptr<Reader> inner, LzmaStream stream) {
    return std::make_unique<LzmaReader>(std::move(inner), std::move(stream));
}
std::unique_ptr<Reader> inflate_reader(std::unique_ptr<Reader> inner) {
    return std::make_unique<InflateReader>(std::move(inner));
}
std::unique_ptr<Reader> delta_reader(std::unique_ptr<Reader> inner, unsigned distance) {
    return std::make_unique<DeltaReader>(std::move(inner), distance);
}
std::unique_ptr<Reader> branch_reader(std::unique_ptr<Reader> inner, Branch kind) {
    return std::make_unique<BranchReader>(std::move(inner), kind);
}

// ---- branch converters ----
// x86: E8/E9 (call/jmp rel32) operands were made absolute by the encoder; the mask remembers
// recent E8/E9 bytes so that operand bytes are not taken for opcodes.

namespace {
inline bool x86_ms_byte(std::uint8_t b) {
    return b == 0 || b == 0xFF;
}
}  // namespace

// Scans for E8/E9 bytes that have at least 4 bytes after them. When the operand's last byte is 00
// or FF and the mask allows it, the 4 operand bytes are rewritten from absolute to relative and
// skipped. prev_mask and prev_pos are kept in st across calls. The return is the index where
// scanning stopped, at least size - 4; the bytes after it are left for a later call.
std::size_t x86_decode(X86State& st, std::uint32_t now_pos, std::span<std::uint8_t> buf) {
    static constexpr bool k_allowed[8] = {true, true, true, false, true, false, false, false};
    static constexpr std::uint32_t k_bit[8] = {0, 1, 2, 2, 3, 3, 3, 3};
    std::size_t size = buf.size();
    // Fewer than 5 bytes cannot hold an opcode and its operand, so nothing is decided yet.
    if (size < 5) return 0;
    std::uint32_t prev_mask = st.prev_mask;
    std::uint32_t prev_pos = st.prev_pos;
    if (now_pos - prev_pos > 5) prev_pos = now_pos - 5;
    std::size_t limit = size - 5;
    std::size_t i = 0;
    while (i <= limit) {
        std::uint8_t b = buf[i];
        if (b != 0xE8 && b != 0xE9) {
            ++i;
            continue;
        }
        // The distance back to the previous E8/E9 byte. If it is more than 5, the mask is cleared;
        // otherwise the mask shifts left once per byte of distance, with bits 3 and 7 cleared
        // before each shift.
        std::uint32_t offset = now_pos + static_cast<std::uint32_t>(i) - prev_pos;
        prev_pos = now_pos + static_cast<std::uint32_t>(i);
        if (offset > 5) {
            prev_mask = 0;
        } else {
            for (std::uint32_t k = 0; k < offset; ++k) {
                prev_mask &= 0x77;
                prev_mask <<= 1;
            }
        }
        b = buf[i + 4];
        // The tables are indexed by bits 1 to 3 of prev_mask. Conversion also needs prev_mask
        // below 0x20.
        if (x86_ms_byte(b) && k_allowed[(prev_mask >> 1) & 7] && (prev_mask >> 1) < 0x10) {
            std::uint32_t src = util::load_le32(buf.data() + i + 1);
            std::uint32_t dest;
            for (;;) {
                // Subtracting the address just after the 5-byte instruction turns the stored
                // absolute target back into a relative one.
                dest = src - (now_pos + static_cast<std::uint32_t>(i) + 5);
                if (prev_mask == 0) break;
                std::uint32_t k = k_bit[prev_mask >> 1];
                b = static_cast<std::uint8_t>(dest >> (24 - k * 8));
                if (!x86_ms_byte(b)) break;
                src = dest ^ ((1u << (32 - k * 8)) - 1);
            }
            // The top byte becomes 0x00 or 0xFF from bit 24 of dest: if the bit is set, ~(1 - 1)
            // gives 0xFF; if it is clear, ~(0 - 1) gives 0x00.
            buf[i + 4] = static_cast<std::uint8_t>(~(((dest >> 24) & 1) - 1));
            buf[i + 3] = static_cast<std::uint8_t>(dest >> 16);
            buf[i + 2] = static_cast<std::uint8_t>(dest >> 8);
            buf[i + 1] = static_cast<std::uint8_t>(dest);
            // The converted operand is skipped, so its bytes are not read as opcodes.
            i += 5;
            prev_mask = 0;
        } else {
            ++i;
            // An E8/E9 left unconverted sets mask bit 0, and also bit 4 when its fourth operand
            // byte is 00 or FF.
            prev_mask |= 1;
            if (x86_ms_byte(b)) prev_mask |= 0x10;
        }
    }
    st.prev_mask = prev_mask;
    st.prev_pos = prev_pos;
    return i;
}

// ARM64: BL targets and ADRP page offsets (within +-512 MiB) were made absolute.
std::size_t arm64_decode(std::uint32_t now_pos, std::span<std::uint8_t> buf) {
    // Instructions are read as little-endian 32-bit words.
    auto get = [&](std::size_t i) { return util::load_le32(buf.data() + i); };
    auto put = [&](std::size_t i, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) buf[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    std::size_t i = 0;
    // Only whole 4-byte words are converted. The returned i is a multiple of 4, leaving at most 3
    // bytes undecided.
    for (; i + 4 <= buf.size(); i += 4) {
        std::uint32_t pc = now_pos + static_cast<std::uint32_t>(i);
        std::uint32_t instr = get(i);
        // The 26-bit BL field counts 4-byte words, so pc >> 2 is subtracted. For example, at pc
        // 0x1000 a stored 0x500 becomes 0x500 - 0x400 = 0x100.
        if ((instr >> 26) == 0x25) {  // BL
            std::uint32_t src = instr;
            pc = 0u - (pc >> 2);
            put(i, 0x94000000u | ((src + pc) & 0x03FFFFFFu));
        } else if ((instr & 0x9F000000u) == 0x90000000u) {  // ADRP
            // Joins the low 2 bits from bits 29–30 and the higher bits from bits 5–23 into a
            // 21-bit page count.
            std::uint32_t src = ((instr >> 29) & 3) | ((instr >> 3) & 0x001FFFFCu);
            // Values outside -0x20000 to 0x1FFFF pages are left unchanged. For example, 0x20000 +
            // 0x20000 gives 0x40000, which hits the mask and is skipped, while 0x1FFFF gives
            // 0x3FFFF and is converted.
            if ((src + 0x00020000u) & 0x001C0000u) continue;
            // Keeps bit 31, bit 28 and the destination register, and clears both immediate fields.
            instr &= 0x9000001Fu;
            // ADRP counts 4 KiB pages, so the address is shifted right by 12.
            pc = 0u - (pc >> 12);
            std::uint32_t dest = src + pc;
            instr |= (dest & 3) << 29;
            instr |= (dest & 0x0003FFFCu) << 3;
            // Copies bit 17 of dest into bits 21–23: if it is set they become 0xE00000, otherwise
            // they stay 0.
            instr |= (0u - (dest & 0x00020000u)) & 0x00E00000u;
            put(i, instr);
        }
    }
    return i;
}

}  // namespace kiv::sevenz
