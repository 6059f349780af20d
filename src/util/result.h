// Failures are values: a Result holds either the value or the error text "area: detail".
#pragma once

#include <expected>
#include <string>

namespace kiv {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

// Makes the error side of a Result from any text.
inline Error fail(std::string text) {
    return Error(std::move(text));
}

}  // namespace kiv
