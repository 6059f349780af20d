#include "util/link.h"

#include "util/encode.h"

namespace kiv::util {

std::string raw_url(std::string_view token, std::string_view path) {
    std::string out = "/api/raw?t=";
    out += token;
    out += "&p=";
    // The bytes themselves: the server takes p as bytes, so a name that is not UTF-8 still
    // opens.
    out += percent_encode(path);
    return out;
}

std::string zipentry_url(std::string_view token, std::string_view package, std::string_view entry) {
    std::string out = "/api/zipentry?t=";
    out += token;
    out += "&p=";
    out += percent_encode(package);
    out += "&e=";
    out += percent_encode(entry);
    return out;
}

LinkMaker raw_link(std::string token) {
    return [token = std::move(token)](std::string_view path) { return raw_url(token, path); };
}

LinkMaker zipentry_link(std::string token, std::string package) {
    return [token = std::move(token), package = std::move(package)](std::string_view entry) {
        return zipentry_url(token, package, entry);
    };
}

}  // namespace kiv::util
