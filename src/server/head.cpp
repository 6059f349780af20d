// What a request head shows, read with Beast's parser: the accept thread's look at the heads it
// holds (whole, showing the credential, or to be refused there and then), and the request and
// refusals that a connection's thread makes of a head as well.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <stdexcept>

#include "server/http_beast.h"
#include "util/ascii.h"

namespace kiv::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;

std::size_t empty_lines(std::string_view bytes) {
    std::size_t i = 0;
    for (;;) {
        if (i < bytes.size() && bytes[i] == '\n')
            i += 1;
        else if (i + 1 < bytes.size() && bytes[i] == '\r' && bytes[i + 1] == '\n')
            i += 2;
        else
            return i;
    }
}

Request make_request(const http::request_header<>& head) {
    Request r;
    r.method = std::string(head.method_string());
    r.target = std::string(head.target());
    for (const auto& f : head)
        r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    constexpr std::string_view scheme = "http://";
    if (!util::ascii_istarts_with(r.target, scheme)) return r;
    const std::string_view rest = std::string_view(r.target).substr(scheme.size());
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    std::string authority(rest.substr(0, end));
    std::string path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (!path.starts_with('/')) path.insert(0, "/");
    std::erase_if(r.headers, [](const Header& h) { return util::ascii_iequal(h.name, "host"); });
    r.headers.insert(r.headers.begin(), {"Host", std::move(authority)});
    r.target = std::move(path);
    return r;
}

bool is_malformed(const beast::error_code& ec) {
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec.category() == beast::error_code(http::error::bad_target).category();
}

std::optional<Refusal> head_refusal(const beast::error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return head_too_large();
    if (ec == http::error::body_limit) return body_too_large();
    if (is_malformed(ec)) return malformed_request();
    return std::nullopt;
}

bool method_allowed(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// Follows a head as its pieces come in, keeping nothing of what it parses: Beast's parser is
// given only the bytes it has not taken yet, as when a connection thread reads a head piece by
// piece, so a head sent in many pieces costs what it would cost in one.
class HeadWatch final : public http::basic_parser<true> {
  public:
    // Beast 1.74 takes a body limit of none for a limit of nothing: every declared length
    // would be too large.
    HeadWatch(std::size_t limit, std::uint64_t body_limit_bytes) {
        header_limit(std::uint32_t(limit));
        body_limit(body_limit_bytes);
    }

  private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                         beast::error_code&) override {}
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view,
                       beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

namespace {

using Look = HeldHead::Look;

Look refused(Refusal r) {
    return {Look::refused, std::move(r)};
}

// A whole head (after the empty lines before it), parsed as its thread would parse it: what
// that thread would refuse is refused here, and any other head shows the credential or not.
Look look_at_head(const HttpServer::Impl& impl, std::string_view bytes) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(std::uint32_t(impl.limits.max_head_bytes));
    parser.body_limit(impl.limits.max_body_bytes);
    beast::error_code ec;
    try {
        parser.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    } catch (const std::length_error&) {
        return refused(head_too_large());  // a field too large for Beast
    } catch (const std::exception&) {
        return refused(malformed_request());
    }
    if (parser.is_header_done()) {
        const Request request = make_request(parser.get());
        if (!method_allowed(request.method)) return refused(method_not_allowed());
        return {impl.trust_check(request) ? Look::trusted : Look::untrusted, {}};
    }
    if (auto r = head_refusal(ec)) return refused(std::move(*r));
    return {Look::untrusted, {}};
}

}  // namespace

HeldHead::HeldHead() = default;
HeldHead::HeldHead(HeldHead&&) noexcept = default;
HeldHead::~HeldHead() = default;

HeldHead::Look HeldHead::look(const HttpServer::Impl& impl, bool full) {
    const std::string_view all(bytes);
    const std::size_t limit = impl.limits.max_head_bytes;
    if (!watch) {
        // A lone "\r" may still begin an empty line. Empty lines count toward the limit, as
        // a connection's thread counts them.
        lead += empty_lines(all.substr(lead));
        if (lead > limit) return refused(head_too_large());
        const std::size_t left = all.size() - lead;
        if (left == 0 || (left == 1 && all[lead] == '\r'))
            return {full ? Look::untrusted : Look::incomplete, {}};
        watch = std::make_unique<HeadWatch>(limit, impl.limits.max_body_bytes);
    }
    beast::error_code ec;
    try {
        fed += watch->put(
            boost::asio::const_buffer(all.data() + lead + fed, all.size() - lead - fed), ec);
    } catch (const std::exception&) {
        return {Look::untrusted, {}};
    }
    // The whole head is here: it is read once more, to look for the credential. It is
    // never looked at again: its thread reads it.
    if (watch->is_header_done()) {
        Look head = look_at_head(impl, all.substr(lead));
        if (head.kind == Look::incomplete) head.kind = Look::untrusted;
        return head;
    }
    if (ec == http::error::need_more) return {full ? Look::untrusted : Look::incomplete, {}};
    // A head too large or malformed is answered here and then, whatever it shows: it costs
    // neither a thread nor a wait for the pool.
    if (auto r = head_refusal(ec)) return refused(std::move(*r));
    return {Look::untrusted, {}};
}

}  // namespace kiv::server
