// The Markdown usage report (`kiv --report [DAYS]`), read from the usage log's folder. Pure
// apart from reading the folder; safe from any thread; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::trace {

// The raw value of field `name` in one log line: the text between the quotes of a string value
// (escapes left as written; no closing quote: the rest of the line), else the text up to the
// next "," or "}". Nothing when the line has no "\"name\":".
std::optional<std::string_view> read_log_field(std::string_view line, std::string_view name);

// The earliest event time of a report over the last `days` days: now - days * 86,400,000,
// floored at 0.
std::uint64_t report_earliest(std::uint64_t now_ms, std::uint64_t days);

// The whole report over the events of `traces_folder` whose t is at least `earliest_ms`,
// ending with a newline; "Nothing logged yet." when there are none.
std::string usage_report(std::string_view traces_folder, std::uint64_t earliest_ms);

// The same over log texts already read, in file order (for fuzzing and tests); texts that are
// not valid UTF-8 are skipped as unreadable files are.
std::string usage_report_from_texts(std::string_view traces_folder,
                                    std::span<const std::string_view> texts,
                                    std::uint64_t earliest_ms);

}  // namespace kiv::trace
