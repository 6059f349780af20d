// The refined conversion of old word-processor files through LibreOffice's headless converter,
// when it is installed: it keeps more than the own readers (text boxes, headers, formatting)
// but takes seconds. The full document request uses it when it may and the own reader
// otherwise; the metadata answer's "refine" follows the same test.
//
// The converter runs as a child process group with a private profile (never the user's own
// LibreOffice profile, so it runs beside an open LibreOffice), a private output folder, no
// standard input, a time limit and an output limit; past either limit the whole group is
// killed; the group and the folder are also ended when kiv itself ends (util/cleanup.h). The
// profile blocks the links of documents outside trusted locations, so a document's linked
// pictures are never fetched. The document is handed over through a link inside the private
// folder, so nothing is ever written beside it. Conversions run one at a time per profile, across
// processes too (a lock file).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/writer.h"
#include "util/result.h"

namespace kiv::legacy {

// One converter run: the program and its limits, and where its profile and output live.
struct ConverterCall {
    std::string program;  // absolute path of soffice (or a stand-in in tests)
    std::chrono::milliseconds time_limit{60'000};
    std::uint64_t output_limit = k_output_limit;
    std::string profile_dir;  // the private LibreOffice profile
    std::string temp_root;    // the private output folder is made inside
};

// The first of the usual absolute locations of soffice that exists; PATH is never searched.
// KIV_SOFFICE, when set and not empty, replaces the list (a test setting): that absolute path
// when it exists, else none.
std::optional<std::string> find_converter();

// True when neither KIV_NO_LIBREOFFICE nor its first name KIV_NO_TEXTUTIL is exactly "1" and
// find_converter() finds one. Checked at every call; nothing is cached.
bool textutil_available();

// The call for this process: the converter found, profile under the state folder (else the
// per-user temporary folder), output under the per-user temporary folder.
Result<ConverterCall> default_converter_call();

// Converts `path` (a file, or an RTFD folder through its TXT.rtf) to HTML with `call`. The result
// is the HTML file the converter wrote, as UTF-8 with invalid sequences replaced; pictures written
// beside it are dropped, and every picture tag is shown as the own readers' "[image]"
// placeholder. The source must be a regular file (a pipe would hold the converter).
// Conversions run one at a time in this process and hold the profile's lock file
// ("{profile_dir}.lock") against other processes, waiting for it at most the time limit.
// Errors: "doc: {open error}" (such as "doc: not a regular file"), "doc: soffice unavailable:
// {os error}", "doc: soffice failed: {message}" (the converter's own "Error:" lines when it wrote
// any, else its output without the launcher's Java warnings and progress lines; no control
// characters), "doc: converter timed out after 60 s", "doc: converter output over {limit} bytes",
// "doc: temporary folder: {}", "doc: profile lock: {}", "doc: profile settings: {}", "doc: the
// LibreOffice profile stayed busy in another kiv process", util::k_changed_text when the file
// changed before or while the converter ran (the converter is then ended at once).
Result<std::string> convert_with(const ConverterCall& call, std::string_view path);

// The full conversion with `call`: the own reader's password-protected and empty-file errors
// without running the converter; the own reader's error when the converter makes a page without
// text of a file the own reader refuses (an empty .doc); otherwise what convert_with gives.
Result<std::string> refine_with(const ConverterCall& call, std::string_view path);

// The job of the full document request: refine_with(default_converter_call()) when
// textutil_available(), else convert_legacy_doc. Runs on the converter's own lane.
Result<std::string> doc_job(const std::string& path);

// True when the body of `html` holds a character that is not white space (tags, and no-break
// spaces written as entities, do not count).
bool html_has_text(std::string_view html);

// Removes the private folders of conversions ("kiv-convert-*", ours, untouched for three minutes
// and not locked by a running conversion) that a process ending without its cleanup left in
// `temp_root`; without an argument, in the per-user temporary folder.
void remove_stale_conversions(const std::string& temp_root);
void remove_stale_conversions();

}  // namespace kiv::legacy
