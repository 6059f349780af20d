/*
 * Byte-level helpers for paths and text that check nothing against the file system, except the
 * bounded fd reader and getcwd. scan_sequence is the one UTF-8 decoder: the lossy copy, the
 * validity check and valid_sequence_length all step through text with it. Components yields a
 * path's parts in order, and compare_paths walks two of them side by side. The White_Space suffix
 * test reuses the prefix test on the last one to three bytes.
 */
#include "util/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kiv::util {
namespace {

// The UTF-8 bytes of U+FFFD, written in place of each ill-formed subpart.
constexpr char k_replacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p (1-4), or 0 with `consumed` set to the length of the
// maximal ill-formed subpart to replace (at least 1). Ranges follow the Unicode table of
// well-formed byte sequences, so overlongs, surrogates and values above U+10FFFF are refused at
// the byte where they become impossible.
std::size_t scan_sequence(const unsigned char* p, const unsigned char* end, std::size_t& consumed) {
    unsigned char c = p[0];
    std::size_t need;
    // Allowed range for the next continuation byte; only the first continuation is narrowed by the
    // lead byte, e.g. after E0 it must be A0..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong ASCII, and a lone continuation byte or F5..FF starts
    // nothing, so these reach the last branch and one byte is replaced.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // E0 80..9F would be overlong and ED A0..BF would encode a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        // F0 80..8F would be overlong and F4 90..BF would go above U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        // A missing or out-of-range byte at index i makes the i bytes before it the maximal
        // subpart; e.g. E2 82 41 gives consumed 2, and the 41 is then scanned again as ASCII.
        if (p + i >= end || p[i] < lo || p[i] > hi) {
            consumed = i;
            return 0;
        }
        // Every continuation byte after the first takes the full 80..BF range.
        lo = 0x80;
        hi = 0xBF;
    }
    return need;
}

// One component of a path, for the component-wise comparisons.
struct Component {
    int rank;  // 0 root, 1 ".", 2 "..", 3 a name
    std::string_view name;
};

class Components {
  public:
    // A leading '/' yields one root part, and a leading "." or "./" one current-folder part, so
    // "./a" differs from "a" while inner "." parts vanish. Only the dot is removed; the slash
    // after it is then skipped as an empty part.
    explicit Components(std::string_view path) : rest_(path) {
        if (!rest_.empty() && rest_[0] == '/') {
            pending_root_ = true;
        } else if (rest_ == "." || rest_.starts_with("./")) {
            pending_cur_ = true;
            rest_.remove_prefix(1);
        }
    }
    bool next(Component& out) {
        if (pending_root_) {
            pending_root_ = false;
            out = {0, {}};
            return true;
        }
        if (pending_cur_) {
            pending_cur_ = false;
            out = {1, {}};
            return true;
        }
        while (!rest_.empty()) {
            std::size_t slash = rest_.find('/');
            std::string_view part = rest_.substr(0, slash);
            // Drops the part and its slash. Empty and "." parts yield nothing, so "/a//b/" and
            // "/a/./b" give the same parts as "/a/b".
            rest_.remove_prefix(slash == std::string_view::npos ? rest_.size() : slash + 1);
            if (part.empty() || part == ".") continue;
            // ".." gets its own rank and is never resolved against the part before it, so
            // "/a/x/../b" stays different from "/a/b".
            out = {part == ".." ? 2 : 3, part};
            return true;
        }
        return false;
    }

  private:
    std::string_view rest_;
    bool pending_root_ = false;
    bool pending_cur_ = false;
};

}  // namespace

// A C string would end at the first NUL and name a shorter path, so such a path is refused.
Result<std::string> to_c_path(std::string_view path) {
    if (std::memchr(path.data(), 0, path.size()) != nullptr)
        return fail(std::string(k_nul_path_text));
    return std::string(path);
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    // run marks the start of bytes not yet copied; well-formed bytes are appended in one piece per
    // run, only when a bad subpart or the end is reached.
    auto run = p;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t n = scan_sequence(p, end, consumed);
        if (n != 0) {
            p += n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), p - run);
        out.append(k_replacement, 3);
        // One U+FFFD per maximal subpart: E2 82 becomes a single replacement, while FF FF becomes
        // two.
        p += consumed;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_lossy_utf8(out, bytes);
    return out;
}

// Judges only the first sequence: 1 for ASCII, 2 to 4 for a well-formed multi-byte character, 0
// for empty or ill-formed input.
std::size_t valid_sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t consumed = 0;
    return scan_sequence(p, p + bytes.size(), consumed);
}

bool is_valid_utf8(std::string_view bytes) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    auto end = p + bytes.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t consumed = 0;
        std::size_t n = scan_sequence(p, end, consumed);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

namespace {

// Byte length of a White_Space character at the start of s, or 0.
std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    // Tab through carriage return (vertical tab and form feed included) and space.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
    // C2 85 is U+0085 and C2 A0 is U+00A0.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;                                             // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Byte length of a White_Space character at the end of s, or 0. Every multi-byte White_Space
// character starts with a lead byte, so a match at the end is always a whole character.
std::size_t white_space_suffix(std::string_view s) {
    // Tries 1, 2, then 3 trailing bytes; text ending E3 80 80 fails at 1 and 2 (a lone
    // continuation byte is never white space) and matches U+3000 at 3.
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (s.size() < n) break;
        if (white_space_prefix(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
}

}  // namespace

std::size_t white_space_length(std::string_view text) {
    return white_space_prefix(text);
}

// Strips repeatedly from each end, so a mixed run of space, U+3000 and tab all goes; text made
// only of white space becomes empty.
std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

int compare_paths(std::string_view a, std::string_view b) {
    Components ca(a), cb(b);
    Component x, y;
    while (true) {
        // When one path runs out first, the longer one is greater, e.g. "/a" sorts before "/a/b".
        bool has_x = ca.next(x), has_y = cb.next(y);
        if (!has_x || !has_y) return has_x ? 1 : has_y ? -1 : 0;
        // Root sorts before ".", before "..", before names, so an absolute path sorts before a
        // relative one at the first part.
        if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
        // Names compare as raw bytes, without case folding.
        if (int c = x.name.compare(y.name); c != 0) return c < 0 ? -1 : 1;
    }
}

bool paths_equal(std::string_view a, std::string_view b) {
    // Byte-equal strings skip the component walk.
    return a == b || compare_paths(a, b) == 0;
}

// 64-bit FNV-1a over the bytes; the shift keeps the top 48 bits, exactly 12 hex digits.
std::string path_hash(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h >>= 16;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(12, '0');
    // Fills from the right, so the most significant digit comes first.
    for (int i = 11; i >= 0; --i, h >>= 4) out[i] = hex[h & 15];
    return out;
}

std::optional<std::string> read_fd_bounded(int fd, std::size_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error fails and EINTR retries. The check runs before appending, so a file of
        // exactly limit bytes is still returned but one byte more gives nullopt.
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

void append_utf8(std::string& out, char32_t cp) {
    // Picks 1 to 4 bytes by magnitude; e.g. U+20AC is below 0x10000 and becomes E2 82 AC.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// The last component the way a path library names it: trailing slashes and "." components
// are ignored; the root, "." and ".." have none.
std::optional<std::string_view> file_name(std::string_view path) {
    // Trailing slashes and "/." are peeled in turn, so "a/b/./" becomes "a/b"; a lone "/" stays,
    // because size > 1 stops the loop, and then has no name.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

}  // namespace

std::string lower_extension(std::string_view path) {
    auto name = file_name(path);
    if (!name) return {};
    std::size_t dot = name->rfind('.');
    // No dot, or only a leading dot as in ".bashrc", means no extension; "a.tar.GZ" gives "gz".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(name->substr(dot + 1));
    // An extension that is not valid UTF-8 counts as none; only ASCII A to Z are folded, other
    // bytes stay.
    if (!util::is_valid_utf8(ext)) return {};
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string absolute_path(std::string path) {
    if (path.starts_with('/')) return path;
    // On failure the relative path comes back unchanged; otherwise the buffer getcwd allocated is
    // freed after the join.
    char* cwd = ::getcwd(nullptr, 0);  // sized to the folder's path
    if (!cwd) return path;
    std::string out = std::string(cwd) + "/" + path;
    std::free(cwd);
    return out;
}

}  // namespace kiv::util
