// What the HTTP layer's two Beast translation units (head.cpp, connection.cpp) share: a parsed
// head as the request threads see it, and the answer to a head that cannot be taken. Included
// by those two files only, so that Beast is compiled twice and no more.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>

#include "server/http_internal.h"

namespace kiv::server {

// The request as the request threads see it. An absolute-form target ("http://host:port/path")
// becomes its path, and its authority the one Host, as HTTP has a server read it: Host fields
// sent beside it are ignored.
Request make_request(const boost::beast::http::request_header<>& head);

// A parse error of the client's bytes (a bad head, a bad chunk size, a trailer too large), as
// opposed to a connection that ended or timed out, which closes without an answer.
bool is_malformed(const boost::beast::error_code& ec);

// The answer to an error while a head is read: too large (431, also for a field too large for
// Beast), a declared body too large (413, seen with the head) or malformed (400); nothing for a
// connection that ended or timed out.
std::optional<Refusal> head_refusal(const boost::beast::error_code& ec);

// Only GET and HEAD are served. Method names are case-sensitive: "head" is no HEAD, and
// answering it with a body would leave a client that took it for one reading that body as its
// next answer.
bool method_allowed(std::string_view method);

}  // namespace kiv::server
