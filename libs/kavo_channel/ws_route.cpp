// What a complete data frame of the long connection leads to: its acknowledgement, then the
// routing of its event (owner messages and approval-card clicks).
#include <algorithm>
#include <initializer_list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_channel/msg_task.hpp"
#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_internal.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/strand.hpp"
#include "kavo_exec/exec.hpp"

namespace kavo_channel::ws {

namespace asio = boost::asio;
using detail::kTarget;
using kavo_core::events::Event;
using kavo_core::json::Json;

namespace {

constexpr std::string_view kAckPayload = R"({"code":200})";

// The member at the end of a path of object members, or nullptr.
const Json* at(const Json& v, std::initializer_list<const char*> path) {
    const Json* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

std::string text_at(const Json& v, std::initializer_list<const char*> path) {
    const Json* m = at(v, path);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool allowed(const FeishuCfg& cfg, const std::string& open_id) {
    const auto& list = cfg.allow_user_open_ids;
    return std::find(list.begin(), list.end(), open_id) != list.end();
}

// A raw event goes to the log only with every member named "token" masked.
void mask_tokens(Json& v) {
    if (v.is_object()) {
        for (auto& [key, member] : v.items()) {
            if (key == "token")
                member = "***";
            else
                mask_tokens(member);
        }
    } else if (v.is_array()) {
        for (auto& e : v) mask_tokens(e);
    }
}

// The message text of a "im.message.receive_v1" event: the content is a JSON text holding a
// JSON document, or directly a JSON value.
std::string message_text(const Json& event) {
    const Json* content = at(event, {"event", "message", "content"});
    if (!content) return {};
    if (content->is_string()) {
        auto inner = kavo_core::json::parse(content->get_ref<const std::string&>());
        return inner ? text_at(*inner, {"text"}) : std::string();
    }
    return text_at(*content, {"text"});
}

void on_message(const Json& event, const Links& links, const asio::any_io_executor& tasks) {
    std::string open_id = text_at(event, {"event", "sender", "sender_id", "open_id"});
    std::string text = message_text(event);
    if (links.cfg.allow_user_open_ids.empty()) {
        // The log line is how the owner learns the id to put in the list. Nobody is served
        // before that: otherwise any Feishu user could read the owner's memory.
        kavo_core::log::warn(kTarget, "白名单未配置(发现模式), 请把此 open_id 填入 config.toml", {{"open_id", open_id}});
        return;
    }
    if (!allowed(links.cfg, open_id)) {
        kavo_core::log::warn(kTarget, "非白名单用户, 已拒收", {{"open_id", open_id}});
        return;
    }
    (void)links.bus.emit(Event::InMsg{"feishu", open_id, text});
    // A strand of its own: the pipeline's MCP calls need one, and the tasks run side by side.
    asio::co_spawn(kavo_core::net::new_strand(tasks), message_task(std::move(open_id), std::move(text), links), asio::detached);
}

asio::awaitable<void> card_reply(std::shared_ptr<FeishuClient> client, std::string open_id, std::string text) {
    (void)co_await client->send_text(std::move(open_id), std::move(text));
}

void on_card(Json& event, const Links& links, const asio::any_io_executor& tasks) {
    const Json* value = at(event, {"event", "action", "value"});
    if (!value) return;
    const Json* kavo = at(*value, {"kavo"});
    if (!kavo || !kavo->is_string() || kavo->get_ref<const std::string&>() != "confirm") return;
    std::string id = text_at(*value, {"id"});
    const Json* approved_v = at(*value, {"approved"});
    const bool approved = approved_v && approved_v->is_boolean() && approved_v->get<bool>();

    std::string op;
    if (const Json* o = at(event, {"event", "operator", "open_id"}); o && o->is_string())
        op = o->get<std::string>();
    else
        op = text_at(event, {"event", "operator_id", "open_id"});
    if (op.empty()) {
        mask_tokens(event);
        kavo_core::log::warn(kTarget, "卡片回调 operator 结构未知, 原始事件已落日志", {{"json", kavo_core::json::dump(event)}});
        return;
    }
    if (!allowed(links.cfg, op)) {
        kavo_core::log::warn(kTarget, "非白名单用户点审批按钮, 已忽略", {{"open_id", op}});
        return;
    }
    (void)links.bus.emit(Event::ApprovalResult{id, op, "feishu_card", approved});
    auto confirmed = links.exec->confirm_id(id, approved);
    std::string reply = confirmed ? "✅ 已" + std::string(approved ? "批准" : "拒绝") + " " + id
                                  : "⚠ " + confirmed.error().top();
    asio::co_spawn(tasks, card_reply(links.client, std::move(op), std::move(reply)), asio::detached);
}

}  // namespace

Frame ack_frame(const Frame& r) {
    Frame a;
    a.seq_id = r.seq_id;
    a.log_id = r.log_id;
    a.service = r.service;
    a.method = r.method;
    a.headers = r.headers;
    a.payload_encoding = r.payload_encoding;
    a.payload_type = r.payload_type;
    a.payload = std::string(kAckPayload);
    a.log_id_new = r.log_id_new;
    return a;
}

asio::awaitable<Result<void>> ack_and_process(Frame frame, FrameSink& sink, const Links& links) {
    const kavo_core::json::Settle settle;  // ends after the event's tree
    auto acked = co_await sink.send(encode(ack_frame(frame)));
    if (!acked) co_return std::unexpected(std::move(acked.error()));

    auto event = kavo_core::json::parse(frame.payload ? std::string_view(*frame.payload) : std::string_view());
    if (!event) {
        kavo_core::log::warn(kTarget, "事件 JSON 解析失败");
        co_return Result<void>{};
    }
    const std::string type = text_at(*event, {"header", "event_type"});
    const auto tasks = detail::base_executor(co_await asio::this_coro::executor);
    if (type == "im.message.receive_v1")
        on_message(*event, links, tasks);
    else if (type == "card.action.trigger")
        on_card(*event, links, tasks);
    else
        kavo_core::log::debug(kTarget, "非消息事件, 忽略", {{"event_type", type}});
    co_return Result<void>{};
}

}  // namespace kavo_channel::ws
