// The display texts of the error codes that the binary workbook formats (BIFF8 and BIFF12)
// store in error cells.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::sheet {

// "#DIV/0!" for 0x07 and so on; "#ERR!" for codes no spreadsheet program writes.
inline std::string_view excel_error_text(std::uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
        default:
            return "#ERR!";
    }
}

}  // namespace kiv::sheet
