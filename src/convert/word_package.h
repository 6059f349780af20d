// Word packages under another name: a .docx renamed to .doc, .rtf or .odt (or saved so by a tool)
// is a zip like an OpenDocument file, and the old word-processor reader would answer that it has
// no content.xml. The document routes ask this first and hand such files to the Word package
// converter. Reads the zip's directory only; safe from any thread.
#pragma once

#include <string>

namespace kiv::convert {

// True when the file is a zip whose main part is a WordprocessingML document: it holds
// word/document.xml, or the package's own relationships name a main part under word/ that is
// there.
bool is_word_package(const std::string& path);

}  // namespace kiv::convert
