#include "iwork/iwa.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "util/bytes.h"
#include "util/encode.h"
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

// The records of one decompressed stream into the map.
Result<void> split_records(std::string_view out, IwaObjectMap& map, bool& stored) {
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
            if (index == 0 && id) {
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
                auto [it, fresh] = map.objects.try_emplace(*id);
                it->second = std::move(obj);
                if (fresh) map.order.push_back(*id);
                stored = true;
            }
            p += static_cast<std::size_t>(length);
            ++index;
        }
    }
    return {};
}

struct ChunkHead {
    std::size_t body = 0;      // offset of the Snappy block's first element
    std::size_t end = 0;       // offset just past the chunk
    std::uint64_t length = 0;  // declared uncompressed length
};

// The chunk starting at `pos`, or its error text.
Result<ChunkHead> chunk_head(std::string_view bytes, std::size_t pos) {
    if (bytes.size() - pos < 4) return fail("snappy: truncated chunk header");
    auto type = static_cast<unsigned char>(bytes[pos]);
    if (type != 0) return fail(fmt::format("snappy: unknown chunk type {}", type));
    auto n = static_cast<std::size_t>(util::load_le24(bytes.data() + pos + 1));
    if (n > bytes.size() - pos - 4) return fail("snappy: truncated chunk");
    if (n == 0) return fail("snappy: bad length");
    ChunkHead h;
    h.end = pos + 4 + n;
    std::size_t k = read_varint(bytes.substr(0, h.end), pos + 4, h.length);
    if (k == 0) return fail("snappy: bad length");
    h.body = pos + 4 + k;
    return h;
}

}  // namespace

Result<void> decode_iwa_stream(std::string_view bytes, IwaObjectMap& map) {
    const std::uint64_t budget = k_iwa_limit - std::min(k_iwa_limit, map.decoded_total);

    // One allocation for the whole file in the usual case: sum the declared lengths of the
    // chunks ahead (never more than the budget), so later blocks do not move earlier output.
    std::uint64_t hint = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto h = chunk_head(bytes, pos);
        if (!h) break;
        hint = saturating_add(hint, h->length);
        if (hint >= budget) {
            hint = budget;
            break;
        }
        pos = h->end;
    }

    std::size_t cap = static_cast<std::size_t>(hint) + k_snappy_slack;
    std::unique_ptr<char[]> buf(new char[cap]);
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto h = chunk_head(bytes, pos);
        if (!h) return fail(std::move(h.error()));
        if (saturating_add(used, h->length) > budget)
            return fail(fmt::format("snappy: output exceeds the {} byte limit", budget));
        auto length = static_cast<std::size_t>(h->length);
        if (used + length + k_snappy_slack > cap) {
            std::size_t want =
                std::max(used + length, std::min<std::size_t>(2 * (cap - k_snappy_slack), budget)) +
                k_snappy_slack;
            std::unique_ptr<char[]> bigger(new char[want]);
            std::memcpy(bigger.get(), buf.get(), used);
            buf = std::move(bigger);
            cap = want;
        }
        auto r = snappy_block(bytes.substr(h->body, h->end - h->body), buf.get() + used, length);
        if (!r) return r;
        used += length;
        pos = h->end;
    }
    map.decoded_total += used;
    if (used == 0) return {};
    bool stored = false;
    auto r = split_records(std::string_view(buf.get(), used), map, stored);
    // The stream stays with the map when an object points into it. On an error the map is
    // dropped by the caller, but it must not hold dangling views meanwhile either.
    if (stored) map.buffers.push_back(std::move(buf));
    return r;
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
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (seen.contains({st.st_dev, st.st_ino})) continue;
            auto r = collect(path, depth + 1, list, seen);
            if (!r) return r;
        } else if (has_iwa_extension(name)) {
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

// The whole file, at most k_iwa_limit bytes.
Result<std::string> read_iwa_file(const std::string& path) {
    auto c = util::to_c_path(path);
    if (!c) return fail(fmt::format("iwork: stat: {}", c.error()));
    struct stat st {};
    if (::stat(c->c_str(), &st) != 0) return fail(util::io_error_text("iwork: stat", errno));
    if (static_cast<std::uint64_t>(st.st_size) > k_iwa_limit)
        return fail(fmt::format("iwork: {} is too large", util::lossy_utf8(path)));
    int fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(util::io_error_text("iwork: read", errno));
    // The size may have changed since the stat; read at most one byte past the limit.
    std::string data;
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > k_iwa_limit) break;
            data.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 2, 4096),
                                              k_iwa_limit + 1));
        }
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(util::io_error_text("iwork: read", err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > k_iwa_limit)
        return fail(fmt::format("iwork: {} is too large", util::lossy_utf8(path)));
    data.resize(got);
    return data;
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

std::optional<std::string_view> old_index_in_zip(const std::string& path) {
    auto a = zip::open_zip(path);
    if (!a) return std::nullopt;
    for (std::string_view name : k_old_index_names)
        if (a->find(name)) return name;
    return std::nullopt;
}

}  // namespace

Result<void> collect_iwa_files(const std::string& folder, int depth,
                               std::vector<std::string>& list) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return collect(folder, depth, list, seen);
}

Result<void> load_iwa_from_zip(const std::string& zip_path, std::string_view prefix,
                               IwaObjectMap& map) {
    auto archive = zip::open_zip(zip_path);
    if (!archive) return fail(iwork_error_context(archive.error()));
    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto reader = archive->open_entry(i, k_iwa_limit + 1);
        if (!reader) return fail(fmt::format("iwork: zip entry: {}", reader.error()));
        const zip::Entry& e = archive->entry(i);
        std::string name = util::is_valid_utf8(e.raw_name) ? std::string(e.raw_name)
                                                           : zip::decode_cp437(e.raw_name);
        if (!name.starts_with(prefix) || name.size() < 4 || !name.ends_with(".iwa")) continue;
        // The declared size only sizes the first buffer; what counts is what arrives.
        std::string data;
        data.resize(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(e.uncompressed_size, 4096, k_iwa_limit + 1)));
        std::size_t got = 0;
        for (;;) {
            if (got == data.size()) {
                if (got > k_iwa_limit) break;
                data.resize(std::min<std::size_t>(data.size() * 2, k_iwa_limit + 1));
            }
            auto n = reader->read(std::span<char>(data.data() + got, data.size() - got));
            if (!n) return fail(fmt::format("iwork: decompress: {}", n.error()));
            if (*n == 0) break;
            got += *n;
        }
        if (got > k_iwa_limit) return fail(fmt::format("iwork: {} is too large", name));
        data.resize(got);
        auto r = decode_iwa_stream(data, map);
        if (!r) return fail(fmt::format("iwork: {}: {}", name, r.error()));
    }
    return {};
}

Result<IwaObjectMap> load_iwa_objects(const std::string& path) {
    IwaObjectMap map;
    std::optional<std::string_view> old_index;
    if (is_folder(path)) {
        std::string index = join(path, "Index");
        if (is_folder(index)) {
            std::vector<std::string> files;
            if (auto r = collect_iwa_files(index, 0, files); !r) return fail(std::move(r.error()));
            std::stable_sort(files.begin(), files.end(),
                             [](const std::string& a, const std::string& b) {
                                 return util::compare_paths(a, b) < 0;
                             });
            for (const std::string& file : files) {
                auto data = read_iwa_file(file);
                if (!data) return fail(std::move(data.error()));
                auto r = decode_iwa_stream(*data, map);
                if (!r) return fail(iwork_error_context(r.error()));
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
        if (auto r = load_iwa_from_zip(path, "Index/", map); !r) return fail(std::move(r.error()));
        if (map.objects.empty()) old_index = old_index_in_zip(path);
    }
    if (map.objects.empty()) {
        if (old_index) return fail(old_format_text(*old_index));
        return fail("iwork: no Index/*.iwa objects (pre-2013 or not an iWork file)");
    }
    return map;
}

}  // namespace kiv::iwork
