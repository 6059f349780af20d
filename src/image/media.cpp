/*
 * Backs a MediaFile with either an owned file descriptor from open_media or shared in-memory bytes
 * from from_bytes. read_media_at and media_file_size check bytes_ first and use the descriptor
 * only when it is null. File reads use pread, so calls leave no shared file position behind and
 * can come in any order. for_each_riff_chunk uses both to walk chunk headers without reading chunk
 * data. read_be_uint decodes big-endian fields through util::ByteCursor and moves the caller's
 * position only on success.
 */
#include "image/media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"

namespace kiv::image {

namespace {

// A read starts with a buffer of at most this size and grows only as the file fills it, so a
// huge declared length in a small file never allocates more than the file holds.
constexpr std::size_t k_first_chunk = 1 << 20;

}  // namespace

// The move leaves other with fd_ -1, so only one destructor closes the descriptor.
MediaFile::MediaFile(MediaFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), bytes_(std::move(other.bytes_)) {}

MediaFile& MediaFile::operator=(MediaFile&& other) noexcept {
    if (this != &other) {
        // The descriptor already held is closed before the other's is taken, or it would stay open
        // with nothing to close it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

MediaFile::~MediaFile() {
    if (fd_ >= 0) ::close(fd_);
}

MediaFile MediaFile::from_bytes(std::string bytes) {
    MediaFile f;
    // A non-null bytes_ selects the in-memory branch in each reader, and fd_ stays -1 so the
    // destructor closes nothing.
    f.bytes_ = std::make_shared<const std::string>(std::move(bytes));
    return f;
}

Result<MediaFile> open_media(std::string_view path) {
    auto file = util::open_regular(path);
    // A folder opened before and failed at the read: its text stays that of the read.
    if (!file && file.error() == util::os_error_text(EISDIR))
        return fail("media: read: " + file.error());
    if (!file) return fail("media: open: " + file.error());
    MediaFile f;
    // The descriptor now belongs to f, whose destructor closes it.
    f.fd_ = file->release();
    return f;
}

Result<std::string> read_media_at(const MediaFile& file, std::uint64_t offset,
                                  std::uint64_t max_len) {
    std::string out;
    // A zero length returns empty before any bounds check or system call.
    if (max_len == 0) return out;
    if (file.bytes_) {
        const std::string& b = *file.bytes_;
        // An offset at or past the end gives empty; otherwise the length is clamped. For example,
        // 100 bytes at offset 90 of a 120-byte buffer gives 30.
        if (offset >= b.size()) return out;
        out.assign(b, std::size_t(offset),
                   std::size_t(std::min<std::uint64_t>(max_len, b.size() - offset)));
        return out;
    }
    // pread takes a signed offset; one the system cannot address is a failed seek.
    if (offset > std::uint64_t(std::numeric_limits<off_t>::max()))
        return fail(util::io_error_text("media: seek", EINVAL));
    std::uint64_t want = max_len;
    // Caps want so that offset + got never passes the largest off_t.
    std::uint64_t room_to_end = std::uint64_t(std::numeric_limits<off_t>::max()) - offset;
    if (want > room_to_end) want = room_to_end;
    std::uint64_t first = std::min<std::uint64_t>(want, k_first_chunk);
    // Large asks of small files (the 1 MiB head of a 2 KiB photo) size the buffer by the file.
    struct stat st {};
    // Only asks over 64 KiB of regular files are shrunk, with a floor of 4096. For 1 MiB at offset
    // 0 of a 2 KiB file, left is 2048 and the buffer starts at 4096.
    if (first > 65536 && ::fstat(file.fd_, &st) == 0 && S_ISREG(st.st_mode)) {
        std::uint64_t left =
            std::uint64_t(st.st_size) > offset ? std::uint64_t(st.st_size) - offset : 0;
        first = std::min(first, std::max<std::uint64_t>(left, 4096));
    }
    out.resize(std::size_t(first));
    std::size_t got = 0;
    while (got < want) {
        // A full buffer doubles, capped at want, so an ask of 3 MiB grows from 1 to 2 to 3 MiB
        // only as the data keeps coming.
        if (got == out.size())
            out.resize(std::size_t(std::min<std::uint64_t>(want, std::uint64_t(out.size()) * 2)));
        ssize_t n = ::pread(file.fd_, out.data() + got, out.size() - got, off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(util::io_error_text("media: read", errno));
        }
        // Zero bytes means end of file, and whatever was read so far is returned.
        if (n == 0) break;
        got += std::size_t(n);
    }
    // Trims the unused tail, so a result shorter than asked marks the end of the file.
    out.resize(got);
    return out;
}

Result<std::uint64_t> media_file_size(const MediaFile& file) {
    if (file.bytes_) return file.bytes_->size();
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) return fail(util::io_error_text("media: stat", errno));
    // A negative size from fstat is reported as 0.
    return st.st_size < 0 ? 0 : std::uint64_t(st.st_size);
}

Result<void> for_each_riff_chunk(
    const MediaFile& file, int max_chunks,
    const std::function<Result<bool>(std::string_view, std::uint64_t, std::uint32_t)>& visit) {
    auto size = media_file_size(file);
    if (!size) return fail(size.error());
    auto header = read_media_at(file, 0, 12);
    if (!header) return fail(header.error());
    // The declared size counts from offset 8, so the end is that size plus 8, capped by the real
    // size. Fewer than 8 header bytes give an end of 0 and no chunks.
    std::uint64_t end = header->size() >= 8 ? std::min<std::uint64_t>(
                                                  *size, util::load_le32(header->data() + 4) + 8ull)
                                            : 0;
    std::uint64_t off = 12;
    for (int step = 0; step < max_chunks; ++step) {
        // A chunk is visited once its 8-byte header fits before the end. Its data may still run
        // past the end, so visitors must check the length themselves.
        if (off + 8 > end) break;
        auto h = read_media_at(file, off, 8);
        if (!h) return fail(h.error());
        if (h->size() < 8) break;
        std::uint32_t len = util::load_le32(h->data() + 4);
        auto stop = visit(std::string_view(*h).substr(0, 4), off, len);
        if (!stop) return fail(std::move(stop.error()));
        if (*stop) break;
        // The sum is 64-bit, so a length near 2^32 cannot wrap. A chunk at 12 with length 3 moves
        // to 12 + 8 + 3 + 1 = 24.
        off += 8ull + len + (len & 1);
    }
    return {};
}

std::optional<std::uint64_t> read_be_uint(std::string_view buf, std::size_t& pos, unsigned width) {
    util::ByteCursor c(buf, pos);
    std::optional<std::uint64_t> v;
    switch (width) {
        case 0:
            v = c.has(0) ? std::optional<std::uint64_t>(0) : std::nullopt;
            break;
        case 2:
            v = c.u16be();
            break;
        case 4:
            v = c.u32be();
            break;
        case 8:
            v = c.u64be();
            break;
        default:
            return std::nullopt;
    }
    // pos moves only when a value was read, so a failure leaves it where it was.
    if (v) pos = c.pos();
    return v;
}

}  // namespace kiv::image
