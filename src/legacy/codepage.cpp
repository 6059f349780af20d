/*
 * Builds tables that turn bytes of legacy code pages into Unicode, converting through iconv once
 * per page. CodePage::get accepts only a fixed list of page numbers, builds a page on first
 * request through CodePageBuilder and caches it in a map under a mutex, so later callers share one
 * table. The builder fills single_ for every byte and, for each byte iconv reports as an
 * unfinished lead, a 256-entry lead_ row of two-byte results. for_charset turns a charset number
 * into a page number for get, with 0 for unknown.
 */
#include "legacy/codepage.h"

#include <fmt/format.h>
#include <iconv.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace kiv::legacy {

struct CodePageBuilder {
    // Decodes `in` as one character through `cd`; U+FFFD when it does not form exactly one.
    // `incomplete` tells a byte that needs a trail byte.
    static char32_t one(iconv_t cd, const unsigned char* in, std::size_t n, bool* incomplete) {
        char32_t out[4];
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
        std::size_t left = n;
        char* dst = reinterpret_cast<char*>(out);
        std::size_t room = sizeof out;
        // Resets the conversion state so an earlier failed or partial call cannot affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        // EINVAL means the input ended mid-character, which marks a lead byte; other failures do
        // not.
        if (incomplete) *incomplete = r == std::size_t(-1) && errno == EINVAL;
        // Pages that compose (1258) hold a character back until the end of the input.
        if (r != std::size_t(-1)) iconv(cd, nullptr, nullptr, &dst, &room);
        // out has room for four UTF-32 units; input giving two characters, or none, yields a count
        // other than 1 and so U+FFFD.
        const std::size_t got = (sizeof out - room) / sizeof(char32_t);
        if (r == std::size_t(-1) || left != 0 || got != 1) return U'\uFFFD';
        return out[0];
    }

    static std::unique_ptr<CodePage> build(std::uint32_t number) {
        // Page 10000 is requested from iconv as MACINTOSH; every other number becomes CP followed
        // by the number, such as CP1252.
        const std::string name = number == 10000 ? "MACINTOSH" : fmt::format("CP{}", number);
        iconv_t cd = iconv_open("UTF-32LE", name.c_str());
        // When iconv lacks the page the result is nullptr, which get caches like a built page.
        if (cd == iconv_t(-1)) return nullptr;
        auto page = std::make_unique<CodePage>();
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned char byte = static_cast<unsigned char>(b);
            bool incomplete = false;
            // Bytes below 0x80 are taken as ASCII without asking iconv, so none of them ever gets
            // a lead row.
            page->single_[b] = b < 0x80 ? char32_t(b) : one(cd, &byte, 1, &incomplete);
            if (!incomplete) continue;
            // Each lead byte costs 256 two-byte conversions and a 1024-byte row; pairs that do not
            // form one character hold U+FFFD.
            auto row = std::make_unique<std::array<char32_t, 256>>();
            for (unsigned t = 0; t < 256; ++t) {
                const unsigned char two[2] = {byte, static_cast<unsigned char>(t)};
                (*row)[t] = one(cd, two, 2, nullptr);
            }
            page->lead_[b] = std::move(row);
        }
        iconv_close(cd);
        return page;
    }
};

const CodePage* CodePage::get(std::uint32_t number) {
    static std::mutex mu;
    static std::map<std::uint32_t, std::unique_ptr<CodePage>> pages;  // never freed: shared
    // Only the pages documents name: a file naming thousands of numbers builds nothing more.
    switch (number) {
        case 437:
        case 850:
        case 866:
        case 874:
        case 932:
        case 936:
        case 949:
        case 950:
        case 1250:
        case 1251:
        case 1252:
        case 1253:
        case 1254:
        case 1255:
        case 1256:
        case 1257:
        case 1258:
        case 1361:
        case 10000:
            break;
        default:
            return nullptr;
    }
    std::lock_guard lock(mu);
    auto it = pages.find(number);
    // A nullptr from build is stored too, so an unavailable page is not rebuilt on each call;
    // entries are never erased, so returned pointers stay valid.
    if (it == pages.end()) it = pages.emplace(number, CodePageBuilder::build(number)).first;
    return it->second.get();
}

// Unlisted charsets return 0, which get then rejects with nullptr.
std::uint32_t CodePage::for_charset(std::int64_t charset) {
    switch (charset) {
        case 0:
            return 1252;
        case 77:
            return 10000;
        case 128:
            return 932;
        case 129:
            return 949;
        case 130:
            return 1361;
        case 134:
            return 936;
        case 136:
            return 950;
        case 161:
            return 1253;
        case 162:
            return 1254;
        case 163:
            return 1258;
        case 177:
            return 1255;
        case 178:
            return 1256;
        case 186:
            return 1257;
        case 204:
            return 1251;
        case 222:
            return 874;
        case 238:
            return 1250;
        case 255:
            return 850;
        default:
            return 0;
    }
}

}  // namespace kiv::legacy
