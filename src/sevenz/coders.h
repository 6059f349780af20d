// Decoding readers for the 7z and xz containers: LZMA and LZMA2 (liblzma's raw decoders), raw
// deflate (zlib), and our own delta and branch-converter (x86, ARM64) filters, which liblzma
// cannot put behind a decoder other than its own. Each wraps the reader of its input and is
// itself a Reader of the decoded bytes.
//
// Thread safety: each object belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sevenz/reader.h"
#include "util/result.h"

namespace kiv::sevenz {

// The largest dictionary we allocate for one LZMA or LZMA2 coder.
inline constexpr std::uint64_t k_max_dictionary = 256ull << 20;

// liblzma's raw LZMA or LZMA2 decoder in push form: the caller supplies input and output
// buffers. Used directly by the xz block reader, which must see where the LZMA2 data ends.
class LzmaStream {
  public:
    // LZMA2 with the given dictionary size.
    static Result<LzmaStream> lzma2(std::uint32_t dictionary);
    // LZMA with the properties byte (lc, lp, pb), dictionary and the size it must produce
    // (~0 for unknown; the decoder then stops at an end marker only).
    static Result<LzmaStream> lzma1(std::uint8_t props, std::uint32_t dictionary,
                                    std::uint64_t unpack_size);
    LzmaStream(LzmaStream&&) noexcept;
    LzmaStream& operator=(LzmaStream&&) noexcept;
    ~LzmaStream();

    // Decodes from `in` into `out`, advancing both spans past what was used. `finish` says no
    // input follows `in`. Returns true once the stream's end was reached.
    Result<bool> decode(std::span<const char>& in, std::span<char>& out, bool finish);
    std::uint64_t total_in() const;

  private:
    struct Impl;
    explicit LzmaStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An LzmaStream fed from a reader.
std::unique_ptr<Reader> lzma_reader(std::unique_ptr<Reader> inner, LzmaStream stream);
// Raw deflate (no zlib or gzip wrapper).
std::unique_ptr<Reader> inflate_reader(std::unique_ptr<Reader> inner);
// Delta filter with a distance of 1 to 256 bytes.
std::unique_ptr<Reader> delta_reader(std::unique_ptr<Reader> inner, unsigned distance);

enum class Branch { x86, arm64 };
// Branch-converter decoding (absolute call targets back to relative ones), starting at
// stream position 0.
std::unique_ptr<Reader> branch_reader(std::unique_ptr<Reader> inner, Branch kind);

// The in-place filters themselves, for tests: decode `buf` as the bytes at stream position
// `pos`; return how many leading bytes are final (the rest need more data to decide).
struct X86State {
    std::uint32_t prev_mask = 0;
    std::uint32_t prev_pos = static_cast<std::uint32_t>(-5);
};
std::size_t x86_decode(X86State& state, std::uint32_t pos, std::span<std::uint8_t> buf);
std::size_t arm64_decode(std::uint32_t pos, std::span<std::uint8_t> buf);

}  // namespace kiv::sevenz
