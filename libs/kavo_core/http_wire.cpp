// The HTTP client's shared helpers and its plain exchange (Beast's read path for a bare TCP
// stream); the TLS exchange is in http_tls.cpp.
#include "kavo_core/http_wire.hpp"

#include "kavo_core/text.hpp"

namespace kavo_core::http::wire {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

Error os_cause(const boost::system::error_code& ec) { return Error(ec.message()); }

std::string host_port(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

std::string host_header(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + u.host + "]" : u.host;
    if (u.port != (u.tls ? 443 : 80)) h += ":" + std::to_string(u.port);
    return h;
}

Result<Response> total_timeout(const Url& url, const Settings& settings) {
    return fail(Error("在 " + std::to_string(settings.total_limit.count()) + " 毫秒内未完成")
                    .with_context(host_port(url))
                    .with_context("HTTP 请求超时"));
}

std::optional<Result<Response>> timed_out(const Limits& limits, const Url& url, const Settings& settings) {
    if (limits.total_expired) return total_timeout(url, settings);
    if (limits.connect_expired)
        return fail(Error("在 " + std::to_string(settings.connect_limit.count()) + " 毫秒内未连上")
                        .with_context(host_port(url))
                        .with_context("HTTP 连接超时"));
    return std::nullopt;
}

bool asks_to_close(const Request& req) {
    for (const auto& h : req.headers) {
        if (!iequals(h.name, "Connection")) continue;
        // A list of tokens: "close" anywhere in it counts.
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = std::min(rest.find(','), rest.size());
            if (iequals(text::trim(rest.substr(0, comma)), "close")) return true;
            rest = rest.substr(std::min(comma + 1, rest.size()));
        }
    }
    return false;
}

void Conn::close() {
    if (!lowest) return;
    boost::system::error_code ec;
    lowest->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    lowest->close();
}

Conn plain_conn(boost::beast::tcp_stream&& stream) {
    auto owned = std::make_shared<boost::beast::tcp_stream>(std::move(stream));
    Conn c;
    c.lowest = owned.get();
    c.stream = std::move(owned);
    return c;
}

kavo_core::Awaitable<Outcome> plain_exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                             const Settings& settings) {
    return write_and_read(*conn.lowest, url, req, limits, settings);
}

}  // namespace kavo_core::http::wire
