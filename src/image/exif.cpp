/*
 * Extracts a small set of EXIF fields from an image file and renders them as a JSON object string
 * such as {"Make":"...","FNumber":"f/2.8"}. read_exif opens the path and read_exif_file inspects
 * the first 1 MiB. A bare TIFF is read in place through a list of byte windows taken around each
 * directory. JPEG, PNG, WebP and ISO base media files go through a container walker that returns
 * the embedded TIFF block, which then becomes a single window at offset 0. format_exif reads IFD0
 * and the Exif and GPS directories it points to with read_tiff_ifd, keeping only the tags it
 * prints, and converts each to display text; read errors are passed up through Result, while
 * malformed data yields fewer fields or "{}".
 */
#include "image/exif.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/encode.h"
#include "util/path.h"

namespace kiv::image {

namespace {

// Limits: the head read for sniffing (1 MiB), the most bytes taken for one EXIF block or meta box
// (4 MiB), the window read around a TIFF directory (80 KiB, starting 16 KiB before it), and caps
// on chunk and box steps, iloc items, IFD entries, numbers kept per entry and characters per text
// value.
constexpr std::uint64_t k_head_len = 1 << 20;
constexpr std::uint64_t k_block_max = 4 << 20;
constexpr std::uint64_t k_window_len = 81920;
constexpr std::uint64_t k_window_before = 16384;
constexpr int k_chunk_steps = 20000;
constexpr int k_top_boxes = 64;
constexpr std::uint32_t k_iloc_items = 20000;
constexpr std::uint32_t k_ifd_entries = 1024;
constexpr std::size_t k_values_max = 32;
constexpr std::size_t k_text_chars = 512;

// IFD0 tags whose values are the offsets of the Exif and GPS sub-directories.
constexpr std::uint16_t k_exif_ifd_tag = 0x8769;
constexpr std::uint16_t k_gps_ifd_tag = 0x8825;

// Built with an explicit length so both trailing NUL bytes belong to the six-byte signature; a
// plain literal would stop at the first NUL.
constexpr std::string_view k_exif_sig{"Exif\0\0", 6};
constexpr std::string_view k_png_sig = "\x89PNG\r\n\x1a\n";

// Little-endian TIFFs start with "II" and 42 stored low byte first, big-endian ones with "MM" and
// 42 high byte first; callers use the first byte to pick the ByteOrder.
bool has_tiff_header(std::string_view b) {
    return b.size() >= 4 && (b.substr(0, 4) == std::string_view("II*\0", 4) ||
                             b.substr(0, 4) == std::string_view("MM\0*", 4));
}

// The `len` bytes at file offset `off` when one window holds all of them.
const char* window_view(std::span<const MediaWindow> windows, std::uint64_t off,
                        std::uint64_t len) {
    // Windows are tried in order and the first that holds the whole range wins; a range straddling
    // two windows yields nullptr even if together they cover it. Example: a window at 1000 with
    // 500 bytes serves off 1400, len 100 (rel 400, 100 <= 100) but not len 101.
    for (const MediaWindow& w : windows) {
        if (off < w.offset) continue;
        std::uint64_t rel = off - w.offset;
        if (rel > w.bytes.size() || len > w.bytes.size() - rel) continue;
        return w.bytes.data() + rel;
    }
    return nullptr;
}

std::uint16_t get16(const char* p, ByteOrder order) {
    return order == ByteOrder::little ? util::load_le16(p) : util::load_be16(p);
}

std::uint32_t get32(const char* p, ByteOrder order) {
    return order == ByteOrder::little ? util::load_le32(p) : util::load_be32(p);
}

// Byte size of one value of a TIFF field type: BYTE (1), ASCII (2), SBYTE (6) and UNDEFINED (7)
// take 1, SHORT (3) and SSHORT (8) 2, LONG (4) and SLONG (9) 4, RATIONAL (5) and SRATIONAL (10) 8.
// Any other type gives 0, which read_tiff_ifd treats as unreadable.
unsigned type_size(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
            return 4;
        case 5:
        case 10:
            return 8;
        default:
            return 0;
    }
}

// Signed types are sign-extended. Rationals divide numerator by denominator, so 28/10 gives 2.8,
// and a zero denominator yields an infinity or NaN that finite_of and positive_of later drop.
double read_number(const char* p, std::uint16_t type, ByteOrder order) {
    switch (type) {
        case 1:
        case 7:
            return std::uint8_t(p[0]);
        case 6:
            return std::int8_t(p[0]);
        case 3:
            return get16(p, order);
        case 8:
            return std::int16_t(get16(p, order));
        case 4:
            return get32(p, order);
        case 9:
            return std::int32_t(get32(p, order));
        case 5:
            return double(get32(p, order)) / double(get32(p + 4, order));
        case 10:
            return double(std::int32_t(get32(p, order))) /
                   double(std::int32_t(get32(p + 4, order)));
        default:
            return 0;
    }
}

// ASCII value: up to the first NUL, as valid UTF-8, trimmed, at most 512 characters.
std::string ascii_text(std::string_view raw) {
    // Bytes after the first NUL are dropped, so a field padded with NULs reads as its text alone.
    if (std::size_t nul = raw.find('\0'); nul != std::string_view::npos) raw = raw.substr(0, nul);
    std::string text(util::trim_white_space(util::lossy_utf8(raw)));
    // Characters are counted by skipping UTF-8 continuation bytes (10xxxxxx), and the cut falls on
    // the lead byte of the 513th character, so no character is split. Example: 600 ASCII letters
    // become 512.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((std::uint8_t(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == k_text_chars) {
            text.resize(i);
            break;
        }
    }
    return text;
}

// A number taken as a file offset: truncated toward zero, negatives as 0.
std::uint64_t to_offset(double v) {
    // NaN also fails v > 0 and maps to 0; values at or above 2^64 saturate instead of overflowing
    // the conversion.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return std::uint64_t(v);
}

// --- Containers -------------------------------------------------------------------------------

std::optional<std::string_view> find_jpeg_exif(std::string_view head) {
    // Walks JPEG markers from just after the two-byte SOI, entirely inside the already read head,
    // and returns a view into it just past the "Exif\0\0" signature of the first APP1 segment that
    // carries one.
    std::size_t pos = 2;
    for (int step = 0; step < k_chunk_steps; ++step) {
        // Stops when two bytes are not left or the byte at pos is not a marker prefix, for example
        // after a corrupt segment length.
        if (pos > head.size() || head.size() - pos < 2 || std::uint8_t(head[pos]) != 0xFF) break;
        std::uint8_t marker = std::uint8_t(head[pos + 1]);
        // TEM (0x01), RST0–RST7 and SOI (0xD0–0xD8) have no length field, so only the two marker
        // bytes are skipped; a 0xFF fill byte advances by one.
        if (marker == 0x01) {
            pos += 2;
            continue;
        }
        if (marker == 0xFF) {
            pos += 1;
            continue;
        }
        // EOI ends the image and SOS starts entropy-coded data, so no later metadata segment is
        // searched for.
        if (marker == 0xD9 || marker == 0xDA) break;
        if (marker >= 0xD0 && marker <= 0xD8) {
            pos += 2;
            continue;
        }
        std::size_t at = pos + 2;
        auto len = read_be_uint(head, at, 2);
        // The length counts its own two bytes, so values below 2 are malformed. Example: FF E1 00
        // 10 ends the segment at pos + 18, and its payload is the 14 bytes from pos + 4.
        if (!len || *len < 2) break;
        std::size_t seg_end = pos + 2 + std::size_t(*len);
        if (marker == 0xE1) {
            std::size_t start = pos + 4;
            // A segment running past the head is clipped to it; the next iteration then stops
            // because pos lies beyond the head.
            std::size_t end = std::min(seg_end, head.size());
            std::string_view payload =
                start <= end ? head.substr(start, end - start) : std::string_view();
            if (payload.size() > 5 && payload.substr(0, 6) == k_exif_sig) return payload.substr(6);
        }
        pos = seg_end;
    }
    return std::nullopt;
}

// Walks PNG chunks from byte 8, just after the signature, reading each 8-byte header from the
// file, and returns the data of the first eXIf chunk, at most 4 MiB. An empty optional means IEND,
// the end of the file or the step cap came first.
Result<std::optional<std::string>> find_png_exif(const MediaFile& file) {
    auto size = media_file_size(file);
    if (!size) return fail(size.error());
    std::uint64_t off = 8;
    for (int step = 0; step < k_chunk_steps; ++step) {
        auto h = read_media_at(file, off, 8);
        if (!h) return fail(h.error());
        // A short read means the file ended inside a chunk header.
        if (h->size() < 8) break;
        std::size_t at = 0;
        std::uint64_t len = *read_be_uint(*h, at, 4);
        std::string_view type = std::string_view(*h).substr(4, 4);
        if (type == "IEND") break;
        if (type == "eXIf") {
            auto block = read_media_at(file, off + 8, std::min(len, k_block_max));
            if (!block) return fail(block.error());
            return std::optional<std::string>(std::move(*block));
        }
        // Each chunk is length, type, data and a four-byte CRC, so the next header lies 12 bytes
        // past the data length. Example: a 13-byte chunk at offset 8 puts the next one at 33.
        off += len + 12;
        if (off >= *size) break;
    }
    return std::optional<std::string>();
}

// One ISO base media box inside a buffer: [content_begin, content_end) and where the next one
// starts. None when the header is cut short, the size is smaller than the header, or the box
// would pass the end of the buffer.
struct Box {
    // type and content are views into the buffer given to box_at; next is the offset of the
    // following sibling box.
    std::string_view type;
    std::string_view content;
    std::size_t next = 0;
};

std::optional<Box> box_at(std::string_view buf, std::size_t pos) {
    util::ByteCursor c(buf, pos);
    auto size32 = c.u32be();
    auto type = c.take(4);
    if (!size32 || !type) return std::nullopt;
    std::uint64_t size = *size32, header = 8;
    // A 32-bit size of 1 means a 64-bit size follows the type, giving a 16-byte header; 0 means
    // the box runs to the end of the buffer.
    if (*size32 == 1) {
        auto big = c.u64be();
        if (!big) return std::nullopt;
        size = *big;
        header = 16;
    } else if (*size32 == 0) {
        size = buf.size() - pos;
    }
    // Example: size 8 gives empty content and next = pos + 8, while size 7 or a size past the
    // buffer's end gives none.
    if (size < header || size > buf.size() - pos) return std::nullopt;
    return Box{*type, buf.substr(pos + header, std::size_t(size - header)),
               pos + std::size_t(size)};
}

// Calls fn(box) for each child box from `pos`; fn returns true to stop.
template <class Fn>
void walk_boxes(std::string_view buf, std::size_t pos, Fn&& fn) {
    // Each box moves pos forward by at least its header size, so the walk ends at the buffer end,
    // at a malformed box or when fn asks to stop.
    while (pos < buf.size()) {
        auto box = box_at(buf, pos);
        if (!box || fn(*box)) return;
        pos = box->next;
    }
}

// Finds the item ID whose item_type is "Exif" in the first iinf box of a meta box's content; the
// first 4 bytes of meta are its version and flags, so child boxes start at 4.
std::optional<std::uint32_t> exif_item_id(std::string_view meta) {
    std::optional<std::uint32_t> id;
    walk_boxes(meta, 4, [&](const Box& iinf) {
        if (iinf.type != "iinf") return false;
        util::ByteCursor c(iinf.content);
        auto version = c.u8();
        if (!version || !c.skip(3)) return true;
        // The entry count is 16 bits in version 0 and 32 bits otherwise; it is only stepped past,
        // and infe children are walked until the buffer ends.
        auto count = *version == 0 ? std::optional<std::uint32_t>(c.u16be()) : c.u32be();
        if (!count) return true;
        walk_boxes(iinf.content, c.pos(), [&](const Box& infe) {
            if (infe.type != "infe") return false;
            std::string_view b = infe.content;
            // Only infe versions 2 and above carry item_type; earlier ones are passed over.
            if (b.empty() || std::uint8_t(b[0]) < 2) return false;
            std::size_t at = 4;
            // Version 2 layout after version and flags: 16-bit item_ID at 4, 16-bit protection
            // index at 6, item_type at 8. Later versions use a 32-bit item_ID, moving item_type to
            // 10.
            if (std::uint8_t(b[0]) == 2) {
                auto item = read_be_uint(b, at, 2);
                if (item && b.size() >= 12 && b.substr(8, 4) == "Exif") id = std::uint32_t(*item);
            } else {
                auto item = read_be_uint(b, at, 4);
                if (item && b.size() >= 14 && b.substr(10, 4) == "Exif") id = std::uint32_t(*item);
            }
            return id.has_value();
        });
        return true;  // the first iinf decides
    });
    return id;
}

struct ItemPlace {
    unsigned method = 0;
    std::uint64_t base = 0;
    bool has_extent = false;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Parses the first iloc box in meta and returns the placement of item `wanted`: construction
// method, base offset, and the offset and length of its first extent. Empty when there is no iloc,
// the table is malformed, or the item is absent or beyond the first 20000 entries.
std::optional<ItemPlace> locate_item(std::string_view meta, std::uint32_t wanted) {
    std::optional<ItemPlace> found;
    walk_boxes(meta, 4, [&](const Box& iloc) {
        if (iloc.type != "iloc") return false;
        std::string_view b = iloc.content;
        util::ByteCursor c(b);
        auto version = c.u8();
        if (!version || *version > 2 || !c.skip(3)) return true;
        auto sizes = c.u8(), sizes2 = c.u8();
        if (!sizes || !sizes2) return true;
        // The first size byte packs offset_size and length_size as high and low nibbles, the
        // second base_offset_size and, in versions 1 and 2, index_size; in version 0 that low
        // nibble is ignored and index_size is 0.
        unsigned offset_size = *sizes >> 4, length_size = *sizes & 15, base_size = *sizes2 >> 4;
        unsigned index_size = (*version == 1 || *version == 2) ? (*sizes2 & 15) : 0;
        // Version 2 widens both the item count and the item IDs to 32 bits.
        unsigned id_width = *version == 2 ? 4 : 2;
        std::size_t pos = c.pos();
        auto count = read_be_uint(b, pos, id_width);
        if (!count) return true;
        // Sizes other than 0, 2, 4, 8 stop the walk.
        for (unsigned w : {offset_size, length_size, base_size, index_size})
            if (w != 0 && w != 2 && w != 4 && w != 8) return true;
        bool empty_extents = offset_size == 0 && length_size == 0 && index_size == 0;
        std::uint64_t items = std::min<std::uint64_t>(*count, k_iloc_items);
        // Entries have no per-item length, so every item's fields are consumed even when its ID
        // does not match; running out of bytes abandons the whole table.
        for (std::uint64_t i = 0; i < items; ++i) {
            auto id = read_be_uint(b, pos, id_width);
            if (!id) return true;
            ItemPlace place;
            if (*version == 1 || *version == 2) {
                auto m = read_be_uint(b, pos, 2);
                if (!m) return true;
                // Only the low four bits of this 16-bit field are kept as the construction method.
                place.method = unsigned(*m & 15);
            }
            auto dref = read_be_uint(b, pos, 2);
            auto base = dref ? read_be_uint(b, pos, base_size) : std::nullopt;
            auto extents = base ? read_be_uint(b, pos, 2) : std::nullopt;
            if (!extents) return true;
            place.base = *base;
            if (*extents > 0) place.has_extent = true;
            // Extents of three empty fields take no bytes: there is nothing to walk.
            std::uint64_t walk = empty_extents ? 0 : *extents;
            for (std::uint64_t e = 0; e < walk; ++e) {
                auto index = read_be_uint(b, pos, index_size);
                auto off = index ? read_be_uint(b, pos, offset_size) : std::nullopt;
                auto len = off ? read_be_uint(b, pos, length_size) : std::nullopt;
                if (!len) return true;
                // Only the first extent is kept; later extents are read just to reach the next
                // item.
                if (e == 0) {
                    place.offset = *off;
                    place.length = *len;
                }
            }
            if (*id == wanted) {
                found = place;
                return true;
            }
        }
        return true;
    });
    return found;
}

}  // namespace

Result<std::optional<std::string>> find_riff_exif(const MediaFile& file) {
    std::optional<std::string> found;
    auto walked = for_each_riff_chunk(
        file, k_chunk_steps,
        [&](std::string_view code, std::uint64_t off, std::uint32_t len) -> Result<bool> {
            if (code != "EXIF") return false;
            auto block = read_media_at(file, off + 8, std::min<std::uint64_t>(len, k_block_max));
            if (!block) return fail(block.error());
            if (std::string_view(*block).starts_with(k_exif_sig)) block->erase(0, 6);
            found = std::move(*block);
            return true;
        });
    if (!walked) return fail(walked.error());
    return found;
}

// Walks up to 64 top-level boxes from the file start to the first meta box and loads its content,
// at most 4 MiB. It then resolves the Exif item through iinf and iloc and reads that item from the
// file. Structural problems give an empty optional, and only read errors fail.
Result<std::optional<std::string>> find_heif_exif(const MediaFile& file) {
    std::optional<std::string> none;
    std::uint64_t off = 0;
    std::string meta;
    bool have_meta = false;
    for (int i = 0; i < k_top_boxes && !have_meta; ++i) {
        // 16 bytes cover both the short header and the 64-bit size form.
        auto h = read_media_at(file, off, 16);
        if (!h) return fail(h.error());
        if (h->size() < 8) return none;
        util::ByteCursor c(*h);
        std::uint32_t size32 = *c.u32be();
        std::string_view type = *c.take(4);
        std::uint64_t size = size32, header = 8;
        if (size32 == 1) {
            auto big = c.u64be();
            if (!big) return none;
            size = *big;
            header = 16;
        } else if (size32 == 0) {
            auto fsize = media_file_size(file);
            if (!fsize) return fail(fsize.error());
            // A size of 0 means the box runs to the end of the file.
            size = *fsize > off ? *fsize - off : 0;
        }
        if (size < header) return none;
        if (type == "meta") {
            auto content = read_media_at(file, off + header, std::min(size - header, k_block_max));
            if (!content) return fail(content.error());
            meta = std::move(*content);
            have_meta = true;
            break;
        }
        // A box running to the end of the file is the last one, and a size that wraps the offset
        // is malformed; neither lets the walk continue.
        if (size32 == 0 || off + size < off) return none;
        off += size;
    }
    if (!have_meta || meta.size() < 4) return none;
    auto id = exif_item_id(meta);
    if (!id) return none;
    auto place = locate_item(meta, *id);
    // Only an item stored at a file offset (construction method 0) is read.
    if (!place || place->method != 0 || !place->has_extent) return none;
    // The item's file position is its base offset plus its first extent offset; the next check
    // rejects a sum that wrapped.
    std::uint64_t at = place->base + place->offset;
    if (at < place->base) return none;
    auto item = read_media_at(file, at, std::min(place->length, k_block_max));
    if (!item) return fail(item.error());
    std::size_t pos = 0;
    // The item starts with a 32-bit big-endian count of bytes to skip before the TIFF header.
    // Example: a skip of 6 passes over an "Exif\0\0" prefix, so the returned block starts at byte
    // 10 of the item.
    auto skip = read_be_uint(*item, pos, 4);
    if (!skip || *skip > item->size() - 4) return none;
    return std::optional<std::string>(item->substr(4 + std::size_t(*skip)));
}

// Returns the entries whose tag is in `wanted`, in directory order, with ASCII values as text and
// other supported types as up to 32 numbers. Offsets count from the TIFF header at offset 0 of the
// windows, and anything no window holds is skipped silently.
std::vector<IfdEntry> read_tiff_ifd(std::span<const MediaWindow> windows, ByteOrder order,
                                    std::uint64_t offset, std::span<const std::uint16_t> wanted) {
    std::vector<IfdEntry> out;
    const char* count_at = window_view(windows, offset, 2);
    if (!count_at) return out;
    // At most 1024 entries are read, whatever the stored count says.
    std::uint32_t count = std::min<std::uint32_t>(get16(count_at, order), k_ifd_entries);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each entry is 12 bytes after the 2-byte count: tag, type, value count, then a 4-byte
        // value or value offset. Example: entry 3 of a directory at 8 starts at 8 + 2 + 36 = 46.
        std::uint64_t entry = offset + 2 + 12ull * i;
        if (entry < offset) break;
        const char* head = window_view(windows, entry, 4);
        // An entry whose tag and type no window holds is skipped, but one whose count field is
        // missing ends the directory.
        if (!head) continue;
        const char* count_p = window_view(windows, entry + 4, 4);
        if (!count_p) break;
        std::uint16_t tag = get16(head, order), type = get16(head + 2, order);
        if (std::find(wanted.begin(), wanted.end(), tag) == wanted.end()) continue;
        unsigned size = type_size(type);
        if (size == 0) continue;
        std::uint64_t n = get32(count_p, order);
        // n is below 2^32 and size at most 8, so the product fits in 64 bits.
        std::uint64_t total = n * size;
        std::uint64_t value_off = entry + 8;
        // Values of four bytes or less sit inline at entry + 8; larger ones live at the 32-bit
        // offset stored there. Example: three SHORTs take 6 bytes, so they are read from that
        // offset.
        if (total > 4) {
            const char* ptr = window_view(windows, entry + 8, 4);
            if (!ptr) continue;
            value_off = get32(ptr, order);
        }
        // All `total` bytes must lie in one window, even though only the first 32 numbers are
        // kept.
        const char* value = window_view(windows, value_off, total);
        if (!value) continue;
        if (type == 2) {
            out.push_back({tag, ascii_text(std::string_view(value, std::size_t(total)))});
            continue;
        }
        std::vector<double> numbers;
        std::size_t keep = std::size_t(std::min<std::uint64_t>(n, k_values_max));
        numbers.reserve(keep);
        for (std::size_t k = 0; k < keep; ++k)
            numbers.push_back(read_number(value + k * size, type, order));
        out.push_back({tag, std::move(numbers)});
    }
    return out;
}

// Formats with a fixed number of decimals, then drops trailing zeros and a bare point: 2.80 with 1
// decimal gives "2.8", and 4.0 gives "4".
std::string format_decimal(double v, int decimals) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    // Only strings with a point are stripped; without this check "250" would lose its zero and
    // read "25".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    // A negative value that rounds to zero (an altitude of 0 below sea level, a latitude of 0
    // south) would read "-0".
    if (s == "-0") s = "0";
    return s;
}

namespace {

// Returns the first entry with the tag, so a duplicate later in the directory is ignored.
const IfdEntry* find_tag(const std::vector<IfdEntry>& ifd, std::uint16_t tag) {
    for (const IfdEntry& e : ifd)
        if (e.tag == tag) return &e;
    return nullptr;
}

// An empty string counts as absent, as does an entry under the tag holding numbers.
std::optional<std::string> text_of(const std::vector<IfdEntry>& ifd, std::uint16_t tag) {
    const IfdEntry* e = find_tag(ifd, tag);
    if (!e) return std::nullopt;
    const auto* s = std::get_if<std::string>(&e->value);
    if (!s || s->empty()) return std::nullopt;
    return *s;
}

// The first number of the entry's Numbers list.
std::optional<double> number_of(const std::vector<IfdEntry>& ifd, std::uint16_t tag) {
    const IfdEntry* e = find_tag(ifd, tag);
    if (!e) return std::nullopt;
    const auto* v = std::get_if<std::vector<double>>(&e->value);
    if (!v || v->empty()) return std::nullopt;
    return v->front();
}

// Drops infinities and NaN, such as a rational with a zero denominator.
std::optional<double> finite_of(const std::vector<IfdEntry>& ifd, std::uint16_t tag) {
    auto v = number_of(ifd, tag);
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

std::optional<double> positive_of(const std::vector<IfdEntry>& ifd, std::uint16_t tag) {
    auto v = finite_of(ifd, tag);
    if (v && *v > 0) return v;
    return std::nullopt;
}

// Truncated toward zero into an unsigned 32-bit integer, saturating at both ends.
std::uint32_t to_u32(double v) {
    // NaN also fails v > 0 and maps to 0.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return std::uint32_t(v);
}

// Reads the EXIF Flash bits: bit 5 means no flash function, bits 3–4 give the mode (0 none shown,
// 1 On, 2 Off, 3 Auto), bit 0 whether it fired, bit 6 red-eye reduction. Example: 0x19 has mode 3
// and bit 0 set, giving "Auto, fired"; 0 gives "Did not fire".
std::string flash_text(std::uint32_t f) {
    if (f & 0x20) return "No flash function";
    static constexpr std::string_view modes[] = {"", "On, ", "Off, ", "Auto, "};
    std::string s(modes[(f >> 3) & 3]);
    s += (f & 1) ? "fired" : "did not fire";
    if (f & 0x40) s += ", red-eye reduction";
    // With no mode prefix the text starts with a lowercase word, which is capitalized here.
    if (s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 32);
    return s;
}

// Values 1–8 map to the eight EXIF orientation names; any other value is shown as its number.
std::string orientation_text(std::uint32_t o) {
    static constexpr std::string_view names[] = {"Horizontal (normal)",
                                                 "Mirror horizontal",
                                                 "Rotate 180",
                                                 "Mirror vertical",
                                                 "Mirror horizontal and rotate 270 CW",
                                                 "Rotate 90 CW",
                                                 "Mirror horizontal and rotate 90 CW",
                                                 "Rotate 270 CW"};
    if (o >= 1 && o <= 8) return std::string(names[o - 1]);
    return fmt::format("{}", o);
}

// Codes other than these three are shown as their number.
std::string color_space_text(std::uint32_t c) {
    if (c == 1) return "sRGB";
    if (c == 2) return "Adobe RGB";
    if (c == 65535) return "Uncalibrated";
    return fmt::format("{}", c);
}

// Degrees from a GPS coordinate (degrees, minutes, seconds) and its reference letter.
std::optional<double> gps_coordinate(const std::vector<IfdEntry>& gps, std::uint16_t value_tag,
                                     std::uint16_t ref_tag, char negative, double limit) {
    // Example: degrees 40, minutes 26 and seconds 46.3 give 40 + 0.433333 + 0.012861 = 40.446194,
    // negated when the reference starts with 'S'. Missing or non-finite minutes and seconds count
    // as 0, but non-finite degrees reject the coordinate.
    const IfdEntry* e = find_tag(gps, value_tag);
    if (!e) return std::nullopt;
    const auto* v = std::get_if<std::vector<double>>(&e->value);
    if (!v || v->empty() || !std::isfinite((*v)[0])) return std::nullopt;
    double deg = (*v)[0];
    double min = v->size() > 1 && std::isfinite((*v)[1]) ? (*v)[1] / 60 : 0;
    double sec = v->size() > 2 && std::isfinite((*v)[2]) ? (*v)[2] / 3600 : 0;
    double value = deg + min + sec;
    if (auto ref = text_of(gps, ref_tag); ref && (*ref)[0] == negative) value = -value;
    // Values beyond the limit (90 for latitude, 180 for longitude) are rejected, not clamped.
    if (!std::isfinite(value) || std::fabs(value) > limit) return std::nullopt;
    return value;
}

// Appends "label":"text" through util::append_json_string, preceded by a comma unless out still
// holds only the opening brace.
void add_pair(std::string& out, std::string_view label, std::string_view text) {
    out += out.size() > 1 ? "," : "";
    util::append_json_string(out, label);
    out += ':';
    util::append_json_string(out, text);
}

}  // namespace

// The first window must begin with the TIFF header, and offsets in the TIFF data index into the
// windows. Fields appear in the fixed order below, and each is omitted when its tag is missing, of
// the wrong kind or out of range; with no TIFF header the result is "{}".
std::string format_exif(std::span<const MediaWindow> windows) {
    if (windows.empty() || !has_tiff_header(windows[0].bytes)) return "{}";
    ByteOrder order = windows[0].bytes[0] == 'I' ? ByteOrder::little : ByteOrder::big;

    static constexpr std::uint16_t ifd0_tags[] = {0x010F, 0x0110,         0x0112,
                                                  0x0131, k_exif_ifd_tag, k_gps_ifd_tag};
    static constexpr std::uint16_t exif_tags[] = {0x829A, 0x829D, 0x8827, 0x9003, 0x9209, 0x920A,
                                                  0xA001, 0xA002, 0xA003, 0xA405, 0xA434};
    static constexpr std::uint16_t gps_tags[] = {1, 2, 3, 4, 5, 6};

    std::vector<IfdEntry> ifd0, exif, gps;
    // The four bytes at offset 4 hold the offset of IFD0.
    if (const char* p = window_view(windows, 4, 4))
        ifd0 = read_tiff_ifd(windows, order, get32(p, order), ifd0_tags);
    // The sub-directories are reached from IFD0 only: one level, never a chain.
    if (auto off = finite_of(ifd0, k_exif_ifd_tag))
        exif = read_tiff_ifd(windows, order, to_offset(*off), exif_tags);
    if (auto off = finite_of(ifd0, k_gps_ifd_tag))
        gps = read_tiff_ifd(windows, order, to_offset(*off), gps_tags);

    std::string out = "{";
    if (auto t = text_of(ifd0, 0x010F)) add_pair(out, "Make", *t);
    if (auto t = text_of(ifd0, 0x0110)) add_pair(out, "Model", *t);
    if (auto t = text_of(exif, 0xA434)) add_pair(out, "LensModel", *t);
    if (auto t = text_of(exif, 0x9003)) add_pair(out, "DateTimeOriginal", *t);
    // Exposure times of about a quarter second and above are shown in seconds, shorter ones as a
    // reciprocal: 0.5 gives "0.5 s", 0.004 gives "1/250 s".
    if (auto v = positive_of(exif, 0x829A)) {
        add_pair(
            out, "ExposureTime",
            *v >= 0.25001 ? format_decimal(*v, 1) + " s" : "1/" + format_decimal(1 / *v, 0) + " s");
    }
    if (auto v = positive_of(exif, 0x829D)) add_pair(out, "FNumber", "f/" + format_decimal(*v, 1));
    if (auto v = finite_of(exif, 0x8827)) add_pair(out, "ISO", format_decimal(*v, 0));
    if (auto v = positive_of(exif, 0x920A))
        add_pair(out, "FocalLength", format_decimal(*v, 1) + " mm");
    if (auto v = positive_of(exif, 0xA405))
        add_pair(out, "FocalLengthIn35mm", format_decimal(*v, 0) + " mm");
    if (auto v = finite_of(exif, 0x9209)) add_pair(out, "Flash", flash_text(to_u32(*v)));
    if (auto v = finite_of(ifd0, 0x0112))
        add_pair(out, "Orientation", orientation_text(to_u32(*v)));
    if (auto v = positive_of(exif, 0xA002)) add_pair(out, "PixelXDimension", format_decimal(*v, 0));
    if (auto v = positive_of(exif, 0xA003)) add_pair(out, "PixelYDimension", format_decimal(*v, 0));
    if (auto t = text_of(ifd0, 0x0131)) add_pair(out, "Software", *t);
    if (auto v = finite_of(exif, 0xA001)) add_pair(out, "ColorSpace", color_space_text(to_u32(*v)));
    // GPS tags 1–4 are latitude reference, latitude, longitude reference and longitude.
    auto lat = gps_coordinate(gps, 2, 1, 'S', 90);
    auto lon = gps_coordinate(gps, 4, 3, 'W', 180);
    // Coordinates are printed only as a pair, with six decimals, and altitude (tag 6) appears only
    // with them.
    if (lat && lon) {
        add_pair(out, "GPSLatitude", format_decimal(*lat, 6));
        add_pair(out, "GPSLongitude", format_decimal(*lon, 6));
        if (auto alt = finite_of(gps, 6)) {
            double a = *alt;
            // Altitude reference 1 means below sea level, so the altitude is negated.
            if (auto ref = number_of(gps, 5); ref && *ref == 1) a = -a;
            add_pair(out, "GPSAltitude", format_decimal(a, 1));
        }
    }
    out += '}';
    return out;
}

// Picks the container from the head's magic bytes. For TIFF, windows are read around IFD0 and its
// Exif and GPS sub-directories, so format_exif never needs the whole file. For other formats the
// extracted block becomes the only window, at offset 0, because its internal offsets count from
// the block's own start.
Result<std::string> read_exif_file(const MediaFile& file) {
    auto head = read_media_at(file, 0, k_head_len);
    if (!head) return fail(head.error());
    std::string_view h = *head;

    if (has_tiff_header(h)) {
        // A TIFF's directories can lie anywhere in the file: read a window around each one
        // instead of the file itself.
        ByteOrder order = h[0] == 'I' ? ByteOrder::little : ByteOrder::big;
        std::vector<MediaWindow> windows;
        windows.push_back({0, std::move(*head)});
        // Reads an 80 KiB window starting 16 KiB before off, or at 0, unless two bytes at off are
        // already held. Example: off 2,000,000 reads 1,983,616 to 2,065,536. A read past the end
        // of the file adds no window, and that directory is then simply not found.
        auto cover = [&](std::uint64_t off) -> Result<void> {
            if (window_view(windows, off, 2)) return {};
            std::uint64_t start = off < k_window_before ? 0 : off - k_window_before;
            auto bytes = read_media_at(file, start, k_window_len);
            if (!bytes) return fail(bytes.error());
            if (!bytes->empty()) windows.push_back({start, std::move(*bytes)});
            return {};
        };
        const char* p = window_view(windows, 4, 4);
        // A file too short to hold the IFD0 offset still goes through format_exif, which finds no
        // IFD0 and returns "{}".
        if (!p) return format_exif(windows);
        std::uint64_t ifd0 = get32(p, order);
        if (auto r = cover(ifd0); !r) return fail(r.error());
        static constexpr std::uint16_t sub_tags[] = {k_exif_ifd_tag, k_gps_ifd_tag};
        // This first pass only needs the two sub-directory pointers; format_exif reads IFD0 again
        // with its own tag list.
        auto entries = read_tiff_ifd(windows, order, ifd0, sub_tags);
        for (std::uint16_t tag : sub_tags) {
            // Only the first entry of each tag counts, as when formatting; this also keeps the
            // number of windows at three.
            if (auto off = finite_of(entries, tag))
                if (auto r = cover(to_offset(*off)); !r) return fail(r.error());
        }
        return format_exif(windows);
    }
    if (h.size() < 2) return std::string("{}");

    std::optional<std::string> block;
    // JPEG is recognised by the SOI marker FF D8 and searched only inside the head, so an APP1
    // segment beyond the first 1 MiB is not found; the view is copied into an owned string for the
    // window.
    if (std::uint8_t(h[0]) == 0xFF && std::uint8_t(h[1]) == 0xD8) {
        if (auto b = find_jpeg_exif(h)) block = std::string(*b);
    } else if (h.starts_with(k_png_sig)) {
        auto b = find_png_exif(file);
        if (!b) return fail(b.error());
        block = std::move(*b);
    } else if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") {
        auto b = find_riff_exif(file);
        if (!b) return fail(b.error());
        block = std::move(*b);
    } else if (h.size() >= 8 && h.substr(4, 4) == "ftyp") {
        auto b = find_heif_exif(file);
        if (!b) return fail(b.error());
        block = std::move(*b);
    }
    // Unknown formats and files without an EXIF block both give "{}".
    if (!block) return std::string("{}");
    MediaWindow w{0, std::move(*block)};
    return format_exif(std::span<const MediaWindow>(&w, 1));
}

// Open and read failures are passed on; otherwise the result is the JSON text, "{}" when nothing
// is found.
Result<std::string> read_exif(std::string_view path) {
    auto file = open_media(path);
    if (!file) return fail(file.error());
    return read_exif_file(*file);
}

}  // namespace kiv::image
