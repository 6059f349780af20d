/*
 * Opens a gzip or xz source as one decoded byte stream and decides whether that stream is a tar
 * archive or a single file. Gzip goes through zlib, which also captures the first member's stored
 * file name. For xz, the container is first checked by walking back from the end of the file
 * through padding, footer and index, which yields the uncompressed size. XzReader then parses the
 * stream and block headers itself and feeds LZMA2 data through BlockLzma, which pulls from
 * XzReader's own input buffer. The first 512 decoded bytes are peeked for a tar header and then
 * replayed through PrefixReader, so the caller still sees the stream from its start.
 */
#include "archive/compressed.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sevenz/coders.h"
#include "util/bytes.h"

namespace kiv::archive {
namespace {

// Size of each read from the underlying source into the gzip and xz input buffers (64 KiB).
constexpr std::size_t k_in_chunk = 64 * 1024;

// Gives the bytes already read for detection, then continues with the decoder.
class PrefixReader final : public sevenz::Reader {
  public:
    PrefixReader(std::string prefix, std::unique_ptr<sevenz::Reader> inner)
        : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
    // A read that straddles the end of the prefix returns only the rest of the prefix, a short
    // count; the next call goes to the decoder. For example, with a 512-byte prefix and a
    // 4096-byte buffer, the first read returns 512.
    Result<std::size_t> read(std::span<char> out) override {
        if (pos_ < prefix_.size()) {
            std::size_t n = std::min(out.size(), prefix_.size() - pos_);
            std::memcpy(out.data(), prefix_.data() + pos_, n);
            pos_ += n;
            return n;
        }
        return inner_->read(out);
    }

  private:
    std::string prefix_;
    // How much of prefix_ has already been handed out.
    std::size_t pos_ = 0;
    std::unique_ptr<sevenz::Reader> inner_;
};

// zlib's gzip reader. Concatenated members are read one after another (as gzip -d does);
// bytes after the last member that do not start another member are ignored. Without `verify`
// the members' CRC-32 is neither computed nor checked: a listing that only walks headers does
// not pay for a checksum over every byte (served entries keep the check).
class GzipReader final : public sevenz::Reader {
  public:
    GzipReader(std::unique_ptr<sevenz::Reader> inner, bool verify)
        : inner_(std::move(inner)), in_(k_in_chunk), verify_(verify) {
        // 16 + MAX_WBITS makes inflate accept only a gzip wrapper. If setup fails, ok_ stays false
        // and every read reports the error.
        ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
        if (ok_ && !verify_) inflateValidate(&z_, 0);
        if (ok_) {
            // zlib writes FNAME into name_ up to name_max bytes, keeping one byte back for the
            // terminator set in note_header. inflateGetHeader must come before the first inflate
            // call.
            head_.name = reinterpret_cast<Bytef*>(name_);
            head_.name_max = sizeof name_ - 1;
            inflateGetHeader(&z_, &head_);
        }
    }
    ~GzipReader() override {
        // inflateEnd only pairs with a successful inflateInit2.
        if (ok_) inflateEnd(&z_);
    }
    // The FNAME of the first member, once its header was read.
    std::optional<std::string> stored_name() const {
        if (!has_name_) return std::nullopt;
        return std::string(name_first_);
    }
    Result<std::size_t> read(std::span<char> out) override {
        if (!ok_) return fail("cannot start the gzip decoder");
        // done_ latches after the last member, so later reads return 0 without touching the input.
        if (done_ || out.empty()) return 0;
        for (;;) {
            // Refills only once the buffer is fully consumed; a zero-byte read from the inner
            // reader marks the end of input.
            if (pos_ == len_ && !eof_) {
                auto n = inner_->read(in_);
                if (!n) return fail(std::move(n.error()));
                pos_ = 0;
                len_ = *n;
                eof_ = *n == 0;
            }
            // After the end of a member, only the first magic byte is looked at before zlib is
            // reset for the next member.
            if (pending_member_) {
                // Another member follows only when its magic does.
                if (pos_ == len_) {
                    done_ = true;
                    return 0;
                }
                if (static_cast<std::uint8_t>(in_[pos_]) != 0x1f) {
                    done_ = true;
                    return 0;
                }
                pending_member_ = false;
                // inflateReset keeps gzip mode; validation is switched off again so that every
                // member skips the CRC.
                inflateReset(&z_);
                if (!verify_) inflateValidate(&z_, 0);
            }
            z_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
            z_.avail_in = static_cast<uInt>(len_ - pos_);
            z_.next_out = reinterpret_cast<Bytef*>(out.data());
            // avail_out is a 32-bit uInt, so one call fills at most 1 GiB and a larger buffer gets
            // a short read.
            z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
            uInt before = z_.avail_out;
            int r = inflate(&z_, Z_NO_FLUSH);
            // Advances past whatever inflate took from the buffer.
            pos_ = len_ - z_.avail_in;
            // The header can complete in a call that produces no output, so the name is checked
            // after every call.
            note_header();
            std::size_t produced = before - z_.avail_out;
            // When a member ends with no output in this call, the loop goes on to look for a
            // following member instead of returning 0.
            if (r == Z_STREAM_END) {
                pending_member_ = true;
                if (produced > 0) return produced;
                continue;
            }
            // Z_BUF_ERROR only means no progress was possible; the loop refills the input and
            // tries again.
            if (r != Z_OK && r != Z_BUF_ERROR)
                return fail(fmt::format("gzip data is corrupt ({})", z_.msg ? z_.msg : "zlib"));
            if (produced > 0) return produced;
            // No output, and all input is used up at the end of the source, so the member never
            // ended.
            if (eof_ && pos_ == len_) return fail("gzip data is truncated");
        }
    }

  private:
    void note_header() {
        // head_.done becomes 1 once zlib has parsed the whole header; only the first member's
        // header is kept.
        if (first_header_done_ || head_.done != 1) return;
        first_header_done_ = true;
        // inflateReset forgets head_, so later members cannot overwrite the first one's name.
        if (head_.name != Z_NULL) {
            // Terminates a name that zlib cut off at name_max.
            name_[sizeof name_ - 1] = 0;
            std::strcpy(name_first_, name_);
            has_name_ = true;
        }
    }

    std::unique_ptr<sevenz::Reader> inner_;
    std::vector<char> in_;
    std::size_t pos_ = 0, len_ = 0;
    bool verify_;
    // pending_member_ is true between the end of a member and the check for the next one's magic.
    bool eof_ = false, ok_ = false, done_ = false, pending_member_ = false;
    z_stream z_{};
    gz_header head_{};
    char name_[1024] = {};
    char name_first_[1024] = {};
    bool has_name_ = false;
    bool first_header_done_ = false;
};

// ---- xz ----

Error xz_fail(std::string_view reason) {
    // The "xz: " prefix lets the block phase avoid prefixing an already-prefixed error a second
    // time.
    return fail(fmt::format("xz: {}", reason));
}

// A variable-length integer of at most 9 bytes inside [pos, end).
std::optional<std::uint64_t> xz_varint(std::string_view buf, std::size_t& pos, std::size_t end) {
    // Little-endian base 128: each byte adds 7 bits and a set top bit means more bytes follow. For
    // example, 0x80 0x01 gives 128. pos moves even on failure, and nine bytes that all have the
    // top bit set are rejected.
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (pos >= end) return std::nullopt;
        std::uint8_t b = static_cast<std::uint8_t>(buf[pos++]);
        v |= std::uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

// Declared ahead because BlockLzma holds a reference to XzReader and its read is defined after
// XzReader.
class XzReader;

// The LZMA2 data of one block, fed from the XzReader's input buffer so that the bytes after
// the block's end stay there for the padding and check.
class BlockLzma final : public sevenz::Reader {
  public:
    // owner_ must outlive this reader; it does, because the owner holds it inside chain_.
    BlockLzma(XzReader& owner, sevenz::LzmaStream s) : owner_(owner), stream_(std::move(s)) {}
    Result<std::size_t> read(std::span<char> out) override;
    // Compressed bytes taken for this block, needed to work out the block padding.
    std::uint64_t consumed() const { return stream_.total_in(); }

  private:
    XzReader& owner_;
    sevenz::LzmaStream stream_;
    bool done_ = false;
};

class XzReader final : public sevenz::Reader {
  public:
    XzReader(std::unique_ptr<sevenz::Reader> src, std::optional<std::uint64_t> total)
        : src_(std::move(src)), in_(k_in_chunk), total_(total) {}

    // A state machine: stream header, then for each block a header byte, the decoded data, and
    // then its padding and check, until the index indicator.
    Result<std::size_t> read(std::span<char> out) override {
        if (out.empty()) return 0;
        for (;;) {
            switch (phase_) {
                case Phase::header: {
                    char h[12];
                    // The 12-byte stream header is 6 magic bytes, 2 flag bytes and a CRC32, which
                    // is not checked.
                    auto r = take(h, 12);
                    if (!r) return fail(std::move(r.error()));
                    if (std::memcmp(h,
                                    "\xfd"
                                    "7zXZ\0",
                                    6) != 0 ||
                        h[6] != 0)
                        return xz_fail("not an xz stream");
                    // The low nibble of the second flag byte is the check type. Type 0 has no
                    // check; otherwise the size is 4 << ((type-1)/3). So type 1 gives 4 bytes,
                    // type 4 gives 8 and type 10 gives 32, with at most 64 bytes.
                    unsigned type = static_cast<std::uint8_t>(h[7]) & 0x0F;
                    check_size_ = type == 0 ? 0 : 4u << ((type - 1) / 3);
                    phase_ = Phase::between;
                    break;
                }
                case Phase::between: {
                    char b;
                    auto r = take(&b, 1);
                    if (!r) return fail(std::move(r.error()));
                    // A zero byte is the index indicator. The index and footer are not read here
                    // because xz_check_container already walked them.
                    if (b == 0) {
                        phase_ = Phase::done;
                        return 0;
                    }
                    auto s = start_block(static_cast<std::uint8_t>(b));
                    if (!s) return fail(std::move(s.error()));
                    phase_ = Phase::block;
                    break;
                }
                case Phase::block: {
                    // The block's chain returns 0 only once its LZMA2 data has ended.
                    auto n = chain_->read(out);
                    if (!n) {
                        if (n.error().starts_with("xz: ")) return fail(std::move(n.error()));
                        return xz_fail(n.error());
                    }
                    if (*n > 0) return n;
                    // Block padding up to a multiple of 4, then the check (not verified).
                    std::uint64_t unpadded = block_header_size_ + lzma_->consumed();
                    // For example, a 12-byte header plus 1001 compressed bytes is 1013 unpadded;
                    // 1013 % 4 = 1, so 3 padding bytes plus an 8-byte CRC64 makes 11 bytes to
                    // skip.
                    std::uint64_t skip = (4 - unpadded % 4) % 4 + check_size_;
                    char tmp[128];  // padding (at most 3) and a check of at most 64 bytes
                    auto r = take(tmp, static_cast<std::size_t>(skip));
                    if (!r) return fail(std::move(r.error()));
                    // chain_ owns the BlockLzma that lzma_ points to, so both are dropped
                    // together.
                    chain_.reset();
                    lzma_ = nullptr;
                    phase_ = Phase::between;
                    break;
                }
                case Phase::done:
                    return 0;
            }
        }
    }

    // Unread input, refilled when empty.
    Result<std::span<const char>> input() {
        if (pos_ == len_ && !eof_) {
            auto n = src_->read(in_);
            if (!n) return fail(std::move(n.error()));
            pos_ = 0;
            len_ = *n;
            eof_ = *n == 0;
        }
        return std::span<const char>(in_.data() + pos_, len_ - pos_);
    }
    // n must not exceed the span that input() last returned.
    void consume(std::size_t n) { pos_ += n; }
    bool input_ended() const { return eof_; }

  private:
    enum class Phase { header, between, block, done };

    // Copies exactly n bytes across refills; running out of input is an error.
    Result<void> take(char* dst, std::size_t n) {
        while (n > 0) {
            auto in = input();
            if (!in) return fail(std::move(in.error()));
            if (in->empty()) return xz_fail("unexpected end of input");
            std::size_t k = std::min(n, in->size());
            std::memcpy(dst, in->data(), k);
            consume(k);
            dst += k;
            n -= k;
        }
        return {};
    }

    Result<void> start_block(std::uint8_t size_byte) {
        // The size byte encodes the header length as (b+1)*4. For example, b = 2 gives a 12-byte
        // header, and the largest is 1024 bytes.
        std::size_t size = (std::size_t(size_byte) + 1) * 4;
        std::string h(size, '\0');
        // The size byte was consumed in the between phase; putting it back keeps the offsets as
        // the format counts them.
        h[0] = static_cast<char>(size_byte);
        if (auto r = take(h.data() + 1, size - 1); !r) return r;
        // The low two flag bits are the filter count minus one. Bits 0x40 and 0x80 announce the
        // compressed and uncompressed sizes, which are parsed only to be skipped.
        std::uint8_t flags = static_cast<std::uint8_t>(h[1]);
        std::size_t end = size - 4;  // the CRC32 closes the header
        std::size_t pos = 2;
        if ((flags & 0x40) && !xz_varint(h, pos, end)) return xz_fail("bad block header");
        if ((flags & 0x80) && !xz_varint(h, pos, end)) return xz_fail("bad block header");
        struct Filter {
            std::uint64_t id;
            std::string props;
        };
        std::vector<Filter> filters;
        // Between one and four filters are parsed, so filters is never empty below.
        for (unsigned i = 0; i < (flags & 3u) + 1; ++i) {
            auto id = xz_varint(h, pos, end);
            auto psize = id ? xz_varint(h, pos, end) : std::nullopt;
            if (!id || !psize) return xz_fail("bad filter");
            // Keeps the properties inside the header and before its CRC.
            if (*psize > end - pos) return xz_fail("bad filter properties");
            filters.push_back({*id, h.substr(pos, static_cast<std::size_t>(*psize))});
            pos += static_cast<std::size_t>(*psize);
        }
        const Filter& last = filters.back();
        // The last filter must be LZMA2 with its single dictionary-size byte.
        if (last.id != 0x21 || last.props.size() != 1)
            return xz_fail(fmt::format("filter 0x{:x} is not supported", last.id));
        auto dict = xz_lzma2_dictionary(static_cast<std::uint8_t>(last.props[0]));
        if (!dict) return fail(std::move(dict.error()));
        // No match reaches further back than the stream's whole output, so a dictionary larger
        // than that output is never needed (a small file with a large preset stays small).
        std::uint64_t want = *dict;
        // For example, a 64 MiB dictionary with a declared total of 10000 bytes becomes 10000. A
        // total of 100 or 0 becomes the 4096 floor.
        if (total_) want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(*total_, 4096));
        auto stream = sevenz::LzmaStream::lzma2(static_cast<std::uint32_t>(want));
        if (!stream) return xz_fail(stream.error());
        // BlockLzma keeps a reference to this reader, so the XzReader must stay at one address
        // while a block is decoded.
        auto lzma = std::make_unique<BlockLzma>(*this, std::move(*stream));
        lzma_ = lzma.get();
        std::unique_ptr<sevenz::Reader> chain = std::move(lzma);
        // At most one filter may come before LZMA2; it wraps the LZMA2 reader, so its output is
        // what the caller reads. The delta distance is the props byte plus 1, from 1 to 256.
        if (filters.size() == 2) {
            const Filter& f = filters[0];
            if (f.id == 0x03 && f.props.size() == 1)
                chain = sevenz::delta_reader(std::move(chain), std::uint8_t(f.props[0]) + 1u);
            else if (f.id == 0x04 && f.props.empty())
                chain = sevenz::branch_reader(std::move(chain), sevenz::Branch::x86);
            else if (f.id == 0x0A && f.props.empty())
                chain = sevenz::branch_reader(std::move(chain), sevenz::Branch::arm64);
            else
                return xz_fail("filter chain is not supported");
        } else if (filters.size() > 2) {
            return xz_fail("filter chain is not supported");
        }
        chain_ = std::move(chain);
        block_header_size_ = size;
        return {};
    }

    std::unique_ptr<sevenz::Reader> src_;
    std::vector<char> in_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
    Phase phase_ = Phase::header;
    std::uint32_t check_size_ = 0;
    std::unique_ptr<sevenz::Reader> chain_;
    BlockLzma* lzma_ = nullptr;
    std::uint64_t block_header_size_ = 0;
    std::optional<std::uint64_t> total_;  // the uncompressed size the index declares
};

Result<std::size_t> BlockLzma::read(std::span<char> out) {
    if (done_ || out.empty()) return 0;
    for (;;) {
        auto avail = owner_.input();
        if (!avail) return fail(std::move(avail.error()));
        std::span<const char> in = *avail;
        std::size_t before = in.size();
        std::span<char> rest = out;
        // decode shrinks in and rest to what is left unused; the final argument tells the decoder
        // that no more input will come.
        auto end = stream_.decode(in, rest, owner_.input_ended());
        // The consumed bytes are recorded before the error check so the owner's position matches
        // what the decoder took.
        owner_.consume(before - in.size());
        if (!end) return fail(std::move(end.error()));
        std::size_t produced = out.size() - rest.size();
        // After the end of the LZMA2 data, later calls return 0, leaving the padding and check to
        // XzReader.
        if (*end) done_ = true;
        if (produced > 0 || done_) return produced;
        // No output and no input taken at the end of the source means the data stops early;
        // otherwise the loop refills.
        if (owner_.input_ended() && before == in.size()) return fail("LZMA data is truncated");
    }
}

Error container_fail(std::string_view reason) {
    return fail(fmt::format("xz: unsupported or invalid container: xz: {}", reason));
}
Error container_io(std::string_view text) {
    return fail(fmt::format("xz: unsupported or invalid container: {}", text));
}

// A short read counts as an error, so callers always get exactly n bytes.
Result<std::string> read_exact_at(const zip::Source& src, std::uint64_t off, std::size_t n) {
    std::string buf(n, '\0');
    auto got = src.read_at(off, buf);
    if (!got) return fail(std::move(got.error()));
    if (*got < n) return fail("unexpected end of file");
    return buf;
}

}  // namespace

Result<std::uint32_t> xz_lzma2_dictionary(std::uint8_t p) {
    if (p > 40) return xz_fail("bad LZMA2 dictionary size");
    // The size is 2 or 3 (from the low bit) shifted by p/2 + 11. For example, p = 0 gives 4096, p
    // = 1 gives 6144 and p = 18 gives 2 MiB; p = 40 means 4 GiB minus 1.
    std::uint64_t size = p == 40 ? 0xFFFFFFFFull : (std::uint64_t(2 | (p & 1)) << (p / 2 + 11));
    if (size > sevenz::k_max_dictionary)
        return xz_fail(fmt::format("LZMA2 dictionary of {} MB is over the {} MB limit",
                                   size / 1048576, sevenz::k_max_dictionary / 1048576));
    return static_cast<std::uint32_t>(size);
}

Result<std::uint64_t> xz_check_container(const zip::Source& src) {
    std::uint64_t L = src.size();
    if (L < 4) return container_fail("truncated stream");
    // Backwards over 4-byte words aligned to the end: stream padding, then the footer.
    std::uint64_t pos = L, zeros = 0, E = 0;
    bool found = false;
    std::string chunk;
    while (!found && pos >= 4) {
        // Up to 2048 words (8 KiB) are read per pass, moving backwards.
        std::uint64_t words = std::min<std::uint64_t>(8192 / 4, pos / 4);
        std::uint64_t start = pos - words * 4;
        auto got = read_exact_at(src, start, static_cast<std::size_t>(words * 4));
        if (!got) return container_io(got.error());
        for (std::uint64_t w = words; w-- > 0;) {
            const char* p = got->data() + w * 4;
            if (p[0] || p[1] || p[2] || p[3]) {
                E = start + w * 4 + 4;
                found = true;
                break;
            }
            zeros += 4;
            // Zero words count as stream padding, up to 1 MiB of them.
            if (zeros > (1u << 20)) return container_fail("stream padding exceeds 1 MiB limit");
        }
        pos = start;
    }
    // Under 32 bytes there is no room for a 12-byte header, a minimal 8-byte index and a 12-byte
    // footer.
    if (!found || E < 32) return container_fail("truncated stream");
    auto footer = read_exact_at(src, E - 12, 12);
    if (!footer) return container_io(footer.error());
    // The footer is a CRC32, a 4-byte backward size, 2 flag bytes and the two magic bytes; neither
    // the CRC nor the flags are checked.
    if ((*footer)[10] != 'Y' || (*footer)[11] != 'Z')
        return container_fail("unsupported trailing structure");
    std::uint32_t backward = util::load_le32(footer->data() + 4);
    // A cap of 2^22 keeps the index read under 16 MiB.
    if (backward >= (1u << 22)) return container_fail("invalid or oversized index");
    std::uint64_t index_size = (std::uint64_t(backward) + 1) * 4;
    // The index must fit between the 12-byte stream header and the footer.
    if (index_size > E - 24) return container_fail("invalid or oversized index");
    auto index = read_exact_at(src, E - 12 - index_size, static_cast<std::size_t>(index_size));
    if (!index) return container_io(index.error());
    const std::string& ix = *index;
    if (ix.empty() || ix[0] != 0) return container_fail("invalid index");
    std::size_t p = 1;
    auto count = xz_varint(ix, p, std::min<std::size_t>(ix.size(), 1 + 9));
    // Each record takes at least two bytes, so a count above index_size / 2 cannot fit.
    if (!count || *count > index_size / 2) return container_fail("invalid index count");
    // stream_len adds up the header, index and footer (index_size + 24) and then each block
    // rounded up to 4 bytes.
    std::uint64_t total = 0, stream_len = index_size + 24;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto unpadded = xz_varint(ix, p, ix.size());
        if (!unpadded) return container_fail("invalid block size");
        auto size = xz_varint(ix, p, ix.size());
        if (!size) return container_fail("invalid uncompressed size");
        if (total + *size < total) return container_fail("size overflow");
        total += *size;
        if (*unpadded > ~0ull - 3) return container_fail("size overflow");
        std::uint64_t padded = (*unpadded + 3) / 4 * 4;
        if (stream_len + padded < stream_len) return container_fail("size overflow");
        stream_len += padded;
    }
    // Equality means exactly one stream starting at offset 0, with nothing before its padding but
    // its own blocks.
    if (stream_len != E)
        return container_fail("concatenated streams or unsupported trailing structure");
    // At least 4 bytes must remain for the index CRC32, which is not verified; the bytes before it
    // must be zero padding.
    if (p > ix.size() - 4) return container_fail("invalid index padding");
    for (std::size_t k = p; k < ix.size() - 4; ++k)
        if (ix[k] != 0) return container_fail("invalid index padding");
    return total;
}

// total caps the LZMA2 dictionary of each block, as start_block shows.
std::unique_ptr<sevenz::Reader> xz_reader(std::unique_ptr<sevenz::Reader> inner,
                                          std::optional<std::uint64_t> total) {
    return std::make_unique<XzReader>(std::move(inner), total);
}

// Drops the directory part and one compression suffix, ignoring case. For example,
// "dir/Notes.TXT.GZ" gives "Notes.TXT" and "a/" gives "data".
std::string inner_file_name(std::string_view name) {
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name = name.substr(slash + 1);
    if (name.empty()) return "data";
    auto ends_ci = [&](std::string_view suffix) {
        // A bare ".gz" is kept whole rather than left empty.
        if (name.size() <= suffix.size()) return false;  // something must precede it
        std::string_view tail = name.substr(name.size() - suffix.size());
        for (std::size_t i = 0; i < suffix.size(); ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != suffix[i]) return false;
        }
        return true;
    };
    for (std::string_view s : {".gz", ".gzip", ".xz", ".z"})
        if (ends_ci(s)) return std::string(name.substr(0, name.size() - s.size()));
    return std::string(name);
}

// Returns the little-endian ISIZE field that ends the file. gzip defines it as the size of the
// member it closes, modulo 2^32. Sources that cannot be read give no size.
std::optional<std::uint64_t> gzip_stored_size(const ArchiveSource& source) {
    auto data = archive_source_data(source);
    if (!data) return std::nullopt;
    std::uint64_t size = (*data)->size();
    if (size < 4) return std::nullopt;
    char b[4];
    auto got = (*data)->read_at(size - 4, b);
    if (!got || *got != 4) return std::nullopt;
    return util::load_le32(b);
}

Result<std::string> read_decompressed_limited(sevenz::Reader& reader, std::string_view name,
                                              std::uint64_t limit,
                                              std::optional<std::uint64_t> size_hint,
                                              const HeadCheck& check) {
    std::string out;
    // Reading limit + 1 bytes is what reveals an oversized entry.
    std::uint64_t want = limit + 1;  // one byte more tells an oversized entry
    // With a size to go by, the whole entry (and the byte that tells the end) fits the first
    // allocation; the buffer still grows past a hint that was wrong.
    if (size_hint) out.reserve(static_cast<std::size_t>(std::min(*size_hint, limit) + 1));
    // With no check given, the data counts as already checked.
    bool checked = !check;
    for (;;) {
        if (out.size() >= want) break;
        std::size_t at = out.size();
        std::size_t room = out.capacity() > at ? out.capacity() - at : 0;
        // Each step asks for at least what is already held, so the buffer roughly doubles, never
        // past want. For example, a 200000-byte hint reserves 200001, the first step asks for all
        // of it, and the 200000-byte read that comes back ends the loop.
        std::size_t grow = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>({at, room, 64 * 1024}), want - at));
        // The first bytes alone, while they are to be checked.
        if (!checked) grow = std::min(grow, k_kind_head_bytes - at);
        Result<std::size_t> n = 0;
        // The callback keeps only the bytes that were actually read; on a failed read the string
        // returns to its old size.
        out.resize_and_overwrite(at + grow, [&](char* p, std::size_t) {
            n = sevenz::read_full(reader, std::span<char>(p + at, grow));
            return at + (n ? *n : 0);
        });
        if (!n) return fail(fmt::format("archive: decompress {}: {}", name, n.error()));
        // The check runs once the head is present or the stream ended short of it.
        if (!checked && (out.size() >= k_kind_head_bytes || *n < grow)) {
            checked = true;
            if (auto r = check(out); !r) return fail(std::move(r.error()));
        }
        // A count short of the request is taken as the end of the stream.
        if (*n < grow) break;
    }
    if (out.size() > limit)
        return fail(fmt::format("archive: entry {} exceeds the {} byte limit", name, limit));
    return out;
}

Result<CompressedStream> open_compressed_stream(const ArchiveSource& source, bool verify) {
    // The kind comes from the detection of the source, and only gzip and xz go on.
    auto kind = detect_archive_kind(source);
    if (!kind) return fail(std::move(kind.error()));
    if (*kind != ArchiveKind::Gz && *kind != ArchiveKind::Xz)
        return fail("archive: not a valid compressed stream: neither gzip nor xz");
    auto data = archive_source_data(source);
    if (!data) return fail(std::move(data.error()));
    std::optional<std::uint64_t> xz_size;
    std::unique_ptr<sevenz::Reader> decoder;
    GzipReader* gzip = nullptr;
    auto raw = std::make_unique<sevenz::SourceReader>(*data);
    if (*kind == ArchiveKind::Xz) {
        // The xz container is validated before decoding starts; its total caps the dictionary and
        // becomes the file size.
        auto total = xz_check_container(**data);
        if (!total) return fail(std::move(total.error()));
        xz_size = *total;
        decoder = xz_reader(std::move(raw), xz_size);
    } else {
        auto g = std::make_unique<GzipReader>(std::move(raw), verify);
        gzip = g.get();
        decoder = std::move(g);
    }
    // The gzip header, and with it the stored name, is parsed only during this first read, so
    // stored_name is queried after it.
    std::string head(512, '\0');
    auto n = sevenz::read_full(*decoder, head);
    if (!n) return fail("archive: not a valid compressed stream: " + n.error());
    head.resize(*n);

    std::string base = lower_base_name(source.name);
    bool tar_name = false;
    for (std::string_view s : {".tar.gz", ".tgz", ".taz", ".tar.xz", ".txz"})
        if (base.ends_with(s)) tar_name = true;
    bool header_ok = head.size() == 512 && tar_header_checksum_ok(head);
    bool all_zero = std::all_of(head.begin(), head.end(), [](char c) { return c == 0; });
    // An all-zero head with a tar-like name still counts as tar, as does empty output, since
    // all_of holds for an empty range.
    bool is_tar = header_ok || (tar_name && all_zero);

    std::optional<std::string> stored;
    if (gzip) {
        if (auto fname = gzip->stored_name()) {
            std::string text = std::move(*fname);
            // Keeps only the part after the last slash or backslash; a name that ends in one is
            // dropped.
            std::size_t cut = text.find_last_of("/\\");
            if (cut != std::string::npos) text = text.substr(cut + 1);
            if (!text.empty()) stored = std::move(text);
        }
    }
    // Replays the peeked head so that callers see the decoded stream from its first byte.
    auto reader = std::make_unique<PrefixReader>(std::move(head), std::move(decoder));
    if (is_tar)
        return CompressedStream(
            TarStream{std::make_unique<CappedReader>(std::move(reader), k_stream_cap)});
    SingleFile single;
    single.name = stored ? std::move(*stored) : inner_file_name(source.name);
    // The xz size comes from the index and the gzip size from the ISIZE trailer.
    single.size = *kind == ArchiveKind::Xz ? xz_size : gzip_stored_size(source);
    single.reader = std::move(reader);
    return CompressedStream(std::move(single));
}

}  // namespace kiv::archive
