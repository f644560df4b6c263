#pragma once
// The daemon's local HTTP API: "GET /health" and "POST /v1/chat/completions" behind a bearer
// key, plain HTTP/1.1 on the address of `net.bind`. A chat request takes the same road as a
// Feishu message (care gate, command gate, conversation pipeline) after the key check, a fresh
// check of the identity file and an `InMsg` on the event bus.
//
// The server bounds what a client may hold: a request head must arrive complete within 30 s
// (also the longest a kept-alive connection may sit idle), a body may pause at most 30 s
// between two reads and may not exceed 2 MiB (its chunk framing is bounded as well,
// http_reader.hpp), and an answer the client does not take within 30 s is dropped with its
// connection. A handler itself has no time limit. A body that the answer does not use (a
// refused request's) is read only to find the next request and dropped as it comes, for 30 s
// at most in all; after an answer that closes the connection, what still comes is read and
// dropped for 5 s at most.
//
// The server holds at most `connection_slots` connections at once; the next one waits in the
// listen queue, and the server takes a slot back for it from a connection that holds nothing
// for the owner (see below, with what the owner can count on).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavo_channel/chat_req.hpp"
#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/events.hpp"
#include "kavo_core/traits.hpp"

namespace kavo_memory {
class Memory;
namespace skills {
class SkillStore;
}
}  // namespace kavo_memory
namespace kavo_exec {
class Exec;
}
namespace kavo_soul::care {
class CareEngine;
}

namespace kavo_channel::http {

using kavo_core::Result;

// What every request handler may use. Filled once at start-up and never changed.
struct AppState {
    std::string soul_path;               // the identity file, re-checked on every chat request
    std::optional<std::string> api_key;  // absent: every chat request is refused (503)
    kavo_core::events::EventBus bus;
    std::shared_ptr<kavo_core::traits::Brain> brain;
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<kavo_exec::Exec> executor;
    std::shared_ptr<kavo_soul::care::CareEngine> care_engine;
    std::shared_ptr<const kavo_memory::skills::SkillStore> skill_store;
};

// One answer of the API. An empty content type means no Content-Type field (404, 405).
struct Answer {
    unsigned status = 200;
    std::string content_type;
    std::string body;

    friend bool operator==(const Answer&, const Answer&) = default;
};

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kJson = "application/json";

inline Answer text_answer(unsigned status, std::string body) { return Answer{status, kTextPlain, std::move(body)}; }

// The log target of the server's lines.
inline constexpr const char* kTarget = "kavo_channel::http";

// The health answer: {"soul":"loaded","status":"ok"}. It looks at nothing.
Answer health();

// The key check of the chat path, given the first `authorization` field of the request
// (nullptr when there is none). Nothing when the request may go on; otherwise the 503 or
// 401 refusal. The comparison takes the same time however many bytes match, and an empty
// configured key counts as no key.
std::optional<Answer> auth(const AppState& st, const std::string* authorization);

// What answers an accepted chat text: the gates, then the pipeline. `chat` calls it after
// the identity check and the bus announcement.
using Responder = std::function<kavo_core::Awaitable<std::string>(const AppState&, std::string)>;

// The chat handler after the key check and the body reader: the identity file is loaded
// afresh (500 when it no longer loads, nothing else happens), `InMsg` {"http", "api", the
// last message's content} goes on the bus, and the reply comes back as the one choice.
kavo_core::Awaitable<Answer> chat(const AppState& st, ChatReq req, const Responder& respond);

// The gates and the pipeline, as the Feishu message task runs them: care_gate, exec_gate,
// mem_answer with the actor "api" (a pipeline error becomes "⚠ {message}").
kavo_core::Awaitable<std::string> answer_owner(const AppState& st, std::string text);

struct Limits {
    std::size_t body_bytes = 2 * 1024 * 1024;
    std::size_t head_bytes = 64 * 1024;
    // A request head must be complete this long after the connection opened or the previous
    // answer went out.
    std::chrono::milliseconds head{std::chrono::seconds(30)};
    // The longest pause while a body arrives, or while the client is taking an answer.
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    // The longest time, in all, spent reading past a body that the answer did not use.
    std::chrono::milliseconds pass{std::chrono::seconds(30)};
    // After an answer that closes the connection with a body unread: how long what the client
    // still sends is read and dropped, in all.
    std::chrono::milliseconds linger{std::chrono::seconds(5)};
    // A connection this young whose first request head has not come is closed for a newcomer
    // only when every connection that could be is as young: the time any client needs to send
    // its first request, shortened to what a flood of newcomers leaves (below).
    std::chrono::milliseconds first{500};
    // The most connections held at once. Nothing: `connection_slots` of the descriptor limit in
    // effect when the server opens.
    std::optional<std::size_t> connections;
    // Descriptors that the process will hold for good once it runs but does not hold yet when
    // the server opens (the pipes to its MCP servers); counted with those it holds then.
    std::uint64_t held_later = 0;
};

// The longest the kernel holds back a connection that sends nothing (see below).
inline constexpr std::chrono::seconds kDeferAccept{1};

// The descriptor limit is shared out so that nothing the server lets in fails for want of a
// descriptor, and the sum of all that is admitted fits the limit:
// - what the process holds when the server opens (`held`: its standard streams, runtime,
//   listener and logs, and the pipes of its MCP servers), and kOwnWorkDescriptors beside it
//   for good: the interrupt watch (3), the audit log (1, held open between appends), the Feishu
//   long connection (1) and the files of a pass of the autonomous loop (1; a pass reads and
//   writes them one at a time);
// - two per connection slot: its socket, and the one file its request works on at a time (the
//   identity file read by a chat request, the memory's and the care list's files);
// - the rest is the descriptor budget (`descriptor_budget_size`, set on
//   `kavo_core::descriptor_budget` by `open_api`). Whatever else opens a descriptor takes it
//   from there: a registered command's run (`kavo_exec::kRunStartDescriptors` while it starts,
//   then `kavo_exec::kRunDescriptors`), each outbound connection of a model call, a Feishu send
//   or a token (1; one kept idle for reuse keeps its unit and is closed as soon as a take
//   waits), an MCP server's start (2), and the file work of a task that outlives its request
//   (the Feishu secret read for a token, a distillation's cards, the usage feedback: 1 each).
//   A take waits its turn (FIFO) while the budget is spent rather than fail, but never past
//   the deadline of the work it serves (a command's time limit, an MCP server's, a call's total
//   limit, kavo_core::kFileWorkWait for file work): that work then fails with the error
//   "等待 {n} 个描述符超时". A wait longer than a second is logged once (WARN "描述符不足,
//   排队等候" with `what` and `n`).
//   Of the budget, kStartReserve units are kept for the starts of children (commands' runs and
//   MCP servers' starts), which are served before every other waiter: a call may hang until its
//   300 s limit, and a command must not wait behind it. The calls, sends and file work share
//   the rest, kLeastBudget at least; a run may use all of it while nothing else holds it.
//   Reminders and reports go out a few at a time (src/tasks.hpp); an approval card goes out
//   when it is asked, its connection taken like any call's.
// The reserve beside the slots (held, own work and budget) is half the limit up to twice
// kReservedDescriptors and kReservedDescriptors above that, and never less than what the
// process holds, its own work, kLeastBudget and kStartReserve: the least limit covers a
// command's start beside four calls. Never more than kMaxConnections slots (the budget gets
// what they leave), never fewer than kMinConnections: a command that waits for the owner's
// approval holds one connection and the approval needs another. At a limit of 64 that is 16
// connections, at 1024 (what many service managers give) 448, from 2176 on 1024; below
// `least_descriptor_limit` the server does not open, since a command waiting for approval,
// its approval and the command's run could not all happen beside the calls.
//
// A connection past the bound waits in the kernel's listen queue, which takes no descriptor of
// the process, and the server closes one of the connections it holds to take the slot, as many
// at once as connections wait there: the one that has held its slot without the key the longest
// (since its accept, or since its last request with the key ended), whatever it is doing
// meanwhile (waiting between two requests, a head arriving, an answer given without the key or
// one its client does not take, a body read past). Never closed for a newcomer: a request that
// passed the key check (its body, its handler, its answer). A connection younger than
// `Limits::first` (0.5 s) whose first request head has not come goes only after every other that
// could, and then the one accepted first: its youth lasts as long as the newcomers leave it,
// never so long that the listen queue grows behind it. A connection whose next request has begun
// to come in the moment it was chosen stays, and is not chosen again until it has read it.
//
// The listener defers accepting (TCP_DEFER_ACCEPT): the kernel holds a connection back, with
// no descriptor and no slot, until its first bytes come, so that a request sent with its
// connection is there when it is accepted, and a choice that falls on it before it is read
// finds it and leaves it. A connection that sends nothing is handed over empty after
// kDeferAccept; so is every new one at once while the kernel holds as many as its listen
// backlog (4096 by default), which it then answers with SYN cookies. One that sends part of a
// head comes at once.
//
// What the owner can count on, whatever peers without the key do (send nothing, part of a head,
// requests without the key; reconnect in a loop), up to the rate at which the server accepts and
// closes their connections (some ten thousand a second with every slot held; bench/README.md):
// a client that sends its request with the key as it connects, in one piece, is read and
// answered, and its connection waits in the listen queue only behind the connections that came
// just before it; the wait does not grow with the peers' rate. With every slot serving a request
// that passed the key check, it waits until one of them ends. Past that rate the listen queue
// fills, and the kernel then drops new connections, which their clients try again 1 s, 3 s, 7 s
// later.
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMinConnections = 2;
inline constexpr std::uint64_t kReservedDescriptors = 128;
inline constexpr std::uint64_t kOwnWorkDescriptors = 6;
// What the calls, sends and file work may hold at least, and what only children's starts take.
inline constexpr std::uint64_t kLeastBudget = 4;
inline constexpr std::uint64_t kStartReserve = 4;  // kavo_exec::kRunStartDescriptors
std::size_t connection_slots(std::uint64_t descriptor_limit, std::uint64_t held);
// What is left for the descriptor budget beside `held`, the own work and the slots, the start
// reserve included; 0 when the limit gives fewer than kMinConnections slots.
std::uint64_t descriptor_budget_size(std::uint64_t descriptor_limit, std::uint64_t held);
// The smallest descriptor limit that gives kMinConnections slots beside `held`, the own work,
// kLeastBudget and kStartReserve.
std::uint64_t least_descriptor_limit(std::uint64_t held);

// A bound listener with its connections. Held by shared_ptr; its coroutines keep it alive.
class Server : public std::enable_shared_from_this<Server> {
public:
    // Resolves `bind` ("host:port", the host a name or an address, "[v6]:port" too), tries the
    // addresses in order and listens on the first that binds. Errors: the system's resolution
    // or bind error (of the last address tried); "could not resolve to any address" when the
    // text resolves to nothing; without `Limits::connections`, a descriptor limit below
    // `least_descriptor_limit` of the descriptors open once the listener is (with
    // `Limits::held_later`).
    static kavo_core::Awaitable<Result<std::shared_ptr<Server>>> open(std::string bind, AppState state,
                                                                      Responder respond, Limits limits = {});
    ~Server();

    std::uint16_t port() const;
    const AppState& state() const;

    // Serves until `stop` completes; then accepts nothing more, lets every request already
    // begun run to its answer (the last on its connection) and returns once every connection
    // is closed. A connection between two requests ends at once, unless bytes of its next
    // request have come: that request is then read, served and answered like the others, if
    // it has come whole (head and body) within the head limit of the stop; past that its
    // connection closes with nothing carried out and no answer. A request read whole runs to
    // its answer however long that takes. Accept failures (no descriptor left, …) are waited
    // out, never fatal.
    kavo_core::Awaitable<Result<void>> run(kavo_core::Awaitable<void> stop);

    // Connections open right now, and the most it holds at once.
    std::size_t connections() const;
    std::size_t slots() const;
    // What the descriptor limit leaves for the budget beside the slots; nothing when the slots
    // were given (`Limits::connections`).
    std::optional<std::uint64_t> budget() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The whole API, bound to `bind` and not yet served: the daemon binds before it starts its
// background work, so that an address it cannot use ends the start before anything is done
// for the owner. Until `serve`, connections wait in the listen queue. Without
// `Limits::connections`, the process's descriptor budget gets the capacity that the limit
// leaves beside the slots.
kavo_core::Awaitable<Result<std::shared_ptr<Server>>> open_api(std::string bind, AppState state, Limits limits = {});

// Logs "通道层 HTTP 已监听" with the configured text `bind`, serves until `shutdown_signal`
// and returns after the graceful stop, the server and its state released.
kavo_core::Awaitable<Result<void>> serve(std::shared_ptr<Server> server, std::string bind);

// From now on an interrupt (SIGINT) no longer ends the process by itself: the first one
// completes `shutdown_signal`, later ones are absorbed. `serve` calls it before it logs that
// it listens, so that an interrupt sent on seeing that line is never lost.
void watch_interrupt();

// Completes on the first interrupt since the watch began (the watch begins here at the
// latest) and logs "收到终止信号, 优雅退出". When the signal cannot be watched it completes
// at once.
kavo_core::Awaitable<void> shutdown_signal();

}  // namespace kavo_channel::http
