#pragma once
// The HTTP client's own parts, shared by its translation units and by nothing else: the
// request's time limits, a standing connection and the exchange on it. Plain and TLS
// connections both sit behind the byte stream, so Beast's read path is compiled once, in
// http_wire.cpp, rather than once per stream type (each copy cost as much as a whole file).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/budget.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/http_client.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace kavo_core::net {
class ByteStream;
}  // namespace kavo_core::net

namespace kavo_core::http::wire {

bool iequals(std::string_view a, std::string_view b);
Error os_cause(const boost::system::error_code& ec);
// "host:port", IPv6 addresses in brackets.
std::string host_port(const Url& u);
// The Host header's value: the port only when it is not the scheme's own.
std::string host_header(const Url& u);

// What the request's two time limits, and its caller giving up, act on. A limit that runs
// out, or a cancellation, cancels the name lookup and closes the connection, so whatever the
// request is waiting for ends at once; the request then sees `connect_expired`,
// `total_expired` or `cancelled` and reports it.
struct Limits {
    bool connect_expired = false;
    bool total_expired = false;
    bool cancelled = false;
    bool connected = false;  // set up in time: the connect limit no longer applies
    std::shared_ptr<boost::asio::ip::tcp::resolver> resolver;
    boost::asio::ip::tcp::socket* connection = nullptr;  // null before connecting and once the request ends
    // The wait for the descriptor of a new connection, while the request waits for it.
    boost::asio::cancellation_signal* budget_wait = nullptr;

    void cut() {
        if (budget_wait) budget_wait->emit(boost::asio::cancellation_type::terminal);
        if (resolver) resolver->cancel();
        if (connection) {
            boost::system::error_code ignored;
            connection->close(ignored);
        }
    }
};

Result<Response> total_timeout(const Url& url, const Settings& settings);
// The cancellation's error, the connect limit's or the total one's; nothing while the
// request may go on.
std::optional<Result<Response>> timed_out(const Limits& limits, const Url& url, const Settings& settings);
// The error of a request whose caller stopped waiting for it.
Result<Response> cancelled(const Url& url);

// A connection that stands (for TLS: handshaken): the stream and its TCP layer, and the unit
// of the descriptor budget that its socket holds, kept with it in the pool.
struct Conn {
    kavo_core::Budget::Permit descriptor;  // given back last, after the socket is closed
    std::shared_ptr<kavo_core::net::ByteStream> stream;
    boost::asio::ip::tcp::socket* lowest = nullptr;

    // Shuts the TCP layer down and closes it, and gives back its descriptor's unit; the
    // stream object goes with the last owner.
    void close();
};

// How one request on a connection ended.
struct Outcome {
    Result<Response> result;
    // The answer was read to its end, nothing else came after it, and neither side said
    // the connection ends: it may carry the next request.
    bool reusable = false;
    // Writing the request failed: the peer never got all of it.
    bool unsent = false;
    // The request went out, and the connection failed before a byte of the answer came.
    bool unanswered = false;
};

// A connected TCP stream as a connection of its own.
Conn plain_conn(boost::asio::ip::tcp::socket&& socket);

// Writes the request on a standing connection and reads the answer.
kavo_core::Awaitable<Outcome> exchange(Conn& conn, const Url& url, const Request& req, const Limits& limits,
                                       const Settings& settings);

// Moves the connected stream into a TLS stream at once (`limits.connection` then names its
// TCP layer) and makes the handshake with the certificate checked against the URL's host.
kavo_core::Awaitable<Result<Conn>> tls_handshake(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
                                                 const Url& url, Limits& limits, const Settings& settings);

// True when the request says the connection ends after it.
bool asks_to_close(const Request& req);

}  // namespace kavo_core::http::wire
