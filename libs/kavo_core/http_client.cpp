#include "kavo_core/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kavo_core/budget.hpp"
#include "kavo_core/continuation.hpp"
#include "kavo_core/http_wire.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_core/text.hpp"

namespace kavo_core::http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using wire::host_port;
using wire::iequals;
using wire::os_cause;

bool is_tchar(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold blanks, tabs and any byte from 0x21 up, except DEL; a line break would
// let the value start a header or a request of its own.
bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return &h.value;
    return nullptr;
}

Result<Url> parse_url(std::string_view url) {
    auto bad = [&](std::string why) { return fail(Error(std::move(why)).with_context("HTTP 请求地址无效")); };
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return bad("地址中含有空白或控制字符");
    }
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad("地址缺少协议: " + text::debug_quote(url));
    Url out;
    const std::string scheme = text::ascii_lower(url.substr(0, sep));
    if (scheme == "https")
        out.tls = true;
    else if (scheme != "http")
        return bad("不支持的协议 " + text::debug_quote(scheme));

    std::string_view rest = url.substr(sep + 3);
    const auto auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = rest.substr(auth_end);
    if (authority.find('@') != std::string_view::npos) return bad("地址中不接受用户信息");

    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("IPv6 地址缺少 ]");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("主机后有多余字符");
            port = after.substr(1);
            if (port.empty()) return bad("端口为空");
        }
        boost::system::error_code ec;
        auto a = asio::ip::make_address_v6(std::string(host), ec);
        if (ec) return bad("IPv6 地址无效: " + text::debug_quote(host));
        (void)a;
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return bad("端口为空");
        }
        for (char ch : host) {
            const auto c = static_cast<unsigned char>(ch);
            if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_')
                return bad("主机名无效: " + text::debug_quote(host));
        }
    }
    if (host.empty()) return bad("地址缺少主机");
    out.host = std::string(host);
    if (port.empty()) {
        out.port = out.tls ? 443 : 80;
    } else {
        const auto p = text::parse_u32(port);
        if (!p || *p == 0 || *p > 65535 || port.front() == '+') return bad("端口无效: " + text::debug_quote(port));
        out.port = static_cast<std::uint16_t>(*p);
    }

    tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (tail.empty() || tail.front() == '?') out.target = "/";
    for (char ch : tail) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            out.target += '%';
            out.target += kHex[c >> 4];
            out.target += kHex[c & 15];
        } else {
            out.target += ch;
        }
    }
    return out;
}

Result<std::shared_ptr<ssl::context>> tls_context(const Settings& s) {
    try {
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) return fail(Error(ec.message()).with_context("无法载入系统 CA 证书"));
        if (s.extra_ca_file) {
            ctx->load_verify_file(s.extra_ca_file->string(), ec);
            if (ec) return fail(Error(ec.message()).with_context("无法载入 CA 文件 " + s.extra_ca_file->string()));
        }
        ctx->set_verify_mode(ssl::verify_peer);
        return ctx;
    } catch (const std::exception& e) {
        return fail(Error(e.what()).with_context("无法建立 TLS 环境"));
    }
}

Result<json::Json> decode_json(const Response& r) {
    auto v = json::parse_or_error(r.body);
    if (!v) return fail(std::move(v.error()).with_context("HTTP 响应正文不是有效的 JSON"));
    return v;
}

struct Client::Impl {
    Settings settings;
    // Names the client's connections in the pool: its settings (CA files, pinned addresses)
    // decide which peers those connections were checked against.
    std::uint64_t id = 0;

    // Built on the first "https://" request: setting up a TLS context costs OpenSSL tens
    // of milliseconds, which plain requests need not pay.
    const Result<std::shared_ptr<ssl::context>>& tls() const {
        std::call_once(tls_once, [this] { tls_setup = tls_context(settings); });
        return tls_setup;
    }

private:
    mutable std::once_flag tls_once;
    mutable Result<std::shared_ptr<ssl::context>> tls_setup;
};

Client::Client(Settings settings) {
    static std::atomic<std::uint64_t> next_id{1};
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    impl->id = next_id.fetch_add(1, std::memory_order_relaxed);
    impl_ = std::move(impl);
}

const Settings& Client::settings() const { return impl_->settings; }

namespace {

// One request; runs on a strand so that the stream, the resolver, the two limit timers and
// the caller's cancellation never run at the same time.
asio::awaitable<Result<Response>> exchange(Settings settings, std::shared_ptr<ssl::context> tls, Url url, Request req,
                                           std::uint64_t client, std::shared_ptr<wire::Limits> limits);

// Starts the request as a coroutine of its own on `strand`, as one operation of the caller.
// The caller's cancellation reaches the request through its limits, posted to the strand:
// the connection is closed there and then, not when the request next looks.
struct Start {
    asio::any_io_executor strand;
    std::shared_ptr<wire::Limits> limits;
    Settings settings;
    std::shared_ptr<ssl::context> tls;
    Url url;
    Request req;
    std::uint64_t client = 0;

    template <class Handler>
    void operator()(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            // Holds shares only: it may be called from the caller's side at any time.
            slot.assign([strand = strand, limits = limits](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                asio::post(strand, [limits] {
                    limits->cancelled = true;
                    limits->cut();
                });
            });
        }
        const auto caller = asio::get_associated_executor(handler, strand);
        // The completion is bound to the caller's executor and carries no cancellation slot
        // of its own, so co_spawn adds no forwarding of its own to the caller's slot.
        asio::co_spawn(strand,
                       exchange(std::move(settings), std::move(tls), std::move(url), std::move(req), client,
                                std::move(limits)),
                       asio::bind_executor(caller, [h = std::move(handler)](std::exception_ptr e,
                                                                            Result<Response> r) mutable {
                           std::move(h)(e, std::move(r));
                       }));
    }
};

}  // namespace

asio::awaitable<Result<Response>> Client::send(Request req) const {
    auto url = parse_url(req.url);
    if (!url) co_return std::unexpected(std::move(url.error()));
    if (!is_token(req.method))
        co_return fail(Error("请求方法无效: " + text::debug_quote(req.method)).with_context("HTTP 请求无效"));
    for (const auto& h : req.headers) {
        if (!is_token(h.name))
            co_return fail(Error("请求头名称无效: " + text::debug_quote(h.name)).with_context("HTTP 请求头无效"));
        // The value may be a secret: only the name is named.
        if (!is_field_value(h.value))
            co_return fail(Error("请求头 " + h.name + " 的值含有控制字符").with_context("HTTP 请求头无效"));
    }
    std::shared_ptr<ssl::context> tls;
    if (url->tls) {
        const auto& setup = impl_->tls();
        if (!setup) co_return fail(Error(setup.error()).with_context("HTTP TLS 设置失败"));
        tls = *setup;
    }

    auto ex = co_await asio::this_coro::executor;
    try {
        // A caller already on a strand (a connection of the HTTP API, say) has the request run
        // on that strand: a strand of its own would cost two hand-offs between threads. When
        // nobody can cancel the caller, the request runs right in its coroutine; otherwise it
        // runs as an operation of its own, which the caller's cancellation ends.
        const bool strand = net::on_strand(ex);
        auto limits = std::make_shared<wire::Limits>();
        if (strand && !(co_await asio::this_coro::cancellation_state).slot().is_connected())
            co_return co_await exchange(impl_->settings, std::move(tls), std::move(*url), std::move(req), impl_->id,
                                        std::move(limits));
        Start start{strand ? ex : net::new_strand(ex),
                    std::move(limits),
                    impl_->settings,
                    std::move(tls),
                    std::move(*url),
                    std::move(req),
                    impl_->id};
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, Result<Response>)>(std::move(start),
                                                                                            asio::use_awaitable);
    } catch (const std::exception& e) {
        co_return fail(Error(e.what()).with_context("HTTP 请求失败"));
    }
}

asio::awaitable<Result<Response>> Client::get(std::string url, Headers headers) const {
    return send(Request{"GET", std::move(url), std::move(headers), {}});
}

asio::awaitable<Result<Response>> Client::post_json(std::string url, std::string json_body, Headers headers) const {
    // A content type of the caller's replaces ours; every header of the caller is kept.
    const bool own_type = std::none_of(headers.begin(), headers.end(),
                                       [](const Header& h) { return iequals(h.name, "Content-Type"); });
    Headers all;
    if (own_type) all.push_back({"Content-Type", "application/json"});
    for (auto& h : headers) all.push_back(std::move(h));
    return send(Request{"POST", std::move(url), std::move(all), std::move(json_body)});
}

namespace {

using wire::Limits;

// Idle connections of one io_context, checked out by one request at a time. A service of the
// context, so that they are closed while the context's reactor still stands. Each keeps its
// unit of the descriptor budget; whenever a take of the budget has to wait, every idle
// connection is closed and its unit given back, and none is kept while a take waits.
class Pool final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    static constexpr std::size_t kPerPeer = 4;
    static constexpr std::size_t kInAll = 32;

    struct Key {
        std::uint64_t client = 0;
        bool tls = false;
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };

    explicit Pool(asio::execution_context& ctx)
        : asio::execution_context::service(ctx),
          state_(std::make_shared<State>()),
          reclaim_(descriptor_budget().on_short([weak = std::weak_ptr<State>(state_)] {
              if (auto s = weak.lock()) s->drop_all();
          })) {}

    // The pool of the context, when it has one (it is made by the first connection kept).
    static Pool* of(asio::execution_context& ctx) {
        return asio::has_service<Pool>(ctx) ? &asio::use_service<Pool>(ctx) : nullptr;
    }

    // The most recently used connection to the peer that is still open and quiet.
    std::optional<wire::Conn> take(const Key& key) {
        std::vector<Entry> dropped;  // closed outside the lock
        std::optional<wire::Conn> found;
        {
            auto& idle = state_->idle;
            std::lock_guard lk(state_->mu);
            expire(idle, dropped);
            for (std::size_t i = idle.size(); i-- > 0;) {
                if (!(idle[i].key == key)) continue;
                Entry e = std::move(idle[i]);
                idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
                if (quiet(e.conn)) {
                    found = std::move(e.conn);
                    break;
                }
                dropped.push_back(std::move(e));
            }
        }
        for (auto& e : dropped) e.conn.close();
        return found;
    }

    void put(Key key, wire::Conn conn, std::chrono::milliseconds idle_limit) {
        std::vector<Entry> dropped;
        {
            auto& idle = state_->idle;
            std::lock_guard lk(state_->mu);
            expire(idle, dropped);
            const auto until = Clock::now() + idle_limit;
            // A take that waits asks for idle connections under this lock: it is either seen
            // here, or it comes after this one is kept and closes it then.
            if (state_->closed || descriptor_budget().waiting() > 0) {
                dropped.push_back(Entry{std::move(key), std::move(conn), until});
            } else {
                std::size_t same = 0;
                for (const auto& e : idle) same += e.key == key;
                // The oldest give way: of the peer's own when it has its share, else of all.
                for (auto it = idle.begin(); same >= kPerPeer && it != idle.end();) {
                    if (it->key == key) {
                        dropped.push_back(std::move(*it));
                        it = idle.erase(it);
                        --same;
                    } else {
                        ++it;
                    }
                }
                if (idle.size() >= kInAll) {
                    dropped.push_back(std::move(idle.front()));
                    idle.erase(idle.begin());
                }
                idle.push_back(Entry{std::move(key), std::move(conn), until});
            }
        }
        for (auto& e : dropped) e.conn.close();
    }

private:
    struct Entry {
        Key key;
        wire::Conn conn;
        Clock::time_point until;  // not reused from then on
    };

    // Shared with the budget's call for idle units, which may come from any thread while the
    // context shuts down.
    struct State {
        std::mutex mu;
        std::vector<Entry> idle;  // oldest first
        bool closed = false;

        // Closed under the lock, so that the context's shutdown, which takes it too, never
        // sees a socket being closed after it has returned.
        void drop_all() {
            std::lock_guard lk(mu);
            for (auto& e : idle) e.conn.close();
            idle.clear();
        }
    };

    void shutdown() override {
        std::vector<Entry> all;
        {
            std::lock_guard lk(state_->mu);
            state_->closed = true;
            all.swap(state_->idle);
        }
        for (auto& e : all) e.conn.close();
    }

    // Nothing waits on an idle connection (that would keep the context running), so the ones
    // past their time are closed whenever the pool is used, and the rest with the context.
    static void expire(std::vector<Entry>& idle, std::vector<Entry>& dropped) {
        const auto now = Clock::now();
        for (auto it = idle.begin(); it != idle.end();) {
            if (it->until <= now) {
                dropped.push_back(std::move(*it));
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Nothing to read and not closed: a peer that ended the connection, or sent bytes nobody
    // asked for, has made it unusable.
    static bool quiet(const wire::Conn& c) {
        char b;
        const auto n = ::recv(c.lowest->native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    std::shared_ptr<State> state_;
    std::shared_ptr<void> reclaim_;  // the budget asks while this is held
};

// Arms one limit; the timer and the request share the strand, so `cut` never races an
// operation being started.
void arm(asio::steady_timer& timer, Clock::time_point deadline, std::shared_ptr<Limits> limits, bool total) {
    timer.expires_at(deadline);
    timer.async_wait([limits = std::move(limits), total](const boost::system::error_code& e) {
        if (e || (!total && limits->connected)) return;
        (total ? limits->total_expired : limits->connect_expired) = true;
        limits->cut();
    });
}

// Forgets the connection before it is destroyed: a timer whose wait had already ended when
// the request finished may still run its handler afterwards.
struct Detach {
    std::shared_ptr<Limits> limits;
    ~Detach() {
        limits->connection = nullptr;
        limits->resolver.reset();
    }
};

bool idempotent(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (method == m) return true;
    return false;
}

// The socket's pending error: 0 once a connect has gone through.
int socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

enum class Dial { connected, pending, failed };

// Starts a connect to the first address. A peer on this machine has answered the handshake by
// the time connect() returns: the request then goes out on this thread at once, without a
// round through the reactor and a hand-off to whichever thread polls it (and the socket joins
// the reactor already connected, which spares it a wake-up for the hang-up an unconnected
// socket reports). A failure leaves the socket closed for the ordinary connect over every
// address, which also words the error.
Dial dial_first(tcp::socket& sock, const tcp::endpoint& ep) {
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return Dial::failed;
    int err = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 1) err = socket_error(fd);
    }
    if (err != 0 && err != EINPROGRESS) {
        ::close(fd);
        return Dial::failed;
    }
    boost::system::error_code ec;
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return Dial::failed;
    }
    return err == 0 ? Dial::connected : Dial::pending;
}

// Awaits a connect that `dial_first` left under way; false closes the socket.
asio::awaitable<bool> dial_done(tcp::socket& sock) {
    boost::system::error_code ec;
    co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(kavo_core::net::resume_here, ec));
    if (!ec && sock.is_open() && socket_error(sock.native_handle()) == 0) co_return true;
    sock.close(ec);
    co_return false;
}

asio::awaitable<Result<Response>> exchange(Settings settings, std::shared_ptr<ssl::context> tls, Url url, Request req,
                                           std::uint64_t client, std::shared_ptr<Limits> limits) {
    // Given up on before it began.
    if (limits->cancelled) co_return wire::cancelled(url);
    auto ex = co_await asio::this_coro::executor;
    auto& ctx = asio::query(ex, asio::execution::context);
    const auto start = Clock::now();
    auto add = [](Clock::time_point from, std::chrono::milliseconds d) {
        // Huge limits must not overflow the clock.
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
        return d >= room ? Clock::time_point::max() : from + d;
    };
    const auto total_deadline = add(start, settings.total_limit);
    const Detach detach{limits};
    asio::steady_timer total_timer(ex);
    asio::steady_timer connect_timer(ex);
    if (total_deadline != Clock::time_point::max()) arm(total_timer, total_deadline, limits, true);
    auto timed_out = [&] { return wire::timed_out(*limits, url, settings); };

    const bool reuse = settings.idle_limit.count() > 0;
    Pool::Key key{client, url.tls, url.host, url.port};
    // The answer is in: the connection goes back to the pool, or is closed.
    auto settle = [&](wire::Conn& conn, wire::Outcome& out) -> Result<Response> {
        limits->connection = nullptr;
        if (out.reusable && !limits->total_expired && !limits->cancelled)
            asio::use_service<Pool>(ctx).put(std::move(key), std::move(conn), settings.idle_limit);
        else
            conn.close();
        return std::move(out.result);
    };

    if (Pool* pool = reuse ? Pool::of(ctx) : nullptr) {
        if (auto idle = pool->take(key)) {
            limits->connection = idle->lowest;
            limits->connected = true;
            auto out = co_await wire::exchange(*idle, url, req, *limits, settings);
            const bool again =
                !out.result && !limits->total_expired && !limits->cancelled &&
                (out.unsent || (out.unanswered && idempotent(req.method)));
            if (!again) co_return settle(*idle, out);
            limits->connection = nullptr;
            idle->close();
            limits->connected = false;
        }
    }

    // A new connection's descriptor (and, before it, the name lookup's) is the budget's: the
    // request waits its turn for it, within its total limit and for as long as its caller waits.
    Budget::Permit descriptor;
    {
        Budget::Need need;
        need.what = "HTTP 连接 " + wire::host_port(url);
        need.deadline = total_deadline;
        asio::cancellation_signal stop_waiting;
        limits->budget_wait = &stop_waiting;
        std::optional<Result<Budget::Permit>> taken;
        try {
            taken = co_await asio::co_spawn(ex, descriptor_budget().take_for(1, std::move(need)),
                                            asio::bind_cancellation_slot(stop_waiting.slot(), asio::use_awaitable));
        } catch (const boost::system::system_error&) {
        }
        limits->budget_wait = nullptr;
        if (auto t = timed_out()) co_return std::move(*t);
        // The budget's own deadline, met just before the total timer's.
        if (!taken || !*taken) co_return wire::total_timeout(url, settings);
        descriptor = std::move(**taken);
    }

    // A connect limit that is not shorter than the total one is the total one.
    const auto connect_deadline = std::min(add(Clock::now(), settings.connect_limit), total_deadline);
    // Its timer is armed only before a step that may wait: a peer on this machine has usually
    // accepted within connect() itself, and a timer armed for nothing is cancelled through the
    // runtime's queue, which wakes another thread.
    bool connect_armed = false;
    auto arm_connect = [&] {
        if (connect_armed || connect_deadline >= total_deadline) return;
        connect_armed = true;
        arm(connect_timer, connect_deadline, limits, false);
    };

    // A lookup that the system resolver has already begun runs to its own end (its retries
    // and time-outs bound it) even when a limit cancels it; only then is the request refused.
    boost::system::error_code ec;
    const auto pinned_host = settings.resolved_hosts.find(url.host);
    const bool is_pinned = pinned_host != settings.resolved_hosts.end();
    const std::string& lookup = is_pinned ? pinned_host->second : url.host;
    // An address written out needs no lookup: the system resolver would hand back just that
    // address, after a trip to its own thread and back on every request. (Scoped IPv6
    // addresses and the short IPv4 forms still go to the resolver, which reads them its way.)
    boost::system::error_code not_numeric;
    const auto numeric = asio::ip::make_address(lookup, not_numeric);
    tcp::resolver::results_type endpoints;
    if (!not_numeric && lookup.find('%') == std::string::npos) {
        endpoints = tcp::resolver::results_type::create(tcp::endpoint(numeric, url.port), lookup,
                                                        std::to_string(url.port));
    } else {
        arm_connect();
        limits->resolver = std::make_shared<tcp::resolver>(ex);
        endpoints = co_await limits->resolver->async_resolve(
            lookup, std::to_string(url.port),
            is_pinned ? tcp::resolver::numeric_host | tcp::resolver::numeric_service : tcp::resolver::numeric_service,
            asio::redirect_error(asio::use_awaitable, ec));
    }
    if (auto t = timed_out()) co_return std::move(*t);
    if (ec) co_return fail(os_cause(ec).with_context("无法解析主机 " + url.host).with_context("HTTP 连接失败"));

    // The socket's own executor only tracks work: every handler of the request runs on `ex`.
    // A strand there would tie the connection, once reused, to the strand of the request
    // that opened it.
    const asio::any_io_executor io_ex = net::base_executor(ex);
    tcp::socket sock(io_ex);
    limits->connection = &sock;
    bool at_once = false;
    if (!endpoints.empty()) {
        const Dial dial = dial_first(sock, endpoints.begin()->endpoint());
        if (dial == Dial::pending) {
            arm_connect();
            at_once = co_await dial_done(sock);
        } else {
            at_once = dial == Dial::connected;
        }
    }
    if (auto t = timed_out()) co_return std::move(*t);
    if (!at_once) {
        arm_connect();
        co_await asio::async_connect(sock, endpoints, asio::redirect_error(kavo_core::net::resume_here, ec));
    }
    if (auto t = timed_out()) co_return std::move(*t);
    if (ec) co_return fail(os_cause(ec).with_context("连接 " + host_port(url) + " 失败").with_context("HTTP 连接失败"));
    // Requests go out whole in one write and the answer is awaited: Nagle's wait for an ACK
    // would only add a delay.
    sock.set_option(tcp::no_delay(true), ec);

    wire::Conn conn;
    if (!url.tls) {
        conn = wire::plain_conn(std::move(sock));
        limits->connection = conn.lowest;
    } else {
        arm_connect();
        auto shaken = co_await wire::tls_handshake(std::move(sock), *tls, url, *limits, settings);
        if (!shaken) {
            limits->connection = nullptr;
            co_return std::unexpected(std::move(shaken.error()));
        }
        conn = std::move(*shaken);
    }
    conn.descriptor = std::move(descriptor);
    limits->connected = true;
    if (connect_armed) connect_timer.cancel();
    auto out = co_await wire::exchange(conn, url, req, *limits, settings);
    co_return settle(conn, out);
}

}  // namespace

}  // namespace kavo_core::http
