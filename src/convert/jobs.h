// Job bodies that choose their reader by the file's first bytes, for routes that take more than
// one format. They run on a converter thread (Converters::defaults).
#pragma once

#include <string>

#include "util/result.h"

namespace kiv::convert {

// The converter job of the presentation route: OLE2 files to the PowerPoint 97-2003 reader
// (ppt/ppt.h), anything else to the PresentationML converter with pictures linked through
// /api/zipentry. An empty file: "ppt: the file is empty (0 bytes)" (.ppt, .pps, .pot), else
// the same with "pptx".
Result<std::string> pptx_job(const std::string& path, const std::string& token);

}  // namespace kiv::convert
