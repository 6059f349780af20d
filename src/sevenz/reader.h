// Byte readers shared by the archive readers: a forward-only Reader, a seekable reader over a
// zip::Source (a file or bytes in memory), and a reader limited to a byte count.
//
// Thread safety: a reader belongs to one thread; the Source beneath it may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/result.h"
#include "zip/zip.h"

namespace kiv::sevenz {

// Reads forward. read() fills at most out.size() bytes and returns how many; 0 means the end.
// Errors are texts without an area prefix (the caller adds its own context).
class Reader {
  public:
    virtual ~Reader() = default;
    virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// Fills `out` by repeated reads until it is full or the reader ends; returns the bytes read.
Result<std::size_t> read_full(Reader& r, std::span<char> out);

// A seekable reader over a Source with an 8 KiB read-ahead buffer, so walking many small
// headers costs few system calls. Every reader starts at offset 0, whatever others have read.
class SourceReader final : public Reader {
  public:
    explicit SourceReader(std::shared_ptr<const zip::Source> source);
    Result<std::size_t> read(std::span<char> out) override;
    // Moves to `offset` (past the end is allowed: reads there give 0).
    void seek(std::uint64_t offset);
    std::uint64_t position() const { return pos_; }
    std::uint64_t size() const { return source_->size(); }

  private:
    std::shared_ptr<const zip::Source> source_;
    std::uint64_t pos_ = 0;
    std::uint64_t buf_start_ = 0;  // source offset of buf_[0]
    std::size_t buf_len_ = 0;
    char buf_[8192];
};

// Passes at most `limit` bytes of the inner reader, then reports the end.
class LimitedReader final : public Reader {
  public:
    LimitedReader(std::unique_ptr<Reader> inner, std::uint64_t limit)
        : inner_(std::move(inner)), left_(limit) {}
    Result<std::size_t> read(std::span<char> out) override;

  private:
    std::unique_ptr<Reader> inner_;
    std::uint64_t left_;
};

}  // namespace kiv::sevenz
