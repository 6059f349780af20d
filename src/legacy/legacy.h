// The own reader of old word-processor files: a path to one HTML fragment. The format is
// recognised by content: an RTFD package (a folder holding TXT.rtf), a Word 97-2003 file (OLE2
// compound file), RTF, or OpenDocument text (zip); only when the content is none of these does
// the extension choose the error text. Reads the file, writes nothing, keeps no state: safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kiv::legacy {

// HTML, or an error text with the area "doc", "rtf", "rtfd" or "odt". An empty file gets
// empty_file_text.
Result<std::string> convert_legacy_doc(std::string_view path);

// "{area}: the file is empty (0 bytes)", the area named by the extension: "rtf", "odt", else
// "doc".
std::string empty_file_text(std::string_view path);

// The whole file, at most `limit` bytes (the size is taken once, before reading; a file that
// grows meanwhile is read up to that size). Errors, each starting with the label:
// "{}: stat: {}", "{}: file is {} bytes, over the {} byte limit", "{}: read: {}".
Result<std::string> read_file_capped(std::string_view path, std::string_view label,
                                     std::uint64_t limit);

}  // namespace kiv::legacy
