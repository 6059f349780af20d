#include "iwork/iwa.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "util/bytes.h"
#include "util/encode.h"
#include "util/file.h"
#include "util/path.h"
#include "zip/zip.h"

namespace kiv::iwork {

// --- Protocol Buffers fields -------------------------------------------------------------------

std::size_t read_varint(std::string_view data, std::size_t pos, std::uint64_t& value) {
    std::uint64_t v = 0;
    const std::size_t n = data.size();
    for (std::size_t i = 0; i < 10; ++i) {
        if (pos + i >= n) return 0;
        auto b = static_cast<unsigned char>(data[pos + i]);
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            value = v;
            return i + 1;
        }
    }
    return 0;
}

std::optional<ProtoField> read_proto_field(ProtoCursor& c) {
    const std::string_view m = c.message;
    std::size_t pos = c.pos;
    if (pos >= m.size()) return std::nullopt;
    std::uint64_t key = 0;
    std::size_t k = read_varint(m, pos, key);
    if (k == 0 || key >= (std::uint64_t{1} << 35)) return std::nullopt;
    pos += k;
    ProtoField f;
    f.number = static_cast<std::uint32_t>(key >> 3);
    f.wire = static_cast<std::uint8_t>(key & 7);
    std::size_t left = m.size() - pos;
    switch (f.wire) {
        case 0: {
            std::size_t n = read_varint(m, pos, f.value);
            if (n == 0) return std::nullopt;
            pos += n;
            break;
        }
        case 1:
            if (left < 8) return std::nullopt;
            f.value = util::load_le64(m.data() + pos);
            pos += 8;
            break;
        case 5:
            if (left < 4) return std::nullopt;
            f.value = util::load_le32(m.data() + pos);
            pos += 4;
            break;
        case 2: {
            std::uint64_t len = 0;
            std::size_t n = read_varint(m, pos, len);
            if (n == 0) return std::nullopt;
            pos += n;
            if (len > m.size() - pos) return std::nullopt;
            f.value = len;
            f.bytes = m.substr(pos, static_cast<std::size_t>(len));
            pos += static_cast<std::size_t>(len);
            break;
        }
        default:
            return std::nullopt;
    }
    c.pos = pos;
    return f;
}

std::optional<std::uint64_t> first_number(std::string_view message, std::uint32_t number) {
    ProtoCursor c{message, 0};
    while (auto f = read_proto_field(c))
        if (f->number == number && f->numeric()) return f->value;
    return std::nullopt;
}

std::optional<std::string_view> first_message(std::string_view message, std::uint32_t number) {
    ProtoCursor c{message, 0};
    while (auto f = read_proto_field(c))
        if (f->number == number && f->bytes) return *f->bytes;
    return std::nullopt;
}

std::optional<std::uint64_t> ReferenceIter::next() {
    while (auto f = read_proto_field(cursor_)) {
        if (f->number != number_ || !f->bytes || f->bytes->empty()) continue;
        if (auto id = reference_id(*f->bytes)) return id;
    }
    return std::nullopt;
}

std::vector<std::uint64_t> reference_ids(std::string_view message, std::uint32_t number) {
    std::vector<std::uint64_t> ids;
    ReferenceIter it(message, number);
    while (auto id = it.next()) ids.push_back(*id);
    return ids;
}

std::vector<std::uint64_t> follow_field_path(std::string_view message,
                                             std::initializer_list<std::uint32_t> numbers) {
    std::vector<std::uint64_t> ids;
    for (std::uint32_t n : numbers) {
        auto sub = first_message(message, n);
        if (!sub) continue;
        if (auto id = reference_id(*sub)) ids.push_back(*id);
    }
    return ids;
}

std::string first_string_field(std::string_view message, std::uint32_t number) {
    auto sub = first_message(message, number);
    return sub ? util::lossy_utf8(*sub) : std::string();
}

std::string string_field_3(std::string_view message) {
    std::string out;
    ProtoCursor c{message, 0};
    while (auto f = read_proto_field(c))
        if (f->number == 3 && f->bytes) util::append_lossy_utf8(out, *f->bytes);
    return out;
}

Result<void> check_left_out(const IwaObjectMap& map, bool missed) {
    if (!missed || map.left_out.empty()) return {};
    const IwaObjectMap::LeftOut& first = map.left_out.front();
    std::string text = fmt::format("iwork: {}: {}", first.name, first.cause);
    // Which of them held the object is not known: every one is named.
    for (std::size_t i = 1; i < map.left_out.size(); ++i)
        fmt::format_to(std::back_inserter(text), "{} {}", i == 1 ? "; also not decoded:" : ",",
                       map.left_out[i].name);
    return fail(std::move(text));
}

std::string iwork_error_context(std::string_view text) {
    return fmt::format("iwork: {}", text);
}

// --- Snappy ------------------------------------------------------------------------------------

Result<void> snappy_block(std::string_view block, char* out, std::size_t length) {
    const auto* ip = reinterpret_cast<const unsigned char*>(block.data());
    const auto* const ie = ip + block.size();
    char* op = out;
    char* const oe = out + length;
    while (ip < ie) {
        const unsigned tag = *ip++;
        std::size_t len = 0;
        std::size_t off = 0;
        switch (tag & 3) {
            case 0: {
                len = tag >> 2;
                if (len >= 60) {
                    std::size_t k = len - 59;
                    if (static_cast<std::size_t>(ie - ip) < k)
                        return fail("snappy: truncated literal");
                    len = util::load_le(ip, k);
                    ip += k;
                }
                len += 1;
                if (static_cast<std::size_t>(ie - ip) < len)
                    return fail("snappy: truncated literal");
                if (static_cast<std::size_t>(oe - op) < len)
                    return fail("snappy: literal overruns length");
                // Short literals move as one 16-byte word; the output has slack past its end.
                if (len <= 16 && ie - ip >= 16)
                    std::memcpy(op, ip, 16);
                else
                    std::memcpy(op, ip, len);
                op += len;
                ip += len;
                continue;
            }
            case 1:
                if (ie - ip < 1) return fail("snappy: truncated copy");
                len = 4 + ((tag >> 2) & 7);
                off = ((tag >> 5) << 8) | *ip++;
                break;
            case 2:
                if (ie - ip < 2) return fail("snappy: truncated copy");
                len = (tag >> 2) + 1;
                off = util::load_le16(ip);
                ip += 2;
                break;
            default:
                if (ie - ip < 4) return fail("snappy: truncated copy");
                len = (tag >> 2) + 1;
                off = util::load_le32(ip);
                ip += 4;
                break;
        }
        if (off == 0 || off > static_cast<std::size_t>(op - out) ||
            static_cast<std::size_t>(oe - op) < len)
            return fail("snappy: bad copy");
        const char* src = op - off;
        if (off >= 8) {
            // Word-wide: each 8-byte step reads only bytes already written. The last step may
            // write up to 7 bytes past the copy, into the slack or the next element's place.
            for (std::size_t i = 0; i < len; i += 8) std::memcpy(op + i, src + i, 8);
        } else {
            // A short offset repeats a pattern; copy byte by byte so it overlaps as intended.
            for (std::size_t i = 0; i < len; ++i) op[i] = src[i];
        }
        op += len;
    }
    if (op != oe) return fail("snappy: short block");
    return {};
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > ~std::uint64_t{0} - b ? ~std::uint64_t{0} : a + b;
}

// The records of one decompressed stream into `map`; without a map, only checked. Whether an
// object was stored.
Result<bool> split_records(std::string_view out, IwaObjectMap* map) {
    bool stored = false;
    std::size_t p = 0;
    while (p < out.size()) {
        std::uint64_t hlen = 0;
        std::size_t n = read_varint(out, p, hlen);
        if (n == 0) return fail("iwa: bad archive header");
        p += n;
        if (hlen > out.size() - p) return fail("iwa: truncated archive header");
        std::string_view header = out.substr(p, static_cast<std::size_t>(hlen));
        p += static_cast<std::size_t>(hlen);
        std::optional<std::uint64_t> id = first_number(header, 1);

        ProtoCursor c{header, 0};
        std::size_t index = 0;
        while (auto f = read_proto_field(c)) {
            if (f->number != 2 || !f->bytes) continue;
            std::string_view desc = *f->bytes;
            std::uint64_t length = first_number(desc, 3).value_or(0);
            if (length > out.size() - p) return fail("iwa: truncated object");
            if (index == 0 && id && map) {
                IwaObject obj;
                obj.type = static_cast<std::uint32_t>(first_number(desc, 1).value_or(0));
                obj.payload = out.substr(p, static_cast<std::size_t>(length));
                ProtoCursor d{desc, 0};
                while (auto g = read_proto_field(d)) {
                    if (g->number != 5) continue;
                    if (!g->bytes) {
                        obj.references.push_back(g->value);
                        continue;
                    }
                    std::string_view packed = *g->bytes;
                    for (std::size_t q = 0; q < packed.size();) {
                        std::uint64_t v = 0;
                        std::size_t k = read_varint(packed, q, v);
                        if (k == 0) break;
                        obj.references.push_back(v);
                        q += k;
                    }
                }
                auto [it, fresh] = map->objects.try_emplace(*id);
                it->second = std::move(obj);
                if (fresh) map->order.push_back(*id);
                stored = true;
            }
            p += static_cast<std::size_t>(length);
            ++index;
        }
    }
    return stored;
}

// Where an .iwa file's bytes come from: take(n) gives the next n bytes (fewer only at the end),
// valid until the next call. An input that fails keeps its error text, so the caller can tell
// its failures (reading, too large) from the decoder's.
class IwaInput {
  public:
    virtual ~IwaInput() = default;
    virtual Result<std::string_view> take(std::size_t n) = 0;
    bool failed() const { return failed_; }

  protected:
    Result<std::string_view> fail_input(std::string text) {
        failed_ = true;
        return fail(std::move(text));
    }

  private:
    bool failed_ = false;
};

class MemoryInput final : public IwaInput {
  public:
    explicit MemoryInput(std::string_view bytes) : bytes_(bytes) {}
    Result<std::string_view> take(std::size_t n) override {
        std::string_view part = bytes_.substr(pos_, n);
        pos_ += part.size();
        return part;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Reads through `read` (a descriptor or a zip entry) into one chunk-sized buffer, counting what
// arrives: one byte past k_iwa_limit fails with "iwork: {name} is too large".
class StreamInput final : public IwaInput {
  public:
    using ReadFn = std::function<Result<std::size_t>(std::span<char>)>;
    StreamInput(ReadFn read, std::string name) : read_(std::move(read)), name_(std::move(name)) {}

    Result<std::string_view> take(std::size_t n) override {
        if (n > size_) {
            // Chunks are at most 16 MiB; the buffer grows to the largest one read so far.
            buffer_.reset(new char[n]);
            size_ = n;
        }
        std::size_t got = 0;
        while (got < n) {
            std::size_t room = static_cast<std::size_t>(
                std::min<std::uint64_t>(n - got, k_iwa_limit + 1 - total_));
            if (room == 0) return fail_input(fmt::format("iwork: {} is too large", name_));
            auto r = read_(std::span<char>(buffer_.get() + got, room));
            if (!r) return fail_input(std::move(r.error()));
            if (*r == 0) break;
            got += *r;
            total_ += *r;
        }
        if (total_ > k_iwa_limit) return fail_input(fmt::format("iwork: {} is too large", name_));
        return std::string_view(buffer_.get(), got);
    }

    // Reads on to the end after the decoder gave up: a file over the limit is reported as too
    // large whatever its first chunks hold, as a whole read before decoding would report it.
    Result<void> drain() {
        for (;;) {
            auto part = take(64 * 1024);
            if (!part) return fail(std::move(part.error()));
            if (part->empty()) return {};
        }
    }

  private:
    ReadFn read_;
    std::string name_;
    std::unique_ptr<char[]> buffer_;
    std::size_t size_ = 0;
    std::uint64_t total_ = 0;
};

// The most one raw Snappy block of `n` bytes can produce: a copy element of 3 bytes yields at
// most 64 (a literal yields less than it takes), so no block gives more than 22 bytes a byte.
std::uint64_t most_output(std::size_t n) {
    return std::uint64_t{22} * n;
}

// Decodes the chunks of one .iwa file as they arrive, after the output of the document's earlier
// files, and then its records into the map. A file whose bytes are not an archive (the decoder's
// own texts, but for the budget and memory) sets `undecodable`; nothing of it is stored then.
// What a failed file decoded counts against the document's budget all the same, so that files
// left out cannot make a document cost more than its budget.
Result<void> decode_input(IwaInput& in, IwaObjectMap& map, bool& undecodable) {
    const std::uint64_t budget = k_iwa_limit - std::min(k_iwa_limit, map.decoded_total);
    IwaBuffer& out = map.output;
    const std::size_t base = map.output_used;
    std::size_t used = 0;
    undecodable = false;
    auto bad = [&](std::string text) -> Result<void> {
        undecodable = true;
        map.decoded_total += used;
        return fail(std::move(text));
    };
    for (;;) {
        auto head = in.take(4);
        if (!head) return fail(std::move(head.error()));
        if (head->empty()) break;
        if (head->size() < 4) return bad("snappy: truncated chunk header");
        auto type = static_cast<unsigned char>((*head)[0]);
        if (type != 0) return bad(fmt::format("snappy: unknown chunk type {}", type));
        auto n = static_cast<std::size_t>(util::load_le24(head->data() + 1));
        if (n == 0) return bad("snappy: bad length");
        auto chunk = in.take(n);
        if (!chunk) return fail(std::move(chunk.error()));
        if (chunk->size() < n) return bad("snappy: truncated chunk");
        std::uint64_t length = 0;
        std::size_t k = read_varint(*chunk, 0, length);
        if (k == 0) return bad("snappy: bad length");
        if (saturating_add(used, length) > budget)
            return fail(fmt::format("snappy: output exceeds the {} byte limit", budget));
        // A block that declares more than its bytes can make fails before reaching it, so room
        // is made only for what it can make.
        std::string_view block = chunk->substr(k);
        auto room = static_cast<std::size_t>(std::min(length, most_output(block.size())));
        if (!out.reserve(base + used + room + k_snappy_slack)) return fail("snappy: out of memory");
        auto r = snappy_block(block, out.data() + base + used, static_cast<std::size_t>(length));
        if (!r) return bad(std::move(r.error()));
        used += static_cast<std::size_t>(length);
    }
    map.decoded_total += used;
    if (used == 0) return {};
    // The records are checked whole before any is stored, so a damaged file adds nothing.
    std::string_view stream(out.data() + base, used);
    if (auto checked = split_records(stream, nullptr); !checked) {
        undecodable = true;
        return fail(std::move(checked.error()));
    }
    // The stream stays when an object points into it; else the next file's output takes its
    // place.
    if (*split_records(stream, &map)) map.output_used = base + used;
    return {};
}

// The address space an IwaBuffer takes: the whole output budget and the decoder's slack.
std::size_t reserved_bytes() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (static_cast<std::size_t>(k_iwa_limit) + k_snappy_slack + page - 1) / page * page;
}

}  // namespace

IwaBuffer::IwaBuffer(IwaBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), writable_(std::exchange(other.writable_, 0)) {}

IwaBuffer& IwaBuffer::operator=(IwaBuffer&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, reserved_bytes());
        data_ = std::exchange(other.data_, nullptr);
        writable_ = std::exchange(other.writable_, 0);
    }
    return *this;
}

IwaBuffer::~IwaBuffer() {
    if (data_) ::munmap(data_, reserved_bytes());
}

bool IwaBuffer::reserve(std::size_t n) {
    if (n <= writable_) return true;
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t most = reserved_bytes();
    if (n > most) return false;
    if (!data_) {
        // Address space only: inaccessible pages are neither memory nor committed.
        void* p =
            ::mmap(nullptr, most, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<char*>(p);
    }
    // Doubling keeps the steps few; a page costs memory only once it is written.
    std::size_t want = std::max(n, std::min(std::max(writable_ * 2, std::size_t{65536}), most));
    want = std::min((want + page - 1) / page * page, most);
    if (::mprotect(data_ + writable_, want - writable_, PROT_READ | PROT_WRITE) != 0) return false;
    writable_ = want;
    return true;
}

Result<void> decode_iwa_stream(std::string_view bytes, IwaObjectMap& map) {
    MemoryInput in(bytes);
    bool undecodable = false;
    return decode_input(in, map, undecodable);
}

// --- Package forms -----------------------------------------------------------------------------

namespace {

bool has_iwa_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    return name.substr(dot + 1) == "iwa";
}

std::string join(const std::string& folder, std::string_view name) {
    std::string p = folder;
    if (!p.empty() && p.back() != '/') p += '/';
    p += name;
    return p;
}

Result<void> collect(const std::string& folder, int depth, std::vector<std::string>& list,
                     std::set<std::pair<dev_t, ino_t>>& seen) {
    if (depth >= 5) return {};
    auto c = util::to_c_path(folder);
    if (!c) return fail(fmt::format("iwork: read folder: {}", c.error()));
    DIR* dir = ::opendir(c->c_str());
    if (!dir) return fail(util::io_error_text("iwork: read folder", errno));
    struct stat self {};
    if (::fstat(::dirfd(dir), &self) == 0) seen.insert({self.st_dev, self.st_ino});
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            int err = errno;
            if (err != 0) {
                ::closedir(dir);
                return fail(util::io_error_text("iwork: read folder", err));
            }
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string path = join(folder, name);
        struct stat st {};
        bool known = ::stat(path.c_str(), &st) == 0;
        if (known && S_ISDIR(st.st_mode)) {
            if (seen.contains({st.st_dev, st.st_ino})) continue;
            auto r = collect(path, depth + 1, list, seen);
            if (!r) return r;
        } else if (has_iwa_extension(name) && (!known || S_ISREG(st.st_mode))) {
            // A pipe, socket or device under an .iwa name is no part of a document. A name
            // whose status cannot be read is kept, so that reading it reports why.
            list.push_back(std::move(path));
        }
    }
    return {};
}

bool is_folder(const std::string& path) {
    auto c = util::to_c_path(path);
    struct stat st {};
    return c && ::stat(c->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file that is not an archive at all (a side file in another compression, such as the edit
// history of some Numbers versions) is left out and its failure kept: the document fails with it
// only when what is read needs an object it may have held. Any other failure ends the load.
Result<void> leave_out(IwaObjectMap& map, bool undecodable, std::string name, std::string cause) {
    if (!undecodable) return fail(fmt::format("iwork: {}: {}", name, cause));
    map.left_out.push_back({std::move(name), std::move(cause)});
    return {};
}

// Decodes one .iwa file of a package folder. Only a regular file is read, and it is opened
// without blocking, so a FIFO or a device put in its place cannot hang the conversion; what was
// opened is what counts, as the name may have been replaced since it was listed.
Result<void> decode_iwa_file(const std::string& path, std::string_view shown, IwaObjectMap& map) {
    auto file = util::open_regular(path);
    if (!file) {
        if (file.error() == util::k_not_regular_text)
            return fail(fmt::format("iwork: {} is not a regular file", util::lossy_utf8(path)));
        return fail(fmt::format("iwork: stat: {}", file.error()));
    }
    if (static_cast<std::uint64_t>(file->status().st_size) > k_iwa_limit)
        return fail(fmt::format("iwork: {} is too large", util::lossy_utf8(path)));
    const int fd = file->get();
    StreamInput in(
        [fd](std::span<char> out) -> Result<std::size_t> {
            for (;;) {
                ssize_t n = ::read(fd, out.data(), out.size());
                if (n >= 0) return static_cast<std::size_t>(n);
                if (errno != EINTR) return fail(util::io_error_text("iwork: read", errno));
            }
        },
        util::lossy_utf8(path));
    bool undecodable = false;
    auto r = decode_input(in, map, undecodable);
    if (!r && !in.failed()) {
        if (auto rest = in.drain(); !rest) return rest;
        if (!undecodable) return fail(iwork_error_context(r.error()));
        return leave_out(map, true, util::lossy_utf8(shown), std::move(r.error()));
    }
    return r;
}

// The names of the XML-based iWork formats (2009 and older) at a package's top level.
constexpr std::string_view k_old_index_names[] = {"index.xml", "index.xml.gz", "index.apxl",
                                                  "index.apxl.gz"};

std::string old_format_text(std::string_view name) {
    return fmt::format(
        "iwork: {} marks the older XML-based iWork format (before 2013), which is not supported",
        name);
}

std::optional<std::string_view> old_index_in_folder(const std::string& folder) {
    for (std::string_view name : k_old_index_names) {
        struct stat st {};
        if (::stat(join(folder, name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name;
    }
    return std::nullopt;
}

}  // namespace

Result<void> collect_iwa_files(const std::string& folder, int depth,
                               std::vector<std::string>& list) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return collect(folder, depth, list, seen);
}

namespace {

std::string entry_name(const zip::Entry& e) {
    return util::is_valid_utf8(e.raw_name) ? std::string(e.raw_name)
                                           : zip::decode_cp437(e.raw_name);
}

bool takes_entry(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && name.size() >= 4 && name.ends_with(".iwa");
}

Result<void> load_from_archive(const zip::Archive& archive, std::string_view prefix,
                               IwaObjectMap& map) {
    for (std::size_t i = 0; i < archive.size(); ++i) {
        // Only the entries that are read are opened: a picture stored with a method we do not
        // read, or damaged, is no reason to refuse the text.
        std::string name = entry_name(archive.entry(i));
        if (!takes_entry(name, prefix)) continue;
        auto reader = archive.open_entry(i, k_iwa_limit + 1);
        if (!reader) return fail(fmt::format("iwork: zip entry: {}", reader.error()));
        // The declared size is not consulted: the entry is decoded as its bytes arrive.
        StreamInput in(
            [&reader](std::span<char> out) -> Result<std::size_t> {
                auto n = reader->read(out);
                if (!n) return fail(fmt::format("iwork: decompress: {}", n.error()));
                return n;
            },
            name);
        bool undecodable = false;
        auto r = decode_input(in, map, undecodable);
        if (!r) {
            if (in.failed()) return r;
            if (auto rest = in.drain(); !rest) return rest;
            if (auto kept = leave_out(map, undecodable, name, std::move(r.error())); !kept)
                return kept;
        }
    }
    return {};
}

// The old-format index at the zip's top or in its package folder, by its entry name.
std::optional<std::string> old_index_in_zip(const zip::Archive& archive, std::string_view folder) {
    for (std::string_view name : k_old_index_names) {
        if (archive.find(name)) return std::string(name);
        std::string under = std::string(folder) + std::string(name);
        if (!folder.empty() && archive.find(under)) return under;
    }
    return std::nullopt;
}

// Reads the Index.zip entry of an outer zip and decodes its .iwa entries. The inner zip is held
// in memory (its directory is at its end, so it cannot be streamed); it grows only as its bytes
// arrive, and no more than k_iwa_limit of them are taken.
Result<void> load_nested_index(const zip::Archive& outer, std::size_t index, IwaObjectMap& map) {
    std::string name = entry_name(outer.entry(index));
    auto reader = outer.open_entry(index, k_iwa_limit + 1);
    if (!reader) return fail(fmt::format("iwork: zip entry: {}", reader.error()));
    std::string bytes;
    char part[64 * 1024];
    for (;;) {
        auto n = reader->read(std::span<char>(part, sizeof part));
        if (!n) return fail(fmt::format("iwork: decompress: {}", n.error()));
        if (*n == 0) break;
        if (bytes.size() + *n > k_iwa_limit)
            return fail(fmt::format("iwork: {} is too large", name));
        bytes.append(part, *n);
    }
    bytes.shrink_to_fit();
    auto inner = zip::Archive::open(zip::memory_source(std::move(bytes)));
    if (!inner) return fail(fmt::format("iwork: {}: not a valid archive: {}", name, inner.error()));
    return load_from_archive(*inner, "", map);
}

std::string protected_text() {
    return "iwork: the document is password-protected (encrypted iWork package)";
}

bool exists(const std::string& path) {
    struct stat st {};
    auto c = util::to_c_path(path);
    return c && ::lstat(c->c_str(), &st) == 0;
}

}  // namespace

std::string zip_package_folder(const zip::Archive& archive) {
    std::optional<std::string> top;
    for (const zip::Entry& e : archive.entries()) {
        std::string name = entry_name(e);
        if (takes_entry(name, "Index/") || name == "Index.zip") return "";
        std::size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        name.resize(slash);
        if (name == "__MACOSX") continue;
        if (top && *top != name) return "";
        top = std::move(name);
    }
    return top ? *top + "/" : "";
}

Result<void> load_iwa_from_zip(const std::string& zip_path, std::string_view prefix,
                               IwaObjectMap& map) {
    auto archive = zip::open_zip(zip_path);
    if (!archive) return fail(iwork_error_context(archive.error()));
    return load_from_archive(*archive, prefix, map);
}

Result<IwaObjectMap> load_iwa_objects(const std::string& path) {
    IwaObjectMap map;
    std::optional<std::string> old_index;
    if (is_folder(path)) {
        // An encrypted package keeps its key material in .iwpv2 and its .iwa files are not
        // Snappy at all; say so rather than what the first chunk looks like.
        if (exists(join(path, ".iwpv2"))) return fail(protected_text());
        std::string index = join(path, "Index");
        if (is_folder(index)) {
            std::vector<std::string> files;
            if (auto r = collect_iwa_files(index, 0, files); !r) return fail(std::move(r.error()));
            std::stable_sort(files.begin(), files.end(),
                             [](const std::string& a, const std::string& b) {
                                 return util::compare_paths(a, b) < 0;
                             });
            for (const std::string& file : files) {
                // Named from the package folder, as a zip names its entries.
                std::string_view shown = std::string_view(file).substr(index.size() - 5);
                if (auto r = decode_iwa_file(file, shown, map); !r)
                    return fail(std::move(r.error()));
            }
        } else {
            std::string zip_path = join(path, "Index.zip");
            struct stat st {};
            old_index = old_index_in_folder(path);
            if (old_index && ::stat(zip_path.c_str(), &st) != 0)
                return fail(old_format_text(*old_index));
            if (auto r = load_iwa_from_zip(zip_path, "", map); !r)
                return fail(std::move(r.error()));
        }
    } else {
        auto archive = zip::open_zip(path);
        if (!archive) {
            if (util::is_empty_regular_file(path))
                return fail("iwork: the file is empty (0 bytes)");
            return fail(iwork_error_context(archive.error()));
        }
        const std::string folder = zip_package_folder(*archive);
        if (archive->find(".iwpv2") || (!folder.empty() && archive->find(folder + ".iwpv2")))
            return fail(protected_text());
        // As in a package folder, Index/*.iwa wins over an Index.zip beside it.
        const std::string prefix = folder + "Index/";
        bool indexed = std::ranges::any_of(archive->entries(), [&](const zip::Entry& e) {
            return takes_entry(entry_name(e), prefix);
        });
        auto nested = indexed ? std::nullopt : archive->find(folder + "Index.zip");
        auto r = nested ? load_nested_index(*archive, *nested, map)
                        : load_from_archive(*archive, prefix, map);
        if (!r) return fail(std::move(r.error()));
        if (map.objects.empty()) old_index = old_index_in_zip(*archive, folder);
    }
    if (map.objects.empty()) {
        if (old_index) return fail(old_format_text(*old_index));
        if (auto r = check_left_out(map, true); !r) return fail(std::move(r.error()));
        return fail("iwork: no Index/*.iwa objects (pre-2013 or not an iWork file)");
    }
    return map;
}

}  // namespace kiv::iwork
