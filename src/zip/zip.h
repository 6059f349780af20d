// The zip archive reader: the central directory (zip64 included, with any bytes in front of the
// archive, as in self-extracting files), lookup by name, and streaming reads of stored and
// deflated entries with their size and CRC-32 checked at the end.
//
// Nothing is trusted: every declared size and offset is checked against the file before it is
// used, the central directory is read with one positioned read of its declared (and checked)
// size, and an entry never yields more bytes than its reader's limit, whatever its deflate
// stream holds. Reads are positioned (pread), so the file is never read whole.
//
// Thread safety: a Source is safe from any number of threads. An Archive is immutable after
// open(): its const members may be called from several threads at once, and each EntryReader
// belongs to one thread. A reader holds the source, not the archive, so it may outlive both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kiv::zip {

// Positioned reads over an archive's bytes.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Fills `out` from `offset`; returns fewer bytes only at the end of the data.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const = 0;
};

// A regular file opened read-only (the descriptor closes with the last holder). The error is
// the system's text ("No such file or directory (os error 2)"), or the refusal of a path that
// holds a NUL byte.
Result<std::shared_ptr<const Source>> open_file_source(std::string_view path);
// Bytes in memory, for an archive nested inside another one.
std::shared_ptr<const Source> memory_source(std::shared_ptr<const std::string> bytes);
std::shared_ptr<const Source> memory_source(std::string bytes);

struct Entry {
    std::string_view raw_name;  // the name bytes as stored
    // The name: its bytes when flagged UTF-8 (not always valid: callers that show it make it
    // so, callers that look it up keep the bytes), else the
    // Info-ZIP Unicode path field when its CRC-32 matches the stored name (the local header's
    // field and name decide when it has such a field: a field failing there leaves the local
    // name), else the bytes themselves when they are valid UTF-8, else code page 437. A name
    // made on MS-DOS or Windows without the UTF-8 flag has its backslashes as "/".
    std::string_view name;
    std::uint64_t compressed_size = 0;    // as declared in the central directory
    std::uint64_t uncompressed_size = 0;  // as declared in the central directory
    std::uint64_t header_offset = 0;      // of the local header, from the source's start
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t method = 0;  // 0 stored, 8 deflate; others are listed but not read
    std::uint16_t flags = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t version_made_by = 0;

    bool encrypted() const { return (flags & 1) != 0; }
};

// The decompressed bytes of one entry, in order. read() gives 0 at the end of the entry, after
// checking that the byte count equals the declared size and the CRC-32 matches; a mismatch, a
// damaged deflate stream, data cut short, or more bytes than the reader's limit are read
// errors. Errors are sticky.
class EntryReader {
  public:
    EntryReader(EntryReader&&) noexcept;
    EntryReader& operator=(EntryReader&&) noexcept;
    ~EntryReader();

    Result<std::size_t> read(std::span<char> out);
    std::uint64_t produced() const { return produced_; }

  private:
    friend class Archive;
    struct Inflater;
    EntryReader() = default;
    Result<std::size_t> fail_with(std::string text);
    Result<std::size_t> finish();
    Result<std::size_t> fill_input();

    std::shared_ptr<const Source> source_;
    std::string name_;
    std::uint64_t declared_ = 0;
    std::uint32_t expected_crc_ = 0;
    std::uint64_t max_bytes_ = 0;
    std::uint64_t next_in_ = 0;    // source offset of the next compressed byte
    std::uint64_t remaining_ = 0;  // compressed bytes not yet read from the source
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool deflated_ = false;
    bool stream_end_ = false;
    bool done_ = false;
    bool failed_ = false;
    std::string error_;
    std::unique_ptr<Inflater> inflater_;
};

class Archive {
  public:
    // Limits on what the central directory may declare before anything is allocated for it.
    static constexpr std::uint64_t k_max_directory_bytes = 1ull << 30;
    // For open_entry: read up to the entry's declared size.
    static constexpr std::uint64_t k_declared_size = ~0ull;

    // Finds the end-of-central-directory record and reads the central directory. A source
    // without that record fails with a text containing "EOCD".
    static Result<Archive> open(std::shared_ptr<const Source> source);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t index) const { return entries_[index]; }
    std::span<const Entry> entries() const { return entries_; }

    // The index of the entry with exactly this name (as text). When several entries share a
    // name, the first in central-directory order wins.
    std::optional<std::size_t> find(std::string_view name) const;

    // Checks the entry's local header and starts reading it. Fails for an encrypted entry, a
    // method other than stored or deflate, a damaged local header, or data past the end of the
    // source. `max_bytes` caps what the reader yields (k_declared_size: the declared size).
    Result<EntryReader> open_entry(std::size_t index,
                                   std::uint64_t max_bytes = k_declared_size) const;

    // The whole entry, refused before any read when its declared size is over `limit`.
    Result<std::string> read(std::size_t index, std::uint64_t limit) const;

    // Bytes in front of the archive (a self-extracting stub), 0 for a plain zip.
    std::uint64_t prefix() const { return prefix_; }
    const std::shared_ptr<const Source>& source() const { return source_; }

  private:
    struct Index;
    struct HeaderWindow;
    Archive();
    Result<void> read_directory();
    Result<std::size_t> read_local(std::uint64_t offset, std::span<char> out) const;
    // What the local header says of the name of an entry whose central record carries a
    // Unicode Path field: "U" and the field's name when it checks against the local name, "N"
    // and the local name (raw) when the field there fails; nothing when the local header has no
    // such field or cannot be read.
    std::optional<std::string> local_unicode_name(const Entry& e) const;

    std::shared_ptr<const Source> source_;
    std::uint64_t prefix_ = 0;
    std::vector<char> directory_;  // raw central directory; raw names point into it
    std::vector<char> names_;      // decoded names that differ from the raw bytes
    std::vector<Entry> entries_;
    std::unique_ptr<Index> index_;
    std::unique_ptr<HeaderWindow> window_;
};

// What a zip of no bytes at all is told apart by: its own text, not the missing directory's.
inline constexpr std::string_view k_empty_file_text = "zip: the file is empty (0 bytes)";

// Opens the zip file at `path`. Errors: "zip: open: {system's text}" and
// "zip: not a valid archive: {reader's text}" (which holds "EOCD" for a file without an
// end-of-central-directory record).
Result<Archive> open_zip(std::string_view path);

// The CRC-32 of `bytes` (zip's, gzip's and 7z's), of any length.
std::uint32_t crc32_of(std::string_view bytes);

// `bytes` decoded as code page 437 (the original IBM PC set), as UTF-8.
std::string decode_cp437(std::string_view bytes);

}  // namespace kiv::zip
