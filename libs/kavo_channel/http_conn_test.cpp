#include <sys/socket.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>

#include "kavo_channel/http.hpp"
#include "kavo_channel/http_reader.hpp"
#include "kavo_channel/http_test.hpp"

namespace {

using namespace kavo_channel::http_fixtures;
using kavo_channel::http::RequestReader;

TEST(HttpApi, ClientsThatStallAreClosed) {
    Limits l;
    l.head = 300ms;
    l.stall = 300ms;
    TestServer s("k", l);

    RawConnection silent(s.port());
    RawConnection half_head(s.port());
    ASSERT_TRUE(half_head.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
    RawConnection half_body(s.port());
    ASSERT_TRUE(half_body.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\n"
                               "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"mess"));
    EXPECT_TRUE(silent.wait_closed(5s));
    EXPECT_TRUE(half_head.wait_closed(5s));
    EXPECT_FALSE(half_body.read(false, 5s)) << "a stalled body gets no answer";

    // A head sent byte by byte is bounded as a whole, however steadily the bytes come.
    RawConnection trickle(s.port());
    const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
    bool answered = false;
    for (char ch : head) {
        if (!trickle.send(std::string(1, ch))) break;
        std::this_thread::sleep_for(20ms);
    }
    if (auto r = trickle.read(false, 2s)) answered = true;
    EXPECT_FALSE(answered);

    // A body that keeps coming, however slowly, is read to its end: the limit is per pause.
    const std::string body = body_of("慢");
    RawConnection slow(s.port());
    ASSERT_TRUE(slow.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: "
                          "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    for (std::size_t i = 0; i < body.size(); i += 4) {
        ASSERT_TRUE(slow.send(body.substr(i, 4)));
        std::this_thread::sleep_for(50ms);
    }
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:慢");
    // After its answer, a kept-alive connection may sit idle only as long as a head may take.
    EXPECT_TRUE(slow.wait_closed(5s));
    EXPECT_EQ(s.texts(), (std::vector<std::string>{"慢"}));
}

std::string chunk(std::string_view data, std::string_view ext = "") {
    char len[32];
    std::snprintf(len, sizeof len, "%zx", data.size());
    return std::string(len) + std::string(ext) + "\r\n" + std::string(data) + "\r\n";
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Sends one byte at a time, a little apart, until a send fails because the server has closed
// the connection: true when that happened within `tries` bytes.
bool trickle_until_closed(RawConnection& c, int tries, std::string_view byte = "b") {
    for (int i = 0; i < tries; ++i) {
        if (!c.send(byte)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A body left unread is read past or lingered over for its own limit in all, however steadily
// its bytes come and however long the other limits are.
TEST(HttpApi, TheLimitsOnABodyLeftUnreadFireWhenDue) {
    const struct {
        const char* name;
        std::string request;
        unsigned status;
    } cases[] = {
        {"a refused head, then bytes (lingered over)",
         "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"a body too long, then its bytes (lingered over)",
         "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
         "Content-Length: 3000000\r\n\r\n",
         413},
        {"a refused request's body, kept alive (read past)",
         "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\nContent-Length: 2000000\r\n\r\n", 401},
        {"a body /health does not use, kept alive (read past)",
         "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n", 200},
    };
    Limits l;
    l.head = 1h;
    l.stall = 1h;
    l.pass = 200ms;
    l.linger = 200ms;
    TestServer s("k", l);
    for (const auto& c : cases) {
        RawConnection conn(s.port());
        ASSERT_TRUE(conn.send(c.request)) << c.name;
        const auto r = conn.read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_TRUE(trickle_until_closed(conn, 500)) << c.name;
    }
    for (int i = 0; i < 500 && s.server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->connections(), 0u);
}

// At the stop, a request still arriving has the head limit to come whole; past it its
// connection closes with nothing carried out, however steadily its bytes come. One that comes
// whole in time is served.
TEST(HttpApi, AtTheStopARequestStillArrivingHasTheHeadLimitToCome) {
    // Bodies long enough never to end while they trickle (blanks after the JSON value).
    const std::string body = body_of("到") + std::string(1000, ' ');
    const std::string head = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\n"
                             "Content-Type: application/json\r\n";
    const std::string chunked = chunk(body_of("到")) + repeat(chunk(" "), 300) + "0\r\n\r\n";
    const struct {
        const char* name;
        std::string head;
        std::string body;
        bool finishes;  // the rest comes at once after the stop
    } cases[] = {
        {"a length, trickling", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body, false},
        {"chunked, trickling", head + "Transfer-Encoding: chunked\r\n\r\n", chunked, false},
        {"a length, the rest in time", head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body, true},
        {"chunked, the rest in time", head + "Transfer-Encoding: chunked\r\n\r\n", chunked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Limits l;
        l.head = 1s;
        l.stall = 1h;
        TestServer s("k", l);
        RawConnection conn(s.port());
        ASSERT_TRUE(conn.send(c.head + c.body.substr(0, 5)));
        while (s.server->connections() < 1) std::this_thread::sleep_for(5ms);
        s.stop();
        if (c.finishes) {
            ASSERT_TRUE(conn.send(c.body.substr(5)));
            const auto r = conn.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(kavo_testing::chat_reply(*r), "答:到");
            EXPECT_TRUE(s.stopped(10s));
            continue;
        }
        // One byte of the body at a time, until the server lets go.
        bool closed = false;
        for (std::size_t i = 5; i + 1 < c.body.size() && !closed && i < 505; ++i) {
            if (!conn.send(c.body.substr(i, 1))) closed = true;
            else std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(closed);
        EXPECT_TRUE(s.stopped(10s));
        EXPECT_FALSE(conn.read(false, 100ms)) << "no answer";
        EXPECT_TRUE(s.texts().empty()) << "nothing carried out";
        EXPECT_TRUE(s.in_msgs().empty());
    }
}

// Every byte of a request is bounded, and its framing follows RFC 9112, so that no request
// hides inside another: a refused request is the connection's last, and nothing sent after
// its head is answered. A case with `flood` sends that piece after the request, 64 MiB in
// all: the server must end the connection long before, having kept no more than its bounds.
TEST(HttpApi, RequestFramingThatCannotBeReadSafelyIsRefusedAndEndsTheConnection) {
    TestServer s("k");
    const std::string chat = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n";
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string json = body_of("藏");
    const std::string framing_too_long = "Failed to buffer the request body: chunk size line or trailer section too long";
    const std::string too_long = "Failed to buffer the request body: length limit exceeded";
    constexpr std::size_t kBound = RequestReader::kChunkFramingBytes;
    // A chunk-size line of exactly kBound + 1 bytes: leading zeros, the size, its line end.
    char size_hex[16];
    std::snprintf(size_hex, sizeof size_hex, "%zx", json.size());
    const std::string long_line = std::string(kBound + 1 - std::strlen(size_hex) - 2, '0') + size_hex + "\r\n";

    const struct {
        const char* name;
        std::string request;
        std::string flood;
        unsigned status;
        std::string body;
        bool answered_before_body = false;  // the answer needs no body: it went out before the body was read
    } cases[] = {
        {"endless chunk extension", chat + chunked + "1;", std::string(65536, 'e'), 400, framing_too_long},
        {"endless chunk extension, wrong key",
         "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n" + chunked + "1;", std::string(65536, 'e'),
         401, "鉴权失败", true},
        {"endless chunk extension to /health", health + chunked + "1;", std::string(65536, 'e'), 200,
         R"({"soul":"loaded","status":"ok"})", true},
        {"endless trailer", chat + chunked + chunk(json) + "0\r\n", repeat("X-Trailer: t\r\n", 4096), 400, framing_too_long},
        {"endless chunks with long extensions", chat + chunked,
         repeat(chunk("x", ";" + std::string(kBound - 16, 'e')), 16), 413, too_long},
        {"over-long chunk-size line", chat + chunked + long_line + json + "\r\n0\r\n\r\n" + smuggled, "", 400,
         framing_too_long},
        {"quoted extension value left open", chat + chunked + "5;q=\"x\r\nhello\r\n0\r\n\r\n" + smuggled, "", 400,
         "Failed to buffer the request body: bad chunk extension"},
        {"xchunked", health + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "", 400, ""},
        {"chunked, identity", health + "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled, "", 400, ""},
        {"identity", health + "Transfer-Encoding: identity\r\n\r\n" + smuggled, "", 400, ""},
        {"identity with a length",
         health + "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
             smuggled,
         "", 400, ""},
        {"chunked with a parameter", health + "Transfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n" + smuggled, "", 400, ""},
        {"chunked twice", health + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, "", 400, ""},
        {"empty coding list", health + "Transfer-Encoding: ,\r\n\r\n" + smuggled, "", 400, ""},
        {"gzip, chunked", health + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, "", 501, ""},
        {"gzip and chunked in two fields",
         health + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "", 501, ""},
        {"HTTP/1.0 with a coding",
         "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n" + chunked + "0\r\n\r\n" + smuggled, "", 400, ""},
        {"length and coding", health + "Content-Length: 5\r\n" + chunked + "0\r\n\r\n" + smuggled, "", 400, ""},
        {"two different lengths", health + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" + smuggled, "", 400, ""},
    };
    for (const auto& k : cases) {
        RawConnection c(s.port());
        ASSERT_TRUE(c.send(k.request)) << k.name;
        if (!k.flood.empty()) {
            EXPECT_TRUE(c.flood(k.flood, 64u * 1024 * 1024)) << k.name << ": the server took it all";
        }
        auto r = c.read();
        if (!r) {
            ADD_FAILURE() << k.name << ": no answer";
            continue;
        }
        EXPECT_EQ(r->status, k.status) << k.name;
        EXPECT_EQ(r->body, k.body) << k.name;
        const std::string* connection = r->header("connection");
        if (!k.answered_before_body) {
            EXPECT_EQ(connection ? *connection : "", "close") << k.name;
        }
        EXPECT_FALSE(c.read(false, 2s)) << k.name << ": a second answer";
        EXPECT_TRUE(c.wait_closed(5s)) << k.name;
    }
    EXPECT_TRUE(s.texts().empty());
    for (int i = 0; i < 500 && s.server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->connections(), 0u);
}

// Feeds `bytes` to the reader as a connection would, one `space()` at a time, until they are
// all in or it says something other than `more` (what was not fed stays in `bytes`);
// `largest` grows to the most room the body took.
RequestReader::Step feed(RequestReader& rd, std::string_view& bytes, std::size_t& largest) {
    auto step = rd.parse();
    while (!bytes.empty() && step == RequestReader::Step::more) {
        const auto space = rd.space();
        const std::size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        rd.received(n);
        bytes.remove_prefix(n);
        step = rd.parse();
        largest = std::max(largest, rd.body().capacity());
    }
    return step;
}

// A body whose answer needs none of it (a refused request's) is read only to find the next
// request: the reader keeps no more of it than a read's worth, whatever its length, and its
// bounds hold as for a body that is used.
TEST(HttpApi, ABodyThatIsOnlyReadPastIsDroppedAsItComes) {
    using Step = RequestReader::Step;
    const Limits limits;
    const std::size_t len = limits.body_bytes - 64;
    const std::string head = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n";
    std::string chunked_body;
    for (std::size_t at = 0; at < len; at += 4000) chunked_body += chunk(std::string(std::min<std::size_t>(4000, len - at), 'b'));
    chunked_body += "0\r\n\r\n";
    const std::string next = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        std::string head;
        std::string body;
        bool discard;
        Step ends;
    } cases[] = {
        {"a length, dropped", head + "Content-Length: " + std::to_string(len) + "\r\n\r\n", std::string(len, 'b'), true,
         Step::done},
        {"chunked, dropped", head + "Transfer-Encoding: chunked\r\n\r\n", chunked_body, true, Step::done},
        {"a length, kept (the chat's own body)", head + "Content-Length: " + std::to_string(len) + "\r\n\r\n",
         std::string(len, 'b'), false, Step::done},
        {"chunked past the limit, dropped", head + "Transfer-Encoding: chunked\r\n\r\n",
         repeat(chunk(std::string(4000, 'b')), limits.body_bytes / 4000 + 1), true, Step::refused},
    };
    for (const auto& c : cases) {
        RequestReader rd(limits);
        std::size_t largest = 0;
        const std::string wire = c.head + c.body + next;
        std::string_view rest = wire;
        ASSERT_EQ(feed(rd, rest, largest), Step::head) << c.name;
        if (c.discard) rd.discard_body();
        EXPECT_EQ(feed(rd, rest, largest), c.ends) << c.name;
        if (c.ends == Step::refused) {
            EXPECT_EQ(rd.refusal().status, 413u) << c.name;
        } else {
            EXPECT_TRUE(rd.done()) << c.name;
            rd.next();
            EXPECT_EQ(feed(rd, rest, largest), Step::head) << c.name << ": the next request follows";
            EXPECT_EQ(rd.target(), "/health") << c.name;
        }
        if (c.discard)
            EXPECT_LE(largest, 64u * 1024) << c.name;
        else
            EXPECT_GE(largest, len) << c.name << ": a body that is used is kept whole";
    }
}

// Extensions and trailers are read and passed over, up to the bound of a chunk-size line or
// the trailer section; the connection then serves the next request.
TEST(HttpApi, ChunkExtensionsAndTrailersWithinTheirBoundsAreReadAndPassedOver) {
    TestServer s("k");
    constexpr std::size_t kBound = RequestReader::kChunkFramingBytes;
    const std::string json = body_of("分块");
    // The first chunk's line is exactly as long as a line may be ("5;x=" + padding + CRLF).
    const std::string first = chunk(json.substr(0, 5), ";x=" + std::string(kBound - 6, 'v'));
    ASSERT_EQ(first.size(), kBound + 5 + 2);
    // The trailer section: the CRLF closing the last data chunk, the last chunk and fields.
    std::string trailer = "0;end\r\nX-One: 1\r\nX-Pad: ";
    trailer += std::string(kBound - 2 - trailer.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(trailer.size() + 2, kBound);
    RawConnection c(s.port());
    ASSERT_TRUE(c.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: Chunked\r\n\r\n" + first + chunk(json.substr(5), ";a=\"b\"") + trailer +
                       "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:分块");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"soul":"loaded","status":"ok"})");
}

// Answers are first written without waiting; one that the socket does not take whole goes on
// asynchronously, within the stall limit like any other write.
TEST(HttpApi, AnAnswerLargerThanTheSocketTakesAtOnceArrivesWholeOrEndsAtTheStallLimit) {
    const std::string big(8 * 1024 * 1024, 'x');
    Responder huge = [&big](const AppState&, std::string) -> asio::awaitable<std::string> { co_return big; };
    const std::string req = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body_of("多").size()) + "\r\n\r\n" + body_of("多");
    {
        Limits l;
        l.stall = 5s;
        TestServer s("k", l, huge);
        RawConnection late(s.port());
        ASSERT_TRUE(late.send(req));
        std::this_thread::sleep_for(300ms);  // the answer is under way, most of it not yet taken
        auto r = late.read(false, 20s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(kavo_testing::chat_reply(*r), big);
        // The connection stays usable for the next request.
        ASSERT_TRUE(late.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto h = late.read();
        ASSERT_TRUE(h);
        EXPECT_EQ(h->body, R"({"soul":"loaded","status":"ok"})");
    }
    Limits l;
    l.stall = 300ms;
    TestServer s("k", l, huge);
    RawConnection never(s.port());
    ASSERT_TRUE(never.send(req));
    for (int i = 0; i < 500 && s.server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->connections(), 0u) << "a client that takes nothing is let go at the stall limit";
}

TEST(HttpApi, TheStopLetsAnAnswerInProgressFinishAndClosesIdleConnections) {
    asio::io_context bell_io;  // only names an executor; the responder waits on the server's
    Bell release_bell(bell_io.get_executor());
    std::atomic<bool> entered{false};
    Responder slow = [&](const AppState&, std::string text) -> asio::awaitable<std::string> {
        entered = true;
        co_await release_bell.wait();
        co_return "迟到的答:" + text;
    };
    TestServer s("k", {}, slow);
    auto in_flight = std::async(std::launch::async, [&] { return kavo_testing::chat_exchange(s.port(), "k", "最后一句"); });
    while (!entered) std::this_thread::sleep_for(5ms);

    RawConnection idle(s.port());
    RawConnection kept(s.port());
    ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(kept.read());
    while (s.server->connections() < 3) std::this_thread::sleep_for(5ms);

    s.stop();
    EXPECT_TRUE(idle.wait_closed(5s));
    EXPECT_TRUE(kept.wait_closed(5s));
    EXPECT_FALSE(s.stopped(200ms)) << "the server waits for the answer in progress";
    EXPECT_THROW(RawConnection late(s.port()), std::runtime_error) << "nothing is accepted after the stop";

    release_bell.ring();
    auto r = in_flight.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "迟到的答:最后一句");
    EXPECT_TRUE(s.stopped(5s));
}

// At the stop, what a connection does depends on where it stands: a request in progress runs to
// its answer (the connection's last: a request behind it is neither run nor answered); a
// request that has begun to come, even a piece of its head, is read, served and answered; a
// connection with nothing of a next request ends without an answer, and so does one that was
// only reading past the body of a request already answered.
TEST(HttpApi, TheStopServesEveryRequestThatHasBegunAndEndsConnectionsBetweenRequests) {
    asio::io_context bell_io;
    Bell release_bell(bell_io.get_executor());
    std::atomic<bool> entered{false};
    std::mutex mu;
    std::vector<std::string> seen;
    Responder slow = [&](const AppState&, std::string text) -> asio::awaitable<std::string> {
        {
            std::lock_guard lk(mu);
            seen.push_back(text);
        }
        if (text == "慢") {
            entered = true;
            co_await release_bell.wait();
        }
        co_return "答:" + text;
    };
    TestServer s("k", {}, slow);
    struct Release {  // a failed check must not leave the server waiting for ever
        Bell& bell;
        ~Release() { bell.ring(); }
    } release{release_bell};
    auto chat = [](const std::string& text) {
        const std::string body = body_of(text);
        return "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: k\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

    RawConnection busy(s.port());  // "慢" in progress, "后" sent behind it
    ASSERT_TRUE(busy.send(chat("慢") + chat("后")));
    while (!entered) std::this_thread::sleep_for(5ms);
    RawConnection fresh(s.port());  // nothing sent
    RawConnection kept(s.port());   // one request answered, nothing since
    ASSERT_TRUE(kept.send(health));
    ASSERT_TRUE(kept.read());
    RawConnection begun_head(s.port());  // a piece of a head
    ASSERT_TRUE(begun_head.send(health));
    ASSERT_TRUE(begun_head.read());
    const std::string next = chat("半");
    ASSERT_TRUE(begun_head.send(next.substr(0, 10)));
    std::optional<RawConnection> passing(s.port());  // refused at once, its body still coming
    ASSERT_TRUE(passing->send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n"
                              "Content-Length: 1000000\r\n\r\n" + std::string(1000, 'b')));
    const auto refused = passing->read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    RawConnection whole(s.port());  // a whole request, sent before the stop and not yet answered when it begins
    while (s.server->connections() < 6) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(whole.send(chat("整")));

    s.stop();
    EXPECT_TRUE(fresh.wait_closed(5s));
    EXPECT_TRUE(kept.wait_closed(5s));
    EXPECT_TRUE(passing->wait_closed(5s)) << "the rest of an answered request's body is not awaited";
    passing.reset();
    const auto w = whole.read();
    ASSERT_TRUE(w) << "a request whose bytes came before the stop is answered";
    EXPECT_EQ(kavo_testing::chat_reply(*w), "答:整");

    // The rest of the begun head comes after the stop began.
    ASSERT_TRUE(begun_head.send(next.substr(10)));
    const auto b = begun_head.read();
    ASSERT_TRUE(b);
    EXPECT_EQ(kavo_testing::chat_reply(*b), "答:半");
    ASSERT_NE(b->header("connection"), nullptr);
    EXPECT_EQ(*b->header("connection"), "close");
    EXPECT_TRUE(begun_head.wait_closed(5s));

    EXPECT_FALSE(s.stopped(100ms)) << "the request in progress is still awaited";
    release_bell.ring();
    const auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:慢");
    ASSERT_NE(r->header("connection"), nullptr);
    EXPECT_EQ(*r->header("connection"), "close");
    EXPECT_FALSE(busy.read(false, 1s)) << "the request behind it gets no answer";
    EXPECT_TRUE(s.stopped(5s));
    std::lock_guard lk(mu);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"半", "慢", "整"})) << "the request behind the last answer never ran";
}

TEST(HttpApi, ConnectionSlotsAndTheDescriptorBudgetShareTheLimitOut) {
    using kavo_channel::http::connection_slots;
    using kavo_channel::http::descriptor_budget_size;
    using kavo_channel::http::kLeastBudget;
    using kavo_channel::http::kMinConnections;
    using kavo_channel::http::kOwnWorkDescriptors;
    using kavo_channel::http::kStartReserve;
    using kavo_channel::http::least_descriptor_limit;
    const struct {
        std::uint64_t limit;
        std::uint64_t held;  // what the process holds when the server opens
        std::size_t slots;
        std::uint64_t budget;
    } cases[] = {
        {0, 0, 0, 0},         {6, 0, 0, 0},           {16, 0, 1, 0},          {18, 0, 2, 8},
        {20, 0, 3, 8},        {64, 0, 16, 26},        {131, 0, 33, 59},       {132, 0, 33, 60},
        {192, 0, 48, 90},     {256, 0, 64, 122},      {1024, 0, 448, 122},    {2175, 0, 1023, 123},
        {2176, 0, 1024, 122}, {20000, 0, 1024, 17946}, {UINT64_MAX, 0, 1024, UINT64_MAX - 2048 - kOwnWorkDescriptors},
        // A daemon holds about a dozen at the open: the small limits give way to it. From the
        // least limit on, the budget holds the start reserve beside the calls' least.
        {25, 12, 0, 0},       {29, 12, 1, 0},         {30, 12, 2, 8},         {40, 12, 7, 8},
        {64, 12, 16, 14},     {64, 8, 16, 18},        {1024, 12, 448, 110},
        // Many MCP servers' pipes: more is kept back, also at a limit of 1024.
        {220, 200, 3, 8},     {1024, 200, 405, 8},    {UINT64_MAX, UINT64_MAX, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connection_slots(c.limit, c.held), c.slots) << c.limit << " " << c.held;
        EXPECT_EQ(descriptor_budget_size(c.limit, c.held), c.budget) << c.limit << " " << c.held;
    }
    EXPECT_EQ(connection_slots(1024, 12) * 2 + kavo_channel::http::kReservedDescriptors, 1024u);
    for (const std::uint64_t held : {0, 1, 12, 40, 116, 117, 200, 1000}) {
        // A command waiting for approval, the approval and the command's run fit from the least
        // limit on; the slots never shrink as the limit grows and never take more than half of
        // it; what the process holds, its own work, the slots and the budget are the limit.
        const std::uint64_t least = least_descriptor_limit(held);
        EXPECT_LT(connection_slots(least - 1, held), kMinConnections) << held;
        EXPECT_GE(connection_slots(least, held), kMinConnections) << held;
        EXPECT_EQ(least, held + kOwnWorkDescriptors + kLeastBudget + kStartReserve + 2 * kMinConnections) << held;
        for (std::uint64_t limit = 1; limit < 4096; ++limit) {
            const std::uint64_t slots = connection_slots(limit, held);
            ASSERT_GE(slots, connection_slots(limit - 1, held)) << limit << " " << held;
            ASSERT_LE(slots * 2, limit / 2 + limit % 2 + limit / 2) << limit;
            const std::uint64_t budget = descriptor_budget_size(limit, held);
            if (slots >= kMinConnections) {
                ASSERT_GE(limit - slots * 2, std::min<std::uint64_t>(limit / 2, 128)) << limit;
                ASSERT_GE(budget, kLeastBudget + kStartReserve) << limit << " " << held;
                ASSERT_EQ(held + kOwnWorkDescriptors + slots * 2 + budget, limit) << limit << " " << held;
            } else {
                ASSERT_EQ(budget, 0u) << limit << " " << held;
            }
        }
    }
}

// A chat request on a kept-alive connection, as raw bytes.
std::string chat_request(const std::string& key, const std::string& text) {
    const std::string body = body_of(text);
    return "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A responder that holds the texts "慢…" until released (at the latest when it goes).
struct HeldResponder {
    asio::io_context bell_io;  // only names an executor; the responder waits on the server's
    Bell bell{bell_io.get_executor()};
    std::atomic<int> entered{0};
    // Declared after the server: a failed check must not leave the server waiting for ever.
    struct Release {
        Bell& bell;
        ~Release() { bell.ring(); }
    };
    Responder responder() {
        return [this](const AppState&, std::string text) -> asio::awaitable<std::string> {
            if (text.rfind("慢", 0) == 0) {
                ++entered;
                co_await bell.wait();
                bell.ring();  // one ring wakes every held text in turn
            }
            co_return "答:" + text;
        };
    }
};

// Past its slots the server accepts nothing: with every slot serving a request that passed the
// key check, the next connection waits in the listen queue and is served once one ends. The
// stop ends the wait too.
TEST(HttpApi, WithEverySlotServingTheOwnerTheNextConnectionWaitsForOne) {
    Limits l;
    l.connections = 4;
    HeldResponder held_answers;
    TestServer s("k", l, held_answers.responder());
    HeldResponder::Release release{held_answers.bell};
    EXPECT_EQ(s.server->slots(), 4u);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawConnection>(s.port()));
        ASSERT_TRUE(held.back()->send(chat_request("k", "慢" + std::to_string(i))));
    }
    while (held_answers.entered < 4) std::this_thread::sleep_for(5ms);
    const std::size_t descriptors = open_descriptors();

    RawConnection waiting(s.port());
    ASSERT_TRUE(waiting.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::vector<std::unique_ptr<RawConnection>> more;
    for (int i = 0; i < 16; ++i) more.push_back(std::make_unique<RawConnection>(s.port()));
    EXPECT_FALSE(waiting.read(false, 300ms)) << "not taken while every slot serves the owner";
    EXPECT_EQ(s.server->connections(), 4u);
    // The test's own 17 new client sockets; the server took none. (A sanitizer's runtime may
    // hold a descriptor of its own for a moment.)
    for (int i = 0; i < 100 && open_descriptors() != descriptors + 17; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(open_descriptors(), descriptors + 17);

    held_answers.bell.ring();
    for (int i = 0; i < 4; ++i) {
        const auto r = held[i]->read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(kavo_testing::chat_reply(*r), "答:慢" + std::to_string(i));
    }
    const auto r = waiting.read();
    ASSERT_TRUE(r) << "taken once a slot serves the owner no more";
    EXPECT_EQ(r->status, 200u);
    EXPECT_LE(s.server->connections(), 4u);

    s.stop();
    EXPECT_TRUE(s.stopped(5s)) << "the stop does not wait for connections it never took";
}

// How many of the connections the server has closed by now.
std::size_t closed_now(const std::vector<std::unique_ptr<RawConnection>>& conns) {
    std::size_t n = 0;
    for (const auto& c : conns) n += c->wait_closed(50ms) ? 1 : 0;
    return n;
}

// Whatever peers without the key do on every slot, a connection that waits is taken at once:
// the server closes one of theirs for the newcomer, young or not (none of the limits, all 30 s
// here, runs out meanwhile).
TEST(HttpApi, PeersWithoutTheKeyOnEverySlotDoNotKeepTheOwnerOut) {
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* name;
        std::function<void(RawConnection&)> hold;
    } ways[] = {
        {"idle", [](RawConnection&) {}},
        {"kept alive after /health",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.send(health));
             ASSERT_TRUE(c.read());
         }},
        {"a slow head", [](RawConnection& c) { ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHo")); }},
        {"a refused body trickling",
         [](RawConnection& c) {
             ASSERT_TRUE(c.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\n"
                                "Content-Length: 2000000\r\n\r\n" + std::string(100, 'b')));
             const auto r = c.read();
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 401u);
         }},
        {"requests sent one after another, the next head arriving",
         [&](RawConnection& c) {
             ASSERT_TRUE(c.send(health + health + "GET /health HTTP/1.1\r\n"));
             ASSERT_TRUE(c.read());
             ASSERT_TRUE(c.read());
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Limits l;
        l.connections = 4;
        TestServer s("k", l);
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<RawConnection>(s.port()));
            way.hold(*held.back());
            while (s.server->connections() < held.size()) std::this_thread::sleep_for(5ms);
        }
        RawConnection owner(s.port());
        ASSERT_TRUE(owner.send(chat_request("Bearer k", "主人")));
        const auto r = owner.read(false, 20s);
        ASSERT_TRUE(r);
        EXPECT_EQ(kavo_testing::chat_reply(*r), "答:主人");
        // The holder was closed before the owner's connection was taken: its end has come.
        EXPECT_EQ(closed_now(held), 1u) << "one holder closed for the owner, the others kept";
        EXPECT_EQ(s.server->connections(), 4u);
    }
}

// Connections that wait together take as many slots together, each from a holder without the
// key in the order they are to go, and no more: the holders after them keep theirs.
TEST(HttpApi, ConnectionsThatWaitTogetherCloseAsManyHoldersAndNoMore) {
    Limits l;
    l.connections = 8;
    HeldResponder held_answers;
    TestServer s("k", l, held_answers.responder());
    HeldResponder::Release release{held_answers.bell};
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawConnection>(s.port()));
        ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\nHo"));
        while (s.server->connections() < held.size()) std::this_thread::sleep_for(5ms);
    }
    // Requests with the key, held in the handler: none of them is closed for the next.
    std::vector<std::unique_ptr<RawConnection>> owners;
    for (int i = 0; i < 6; ++i) {
        owners.push_back(std::make_unique<RawConnection>(s.port()));
        ASSERT_TRUE(owners.back()->send(chat_request("k", "慢" + std::to_string(i))));
    }
    for (int i = 0; i < 500 && held_answers.entered < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(held_answers.entered, 6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(held[i]->wait_closed(5s)) << i;
    EXPECT_EQ(closed_now(held), 6u) << "the two accepted last keep their slots";
    EXPECT_EQ(s.server->connections(), 8u);
    held_answers.bell.ring();
    for (auto& o : owners) {
        const auto r = o->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
}

// A slot is taken back from the connection that has held it without the key the longest (since
// its accept, or since its last request with the key), whatever it is doing; a request that
// passed the key check keeps its slot.
TEST(HttpApi, ASlotIsTakenBackFromTheLongestHeldWithoutTheKeyAndNeverFromTheOwnersRequest) {
    Limits l;
    l.connections = 5;
    l.first = 100ms;
    HeldResponder held_answers;
    TestServer s("k", l, held_answers.responder());
    HeldResponder::Release release{held_answers.bell};
    auto opened = [&](std::size_t n) {
        while (s.server->connections() < n) std::this_thread::sleep_for(5ms);
    };
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    RawConnection served(s.port());  // the owner's, answered last of all below
    opened(1);
    RawConnection head(s.port());  // a head arriving
    ASSERT_TRUE(head.send("GET /health HTTP/1.1\r\n"));
    opened(2);
    RawConnection idle(s.port());  // nothing sent
    opened(3);
    RawConnection kept(s.port());  // answered without the key, idle since
    ASSERT_TRUE(kept.send(health));
    ASSERT_TRUE(kept.read());
    ASSERT_TRUE(served.send(chat_request("k", "快")));
    ASSERT_TRUE(served.read());
    RawConnection owners(s.port());  // the owner's request in progress
    ASSERT_TRUE(owners.send(chat_request("k", "慢")));
    while (held_answers.entered < 1) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(l.first);  // none is young any more

    // Each newcomer asks for /health and stays.
    std::vector<std::unique_ptr<RawConnection>> newcomers;
    auto newcomer = [&] {
        newcomers.push_back(std::make_unique<RawConnection>(s.port()));
        EXPECT_TRUE(newcomers.back()->send(health));
        EXPECT_TRUE(newcomers.back()->read(false, 20s));
    };
    newcomer();
    EXPECT_TRUE(head.wait_closed(5s)) << "held without the key the longest, though its head was arriving";
    newcomer();
    EXPECT_TRUE(idle.wait_closed(5s)) << "next longest";
    newcomer();
    EXPECT_TRUE(kept.wait_closed(5s)) << "next: answered, but without the key";
    newcomer();
    EXPECT_TRUE(served.wait_closed(5s)) << "without the key only since its last request with it";
    EXPECT_EQ(closed_now(newcomers), 0u);
    newcomer();
    EXPECT_TRUE(newcomers[0]->wait_closed(5s)) << "then the newcomers in their turn";
    EXPECT_EQ(closed_now(newcomers), 1u);
    EXPECT_EQ(s.server->connections(), 5u);
    held_answers.bell.ring();
    const auto r = owners.read();
    ASSERT_TRUE(r) << "the owner's request kept its slot through all of it";
    EXPECT_EQ(kavo_testing::chat_reply(*r), "答:慢");
}

// The process's CPU time so far, its threads together.
std::chrono::microseconds cpu_used() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A connection too young to have sent its first request goes for a newcomer only after every
// connection that had the time; when every slot is that young, the one accepted first goes at
// once, whatever its youth: the newcomers never wait for it to run out.
TEST(HttpApi, AYoungConnectionGoesOnlyAfterTheOthersAndItsYouthShrinksToWhatNewcomersLeave) {
    Limits l;
    l.connections = 4;
    l.first = 60s;  // never runs out here
    TestServer s("k", l);
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string half_head = "GET /health HTTP/1.1\r\nHo";
    auto opened = [&](std::size_t n) {
        while (s.server->connections() < n) std::this_thread::sleep_for(5ms);
    };
    RawConnection answered(s.port());  // past its youth: its first request has come
    ASSERT_TRUE(answered.send(health));
    ASSERT_TRUE(answered.read());
    std::vector<std::unique_ptr<RawConnection>> young;
    for (int i = 0; i < 3; ++i) {
        young.push_back(std::make_unique<RawConnection>(s.port()));
        ASSERT_TRUE(young.back()->send(half_head));
        opened(young.size() + 1);
    }

    // A young newcomer takes the slot of the one that had its time, never of a young one.
    young.push_back(std::make_unique<RawConnection>(s.port()));
    ASSERT_TRUE(young.back()->send(half_head));
    EXPECT_TRUE(answered.wait_closed(5s));
    opened(4);
    EXPECT_EQ(closed_now(young), 0u);

    // Every slot young: the one accepted first goes, long before its youth runs out.
    RawConnection newcomer(s.port());
    ASSERT_TRUE(newcomer.send(health));
    const auto r = newcomer.read(false, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_TRUE(young[0]->wait_closed(5s)) << "the oldest young one";
    EXPECT_EQ(closed_now(young), 1u);

    // The answered newcomer had its time: the next one takes its slot, not a young one's.
    RawConnection last(s.port());
    ASSERT_TRUE(last.send(health));
    ASSERT_TRUE(last.read(false, 20s));
    EXPECT_TRUE(newcomer.wait_closed(5s));
    EXPECT_EQ(closed_now(young), 1u);
    EXPECT_EQ(s.server->connections(), 4u);
}

// A peer without the key that sends requests and never reads their answers: once an answer can
// no longer be written its connection serves nobody, and it is closed for a newcomer at once,
// whether the other slots sit idle or serve the owner.
TEST(HttpApi, APeerThatNeverReadsItsAnswersIsClosedForANewcomerAtOnce) {
    for (const bool others_serve_owner : {false, true}) {
        SCOPED_TRACE(others_serve_owner ? "the other slots serve the owner" : "the other slots sit idle");
        Limits l;
        l.connections = 4;
        l.first = 100ms;
        HeldResponder held_answers;
        TestServer s("k", l, held_answers.responder());
        HeldResponder::Release release{held_answers.bell};

        // Small buffers, set before connecting, and requests until the server stops taking
        // them: its answer writes are blocked, its next requests unread.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::string many;
        for (int i = 0; i < 1024; ++i) many += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        std::size_t sent = 0;  // of `many`, whole requests each time round
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) break;  // it takes nothing more
            const auto n = ::send(fd, many.data() + sent, many.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            sent = (sent + static_cast<std::size_t>(n)) % many.size();
            ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        }

        std::vector<std::unique_ptr<RawConnection>> others;
        for (int i = 0; i < 3; ++i) {
            others.push_back(std::make_unique<RawConnection>(s.port()));
            if (others_serve_owner) {
                ASSERT_TRUE(others.back()->send(chat_request("k", "慢" + std::to_string(i))));
            }
            while (s.server->connections() < others.size() + 1) std::this_thread::sleep_for(5ms);
        }
        if (others_serve_owner)
            while (held_answers.entered < 3) std::this_thread::sleep_for(5ms);
        else
            std::this_thread::sleep_for(l.first);  // the idle ones may be closed too

        const auto cpu_before = cpu_used();
        RawConnection owner(s.port());
        ASSERT_TRUE(owner.send(chat_request("k", "主人")));
        const auto r = owner.read(false, 10s);  // the limits, 30 s, never run out here
        ASSERT_TRUE(r);
        EXPECT_EQ(kavo_testing::chat_reply(*r), "答:主人");
        EXPECT_LT(cpu_used() - cpu_before, 2s) << "the server turned while the owner waited";
        // The peer's connection was closed: the kernel may still hand over answers it holds.
        bool ended = false;
        char sink[65536];
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!ended && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 1000};
            if (::poll(&p, 1, 1000) <= 0) continue;
            ended = ::recv(fd, sink, sizeof sink, 0) <= 0;
        }
        EXPECT_TRUE(ended) << "the peer that never reads was the one closed";
        ::close(fd);
        EXPECT_EQ(closed_now(others), 0u);
        held_answers.bell.ring();
    }
}

// Peers without the key that reconnect in a loop (nothing sent, half heads, refused bodies
// trickling, kept-alive /health) never take the owner's fresh connection: a request sent within
// a few milliseconds of connecting is read and answered, every time.
TEST(HttpApi, PeersReconnectingInALoopNeverCloseTheOwnersFreshConnection) {
    Limits l;
    l.connections = 4;
    l.first = 200ms;
    TestServer s("k", l);
    std::atomic<bool> over{false};
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::function<void(RawConnection&)> ways[] = {
        [](RawConnection&) {},
        [](RawConnection& c) { c.send("GET /health HTTP/1.1\r\nHo"); },
        [](RawConnection& c) {
            if (c.send("POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: nope\r\nContent-Length: 2000000\r\n\r\n"))
                c.read(false, 2s);
            for (int i = 0; i < 20 && c.send(std::string(64, 'b')); ++i) std::this_thread::sleep_for(20ms);
        },
        [&](RawConnection& c) {
            if (c.send(health)) c.read(false, 2s);
        },
    };
    std::vector<std::thread> peers;
    for (int i = 0; i < 8; ++i) {
        peers.emplace_back([&, i] {
            while (!over) {
                try {
                    RawConnection c(s.port());
                    ways[i % 4](c);
                    c.wait_closed(1s);
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(10ms);
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);  // every slot taken, the queue behind them
    int answered = 0;
    int asked = 0;
    for (const auto delay : {5ms, 20ms}) {
        for (int i = 0; i < 10; ++i) {
            RawConnection owner(s.port());
            std::this_thread::sleep_for(delay);
            ++asked;
            if (!owner.send(chat_request("Bearer k", "主人"))) continue;
            const auto r = owner.read(false, 20s);
            if (r && kavo_testing::chat_reply(*r) == "答:主人") ++answered;
        }
    }
    over = true;
    for (auto& t : peers) t.join();
    EXPECT_EQ(answered, asked);
}

TEST(HttpApi, ManyConcurrentConnectionsAllGetTheirAnswers) {
    kavo_testing::Layers layers;
    layers.open();
    layers.brain->otherwise(kavo_testing::FakeBrain::Op::chat, kavo_testing::FakeBrain::answer("收到"));
    layers.brain->otherwise(kavo_testing::FakeBrain::Op::distill, kavo_testing::FakeBrain::answer("要旨"));
    TestServer s("k", {}, {}, &layers);
    const std::size_t before = open_descriptors();
    constexpr int kConns = 256;
    constexpr int kRounds = 4;
    {
        std::vector<std::unique_ptr<RawConnection>> conns;
        for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<RawConnection>(s.port()));
        for (int round = 0; round < kRounds; ++round) {
            for (int i = 0; i < kConns; ++i) {
                std::string req;
                if ((i + round) % 2 == 0) {
                    const std::string body = body_of("问" + std::to_string(i) + "-" + std::to_string(round));
                    req = "POST " + kChat + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
                } else {
                    req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
                }
                ASSERT_TRUE(conns[i]->send(req));
            }
            for (int i = 0; i < kConns; ++i) {
                auto r = conns[i]->read(false, 60s);
                ASSERT_TRUE(r) << i;
                ASSERT_EQ(r->status, 200u) << i;
                if ((i + round) % 2 == 0)
                    EXPECT_EQ(kavo_testing::chat_reply(*r), "收到") << r->body;
                else
                    EXPECT_EQ(r->body, R"({"soul":"loaded","status":"ok"})");
            }
        }
        EXPECT_EQ(s.server->connections(), static_cast<std::size_t>(kConns));
    }
    for (int i = 0; i < 500 && s.server->connections() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->connections(), 0u);
    EXPECT_EQ(open_descriptors(), before);

    // Every question reached the model once, and each became one episode and one InMsg.
    const auto prompts = layers.brain->prompts(kavo_testing::FakeBrain::Op::chat);
    ASSERT_EQ(prompts.size(), static_cast<std::size_t>(kConns * kRounds / 2));
    std::set<std::string> asked;
    for (const auto& p : prompts) {
        const auto at = p.rfind("问");
        ASSERT_NE(at, std::string::npos);
        asked.insert(p.substr(at));
    }
    EXPECT_EQ(asked.size(), prompts.size());
    EXPECT_EQ(s.in_msgs().size(), prompts.size());
    EXPECT_EQ(layers.memory->read_recent(10000).size(), prompts.size());
}

TEST(HttpApi, TheGatesAnswerBeforeThePipelineAndAModelFailureIsAReply) {
    kavo_testing::Layers layers;
    layers.open(R"([[command]]
name = "date"
level = "read"
executable = "/bin/date"
argv = []
description = "日期"
)");
    layers.brain->push(kavo_testing::FakeBrain::Op::chat, kavo_testing::FakeBrain::failure("全部模型档熔断中(欠费/断供), 任务暂停"));
    TestServer s("k", {}, {}, &layers);
    auto r = kavo_testing::chat_exchange(s.port(), "k", "指令清单");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "注册指令 1 条:\ndate [read] 日期");
    r = kavo_testing::chat_exchange(s.port(), "k", "惦记清单");
    EXPECT_EQ(kavo_testing::chat_reply(r), "我心里还没有惦记的事。");
    EXPECT_EQ(layers.brain->calls().size(), 0u) << "no model call for a gate answer";

    r = kavo_testing::chat_exchange(s.port(), "k", "今天怎么样");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(kavo_testing::chat_reply(r), "⚠ 全部模型档熔断中(欠费/断供), 任务暂停");
    EXPECT_EQ(s.in_msgs().size(), 3u);
}

struct BindCase {
    std::string bind;
    std::string error;
};

TEST(HttpApi, BindRules) {
    asio::io_context io;
    auto open = [&](std::string bind) {
        AppState st{"", std::nullopt, EventBus::create().first, nullptr, nullptr, nullptr, nullptr, nullptr};
        auto f = asio::co_spawn(io, Server::open(bind, std::move(st), {}), asio::use_future);
        io.restart();
        io.run();
        return f.get();
    };
    auto first = open("127.0.0.1:0");
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_NE((*first)->port(), 0);
    auto by_name = open("localhost:0");
    ASSERT_TRUE(by_name) << by_name.error().chain();

    const BindCase cases[] = {
        {"127.0.0.1:" + std::to_string((*first)->port()), "Address already in use (os error 98)"},
        {"127.0.0.1", "invalid socket address"},
        {":0", "invalid socket address"},
        {"[]:0", "invalid socket address"},
        {"127.0.0.1:65536", "invalid port value"},
        {"127.0.0.1:http", "invalid port value"},
    };
    for (const auto& c : cases) {
        auto r = open(c.bind);
        ASSERT_FALSE(r) << c.bind;
        EXPECT_EQ(r.error().chain(), c.error) << c.bind;
    }
}

// Under a descriptor limit that cannot give a command waiting for approval, the approval and
// the command's run what they need beside what the process holds, the server does not open,
// and says why and what would do; at that limit it opens with two slots.
TEST(HttpApi, ADescriptorLimitTooLowForTheApprovalRoundTripIsRefused) {
    // In a child of its own: the limit must not touch this process's descriptors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        asio::io_context io;
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        auto open_at = [&](std::uint64_t limit, std::uint64_t held_later) {
            r.rlim_cur = limit;
            if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(3);
            AppState st{"", std::nullopt, EventBus::create().first, nullptr, nullptr, nullptr, nullptr, nullptr};
            Limits l;
            l.held_later = held_later;
            auto f = asio::co_spawn(io, Server::open("127.0.0.1:0", std::move(st), {}, l), asio::use_future);
            io.restart();
            io.run();
            return f.get();
        };
        const std::regex refusal("descriptor limit ([0-9]+) is too low for the HTTP API: it needs at least ([0-9]+), "
                                 "to hold a request waiting for approval, the approval and the command's run");
        auto least_named = [&](const kavo_core::Result<std::shared_ptr<Server>>& opened, std::uint64_t limit) {
            std::smatch m;
            if (opened) ::_exit(4);
            const std::string text = opened.error().chain();
            if (!std::regex_match(text, m, refusal) || m[1] != std::to_string(limit)) ::_exit(5);
            return std::stoull(m[2]);
        };
        const std::uint64_t least = least_named(open_at(16, 0), 16);
        if (least <= 16 + 1) ::_exit(6);  // the descriptors it holds count: more than 16 is needed
        if (least_named(open_at(least - 1, 0), least - 1) != least) ::_exit(7);
        {
            const auto opened = open_at(least, 0);
            if (!opened || (*opened)->slots() != kavo_channel::http::kMinConnections) ::_exit(8);
        }
        // What the process will hold later (its MCP servers' pipes) counts as well.
        if (least_named(open_at(least, 6), least) != least + 6) ::_exit(9);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the stage that failed";
}

TEST(HttpApi, ShutdownSignalTakesTheFirstInterruptAndAbsorbsTheRest) {
    kavo_core::log::Capture cap;
    asio::io_context io;
    auto done = asio::co_spawn(io, kavo_channel::http::shutdown_signal(), asio::use_future);
    std::thread t([&] { io.run(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
    ::raise(SIGINT);
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    t.join();
    EXPECT_EQ(cap.find("收到终止信号, 优雅退出").size(), 1u);
    EXPECT_EQ(cap.find("收到终止信号, 优雅退出")[0].target, "kavo_channel::http");
    // Later interrupts no longer end the process by themselves.
    ::raise(SIGINT);
    ::raise(SIGINT);
    io.restart();
    auto again = asio::co_spawn(io, kavo_channel::http::shutdown_signal(), asio::use_future);
    io.run();
    EXPECT_EQ(again.wait_for(5s), std::future_status::ready);
}

}  // namespace
