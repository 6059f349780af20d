// Windows code pages for the RTF reader: the character of a byte, or of a lead and trail byte
// pair in the double-byte pages (932, 936, 949, 950, 1361). Tables are built once per process
// from the C library's converters (iconv) on first use and shared read-only; a code page the
// library does not know gives nothing, and the caller falls back to Windows-1252.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace kiv::legacy {

class CodePage {
  public:
    // The page for a Windows code page number; null when unknown. Thread-safe.
    static const CodePage* get(std::uint32_t number);
    // The code page a font's \fcharsetN names (0 ANSI 1252, 128 Shift-JIS 932, 134 GBK 936 ...);
    // 0 for the charsets that name none (1 "default", 2 symbol) or unknown ones.
    static std::uint32_t for_charset(std::int64_t charset);

    // True when `b` starts a two-byte character.
    bool is_lead(unsigned char b) const { return lead_[b] != nullptr; }
    // The character of a single byte (U+FFFD for a byte the page does not define).
    char32_t single(unsigned char b) const { return single_[b]; }
    // The character of a lead and a trail byte (U+FFFD for a pair the page does not define).
    char32_t pair(unsigned char lead, unsigned char trail) const {
        return lead_[lead] ? (*lead_[lead])[trail] : U'\uFFFD';
    }

  private:
    std::array<char32_t, 256> single_{};
    std::array<std::unique_ptr<std::array<char32_t, 256>>, 256> lead_;
    friend struct CodePageBuilder;
};

}  // namespace kiv::legacy
