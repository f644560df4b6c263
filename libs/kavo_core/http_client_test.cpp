/*
 * Drives the HTTP client against an in-process fake server and a few raw sockets, and checks what
 * the peer received as well as what the caller got back. Each test pushes FakeReply answers before
 * sending; the ordered bodies below show that the server hands them out in push order. The server
 * is then asked for the recorded requests, the number of connections and how many have ended.
 * Plain tests block on one request at a time through run_async. The HttpClientReuse fixture keeps
 * one io_context across requests so idle connections survive between them. The cancel and budget
 * groups add run_cancelled and a shrunken process descriptor budget.
 */
#include "kavo_core/http_client.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "kavo_core/budget.hpp"
#include "kavo_core/text.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_http_server.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

namespace http = kavo_core::http;
using kavo_testing::FakeHttpServer;
using kavo_testing::FakeReply;
using namespace std::chrono_literals;

// Settings keep every default except the two time limits. Most tests set one limit far above the
// other, so the error message shows which of the two ran out.
http::Settings short_limits(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    http::Settings s;
    s.connect_limit = connect;
    s.total_limit = total;
    return s;
}

// Blocks until post_json has finished and hands back its Result. It is a shorthand for the tests
// that need no io_context of their own.
kavo_core::Result<http::Response> post(const http::Client& c, std::string url, std::string body,
                                       http::Headers headers = {}) {
    return kavo_testing::run_async(c.post_json(std::move(url), std::move(body), std::move(headers)));
}

// A port on 127.0.0.1 that was free a moment ago and has no listener now.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    // Constructing the acceptor with an endpoint opens, binds and listens on a port the kernel
    // picks because 0 was asked for.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    // The acceptor closes on return, so a later connect to this port is refused unless another
    // process took the port in between.
    return a.local_endpoint().port();
}

// A 401 is still a successful Result: only transport failures are errors. The header lookup is
// checked in lower case against a header sent as "X-Trace".
TEST(HttpClient, PostSendsExactRequestAndReturnsAnswerWhateverItsStatus) {
    FakeHttpServer server;
    server.push(FakeReply(401, R"({"error":"bad key"})").with_header("X-Trace", "t-1"));
    http::Client client;
    const std::string body = R"({"a":"好","b":[1,2]})";
    // The doubled slash and the query must reach the peer unchanged. The Authorization value keeps
    // its inner and trailing blanks.
    auto r = post(client, server.base_url() + "/v1//chat/completions?x=1", body,
                  {{"Authorization", "Bearer  key with blanks "}});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 401u);
    EXPECT_EQ(r->body, R"({"error":"bad key"})");
    ASSERT_NE(r->header("x-trace"), nullptr);
    EXPECT_EQ(*r->header("x-trace"), "t-1");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1//chat/completions?x=1");
    EXPECT_EQ(reqs[0].body, body);
    ASSERT_NE(reqs[0].header("Content-Type"), nullptr);
    EXPECT_EQ(*reqs[0].header("Content-Type"), "application/json");
    ASSERT_NE(reqs[0].header("Authorization"), nullptr);
    EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer  key with blanks ");
    ASSERT_NE(reqs[0].header("Host"), nullptr);
    // The port is part of Host because the fake server does not listen on 80.
    EXPECT_EQ(*reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_NE(reqs[0].header("Content-Length"), nullptr);
    // Content-Length counts bytes, not characters: the body has 19 characters but 21 bytes, since
    // the one CJK character takes 3 bytes in UTF-8.
    EXPECT_EQ(*reqs[0].header("Content-Length"), std::to_string(body.size()));
}

// A request is first written without waiting; what the socket does not take at once follows
// asynchronously, from where the first write stopped.
TEST(HttpClient, ARequestLargerThanTheSocketTakesAtOnceArrivesWhole) {
    FakeHttpServer server;
    server.push(FakeReply(200, "{}"));
    // 12 MiB plus 7 bytes, far more than one socket write takes.
    std::string body(12 * 1024 * 1024 + 7, ' ');
    // A repeating letter pattern rather than a uniform fill, so a piece sent twice, dropped or
    // resent from the wrong offset changes the bytes the server sees.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
    http::Client client;
    auto r = post(client, server.base_url() + "/big", body);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 200u);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints the two sizes instead of
    // megabytes of text.
    EXPECT_TRUE(reqs[0].body == body) << "received " << reqs[0].body.size() << " bytes of " << body.size();
}

// Three requests on one client and server check three header rules. Duplicate caller headers both
// travel. A caller header replaces the client's own of that name whatever its case. Several caller
// headers of one name all travel, in the caller's order.
TEST(HttpClient, GetSendsNoBodyAndCallerHeadersReplaceDefaults) {
    FakeHttpServer server;
    server.push(FakeReply(200, "plain").with_header("Content-Type", "text/plain"));
    http::Client client;
    auto r =
        kavo_testing::run_async(client.get(server.base_url(), {{"Accept", "text/plain"}, {"X-A", "1"}, {"X-A", "2"}}));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->body, "plain");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/");
    // A GET with an empty body sends no Content-Length. The header's rule sends one only for a
    // non-empty body or a POST.
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].header("Content-Length"), nullptr);
    int xa = 0;
    // Counted by exact name: the client must pass both X-A headers as given, not merge or drop
    // one.
    for (const auto& [k, v] : reqs[0].headers) xa += k == "X-A";
    EXPECT_EQ(xa, 2);

    server.push(FakeReply(200, "{}"));
    auto r2 = post(client, server.base_url() + "/p", "{}", {{"content-type", "application/json; charset=utf-8"}});
    ASSERT_TRUE(r2) << r2.error().chain();
    reqs = server.requests();
    int content_types = 0;
    // Compared in lower case because the client's own header and the caller's differ in case. A
    // count of 1 shows the default was dropped, not added beside the caller's.
    for (const auto& [k, v] : reqs[1].headers) content_types += kavo_core::text::ascii_lower(k) == "content-type";
    EXPECT_EQ(content_types, 1);
    // header() is case-insensitive, so this finds the caller's lower-case "content-type".
    EXPECT_EQ(*reqs[1].header("Content-Type"), "application/json; charset=utf-8");

    // Every header of the caller travels, whatever its place among content types of its own.
    server.push(FakeReply(200, "{}"));
    // The caller's two Content-Type headers come after Authorization. Both must survive while the
    // client's own Content-Type is dropped.
    auto r3 = post(client, server.base_url() + "/p", "{}",
                   {{"Authorization", "Bearer t"}, {"Content-Type", "a/1"}, {"Content-Type", "a/2"}});
    ASSERT_TRUE(r3) << r3.error().chain();
    reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_NE(reqs[2].header("Authorization"), nullptr);
    EXPECT_EQ(*reqs[2].header("Authorization"), "Bearer t");
    std::vector<std::string> types;
    for (const auto& [k, v] : reqs[2].headers)
        if (kavo_core::text::ascii_lower(k) == "content-type") types.push_back(v);
    EXPECT_EQ(types, (std::vector<std::string>{"a/1", "a/2"}));
}

TEST(HttpClient, ReadsWholeBodiesChunkedOrNotPastBeastsUsualCap) {
    // 9 MiB plus 7 bytes, 9437191 in all.
    const std::string big(9 * 1024 * 1024 + 7, 'x');  // past Beast's usual 8 MB response cap
    struct Case {
        const char* name;
        std::string body;
        bool chunked;
    };
    // Empty bodies are included for both framings, since a read that expects data could hang or
    // fail on them.
    const Case cases[] = {
        {"short", R"({"ok":1})", false},
        {"short chunked", R"({"ok":1})", true},
        {"empty", "", false},
        {"empty chunked", "", true},
        {"9 MB", big, false},
        {"9 MB chunked", big, true},
    };
    // One server and one client serve all six cases in turn, so each answer must be read to its
    // end before the next case sends.
    FakeHttpServer server;
    http::Client client;
    for (const auto& c : cases) {
        server.push(c.chunked ? FakeReply(200, c.body).in_chunks() : FakeReply(200, c.body));
        auto r = post(client, server.base_url() + "/x", "{}");
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_EQ(r->status, 200u) << c.name;
        EXPECT_EQ(r->body.size(), c.body.size()) << c.name;
        // Compared with EXPECT_TRUE so a mismatch does not print 9 MiB strings.
        EXPECT_TRUE(r->body == c.body) << c.name;
    }
}

// Error messages: the outermost one must name neither the address nor the port, because
// callers look for codes such as "401" in it; the details follow as causes.
void expect_transport_error(const kavo_core::Result<http::Response>& r, std::string_view top, std::uint16_t port) {
    // ASSERT_* inside a void helper returns from the helper only. The calling test goes on, so
    // each caller checks its own conditions after this.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), top) << r.error().chain();
    // The port is searched in the outermost message only; the causes are expected to hold it.
    EXPECT_EQ(r.error().top().find(std::to_string(port)), std::string::npos);
    EXPECT_EQ(r.error().top().find("127.0.0.1"), std::string::npos);
    // At least one cause must follow, carrying the address and the system's error text.
    EXPECT_FALSE(r.error().causes().empty());
}

// Short limits keep a hanging case from stalling the suite. Every failure here should end long
// before 2 s.
TEST(HttpClient, TransportFailuresAreErrors) {
    http::Client client(short_limits(2s, 5s));
    {
        const auto port = closed_port();
        auto r = post(client, "http://127.0.0.1:" + std::to_string(port) + "/x", "{}");
        expect_transport_error(r, "HTTP 连接失败", port);
        // The port is missing from the outermost message but present further down the chain.
        EXPECT_NE(r.error().chain().find(std::to_string(port)), std::string::npos);
    }
    FakeHttpServer server;
    // The peer takes the request and closes without a byte of answer. A POST on a new connection
    // is reported, not resent.
    server.push(FakeReply(200, R"({"a":1})").closing(FakeReply::Close::before_reply));
    expect_transport_error(post(client, server.base_url(), "{}"), "HTTP 响应读取失败", server.port());
    // 1000 bytes announced, fewer sent before the close: a truncated body must be an error, not a
    // short answer.
    server.push(FakeReply(200, std::string(1000, 'y')).closing(FakeReply::Close::mid_body));
    expect_transport_error(post(client, server.base_url(), "{}"), "HTTP 响应读取失败", server.port());
    // The same truncation with chunked framing, where no length is known in advance.
    server.push(FakeReply(200, std::string(1000, 'y')).in_chunks().closing(FakeReply::Close::mid_body));
    expect_transport_error(post(client, server.base_url(), "{}"), "HTTP 响应读取失败", server.port());
}

// A listener whose accept queue is full: the kernel drops further handshakes, so a connect
// to it stays under way until the queue has room and the peer's next try gets through.
struct FullListener {
    // Declared first so it is destroyed last, after the acceptor and the socket that use it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::ip::tcp::socket filler{io};

    FullListener() {
        const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(any.protocol());
        acceptor.bind(any);
        // The backlog argument is only a hint to the kernel, so "room for one" holds for the
        // platform these tests run on.
        acceptor.listen(0);  // room for one connection, which the filler takes
        // A blocking connect that succeeds because the kernel queues it; nothing ever accepts it
        // in the first case.
        filler.connect(acceptor.local_endpoint());
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The first block checks that a stuck connect ends at the connect limit. The second checks that
// the client keeps waiting within that limit and succeeds once the kernel's retry gets in.
TEST(HttpClient, AConnectStillUnderWayIsAwaitedWithinTheConnectLimit) {
    {
        FullListener peer;
        http::Client client(short_limits(300ms, 5s));
        const auto r = post(client, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", "{}");
        ASSERT_FALSE(r.has_value());
        // Searched in the whole chain, not compared to the top, since only the timeout's presence
        // matters here.
        EXPECT_NE(r.error().chain().find("HTTP 连接超时"), std::string::npos) << r.error().chain();
    }
    {
        // The queue empties while the client waits; its next try connects and the request
        // goes through on that connection.
        FullListener peer;
        // Plain blocking socket code on its own thread stands in for a peer that starts accepting
        // late.
        std::thread server([&] {
            std::this_thread::sleep_for(200ms);
            // The first connection in the queue is the filler; closing it frees the slot for the
            // client's next handshake attempt.
            peer.acceptor.accept().close();  // the filler
            auto conn = peer.acceptor.accept();
            std::string got;
            std::array<char, 4096> buf;
            // Reads until the end of the headers followed by the two-byte body "{}", since the
            // request may arrive over several reads.
            while (got.find("\r\n\r\n{}") == std::string::npos) {
                boost::system::error_code ec;
                const auto n = conn.read_some(boost::asio::buffer(buf), ec);
                // On a read error the thread just ends; the client then fails on its own limits
                // and the assertions below report it.
                if (ec) return;
                got.append(buf.data(), n);
            }
            // Connection: close and an exact Content-Length let the client finish the answer
            // without waiting for more.
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            boost::asio::write(conn, boost::asio::buffer(answer));
        });
        // A 10 s connect limit leaves room for the kernel's handshake retransmission after the 200
        // ms delay.
        http::Client client(short_limits(10s, 20s));
        const auto r = post(client, "http://127.0.0.1:" + std::to_string(peer.port()) + "/x", "{}");
        // Joined before any assertion, since an ASSERT would otherwise leave the block with the
        // thread still using peer.
        server.join();
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "ok");
    }
}

TEST(HttpClient, TotalLimitEndsASlowAnswer) {
    FakeHttpServer server;
    server.push(FakeReply(200, "{}").after(3s));
    // Connect 1 s, total 300 ms: the connect finishes at once, so the total limit is the one that
    // runs out.
    http::Client client(short_limits(1s, 300ms));
    const auto start = std::chrono::steady_clock::now();
    auto r = post(client, server.base_url(), "{}");
    expect_transport_error(r, "HTTP 请求超时", server.port());
    // Well under the 3 s delay, so the timer ended the request, not the late answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(HttpClient, BodiesBeyondTheLimitAreRefusedBeforeTheyAreStored) {
    struct Case {
        const char* name;
        FakeReply reply;
        // 0 keeps the default limit, 64 MiB or 67108864 bytes.
        std::uint64_t limit;  // 0: the client's default, 64 MiB
        bool ok;
    };
    // One chunk: size line "1000", which is hexadecimal for 4096, then 4096 bytes and CRLF.
    const std::string chunk_of_4k = "1000\r\n" + std::string(4096, 'z') + "\r\n";
    const Case cases[] = {
        // Reserving this much would throw inside the read and end the process.
        {"announced 1 TiB", FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nx"),
         0, false},
        {"announced just past a short limit", FakeReply(200, std::string(1001, 'a')), 1000, false},
        {"exactly the limit", FakeReply(200, std::string(1000, 'a')), 1000, true},
        {"chunked, exactly the limit", FakeReply(200, std::string(1000, 'a')).in_chunks(), 1000, true},
        {"chunked, just past the limit", FakeReply(200, std::string(1001, 'a')).in_chunks(), 1000, false},
        {"chunked without end",
         FakeReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", FakeReply::Flood{chunk_of_4k}),
         1024 * 1024, false},
    };
    FakeHttpServer server;
    for (const auto& c : cases) {
        http::Settings s = short_limits(2s, 20s);
        if (c.limit) s.body_limit = c.limit;
        // The limit in force, worked out the same way as the client, so the error text can be
        // checked for it.
        const std::uint64_t limit = c.limit ? c.limit : 64 * 1024 * 1024;
        server.push(c.reply);
        // A fresh client per case, since body_limit differs between cases.
        auto r = post(http::Client(s), server.base_url() + "/x", "{}");
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
            EXPECT_EQ(r->body.size(), limit) << c.name;
            continue;
        }
        expect_transport_error(r, "HTTP 响应过大", server.port());
        // The chain must name the limit in bytes, for example "67108864 字节" for the default.
        EXPECT_NE(r.error().chain().find(std::to_string(limit) + " 字节"), std::string::npos)
            << c.name << ": " << r.error().chain();
    }
}

TEST(HttpClient, TotalLimitHoldsWhileThePeerKeepsSending) {
    // Interim answers for seconds, then a real one: reads keep completing at once, so only a
    // timer of the request's own ends the request within its limit.
    kavo_testing::TempDir dir;
    const auto cert = kavo_testing::make_test_certificate(dir.path(), {}, {"127.0.0.1"});
    for (const bool tls : {false, true}) {
        std::optional<FakeHttpServer::Tls> server_tls;
        http::Settings s = short_limits(5s, 300ms);
        if (tls) {
            server_tls = FakeHttpServer::Tls{cert.cert_file, cert.key_file};
            s.extra_ca_file = cert.ca_file;
        }
        FakeHttpServer server(server_tls);
        // The server repeats "100 Continue" for 10 s before the real answer. Each read completes
        // at once, so no per-read timeout would ever fire.
        server.push(FakeReply::raw("", FakeReply::Flood{"HTTP/1.1 100 Continue\r\n\r\n", 10s,
                                                        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}));
        auto r = post(http::Client(s), server.base_url() + "/x", "{}");
        // The same timeout for plain TCP and TLS: each kind of stream must be closed by the
        // request's own timer.
        expect_transport_error(r, "HTTP 请求超时", server.port());
    }
}

TEST(HttpClient, InformationalAnswersBeforeTheRealOneAreReadPast) {
    FakeHttpServer server;
    // Three interim answers, one with a header of its own, precede a 201. Its Content-Length of 7
    // matches the seven bytes of {"a":1}.
    server.push(FakeReply::raw("HTTP/1.1 100 Continue\r\n\r\n"
                               "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
                               "HTTP/1.1 102 Processing\r\n\r\n"
                               "HTTP/1.1 201 Created\r\nContent-Length: 7\r\nX-Final: yes\r\n\r\n{\"a\":1}"));
    auto r = post(http::Client(short_limits(2s, 20s)), server.base_url() + "/x", "{}");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->status, 201u);
    EXPECT_EQ(r->body, R"({"a":1})");
    ASSERT_NE(r->header("X-Final"), nullptr);
    // The Link header of the 103 answer must not leak into the final answer's headers.
    EXPECT_EQ(r->header("Link"), nullptr) << "headers of an interim answer are not the answer's";
}

TEST(HttpClient, ConnectLimitCoversTheTlsHandshake) {
    // The kernel completes the TCP handshake of a listening socket that never accepts, so the
    // TLS handshake is what hangs.
    boost::asio::io_context io;
    // The endpoint constructor also listens, so the kernel completes TCP handshakes. The
    // io_context is never run; the acceptor only has to exist.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto port = silent.local_endpoint().port();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    auto r = post(http::Client(short_limits(200ms, 10s)), url, "{}");
    // Connect limit 200 ms against total 10 s: the hung handshake counts against the connect
    // limit.
    expect_transport_error(r, "HTTP 连接超时", port);
    // When the total limit is the shorter one, it is the one that ran out.
    auto r2 = post(http::Client(short_limits(10s, 200ms)), url, "{}");
    expect_transport_error(r2, "HTTP 请求超时", port);
}

TEST(HttpClient, RefusesBadAddressesAndHeadersWithoutConnecting) {
    FakeHttpServer server;
    http::Client client;
    // The address is checked before any connection is made; the server's port is used so a stray
    // connect would show in connections().
    auto r = post(client, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "HTTP 请求地址无效");
    // CR LF inside a value would let a caller add a header of its own choosing, so the whole
    // request is refused.
    auto h = post(client, server.base_url(), "{}", {{"Authorization", "Bearer k\r\nX-Evil: 1"}});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().top(), "HTTP 请求头无效");
    // The chain must not echo the value, which here is a bearer token.
    EXPECT_EQ(h.error().chain().find("Bearer"), std::string::npos) << "a header value may be a secret";
    // A blank in a header name is refused just like a line break in a value.
    auto n = post(client, server.base_url(), "{}", {{"Bad Name", "v"}});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().top(), "HTTP 请求头无效");
    // None of the three refusals reached the server.
    EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, ParseUrl) {
    struct Case {
        // Refused cases leave the other fields at these defaults, which are never checked.
        const char* url;
        bool ok;
        bool tls = false;
        const char* host = "";
        std::uint16_t port = 0;
        const char* target = "";
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1/chat/completions", true, false, "127.0.0.1", 8080, "/v1/chat/completions"},
        {"http://h:1//chat/completions", true, false, "h", 1, "//chat/completions"},
        {"HTTPS://api.example.com", true, true, "api.example.com", 443, "/"},
        {"http://example.com?q=1#frag", true, false, "example.com", 80, "/?q=1"},
        {"https://[::1]:8443/a?b#c", true, true, "::1", 8443, "/a?b"},
        {"http://h/路径", true, false, "h", 80, "/%E8%B7%AF%E5%BE%84"},
        {"ftp://h/", false},
        {"h/path", false},
        {"http://", false},
        {"http:///x", false},
        {"http://h:/x", false},
        {"http://h:0/", false},
        {"http://h:65536/", false},
        {"http://h:+80/", false},
        {"http://user:pw@h/", false},
        {"http://h/a b", false},
        {"http://h/a\nb", false},
        {"http://[::1/", false},
        {"http://[zz]/", false},
        {"http://hé/", false},
    };
    for (const auto& c : cases) {
        auto u = http::parse_url(c.url);
        // ASSERT stops the test at the first case whose success differs, since its other fields
        // would mean nothing.
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_EQ(u.error().top(), "HTTP 请求地址无效") << c.url;
            continue;
        }
        EXPECT_EQ(u->tls, c.tls) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->target, c.target) << c.url;
    }
}

TEST(HttpClient, DecodeJson) {
    http::Response ok{200, {}, R"({"a":[1,"二"]})"};
    auto v = http::decode_json(ok);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"][1], "二");
    // Failing bodies: empty, HTML, a valid value followed by more text, and 200 unclosed brackets.
    // Each must give the JSON error with the reader's message as a cause.
    for (const std::string& bad : std::vector<std::string>{"", "<html>", "{\"a\":1} trailing", std::string(200, '[')}) {
        auto e = http::decode_json(http::Response{200, {}, bad});
        ASSERT_FALSE(e) << bad;
        EXPECT_EQ(e.error().top(), "HTTP 响应正文不是有效的 JSON");
        EXPECT_FALSE(e.error().causes().empty());
    }
}

// Sixteen requests share one client and one io_context run by four threads. The 20 ms delay on
// each answer keeps several requests in flight at once.
TEST(HttpClient, ConcurrentRequestsOnSeveralThreads) {
    FakeHttpServer server;
    constexpr int n = 16;
    for (int i = 0; i < n; ++i) server.push(FakeReply(200, "{}").after(20ms));
    http::Client client;
    // The 4 is a concurrency hint matching the four threads that run the context.
    boost::asio::io_context io(4);
    std::atomic<int> ok{0};
    for (int i = 0; i < n; ++i) {
        boost::asio::co_spawn(io, client.post_json(server.base_url() + "/c", "{\"i\":" + std::to_string(i) + "}"),
                              [&](std::exception_ptr e, kavo_core::Result<http::Response> r) {
                                  if (!e && r && r->status == 200) ++ok;
                              });
    }
    std::vector<std::thread> threads;
    // Each run() returns once all sixteen requests have finished and no work remains.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), n);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(n));
}

TEST(HttpClient, TlsVerifiesTheCertificateAgainstTrustedCasAndTheHost) {
    kavo_testing::TempDir dir;
    std::filesystem::create_directories(dir / "good");
    std::filesystem::create_directories(dir / "other");
    // The good certificate names localhost and 127.0.0.1. The other names only other.test, so it
    // cannot match the address the fake server is reached by.
    const auto good = kavo_testing::make_test_certificate(dir / "good", {"localhost"}, {"127.0.0.1"});
    const auto other = kavo_testing::make_test_certificate(dir / "other", {"other.test"}, {});

    http::Settings trusted;
    trusted.extra_ca_file = good.ca_file;
    {
        FakeHttpServer server(FakeHttpServer::Tls{good.cert_file, good.key_file});
        ASSERT_EQ(server.base_url().rfind("https://", 0), 0u);
        server.push(FakeReply(200, R"({"ok":true})"));
        auto r = post(http::Client(trusted), server.base_url() + "/v1/x", R"({"q":1})");
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->body, R"({"ok":true})");
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, R"({"q":1})");
        // base_url uses an IP address, and SNI carries host names only.
        EXPECT_EQ(reqs[0].sni, "") << "no SNI for an address literal";

        // Without the test CA the system store alone does not trust it.
        auto untrusted = post(http::Client(), server.base_url() + "/v1/x", "{}");
        expect_transport_error(untrusted, "HTTP TLS 握手失败", server.port());
    }
    {
        // Signed by a trusted CA, but for another name.
        http::Settings s;
        s.extra_ca_file = other.ca_file;
        FakeHttpServer server(FakeHttpServer::Tls{other.cert_file, other.key_file});
        server.push(FakeReply(200, "{}"));
        auto r = post(http::Client(s), server.base_url() + "/", "{}");
        expect_transport_error(r, "HTTP TLS 握手失败", server.port());
        // The cause chain must show a name mismatch, not an untrusted chain, since this CA is
        // trusted here.
        EXPECT_NE(r.error().chain().find("mismatch"), std::string::npos) << r.error().chain();
        // The handshake failed before any request was written.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpClient, TlsSendsTheHostNameAndChecksItAgainstTheCertificate) {
    // A name that no resolver knows, led to 127.0.0.1 by the client itself: the test runs the
    // same whatever /etc/hosts says, and touches no other address.
    const std::string host = "api.kavo-test.invalid";
    kavo_testing::TempDir dir;
    std::filesystem::create_directories(dir / "named");
    std::filesystem::create_directories(dir / "other");
    // Certificates for names only: the address 127.0.0.1 is in neither.
    const auto named = kavo_testing::make_test_certificate(dir / "named", {host}, {});
    const auto other = kavo_testing::make_test_certificate(dir / "other", {"other.test"}, {});
    {
        http::Settings s;
        s.extra_ca_file = named.ca_file;
        // resolved_hosts sends the .invalid name to the loopback address while TLS still uses the
        // name.
        s.resolved_hosts = {{host, "127.0.0.1"}};
        FakeHttpServer server(FakeHttpServer::Tls{named.cert_file, named.key_file});
        server.push(FakeReply(200, R"({"ok":1})"));
        auto r = post(http::Client(s), "https://" + host + ":" + std::to_string(server.port()) + "/p", "{}");
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->body, R"({"ok":1})");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].sni, host);
        // Host carries the name as written in the URL, not the address it was resolved to.
        EXPECT_EQ(*reqs[0].header("Host"), host + ":" + std::to_string(server.port()));
    }
    {
        http::Settings s;
        s.extra_ca_file = other.ca_file;
        s.resolved_hosts = {{host, "127.0.0.1"}};
        FakeHttpServer server(FakeHttpServer::Tls{other.cert_file, other.key_file});
        server.push(FakeReply(200, "{}"));
        auto r = post(http::Client(s), "https://" + host + ":" + std::to_string(server.port()) + "/p", "{}");
        expect_transport_error(r, "HTTP TLS 握手失败", server.port());
        // The named host is checked against a certificate issued for other.test and refused.
        EXPECT_NE(r.error().chain().find("hostname mismatch"), std::string::npos) << r.error().chain();
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpClient, BrokenExtraCaFileFailsTlsRequestsOnly) {
    kavo_testing::TempDir dir;
    http::Settings s;
    s.extra_ca_file = dir / "missing.pem";
    // Construction succeeds; the missing file only shows up when a TLS request needs the context.
    http::Client client(s);
    // Port 1 is never reached: the TLS setup fails before any connect.
    auto r = post(client, "https://127.0.0.1:1/", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "HTTP TLS 设置失败");
    FakeHttpServer server;
    server.push(FakeReply(200, "{}"));
    // The same client still serves plain HTTP, which needs no TLS context.
    EXPECT_TRUE(post(client, server.base_url(), "{}"));
}

// Connection reuse: requests run on one io_context that outlives them, as in the daemon.
class HttpClientReuse : public ::testing::Test {
protected:
    // Outlives each post_on call, so connections kept idle after one request stay open for the
    // next.
    boost::asio::io_context io;

    kavo_core::Result<http::Response> post_on(const http::Client& c, std::string url, std::string body = "{}",
                                              http::Headers headers = {}) {
        // run_on runs this fixture's io until the request finishes; idle connections stay attached
        // to it.
        return kavo_testing::run_on(io, c.post_json(std::move(url), std::move(body), std::move(headers)));
    }
    kavo_core::Result<http::Response> get_on(const http::Client& c, std::string url) {
        return kavo_testing::run_on(io, c.get(std::move(url)));
    }
};

TEST_F(HttpClientReuse, RequestsOneAfterAnotherShareOneConnection) {
    kavo_testing::TempDir dir;
    const auto cert = kavo_testing::make_test_certificate(dir.path(), {}, {"127.0.0.1"});
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::optional<FakeHttpServer::Tls> server_tls;
        http::Settings s = short_limits(2s, 10s);
        if (tls) {
            server_tls = FakeHttpServer::Tls{cert.cert_file, cert.key_file};
            s.extra_ca_file = cert.ca_file;
        }
        FakeHttpServer server(server_tls);
        // Four answers: three for a, b and c on the kept connection and one for d on a new one.
        for (int i = 0; i < 4; ++i) server.push(FakeReply(200, "{\"n\":" + std::to_string(i) + "}"));
        const http::Client client(s);
        // The copy shares the client's state, so it may take the connection a left idle.
        const http::Client copy = client;
        auto a = post_on(client, server.base_url() + "/a", R"({"q":1})");
        auto b = get_on(copy, server.base_url() + "/b");
        auto c = post_on(client, server.base_url() + "/c", R"({"q":3})");
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a->body, R"({"n":0})");
        EXPECT_EQ(b->body, R"({"n":1})");
        EXPECT_EQ(c->body, R"({"n":2})");
        // Three requests, one connection: each answer was read to its end and left the connection
        // reusable.
        EXPECT_EQ(server.connections(), 1u);
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 3u);
        // A kept connection needs no Connection header, since keep-alive is HTTP/1.1's default.
        for (const auto& r : reqs) EXPECT_EQ(r.header("Connection"), nullptr);
        EXPECT_EQ(reqs[2].body, R"({"q":3})");

        // Another client's settings may trust other peers: it never takes these connections.
        auto d = post_on(http::Client(s), server.base_url() + "/d");
        ASSERT_TRUE(d);
        EXPECT_EQ(d->body, R"({"n":3})");
        EXPECT_EQ(server.connections(), 2u);
    }
}

TEST_F(HttpClientReuse, WithoutReuseEachRequestAsksThePeerToClose) {
    FakeHttpServer server;
    for (int i = 0; i < 2; ++i) server.push(FakeReply(200, "{}"));
    http::Settings s = short_limits(2s, 10s);
    // Zero switches reuse off entirely.
    s.idle_limit = 0ms;
    const http::Client client(s);
    ASSERT_TRUE(post_on(client, server.base_url()));
    ASSERT_TRUE(post_on(client, server.base_url()));
    // Two requests, two connections, and each asked the peer to close.
    EXPECT_EQ(server.connections(), 2u);
    for (const auto& r : server.requests()) {
        ASSERT_NE(r.header("Connection"), nullptr);
        EXPECT_EQ(*r.header("Connection"), "close");
    }
}

TEST_F(HttpClientReuse, AConnectionIsKeptOnlyWhenItsAnswerEndedCleanly) {
    struct Case {
        const char* name;
        FakeReply first;
        http::Headers first_headers;
        bool first_ok;
    };
    const Case cases[] = {
        {"the peer says Connection: close (and keeps it open)",
         FakeReply(200, "{}").with_header("Connection", "close"), {}, true},
        {"the client said Connection: close", FakeReply(200, "{}"), {{"Connection", "keep-alive, close"}}, true},
        // The rest of that body is still on the wire.
        {"a body beyond the limit", FakeReply(200, std::string(5000, 'a')), {}, false},
        {"bytes after the answer",
         FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"
                        "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\"forged\""),
         {}, true},
        {"an HTTP/1.0 answer", FakeReply::raw("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        server.push(c.first);
        server.push(FakeReply(200, R"("second")"));
        http::Settings s = short_limits(2s, 10s);
        // Only the 5000-byte case reaches this limit; every other first answer stays well under
        // it.
        s.body_limit = 4096;
        const http::Client client(s);
        auto first = post_on(client, server.base_url() + "/1", "{}", c.first_headers);
        EXPECT_EQ(static_cast<bool>(first), c.first_ok);
        auto second = post_on(client, server.base_url() + "/2");
        ASSERT_TRUE(second) << second.error().chain();
        EXPECT_EQ(second->body, R"("second")");
        // In every case the second request needed a new connection, and the server saw exactly two
        // requests.
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(HttpClientReuse, AnIdleConnectionThePeerEndedOrThatWaitedTooLongIsNotUsed) {
    {
        FakeHttpServer server;
        // The peer closes right after the first answer, while the connection sits idle on the
        // client.
        server.push(FakeReply(200, "{}").closing(FakeReply::Close::after_reply));
        server.push(FakeReply(200, R"("second")"));
        const http::Client client(short_limits(2s, 10s));
        ASSERT_TRUE(post_on(client, server.base_url()));
        // Gives the close time to reach the client, so the check before reuse can see it.
        std::this_thread::sleep_for(100ms);  // the peer's close arrives
        auto second = post_on(client, server.base_url());
        ASSERT_TRUE(second) << second.error().chain();
        EXPECT_EQ(second->body, R"("second")");
        EXPECT_EQ(server.connections(), 2u);
        // A closed connection found before sending costs no extra request: the server sees each
        // request once.
        EXPECT_EQ(server.requests().size(), 2u) << "sent once";
    }
    {
        FakeHttpServer server;
        for (int i = 0; i < 3; ++i) server.push(FakeReply(200, "{}"));
        http::Settings s = short_limits(2s, 10s);
        // 100 ms idle limit; the 250 ms pause below exceeds it.
        s.idle_limit = 100ms;
        const http::Client client(s);
        ASSERT_TRUE(post_on(client, server.base_url()));
        ASSERT_TRUE(post_on(client, server.base_url()));
        // The two quick requests fall within the idle limit and share one connection.
        EXPECT_EQ(server.connections(), 1u);
        std::this_thread::sleep_for(250ms);
        ASSERT_TRUE(post_on(client, server.base_url()));
        EXPECT_EQ(server.connections(), 2u);
    }
}

TEST_F(HttpClientReuse, ARequestWhoseReusedConnectionEndsUnansweredIsResentOnlyWhenSafe) {
    // The peer takes the second request off a reused connection and closes it without a word:
    // it may have acted on it.
    {
        FakeHttpServer server;
        server.push(FakeReply(200, "{}"));
        // The second answer, on the reused connection, closes before replying; the third ("never
        // asked") is there to catch a resend.
        server.push(FakeReply(200, "{}").closing(FakeReply::Close::before_reply));
        server.push(FakeReply(200, R"("never asked")"));
        const http::Client client(short_limits(2s, 10s));
        ASSERT_TRUE(post_on(client, server.base_url()));
        auto r = post_on(client, server.base_url(), R"({"pay":1})");
        expect_transport_error(r, "HTTP 响应读取失败", server.port());
        // Waits until the server has the POST, then gives a wrongful resend 100 ms to show up
        // before counting.
        ASSERT_TRUE(server.wait_for_requests(2));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.requests().size(), 2u) << "a POST is never sent twice";
    }
    {
        FakeHttpServer server;
        server.push(FakeReply(200, "{}"));
        // The same close before replying, now for a GET, which may be sent again.
        server.push(FakeReply(200, "{}").closing(FakeReply::Close::before_reply));
        server.push(FakeReply(200, R"("again")"));
        const http::Client client(short_limits(2s, 10s));
        ASSERT_TRUE(get_on(client, server.base_url() + "/1"));
        auto r = get_on(client, server.base_url() + "/2");
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(r->body, R"("again")");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[1].target, "/2");
        EXPECT_EQ(reqs[2].target, "/2");
        // The GET went out once on the kept connection and once more on a new one, and the second
        // try was answered.
        EXPECT_EQ(server.connections(), 2u);
    }
}

TEST_F(HttpClientReuse, LimitsHoldOnAReusedConnection) {
    FakeHttpServer server;
    server.push(FakeReply(200, "{}"));
    // The second answer waits 3 s on the reused connection, beyond the 300 ms total limit.
    server.push(FakeReply(200, "{}").after(3s));
    server.push(FakeReply(200, std::string(5000, 'b')));
    http::Settings s = short_limits(2s, 300ms);
    s.body_limit = 4096;
    const http::Client client(s);
    ASSERT_TRUE(post_on(client, server.base_url()));
    const auto start = std::chrono::steady_clock::now();
    // The timer must also run on a connection taken from the idle pool, not only on one the
    // request opened.
    expect_transport_error(post_on(client, server.base_url()), "HTTP 请求超时", server.port());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The 5000-byte answer exceeds the 4096 limit on the next connection too.
    expect_transport_error(post_on(client, server.base_url()), "HTTP 响应过大", server.port());
    // The timed-out connection was not kept: the third request opened the second connection.
    EXPECT_EQ(server.connections(), 2u);
}

}  // namespace

namespace {

// A caller that stops waiting ends its request: the peer sees the connection closed, though
// it never answers (or never stops sending interim answers), long before any limit.
TEST(HttpClientCancel, ACancelledRequestClosesItsConnectionAtOnce) {
    kavo_testing::TempDir dir;
    const auto cert = kavo_testing::make_test_certificate(dir.path(), {}, {"127.0.0.1"});
    // A reply with no bytes, leaving the request unanswered.
    const FakeReply silent = FakeReply::raw("");
    // Endless interim answers keep the reads completing, so only the cancellation can stop them
    // before the limits.
    const FakeReply endless_interim = FakeReply::raw("", FakeReply::Flood{"HTTP/1.1 100 Continue\r\n\r\n"});
    struct Case {
        const char* name;
        bool tls;
        const FakeReply* hang;
        bool reused;  // the hung request goes out on a connection kept from an answered one
    } cases[] = {
        {"silent peer", false, &silent, false},
        {"silent peer over TLS", true, &silent, false},
        {"peer that keeps sending interim answers", false, &endless_interim, false},
        {"peer that keeps sending interim answers over TLS", true, &endless_interim, false},
        {"silent peer on a reused connection", false, &silent, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FakeHttpServer::Tls> server_tls;
        // Limits far beyond the test: only the cancellation can end the request in time.
        http::Settings s = short_limits(60s, 60s);
        if (c.tls) {
            server_tls = FakeHttpServer::Tls{cert.cert_file, cert.key_file};
            s.extra_ca_file = cert.ca_file;
        }
        FakeHttpServer server(server_tls);
        const http::Client client(s);
        boost::asio::io_context io;
        std::size_t sent = 0;
        // For the reused case, one answered request first leaves a connection idle for the hung
        // one to take.
        if (c.reused) {
            server.push(FakeReply(200, "{}"));
            ASSERT_TRUE(kavo_testing::run_on(io, client.post_json(server.base_url() + "/x", "{}")));
            ++sent;
        }
        server.push(*c.hang);
        // The callback waits until the server holds the hung request, so the cancellation hits a
        // request already sent.
        auto r = kavo_testing::run_cancelled(io, client.post_json(server.base_url() + "/x", "{}"),
                                             [&] { ASSERT_TRUE(server.wait_for_requests(sent + 1)); });
        expect_transport_error(r, "HTTP 请求已取消", server.port());
        // One connection in every case; in the reused case both requests went over it.
        EXPECT_EQ(server.connections(), 1u);
        // Waits for the server to see the close, which only the client's side can cause here.
        EXPECT_TRUE(server.wait_for_ended(1)) << "the connection was closed by the client";
        EXPECT_EQ(server.requests().size(), sent + 1) << "a request given up on is never sent again";
        if (c.reused) {
            // Not kept for the next request either: that one opens a new connection.
            server.push(FakeReply(200, "{}"));
            ASSERT_TRUE(kavo_testing::run_on(io, client.post_json(server.base_url() + "/x", "{}")));
            // The cancelled connection was not put back: the next request needed a second one.
            EXPECT_EQ(server.connections(), 2u);
        }
    }
}

}  // namespace

namespace {

// The process's descriptor budget at a small capacity for one test, without a bound again after it.
struct SmallBudget {
    // The capacity holds for the whole process until the destructor.
    explicit SmallBudget(std::uint64_t capacity) { kavo_core::descriptor_budget().set_capacity(capacity); }
    // Runs even when an ASSERT ends the test early, so later tests never inherit the small
    // capacity.
    ~SmallBudget() { kavo_core::descriptor_budget().set_capacity(std::nullopt); }
};

// A new connection takes its descriptor from the budget and waits its turn while it is spent;
// an idle connection kept for reuse gives its unit back as soon as a take waits.
TEST(HttpClientBudget, RequestsWaitTheirTurnForADescriptorAndAnIdleConnectionGivesItsOneBack) {
    // Capacity 1 and three requests spawned together: only one connection can exist at a time.
    boost::asio::io_context io;
    SmallBudget one(1);
    FakeHttpServer server;
    // The 100 ms delay keeps each request in flight long enough for the others to queue for the
    // descriptor.
    for (int i = 0; i < 3; ++i) server.push(FakeReply(200, "{\"n\":" + std::to_string(i) + "}").after(100ms));
    const http::Client client(short_limits(5s, 10s));
    std::vector<kavo_core::Result<http::Response>> results;
    std::uint64_t most = 0;
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
            auto r = co_await client.post_json(server.base_url() + "/x", "{}");
            // Sampled after each request, while its connection may still be kept idle.
            most = std::max(most, kavo_core::descriptor_budget().in_use());
            results.push_back(std::move(r));
        }, boost::asio::detached);
    io.run();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(most, 1u);
    // Each waiter found the one connection closed for it, rather than waiting behind it.
    EXPECT_EQ(server.connections(), 3u);
    EXPECT_TRUE(server.wait_for_ended(2));

    // The last one is kept with its unit, and closed for a take that waits.
    EXPECT_EQ(kavo_core::descriptor_budget().in_use(), 1u);
    // restart is needed because run() returned after its work ran out, which leaves the context
    // stopped.
    io.restart();
    bool took = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        // A take that must wait makes the kept idle connection give its unit back.
        auto p = co_await kavo_core::descriptor_budget().take(1);
        took = p.count() == 1;
    }, boost::asio::detached);
    io.run();
    EXPECT_TRUE(took);
    EXPECT_TRUE(server.wait_for_ended(3));
    // Zero once the coroutine ended and released p, and the idle connection is closed.
    EXPECT_EQ(kavo_core::descriptor_budget().in_use(), 0u);
}

// A request waiting for the budget ends at its total limit, and at once when its caller gives
// up; in neither case has anything reached the peer.
TEST(HttpClientBudget, AWaitForADescriptorEndsAtTheTotalLimitOrWhenTheCallerGivesUp) {
    SmallBudget one(1);
    // Holding the one unit makes every request's take wait.
    auto held = kavo_core::descriptor_budget().try_take(1);
    ASSERT_EQ(held.count(), 1u);
    FakeHttpServer server;
    boost::asio::io_context io;
    // The wait for a descriptor counts against the total limit, 200 ms here.
    auto late = kavo_testing::run_on(io, http::Client(short_limits(5s, 200ms)).post_json(server.base_url() + "/x", "{}"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().top(), "HTTP 请求超时");
    io.restart();
    // Cancelled after 100 ms while still waiting for the budget, well before its 60 s limits.
    auto given_up = kavo_testing::run_cancelled(io, http::Client(short_limits(60s, 60s)).post_json(server.base_url() + "/x", "{}"),
                                                [&] { std::this_thread::sleep_for(100ms); });
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().top(), "HTTP 请求已取消");
    // Neither request got past the budget, so no connection reached the server.
    EXPECT_EQ(server.connections(), 0u);
    // The cancelled waiter left the queue instead of staying in line for a unit.
    EXPECT_EQ(kavo_core::descriptor_budget().waiting(), 0u);
    // Only the unit taken at the start is still in use; neither failed request kept one.
    EXPECT_EQ(kavo_core::descriptor_budget().in_use(), 1u);
}

}  // namespace
