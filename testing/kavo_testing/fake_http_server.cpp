/*
 * Runs a scripted HTTP/1.1 server on a loopback port, driven by its own thread, plus an OpenSSL
 * helper that writes a test CA and a server certificate signed by it. The accept loop spawns one
 * coroutine per connection. Each wraps its socket in a ByteStream, plain or TLS after a server
 * handshake, and serve() reads requests, records them, takes a reply from the router or the queue
 * and writes it as its close mode says. Impl's mutex guards the queue, router, records and both
 * counters, and its condition variable wakes test threads waiting on records or ended connections.
 */
#include "kavo_testing/fake_http_server.hpp"

#include "kavo_testing/loopback_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "kavo_core/byte_stream.hpp"
#include "kavo_core/text.hpp"

namespace kavo_testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using kavo_core::net::ByteStream;

namespace {

// Linear scan where the first match wins, with both names lowered by ASCII rules, so
// "content-type" finds "Content-Type". The pointer refers into `hs` and stays valid only while
// that list is unchanged.
const std::string* find_header(const HeaderList& hs, std::string_view name) {
    const auto want = kavo_core::text::ascii_lower(name);
    for (const auto& [k, v] : hs)
        if (kavo_core::text::ascii_lower(k) == want) return &v;
    return nullptr;
}

// Lowercase hex without leading zeros, as chunk-size lines use; the do-while makes zero give "0".
// Example: 300 gives "12c".
std::string hex(std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n & 15]);
        n >>= 4;
    } while (n);
    return out;
}

// "Name: value" lines after the request line; the blanks after the colon are dropped, the
// rest of the value is kept byte for byte.
HeaderList raw_fields(std::string_view head) {
    HeaderList out;
    // Starting at the first CRLF skips the request line; each pass takes the text between this
    // CRLF and the next.
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
        pos += 2;
        const auto end = head.find("\r\n", pos);
        // An empty line (end == pos) is the blank line that closes the head, so parsing stops
        // there; lines without a colon are skipped below.
        if (end == std::string_view::npos || end == pos) break;
        const std::string_view line = head.substr(pos, end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            out.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        pos = end;
    }
    return out;
}

}  // namespace

// Fields are kept in received order, so with duplicates this yields the first.
const std::string* RecordedRequest::header(std::string_view name) const { return find_header(headers, name); }

struct FakeHttpServer::Impl {
    std::optional<ssl::context> tls;  // before io: connections still queued there refer to it
    // A concurrency hint of 1, matching the single thread that runs this context.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;  // read once before the server thread starts using the acceptor
    std::thread thread;

    // Guards replies, router, recorded, accepted and ended; cv is notified whenever recorded or
    // ended grows.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<FakeReply> replies;
    Router router;
    std::vector<RecordedRequest> recorded;
    // Bumped by the accept loop before any TLS handshake.
    std::size_t accepted = 0;
    // Bumped by EndNote as each connection coroutine finishes.
    std::size_t ended = 0;

    // The count changes under the lock, and waiters are notified after it is released.
    void note_ended() {
        {
            std::lock_guard lock(mu);
            ++ended;
        }
        cv.notify_all();
    }

    // Counts the connection as ended when its coroutine leaves, whichever way.
    struct EndNote {
        Impl* impl;
        ~EndNote() { impl->note_ended(); }
    };

    // The router is copied under the lock and then called without it, so a slow router never
    // blocks push() or the readers, and a concurrent set_router() cannot swap it in the middle of
    // a call.
    FakeReply next_reply(const RecordedRequest& req) {
        Router route;
        {
            std::lock_guard lock(mu);
            route = router;
        }
        // While a router is set, the queue is never consulted.
        if (route) return route(req);
        std::lock_guard lock(mu);
        // An empty queue yields a 500; its text/plain Content-Type also keeps head() from adding
        // the JSON default.
        if (replies.empty()) {
            FakeReply r;
            r.status = 500;
            r.body = "fake server: no scripted reply";
            r.headers = {{"Content-Type", "text/plain"}};
            return r;
        }
        FakeReply r = std::move(replies.front());
        replies.pop_front();
        return r;
    }

    void record(RecordedRequest r) {
        {
            std::lock_guard lock(mu);
            recorded.push_back(std::move(r));
        }
        cv.notify_all();
    }

    // Status line, then the server's own fields, then the reply's headers as given. A Content-Type
    // among them suppresses the JSON default.
    static std::string head(const FakeReply& r, bool closing) {
        std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " +
                        std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(r.status))) + "\r\n";
        if (!find_header(r.headers, "Content-Type")) h += "Content-Type: application/json\r\n";
        if (r.chunked)
            h += "Transfer-Encoding: chunked\r\n";
        else
            h += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        // Only `closing` announces the close; after_reply replies never carry this field.
        if (closing) h += "Connection: close\r\n";
        for (const auto& [k, v] : r.headers) h += k + ": " + v + "\r\n";
        return h + "\r\n";
    }

    // Without chunking the body is one piece. With it, the step is a third of the body rounded up,
    // at least 1 and at most 64 KiB: a 10-byte body gives step 4 and chunks of 4, 4 and 2 bytes,
    // then the "0" terminator. An empty body yields only the terminator.
    static std::vector<std::string> pieces(const FakeReply& r) {
        std::vector<std::string> out;
        if (!r.chunked) {
            out.push_back(r.body);
            return out;
        }
        const std::size_t n = r.body.size();
        const std::size_t step = std::max<std::size_t>(1, std::min<std::size_t>(64 * 1024, (n + 2) / 3));
        for (std::size_t i = 0; i < n; i += step) {
            const auto part = r.body.substr(i, step);
            out.push_back(hex(part.size()) + "\r\n" + part + "\r\n");
        }
        out.push_back("0\r\n\r\n");
        return out;
    }

    // Raw replies bypass head() and pieces(): the bytes go out exactly as the test wrote them.
    static asio::awaitable<void> send_raw(ByteStream& stream, const FakeReply& reply) {
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(*reply.raw_bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (const auto& flood = reply.raw_flood) {
            std::string block;  // a few pieces per write, so the flood is quick
            while (!flood->piece.empty() && block.size() < 16 * 1024) block += flood->piece;
            // Without `lasting` the end is the maximum time point, so the flood stops only when a
            // write fails, that is when the client has gone.
            const auto end = flood->lasting ? std::chrono::steady_clock::now() + *flood->lasting
                                            : std::chrono::steady_clock::time_point::max();
            while (!ec && std::chrono::steady_clock::now() < end)
                co_await asio::async_write(stream, asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
            if (!ec)
                co_await asio::async_write(stream, asio::buffer(flood->then), asio::redirect_error(asio::use_awaitable, ec));
        }
        // Reading until an error keeps the connection open and silent, so this coroutine, and with
        // it the ended count, finishes only when the client closes or resets.
        char sink[512];
        while (!ec) co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    }

    // Serves one connection: request after request until either side closes.
    asio::awaitable<void> serve(ByteStream& stream, std::string sni) {
        std::string pending;  // bytes read but not yet parsed
        for (;;) {
            boost::system::error_code ec;
            // The head is looked at as raw bytes first: the parser would trim the blanks
            // around field values, which tests want to see as sent.
            const std::size_t head_len = co_await asio::async_read_until(
                stream, asio::dynamic_buffer(pending), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
            // An error or EOF before a complete head ends serving without recording anything.
            if (ec) co_return;
            const std::string raw_head = pending.substr(0, head_len);
            bhttp::request_parser<bhttp::string_body> parser;
            // Lifts Beast's default body limit, which would otherwise reject large request bodies.
            parser.body_limit(boost::none);
            auto rest = asio::dynamic_buffer(pending);  // the parser consumes what it has read
            // The parser reads the head again from `pending` along with the body and consumes what
            // it parses, so bytes of a pipelined next request stay in `pending` for the next pass.
            co_await bhttp::async_read(stream, rest, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            auto req = parser.release();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            rec.headers = raw_fields(raw_head);
            rec.body = req.body();
            rec.sni = sni;
            // Beast derives keep_alive from the HTTP version and the Connection field.
            const bool client_keeps = req.keep_alive();
            // The reply is chosen before the request is recorded, so a wait_for_requests() waiter
            // returns only after the router or queue has been consulted.
            FakeReply reply = next_reply(rec);
            record(std::move(rec));

            if (reply.delay.count() > 0) {
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(reply.delay);
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // The request has been read and recorded, and the delay has passed; not one byte of
            // answer is sent.
            if (reply.close == FakeReply::Close::before_reply) co_return;
            // A raw reply always ends the connection once send_raw returns, whatever it sent.
            if (reply.raw_bytes) {
                co_await send_raw(stream, reply);
                co_return;
            }

            const bool ends_after = reply.close == FakeReply::Close::after_reply;
            // before_reply has returned already, so besides a client without keep-alive only
            // mid_body lands here as closing; after_reply closes without announcing it.
            const bool closing = !client_keeps || (reply.close != FakeReply::Close::no && !ends_after);
            const auto body_parts = pieces(reply);
            std::string first = head(reply, closing);
            // Half of the body's wire bytes, chunk framing included when chunked, are sent in one
            // write with the head: a 10-byte Content-Length body sends the head and 5 bytes.
            if (reply.close == FakeReply::Close::mid_body) {
                // Half of the body bytes as they would travel, then the connection ends.
                std::string all;
                for (const auto& p : body_parts) all += p;
                first += all.substr(0, all.size() / 2);
                co_await asio::async_write(stream, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            co_await asio::async_write(stream, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
            for (const auto& p : body_parts) {
                if (ec) break;
                co_await asio::async_write(stream, asio::buffer(p), asio::redirect_error(asio::use_awaitable, ec));
            }
            // The loop goes on to the next request only after a full, error-free write on a
            // connection kept alive by both sides.
            if (ec || closing || ends_after) co_return;
        }
    }

    // Plain and TLS connections are served through one byte stream, so that Beast's read path
    // is compiled once.
    asio::awaitable<void> connection(tcp::socket socket) {
        // Constructed first so that every exit path, a failed handshake included, counts the
        // connection as ended.
        const EndNote note{this};
        boost::system::error_code ec;
        if (!tls) {
            ByteStream stream = ByteStream::plain(std::move(socket));
            co_await serve(stream, {});
            // Sends FIN after serving; any error lands in ec and is not acted on.
            stream.tcp().shutdown(tcp::socket::shutdown_send, ec);
            co_return;
        }
        ByteStream stream = ByteStream::tls(std::move(socket), *tls);
        // A failed handshake ends the connection: it counts in connections() and ended(), but no
        // request is recorded.
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Read after the handshake; null when the client sent no server name, which is recorded as
        // empty.
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        co_await serve(stream, name ? name : "");
        stream.tcp().shutdown(tcp::socket::shutdown_send, ec);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Accept errors are retried while the acceptor is open; once it is closed the loop
            // ends.
            if (ec) {
                if (!acceptor.is_open()) co_return;
                continue;
            }
            {
                std::lock_guard lock(mu);
                ++accepted;
            }
            // Detached, so connections run side by side on the same single thread.
            asio::co_spawn(io, connection(std::move(s)), asio::detached);
        }
    }
};

namespace detail {

// Binding port 0 lets the OS choose a free port, which local_endpoint() reports. These overloads
// throw boost::system::system_error, a std::runtime_error, on failure.
std::uint16_t listen_on_loopback(tcp::acceptor& acceptor) {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    return acceptor.local_endpoint().port();
}

// Loading stops at the first error, which is thrown with `who` as the prefix; the context stays
// emplaced either way.
void load_server_tls(std::optional<ssl::context>& ctx, const FakeHttpServer::Tls& tls, const std::string& who) {
    boost::system::error_code ec;
    ctx.emplace(ssl::context::tls_server);
    ctx->use_certificate_chain_file(tls.cert_file.string(), ec);
    if (!ec) ctx->use_private_key_file(tls.key_file.string(), ssl::context::pem, ec);
    if (ec) throw std::runtime_error(who + ": cannot load certificate: " + ec.message());
}

}  // namespace detail

// The port is fixed and the accept loop queued before the thread starts, so run() finds work at
// once and port() needs no lock. The thread uses a raw Impl pointer, which stays valid because the
// destructor joins it.
FakeHttpServer::FakeHttpServer(std::optional<Tls> tls) : impl_(std::make_shared<Impl>()) {
    if (tls) detail::load_server_tls(impl_->tls, *tls, "fake server");
    impl_->port = detail::listen_on_loopback(impl_->acceptor);
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// stop() makes run() return and leaves suspended coroutines unfinished; the join guarantees the
// thread no longer touches Impl before its members are destroyed.
FakeHttpServer::~FakeHttpServer() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Replies are taken first in, first out, and only while no router is set.
void FakeHttpServer::push(FakeReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->replies.push_back(std::move(reply));
}

void FakeHttpServer::set_router(Router router) {
    std::lock_guard lock(impl_->mu);
    impl_->router = std::move(router);
}

// Returns a copy taken under the lock, a snapshot that later requests do not change.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->recorded;
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(impl_->mu);
    return impl_->accepted;
}

std::size_t FakeHttpServer::ended() const {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

// The predicate is checked under the lock, and its final value is returned, so a count reached
// exactly at the limit still gives true.
bool FakeHttpServer::wait_for_ended(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended >= n; });
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

// ---- certificates -------------------------------------------------------------------------

namespace {

// Deleters that let unique_ptr release OpenSSL objects on every path, including thrown checks.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// A fresh P-256 elliptic-curve key on each call.
KeyPtr new_key() {
    KeyPtr k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// `value` is an OpenSSL config string such as "critical,CA:TRUE"; the issuer and subject set in
// ctx let "hash" and "keyid" be computed from the keys. The extension is freed here after
// X509_add_ext has stored its own copy.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Version value 2 means X.509 v3. Validity runs from an hour ago to a day ahead; with no issuer
// the subject name doubles as issuer name (self-signed). Signing is left to the caller.
X509Ptr new_cert(long serial, const std::string& cn, EVP_PKEY* key, X509* issuer) {
    X509Ptr c(X509_new());
    check(c != nullptr, "X509_new");
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
    return c;
}

// Writes the certificate when one is given, otherwise the key, unencrypted. The BIO is freed
// before the check, so a failed write does not leak it.
void write_pem(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
    BIO* bio = BIO_new_file(p.c_str(), "w");
    check(bio != nullptr, "open PEM file");
    const bool ok = cert ? PEM_write_bio_X509(bio, cert) == 1
                         : PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    BIO_free(bio);
    check(ok, "write PEM");
}

}  // namespace

// The CA gets serial 1 and signs itself; the server certificate gets serial 2 and is signed with
// the CA key. Existing files in `dir` are overwritten.
TestCertificate make_test_certificate(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) {
    KeyPtr ca_key = new_key();
    X509Ptr ca = new_cert(1, "kavo test CA", ca_key.get(), nullptr);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The authority key identifier added to the server certificate below takes its keyid from this
    // field.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    KeyPtr key = new_key();
    X509Ptr cert = new_cert(2, "kavo test server", key.get(), ca.get());
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // With both lists empty no subject alternative name extension is added at all.
    if (!san.empty()) add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
    check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

    TestCertificate out{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
    write_pem(out.ca_file, ca.get(), nullptr);
    write_pem(out.cert_file, cert.get(), nullptr);
    write_pem(out.key_file, nullptr, key.get());
    return out;
}

}  // namespace kavo_testing
