/*
 * Reads zip archives from a Source, which is a file descriptor read with pread or a shared
 * in-memory string. Archive::open calls read_directory, which finds the end record (and any zip64
 * record) in the file's tail and loads the whole central directory into directory_. It then builds
 * one Entry per record, whose name is a view into directory_ or, after decoding, into names_. find
 * builds a name index on its first call. open_entry checks the entry's local header through a
 * small locked cache and returns an EntryReader, which streams stored or inflated bytes under a
 * byte limit and checks size and CRC-32 at the end.
 */
#include "zip/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "util/bytes.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::zip {
namespace {

// Used both when the file is under 22 bytes and when no end-record signature turns up in the tail.
constexpr std::string_view k_no_eocd =
    "could not find EOCD (the end-of-central-directory record): the file is not a zip archive, "
    "or it was cut short";

// p must have four readable bytes. The pairs passed in are (5,6) end record, (6,6) zip64 end
// record, (6,7) zip64 locator, (1,2) central header and (3,4) local header.
inline bool sig(const char* p, char a, char b) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

class FileSource final : public Source {
  public:
    // Takes ownership of fd, which the destructor closes; size is fixed at construction, so later
    // growth of the file is not seen.
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FileSource() override { ::close(fd_); }
    std::uint64_t size() const override { return size_; }
    // Loops until the span is full, retrying EINTR. A zero-byte pread ends the loop, so end of
    // file yields a short count, not an error; callers compare the count themselves.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const override {
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(util::io_error_text("read", errno));
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

  private:
    int fd_;
    std::uint64_t size_;
};

class MemorySource final : public Source {
  public:
    // The string is shared, so several sources can read one buffer.
    explicit MemorySource(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_->size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<char> out) const override {
        // An offset at or past the end gives zero bytes, as FileSource does at end of file.
        if (offset >= bytes_->size()) return std::size_t{0};
        std::size_t n = std::min<std::uint64_t>(out.size(), bytes_->size() - offset);
        if (n == 0) return n;
        std::memcpy(out.data(), bytes_->data() + offset, n);
        return n;
    }

  private:
    std::shared_ptr<const std::string> bytes_;
};

// Writes one to three bytes, so cp must be below 0x10000. For example, 0x00E9 gives 0xC0|3 = 0xC3,
// then 0x80|0x29 = 0xA9.
void append_utf8(std::vector<char>& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Indexed by a byte minus 0x80; each value is a code point that append_utf8 encodes.
constexpr std::uint16_t k_cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Bytes below 0x80 are copied as they are; the rest become two or three UTF-8 bytes each.
void append_cp437(std::vector<char>& out, std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80)
            out.push_back(c);
        else
            append_utf8(out, k_cp437_high[b - 0x80]);
    }
}

// The UTF-8 name of an Info-ZIP Unicode Path field (version 1), when its CRC-32 is that of the
// header's own name; a field that fails the check is stale and ignored.
std::string_view unicode_path_field(std::string_view field, std::string_view header_name) {
    // Layout: a version byte that must be 1, the CRC-32 in bytes 1 to 4, and the name from byte 5.
    // An empty view means no usable path, so a field holding an empty name counts as failed.
    if (field.size() < 5 || field[0] != 1) return {};
    if (util::load_le32(field.data() + 1) != crc32_of(header_name)) return {};
    return field.substr(5);
}

// Made on MS-DOS (FAT), Windows NTFS or VFAT, by the high byte of "version made by".
bool made_on_windows(std::uint16_t version_made_by) {
    // For example, 0x0014 has host 0 and yields true, while 0x031e has host 3 and yields false.
    unsigned host = version_made_by >> 8;
    return host == 0 || host == 11 || host == 14;
}

// Lets the name check skip UTF-8 validation for plain ASCII names.
bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// zlib's crc32 takes a uInt length, so input is fed in chunks of at most 2^30 bytes, which keeps
// sizes over 4 GiB from being cut. Empty input returns zlib's starting value.
std::uint32_t crc32_of(std::string_view bytes) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        uInt n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        c = ::crc32(c, reinterpret_cast<const Bytef*>(bytes.data()), n);
        bytes.remove_prefix(n);
    }
    return static_cast<std::uint32_t>(c);
}

std::string decode_cp437(std::string_view bytes) {
    std::vector<char> out;
    append_cp437(out, bytes);
    return std::string(out.begin(), out.end());
}

// The size is taken once from the opened file's status; release hands the descriptor to
// FileSource, which then closes it.
Result<std::shared_ptr<const Source>> open_file_source(std::string_view path) {
    auto file = util::open_regular(path);
    if (!file) return fail(std::move(file.error()));
    const auto size = static_cast<std::uint64_t>(file->status().st_size);
    return std::shared_ptr<const Source>(std::make_shared<FileSource>(file->release(), size));
}

std::shared_ptr<const Source> memory_source(std::shared_ptr<const std::string> bytes) {
    return std::make_shared<MemorySource>(std::move(bytes));
}

std::shared_ptr<const Source> memory_source(std::string bytes) {
    return memory_source(std::make_shared<const std::string>(std::move(bytes)));
}

// ---- Archive ----

struct EntryReader::Inflater {
    // Input is read 64 KiB at a time. live records whether inflateInit2 succeeded, so the
    // destructor ends only a stream that was set up. Negative window bits select raw deflate with
    // no zlib header.
    static constexpr std::size_t k_input = 64 * 1024;
    z_stream z{};
    bool live = false;
    std::unique_ptr<char[]> input = std::make_unique<char[]>(k_input);
    bool init() {
        live = inflateInit2(&z, -MAX_WBITS) == Z_OK;
        return live;
    }
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

// Keys are views of entry names that live in directory_ or names_ inside the same Archive.
struct Archive::Index {
    std::once_flag once;
    std::unordered_map<std::string_view, std::uint32_t> by_name;
};

// The last block of local headers read: listing every entry checks every local header, and
// headers of small entries sit close together, so one read serves many.
struct Archive::HeaderWindow {
    // bytes holds length bytes of the source starting at offset; a length of 0 means the window is
    // empty. lock guards it because read_local is a const method that may be called concurrently.
    static constexpr std::size_t k_size = 4096;
    std::mutex lock;
    char bytes[k_size];
    std::uint64_t offset = 0;
    std::size_t length = 0;
};

// Holding Index and HeaderWindow behind unique_ptr lets the defaulted moves work, since
// std::once_flag and std::mutex cannot be moved.
Archive::Archive() : index_(std::make_unique<Index>()), window_(std::make_unique<HeaderWindow>()) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

// source must be non-null, because read_directory calls it at once. An Archive is returned only
// after its directory parses.
Result<Archive> Archive::open(std::shared_ptr<const Source> source) {
    Archive archive;
    archive.source_ = std::move(source);
    if (auto r = archive.read_directory(); !r) return fail(r.error());
    return archive;
}

// Any error returns at once, leaving entries_ partly filled; open then discards the Archive.
Result<void> Archive::read_directory() {
    const std::uint64_t size = source_->size();
    // 22 bytes is the end record's fixed part with an empty comment.
    if (size < 22) return fail(std::string(k_no_eocd));

    // The end record is the last 22 bytes plus a comment of at most 65,535 bytes.
    const std::size_t tail_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    // For example, with a 100,000-byte file, tail_len is 65,557 and tail_start is 34,443.
    const std::uint64_t tail_start = size - tail_len;
    std::vector<char> tail(tail_len);
    auto got = source_->read_at(tail_start, tail);
    if (!got) return fail(got.error());
    // A short read means the source reported more bytes than it could deliver.
    if (*got != tail_len) return fail("the file is shorter than its size");

    // Prefer a record whose comment ends exactly at the end of the file; else the last one
    // whose comment fits (a few writers append bytes after the archive).
    std::optional<std::size_t> at, loose;
    // Scans backward from the last place a 22-byte record can start; `i-- > 0` lets the unsigned
    // index reach 0. A 22-byte tail examines only i = 0.
    for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
        if (!sig(tail.data() + i, 5, 6)) continue;
        // For example, a record at i = 100 with a 10-byte comment in a 132-byte tail ends at 132,
        // so it is taken at once.
        std::size_t end = i + 22 + util::load_le16(tail.data() + i + 20);
        if (end == tail_len) {
            at = i;
            break;
        }
        // loose keeps the first fit met going backward, so it is the last such record in the file.
        if (end < tail_len && !loose) loose = i;
    }
    if (!at) at = loose;
    if (!at) return fail(std::string(k_no_eocd));
    const char* eocd = tail.data() + *at;
    const std::uint64_t eocd_pos = tail_start + *at;

    // Offset 10 holds the total entry count rather than the count on this disk at offset 8.
    std::uint32_t disk = util::load_le16(eocd + 4), cd_disk = util::load_le16(eocd + 6);
    std::uint64_t count = util::load_le16(eocd + 10);
    std::uint64_t cd_size = util::load_le32(eocd + 12);
    std::uint64_t cd_offset = util::load_le32(eocd + 16);
    std::uint64_t records_start = eocd_pos;  // where the directory's end records begin

    // zip64: a locator right before the end record points at the zip64 end record.
    bool wants64 = count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF;
    // The zip64 locator is 20 bytes and must end where the end record begins.
    if (eocd_pos >= 20) {
        char loc[20];
        auto r = source_->read_at(eocd_pos - 20, loc);
        if (!r) return fail(r.error());
        if (*r == 20 && sig(loc, 6, 7)) {
            // This is the zip64 record's offset as the writer recorded it, which ignores any bytes
            // later put in front.
            std::uint64_t declared = util::load_le64(loc + 8);
            char rec[56];
            std::optional<std::uint64_t> found;
            // Where the locator says (plain archives), else right before the locator (the
            // record moved with a prefix in front of the archive).
            const std::uint64_t candidates[] = {
                declared, eocd_pos - 20 >= 56 ? eocd_pos - 20 - 56 : ~std::uint64_t{0}};
            // The first candidate that holds the signature wins. ~0 marks the second candidate as
            // absent when there is too little room for it.
            for (std::uint64_t pos : candidates) {
                // Each candidate must leave a full 56-byte record before the locator. For example,
                // with the locator at 900, a candidate of 850 is skipped.
                if (pos == ~std::uint64_t{0} || pos > eocd_pos - 20 || eocd_pos - 20 - pos < 56)
                    continue;
                auto rr = source_->read_at(pos, rec);
                if (!rr) return fail(rr.error());
                if (*rr == 56 && sig(rec, 6, 6)) {
                    found = pos;
                    break;
                }
            }
            // The zip64 record's 32-bit disk numbers and 64-bit totals replace the saturated
            // classic values.
            if (found) {
                disk = util::load_le32(rec + 16);
                cd_disk = util::load_le32(rec + 20);
                count = util::load_le64(rec + 32);
                cd_size = util::load_le64(rec + 40);
                cd_offset = util::load_le64(rec + 48);
                records_start = *found;
                // wants64 is cleared only when a zip64 record is actually found.
                wants64 = false;
            }
        }
    }
    // Saturated classic fields with no zip64 record behind them leave the directory's place
    // unknown.
    if (wants64) return fail("the zip64 end-of-central-directory record is missing");
    // Both disk numbers must be 0.
    if (disk != 0 || cd_disk != 0) return fail("split (multi-part) archives are not supported");
    // The directory must end where the end records begin, so it cannot be larger than the bytes
    // before them.
    if (cd_size > records_start)
        return fail(
            fmt::format("the central directory ({} bytes) does not fit in the file", cd_size));
    if (cd_size > k_max_directory_bytes)
        return fail(fmt::format("the central directory ({} bytes) is over the {} byte limit",
                                cd_size, k_max_directory_bytes));
    // The directory's start is derived from its end, not from the recorded offset.
    const std::uint64_t cd_start = records_start - cd_size;
    if (cd_offset > cd_start)
        return fail("the central directory's offset points past its end record");
    // Bytes in front of the archive shift every offset it records.
    prefix_ = cd_start - cd_offset;

    // The directory is read whole into memory, after the size limit was checked. For example, with
    // a 50-byte prefix, a directory recorded at 1000 sits at 1050, so prefix_ is 50.
    directory_.resize(static_cast<std::size_t>(cd_size));
    auto r = source_->read_at(cd_start, directory_);
    if (!r) return fail(r.error());
    if (*r != cd_size) return fail("the central directory is cut short");
    // Checked only when entries are expected and at least four bytes exist to hold a signature.
    if (count > 0 && cd_size >= 4 && !sig(directory_.data(), 1, 2)) {
        // Some writers of self-extracting files record absolute offsets but leave data between
        // the directory and its end record; try the offset as it stands.
        if (cd_offset + cd_size <= records_start) {
            // Reads the directory at its recorded offset as an absolute position. If a signature
            // is there, offsets need no shift, so prefix_ becomes 0.
            auto again = source_->read_at(cd_offset, directory_);
            if (!again) return fail(again.error());
            if (*again == cd_size && sig(directory_.data(), 1, 2)) prefix_ = 0;
        }
        // If neither read shows a central header, the archive is rejected.
        if (!sig(directory_.data(), 1, 2))
            return fail("no central directory where the end record says it is");
    }

    // Each record takes at least 46 bytes, so cd_size / 46 bounds the reservation even when count
    // is false and huge.
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, cd_size / 46)));
    // Decoded names go into names_, which may reallocate as it grows. A fixup keeps each name's
    // offset and length, and the views are made only after the loop.
    struct Fixup {
        std::size_t entry, offset, length;
    };
    // Filled only for names that are copied into names_.
    std::vector<Fixup> fixups;
    const char* d = directory_.data();
    std::size_t p = 0;
    // Parsing stops at the first bytes without a central-header signature, or when fewer than 46
    // bytes remain; the count check after the loop catches records that are missing.
    while (p + 46 <= directory_.size() && sig(d + p, 1, 2)) {
        const char* h = d + p;
        Entry e;
        e.version_made_by = util::load_le16(h + 4);
        e.flags = util::load_le16(h + 8);
        e.method = util::load_le16(h + 10);
        e.dos_time = util::load_le16(h + 12);
        e.dos_date = util::load_le16(h + 14);
        e.crc32 = util::load_le32(h + 16);
        e.compressed_size = util::load_le32(h + 20);
        e.uncompressed_size = util::load_le32(h + 24);
        std::size_t name_len = util::load_le16(h + 28), extra_len = util::load_le16(h + 30),
                    comment_len = util::load_le16(h + 32);
        e.external_attributes = util::load_le32(h + 38);
        // This 32-bit offset may be replaced by the zip64 field below before prefix_ is added.
        std::uint64_t local = util::load_le32(h + 42);
        std::size_t total = 46 + name_len + extra_len + comment_len;
        // The three lengths are 16-bit, so total is at most 46 + 3 × 65,535 and cannot overflow.
        if (directory_.size() - p < total)
            return fail(
                fmt::format("central directory entry {} runs past its end", entries_.size()));
        e.raw_name = std::string_view(h + 46, name_len);
        std::string_view extra(h + 46 + name_len, extra_len);
        std::string_view unicode_path;
        bool has_unicode_field = false;
        // Walks the extra area as id, length and data; a trailing piece under four bytes is
        // ignored.
        for (std::size_t x = 0; x + 4 <= extra.size();) {
            std::uint16_t id = util::load_le16(extra.data() + x),
                          len = util::load_le16(extra.data() + x + 2);
            // A field whose length runs past the area ends the walk without an error.
            if (extra.size() - x - 4 < len) break;
            std::string_view field = extra.substr(x + 4, len);
            if (id == 0x0001) {
                // Each 64-bit value is present only where the 32-bit field is saturated.
                std::size_t f = 0;
                // Each call consumes the next eight bytes of the field.
                auto take = [&](std::uint64_t& v) -> bool {
                    if (f + 8 > field.size()) return false;
                    v = util::load_le64(field.data() + f);
                    f += 8;
                    return true;
                };
                // The && chain fixes the order: uncompressed size, then compressed size, then
                // offset, each read only if saturated. For example, if only the compressed size is
                // 0xFFFFFFFF, the field's first eight bytes are taken as that size.
                bool ok = (e.uncompressed_size != 0xFFFFFFFF || take(e.uncompressed_size)) &&
                          (e.compressed_size != 0xFFFFFFFF || take(e.compressed_size)) &&
                          (local != 0xFFFFFFFF || take(local));
                if (!ok)
                    return fail(fmt::format("central directory entry {}: zip64 field too short",
                                            entries_.size()));
            } else if (id == 0x7075) {
                has_unicode_field = true;
                // If several 0x7075 fields appear, the last one decides.
                unicode_path = unicode_path_field(field, e.raw_name);
            }
            x += 4 + len;
        }
        // Makes the local header offset absolute in the source; local_unicode_name below reads it,
        // so this must come first.
        e.header_offset = local + prefix_;

        std::string_view raw = e.raw_name;
        bool utf8 = (e.flags & 0x800) != 0;
        // The local header's own name and field, when the central one carries a Unicode Path
        // field: tools that patched names by hand, or mended one header of the two, leave the
        // field stale, and the header it checks against is where the entry's data begins.
        std::string local_name;
        // Costs one extra read per such entry. l is "U" plus a checked local path, or "N" plus the
        // local name when the local field is stale. A size over 1 means the tag is followed by at
        // least one byte.
        if (has_unicode_field && !utf8) {
            auto l = local_unicode_name(e);
            if (l && l->size() > 1) {
                local_name = std::move(*l);
                std::string_view said = std::string_view(local_name).substr(1);
                unicode_path = local_name[0] == 'U' ? said : std::string_view();
                if (local_name[0] == 'N') raw = said;
            }
        }
        // A checked path replaces the raw name and counts as UTF-8.
        if (!unicode_path.empty() && !utf8) {
            raw = unicode_path;
            utf8 = true;
        }
        // Windows tools write "\" between folders; a name made there without the UTF-8 flag
        // names folders so (code page names cannot hold a backslash of their own).
        const bool dos_slashes = made_on_windows(e.version_made_by) && (e.flags & 0x800) == 0 &&
                                 raw.find('\\') != std::string_view::npos;
        // Equal data pointers mean raw is still the directory's own bytes. A path or local name
        // lives in other storage, and local_name dies with this iteration, so those names take the
        // copying branch.
        if (raw.data() == e.raw_name.data() && !dos_slashes &&
            (is_ascii(raw) || util::is_valid_utf8(raw))) {
            e.name = raw;  // the common case: a view of the directory itself
        } else {
            std::size_t start = names_.size();
            // Valid or flagged names are copied as bytes; anything else is decoded by
            // append_cp437. For example, byte 0x82 becomes the table's value at index 2.
            if (util::is_valid_utf8(raw) || utf8) {
                // A name flagged UTF-8 that is not (as some writers store Latin-1 names) stays
                // its bytes: made valid, two such names would be one, and only the first could
                // be opened.
                names_.insert(names_.end(), raw.begin(), raw.end());
            } else {
                append_cp437(names_, raw);
            }
            // The replacement covers only this name's bytes, starting at start.
            if (dos_slashes) std::replace(names_.begin() + start, names_.end(), '\\', '/');
            fixups.push_back({entries_.size(), start, names_.size() - start});
        }
        entries_.push_back(e);
        p += total;
    }
    // Fewer parsed records than the end record's count fails; extra records beyond the count are
    // kept.
    if (entries_.size() < count)
        return fail(fmt::format("the central directory holds {} of its {} entries", entries_.size(),
                                count));
    // names_ no longer grows at this point, so these views stay valid.
    for (const Fixup& f : fixups)
        entries_[f.entry].name = std::string_view(names_.data() + f.offset, f.length);
    return {};
}

// Returns nullopt when the header cannot be read, lacks its signature, or has no 0x7075 field.
// Only the first such field is examined.
std::optional<std::string> Archive::local_unicode_name(const Entry& e) const {
    char head[30];
    auto r = source_->read_at(e.header_offset, head);
    if (!r || *r != 30 || !sig(head, 3, 4)) return std::nullopt;
    std::size_t name_len = util::load_le16(head + 26), extra_len = util::load_le16(head + 28);
    std::string bytes(name_len + extra_len, '\0');
    auto got = source_->read_at(e.header_offset + 30, bytes);
    if (!got || *got != bytes.size()) return std::nullopt;
    std::string_view name = std::string_view(bytes).substr(0, name_len);
    std::string_view extra = std::string_view(bytes).substr(name_len);
    for (std::size_t x = 0; x + 4 <= extra.size();) {
        std::uint16_t id = util::load_le16(extra.data() + x),
                      len = util::load_le16(extra.data() + x + 2);
        if (extra.size() - x - 4 < len) break;
        if (id == 0x7075) {
            // The field is checked against the local header's own name, not the central one.
            std::string_view path = unicode_path_field(extra.substr(x + 4, len), name);
            if (!path.empty()) return "U" + std::string(path);
            return "N" + std::string(name);
        }
        x += 4 + len;
    }
    return std::nullopt;  // no field there: the central record decides
}

// call_once builds the map on the first call, even from several threads. try_emplace keeps the
// first of duplicate names, so later duplicates are reachable only by index.
std::optional<std::size_t> Archive::find(std::string_view name) const {
    std::call_once(index_->once, [this] {
        index_->by_name.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i)
            index_->by_name.try_emplace(entries_[i].name, static_cast<std::uint32_t>(i));
    });
    auto it = index_->by_name.find(name);
    if (it == index_->by_name.end()) return std::nullopt;
    return it->second;
}

// Serves reads that fall inside the cached window; otherwise it refills up to 4096 bytes starting
// at offset. For example, a header at 1000 loads [1000, 5096), and a header at 1200 is then copied
// from memory.
Result<std::size_t> Archive::read_local(std::uint64_t offset, std::span<char> out) const {
    std::lock_guard guard(window_->lock);
    HeaderWindow& w = *window_;
    if (offset < w.offset || offset + out.size() > w.offset + w.length) {
        auto r = source_->read_at(offset, std::span<char>(w.bytes, HeaderWindow::k_size));
        // A failed refill empties the window, so stale bytes are never served.
        if (!r) {
            w.length = 0;
            return r;
        }
        w.offset = offset;
        w.length = *r;
    }
    // The count is short only when the file ends inside the request, or when out is larger than
    // the window.
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), w.offset + w.length - offset));
    std::memcpy(out.data(), w.bytes + (offset - w.offset), n);
    return n;
}

// Checks run in order from the central record to the local header. Data starts after the local
// header's own name and extra lengths, which may differ from the central ones.
Result<EntryReader> Archive::open_entry(std::size_t index, std::uint64_t max_bytes) const {
    if (index >= entries_.size()) return fail(fmt::format("no entry number {}", index));
    const Entry& e = entries_[index];
    if (e.encrypted()) return fail(fmt::format("entry {} is encrypted", e.name));
    if (e.method != 0 && e.method != 8)
        return fail(fmt::format(
            "entry {} uses compression method {} (only stored and deflate are supported)", e.name,
            e.method));
    if (e.method == 0 && e.compressed_size != e.uncompressed_size)
        return fail(fmt::format("stored entry {} declares two different sizes", e.name));
    std::uint64_t size = source_->size();
    if (e.header_offset >= size)
        return fail(fmt::format("entry {} has no valid local header", e.name));
    char local[30];
    auto r = read_local(e.header_offset, local);
    if (!r) return fail(r.error());
    if (*r != 30 || !sig(local, 3, 4))
        return fail(fmt::format("entry {} has no valid local header", e.name));
    // The local flags are checked as well, as they need not match the central ones.
    if ((util::load_le16(local + 6) & 1) != 0)
        return fail(fmt::format("entry {} is encrypted", e.name));
    if (util::load_le16(local + 8) != e.method)
        return fail(fmt::format("entry {}: local header and central directory disagree", e.name));
    std::uint64_t data =
        e.header_offset + 30 + util::load_le16(local + 26) + util::load_le16(local + 28);
    // Tests data > size first, so size - data cannot wrap.
    if (data > size || size - data < e.compressed_size)
        return fail(fmt::format("entry {}: data runs past the end of the file", e.name));

    EntryReader reader;
    reader.source_ = source_;
    reader.name_ = std::string(e.name);
    reader.declared_ = e.uncompressed_size;
    reader.expected_crc_ = e.crc32;
    // k_declared_size as max_bytes means the declared uncompressed size becomes the limit.
    reader.max_bytes_ = max_bytes == k_declared_size ? e.uncompressed_size : max_bytes;
    reader.next_in_ = data;
    reader.remaining_ = e.compressed_size;
    reader.deflated_ = e.method == 8;
    if (reader.deflated_) {
        reader.inflater_ = std::make_unique<EntryReader::Inflater>();
        if (!reader.inflater_->init())
            return fail(fmt::format("entry {}: cannot start inflating", e.name));
    }
    return reader;
}

// The limit is checked against the declared size before any read. The buffer is sized from that
// declaration and grows one byte at a time only if the data runs longer.
Result<std::string> Archive::read(std::size_t index, std::uint64_t limit) const {
    if (index >= entries_.size()) return fail(fmt::format("no entry number {}", index));
    const Entry& e = entries_[index];
    if (e.uncompressed_size > limit)
        return fail(fmt::format("entry {} is {} bytes, over the {} byte limit", e.name,
                                e.uncompressed_size, limit));
    auto reader = open_entry(index);
    if (!reader) return fail(reader.error());
    std::string out(static_cast<std::size_t>(e.uncompressed_size), '\0');
    std::size_t at = 0;
    for (;;) {
        // One spare byte, so the reader reports the end (and its checks) in this loop.
        if (at == out.size()) out.resize(out.size() + 1);
        // Once the buffer is full, the one-byte span lets read return 0 from finish, or report its
        // error.
        auto n = reader->read(std::span<char>(out.data() + at, out.size() - at));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        at += *n;
    }
    // Trims the string to the bytes actually produced.
    out.resize(at);
    return out;
}

// ---- EntryReader ----

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Latches the error, so every later read returns the same text.
Result<std::size_t> EntryReader::fail_with(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return fail(error_);
}

// Runs only when the data is exhausted. It compares the byte count with declared_ and the running
// CRC of every byte handed out with expected_crc_.
Result<std::size_t> EntryReader::finish() {
    if (produced_ != declared_)
        return fail_with(fmt::format("entry {} holds {} bytes, not the {} it declares", name_,
                                     produced_, declared_));
    if (crc_ != expected_crc_)
        return fail_with(fmt::format("CRC-32 mismatch in entry {} (damaged archive)", name_));
    done_ = true;
    return std::size_t{0};
}

// Returns the count of bytes written to out, 0 at the end once the checks pass, or an error. An
// empty span returns 0 without doing any work.
Result<std::size_t> EntryReader::read(std::span<char> out) {
    if (failed_) return fail(error_);
    if (done_ || out.empty()) return std::size_t{0};
    std::size_t got = 0;
    if (!deflated_) {
        // Subtracting min(max_bytes_, produced_) keeps the remaining limit from wrapping below
        // zero.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
            {out.size(), remaining_, max_bytes_ - std::min(max_bytes_, produced_)}));
        // With out non-empty, want is 0 only when no input remains or the limit is reached; input
        // left over means the entry exceeds the limit.
        if (want == 0 && remaining_ > 0)
            return fail_with(fmt::format("entry {} is longer than {} bytes", name_, max_bytes_));
        if (want == 0) return finish();
        auto r = source_->read_at(next_in_, out.first(want));
        if (!r) return fail_with(r.error());
        // A short read means the data stops before its declared compressed size.
        if (*r != want) return fail_with(fmt::format("entry {} is cut short", name_));
        next_in_ += want;
        remaining_ -= want;
        got = want;
    } else {
        // stream_end_ was set by an earlier call that already returned the last bytes.
        if (stream_end_) return finish();
        z_stream& z = inflater_->z;
        for (;;) {
            // Refills only once zlib has consumed every input byte, reading up to 64 KiB of the
            // remaining compressed data.
            if (z.avail_in == 0 && remaining_ > 0) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(Inflater::k_input, remaining_));
                auto r = source_->read_at(next_in_, std::span<char>(inflater_->input.get(), n));
                if (!r) return fail_with(r.error());
                if (*r != n) return fail_with(fmt::format("entry {} is cut short", name_));
                next_in_ += n;
                remaining_ -= n;
                z.next_in = reinterpret_cast<Bytef*>(inflater_->input.get());
                z.avail_in = static_cast<uInt>(n);
            }
            // Room for one byte past the limit, so an overrun shows without being kept.
            std::uint64_t room = max_bytes_ - std::min(max_bytes_, produced_) + 1;
            // Capped at 2^30 because avail_out is a uInt.
            std::size_t avail =
                static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), room, 1u << 30}));
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(avail);
            int ret = inflate(&z, Z_NO_FLUSH);
            got = avail - z.avail_out;
            // For example, with a limit of 100, 90 produced and 15 inflated, keep is 10. produced_
            // becomes 100 and the error waits for the next call.
            if (produced_ + got > max_bytes_) {
                std::string text =
                    max_bytes_ == declared_
                        ? fmt::format("entry {} inflates past its declared size of {} bytes", name_,
                                      declared_)
                        : fmt::format("entry {} inflates past {} bytes", name_, max_bytes_);
                std::size_t keep = static_cast<std::size_t>(max_bytes_ - produced_);
                if (keep == 0) return fail_with(std::move(text));
                // Hand out the bytes up to the limit; the next call reports the overrun.
                produced_ += keep;
                crc_ = static_cast<std::uint32_t>(::crc32(
                    crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(keep)));
                failed_ = true;
                error_ = std::move(text);
                return keep;
            }
            // Z_BUF_ERROR only means no progress was possible with these buffers; the loop refills
            // or reports a cut-short entry.
            if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END)
                return fail_with(fmt::format("entry {} has damaged deflate data ({})", name_,
                                             z.msg ? z.msg : "inflate failed"));
            if (ret == Z_STREAM_END) stream_end_ = true;
            // Returns as soon as any output exists, leaving further inflation to later calls.
            if (got > 0) break;
            // Reaching the stream's end with nothing new moves straight to the size and CRC
            // checks.
            if (stream_end_) return finish();
            // With no input left, no output and no stream end, the data stops too soon.
            if (z.avail_in == 0 && remaining_ == 0)
                return fail_with(fmt::format("entry {} is cut short", name_));
        }
    }
    // Both paths count and checksum here only the bytes actually handed out.
    produced_ += got;
    crc_ = static_cast<std::uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(got)));
    return got;
}

// Opens path as a file source and parses it, prefixing each error with the stage that failed.
Result<Archive> open_zip(std::string_view path) {
    auto source = open_file_source(path);
    if (!source) return fail("zip: open: " + source.error());
    auto archive = Archive::open(std::move(*source));
    if (!archive) return fail("zip: not a valid archive: " + archive.error());
    return archive;
}

}  // namespace kiv::zip
