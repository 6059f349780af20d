// Link makers: how converted documents address other local files and entries of their own
// package. Readers get a LinkMaker and never learn the token or the address format.
// Pure functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiv::util {

// Takes an absolute file path (raw links) or an entry name (package links); returns an address
// of the local server. Called any number of times; never fails.
using LinkMaker = std::function<std::string(std::string_view)>;

// "/api/raw?t={token}&p={path}": the path's bytes percent-encoded (the server takes p as bytes,
// so a name that is not UTF-8 names its own file).
std::string raw_url(std::string_view token, std::string_view path);
// "/api/zipentry?t={token}&p={package}&e={entry}": the package path's bytes and the entry name,
// both percent-encoded.
std::string zipentry_url(std::string_view token, std::string_view package, std::string_view entry);

// LinkMakers holding copies of what they need.
LinkMaker raw_link(std::string token);
LinkMaker zipentry_link(std::string token, std::string package);

}  // namespace kiv::util
