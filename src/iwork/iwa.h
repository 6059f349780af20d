// iWork archives (2013 and later): the .iwa files of a package, their chunked Snappy framing,
// the object records inside, and a Protocol Buffers field reader that needs no schema.
//
// The framing (chunk type 0, 24-bit length, one raw Snappy block, no CRC) is not the standard
// Snappy stream format, and every failure needs its own text, so the decompressor is ours.
// Protobuf is read by field number only: wire types 0, 1, 2 and 5; anything malformed or of
// another wire type simply ends the message being read.
//
// Budgets: one .iwa file (or zip entry) is read only up to k_iwa_limit bytes, and the
// decompressed output of all files of one document together never passes k_iwa_limit. A file is
// decoded chunk by chunk as it is read, so only one chunk (at most 16 MiB) of its compressed
// bytes is held at a time. Nothing that a file declares sizes an allocation by itself: a block's
// declared length is compared with what remains, and room is made only for what the block's
// bytes can produce; the output of all files grows in place in one reservation (IwaBuffer),
// never copied or held twice.
//
// Thread safety: pure functions over caller-owned data; an IwaObjectMap belongs to one thread
// while it is loaded and is read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"

namespace kiv::zip {
class Archive;
}

namespace kiv::iwork {

inline constexpr std::uint64_t k_iwa_limit = 268'435'456;

struct IwaObject {
    std::uint32_t type = 0;
    // The object's message bytes: a view into a decompressed stream that the map keeps.
    std::string_view payload;
    // What the archive header declares this object refers to, in stored order.
    std::vector<std::uint64_t> references;
};

// The decompressed output of one document, its files back to back: one reservation of address
// space for the whole budget, made writable in doubling steps as output arrives. It never moves
// (payloads point into it) and is never copied; untouched pages cost no memory, and however many
// files a document has, its output costs a handful of system calls. Move-only; freed with its
// owner.
class IwaBuffer {
  public:
    IwaBuffer() = default;
    IwaBuffer(IwaBuffer&& other) noexcept;
    IwaBuffer& operator=(IwaBuffer&& other) noexcept;
    ~IwaBuffer();

    char* data() const { return data_; }
    // The bytes writable so far.
    std::size_t capacity() const { return writable_; }
    // Makes at least the first `n` bytes writable (`n` is at most k_iwa_limit plus the decoder's
    // slack), the contents kept; false when the system has no memory left.
    bool reserve(std::size_t n);

  private:
    char* data_ = nullptr;
    std::size_t writable_ = 0;
};

struct IwaObjectMap {
    // Each identifier once, in the order it was first stored; every walk over all objects uses it.
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, IwaObject> objects;
    // Bytes decompressed so far for this document, over all its .iwa files.
    std::uint64_t decoded_total = 0;
    // The decompressed streams that the payloads point into, and how much of it they fill.
    IwaBuffer output;
    std::size_t output_used = 0;
    // The .iwa files that are no archive at all and were left out, in reading order: the name
    // (a zip entry's, or the path from the package folder) and the decoder's text.
    struct LeftOut {
        std::string name;
        std::string cause;
    };
    std::vector<LeftOut> left_out;

    const IwaObject* find(std::uint64_t id) const {
        auto it = objects.find(id);
        return it == objects.end() ? nullptr : &it->second;
    }
};

// --- Protocol Buffers fields -------------------------------------------------------------------

struct ProtoField {
    std::uint32_t number = 0;
    std::uint8_t wire = 0;
    // The content of a length-delimited field (wire type 2); absent for the other wire types.
    std::optional<std::string_view> bytes;
    // The varint (0), the 64-bit (1) or 32-bit (5) little-endian value, or the content length (2).
    std::uint64_t value = 0;

    bool numeric() const { return !bytes.has_value(); }
};

// A message and the position of its next field.
struct ProtoCursor {
    std::string_view message;
    std::size_t pos = 0;
};

// Reads a varint of at most 10 bytes from data[pos...]; the number of bytes it took, or 0 when
// it does not end within `data` or within 10 bytes. Bits past the 64th are dropped.
std::size_t read_varint(std::string_view data, std::size_t pos, std::uint64_t& value);

// The next field, or nothing at the end of the message or at a field that is malformed, of an
// unsupported wire type, or runs past the end (the cursor then stays where it was).
std::optional<ProtoField> read_proto_field(ProtoCursor& cursor);

// The value of the first field `number` of wire type 0, 1 or 5, up to the first malformed field.
std::optional<std::uint64_t> first_number(std::string_view message, std::uint32_t number);
// The content of the first length-delimited field `number`.
std::optional<std::string_view> first_message(std::string_view message, std::uint32_t number);

// The identifier a reference message holds: its first numeric field 1.
inline std::optional<std::uint64_t> reference_id(std::string_view ref) {
    return first_number(ref, 1);
}

// Iterates the identifiers stored as references under field N of a message: each non-empty
// length-delimited field N whose first numeric field 1 is present yields that value.
class ReferenceIter {
  public:
    ReferenceIter(std::string_view message, std::uint32_t number)
        : cursor_{message, 0}, number_(number) {}
    std::optional<std::uint64_t> next();

  private:
    ProtoCursor cursor_;
    std::uint32_t number_;
};

// Everything ReferenceIter yields, in order, duplicates kept.
std::vector<std::uint64_t> reference_ids(std::string_view message, std::uint32_t number);

// For each field number of the list in turn, at most one identifier: the reference in the first
// length-delimited field of that number.
std::vector<std::uint64_t> follow_field_path(std::string_view message,
                                             std::initializer_list<std::uint32_t> numbers);

// The first length-delimited field N as UTF-8 (invalid sequences become U+FFFD); "" when none.
std::string first_string_field(std::string_view message, std::uint32_t number);
// All length-delimited fields 3, each decoded as first_string_field does, concatenated: the text
// of a text storage object.
std::string string_field_3(std::string_view message);

// --- Decoding ----------------------------------------------------------------------------------

// Decompresses one raw Snappy block (the varint length already read) of `block` into
// out[start, start + length); `out` has room for length + k_snappy_slack bytes past start.
// Errors: the "snappy: ..." element texts.
inline constexpr std::size_t k_snappy_slack = 16;
Result<void> snappy_block(std::string_view block, char* out, std::size_t length);

// Decompresses one .iwa file and adds its objects to `map` (updating decoded_total). Errors:
// "snappy: ..." and "iwa: ..." texts, unwrapped.
Result<void> decode_iwa_stream(std::string_view bytes, IwaObjectMap& map);

// Appends the .iwa files below `folder` (depth 0 is the Index folder; nothing at depth 5 or
// more), in listing order. Links are followed, but a folder already entered (same device and
// inode) is not entered again, so links back up the tree cost nothing. Errors: "iwork: read
// folder: ...".
Result<void> collect_iwa_files(const std::string& folder, int depth,
                               std::vector<std::string>& list);

// Decodes the entries of a zip file whose names start with `prefix` and end in ".iwa"; other
// entries are not opened (their method or damage does not matter).
Result<void> load_iwa_from_zip(const std::string& zip_path, std::string_view prefix,
                               IwaObjectMap& map);

// Where a zip file keeps its package: "" when it lies at the zip's top (Index/*.iwa or Index.zip
// there), else "Name.pages/" when every entry but macOS's AppleDouble files ("__MACOSX/...")
// lies in one top folder, as in a zip of the package folder.
std::string zip_package_folder(const zip::Archive& archive);

// Every object of the package at `path` (a folder with Index/, a folder with Index.zip, or a
// zip file with either, at its top or in its package folder: see zip_package_folder). A file
// whose bytes are no archive (the decoder's "snappy: " and "iwa: " texts) is left out and listed
// in `left_out`; every other failure ends the load, as does a package of no objects but such
// files (with check_left_out's text).
// A package with a .iwpv2 file is encrypted and refused as password-protected before anything
// is decoded. Errors start with "iwork: ".
Result<IwaObjectMap> load_iwa_objects(const std::string& path);

// "iwork: " + text.
std::string iwork_error_context(std::string_view text);

// For a reader that looked for an object and did not find it (`missed`): when files were left
// out, the object may have been in one of them, and the document fails with
// "iwork: {name}: {cause}" of the first, then "; also not decoded: {name}, {name}" for the others.
Result<void> check_left_out(const IwaObjectMap& map, bool missed);

}  // namespace kiv::iwork
