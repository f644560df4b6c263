// The API as the daemon runs it: the owner's gates and pipeline behind the chat route.
#include <boost/asio/awaitable.hpp>

#include "kavo_channel/gates.hpp"
#include "kavo_channel/http.hpp"
#include "kavo_channel/memory_flow.hpp"
#include "kavo_core/log.hpp"

namespace kavo_channel::http {

namespace asio = boost::asio;

asio::awaitable<std::string> answer_owner(const AppState& st, std::string text) {
    if (auto reply = memory_flow::care_gate(*st.care_engine, text)) co_return std::move(*reply);
    if (auto reply = co_await memory_flow::exec_gate(st.executor, text)) co_return std::move(*reply);
    auto answer = co_await memory_flow::mem_answer("api", std::move(text), st.brain, st.memory, st.care_engine,
                                                   st.executor, st.skill_store);
    if (!answer) co_return "⚠ " + answer.error().top();
    co_return std::move(*answer);
}

asio::awaitable<Result<void>> serve(std::string bind, AppState state, Limits limits) {
    auto server = co_await Server::open(bind, std::move(state), answer_owner, limits);
    if (!server) co_return std::unexpected(server.error());
    watch_interrupt();
    kavo_core::log::info("kavo_channel::http", "通道层 HTTP 已监听", {{"bind", bind}});
    co_return co_await (*server)->run(shutdown_signal());
}

}  // namespace kavo_channel::http
