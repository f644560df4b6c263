#include "src/startup.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kavo_brain/router.hpp"
#include "kavo_channel/autoloop.hpp"
#include "kavo_channel/feishu_client.hpp"
#include "kavo_channel/http.hpp"
#include "kavo_channel/ws.hpp"
#include "kavo_core/bell.hpp"
#include "kavo_core/events.hpp"
#include "kavo_core/log.hpp"
#include "kavo_core/text.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_exec/perm_rules.hpp"
#include "kavo_exec/registry.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_memory/skills.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_soul/soul.hpp"
#include "src/tasks.hpp"

namespace kavo {

namespace asio = boost::asio;
using kavo_core::Result;

namespace {

constexpr const char* kDataDir = "data";
constexpr const char* kSkillsDir = "data/skills";
constexpr const char* kAuditPath = "data/audit.log";
constexpr const char* kCaresPath = "data/cares.toml";

// The API key: the variable's value when it is set, valid UTF-8 and not empty. An empty key
// would accept an empty authorization field, so it counts as none.
std::optional<std::string> api_key(const std::string& variable) {
    const char* v = variable.empty() ? nullptr : std::getenv(variable.c_str());
    if (!v || !*v || !kavo_core::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::string feishu_base_url() {
    const char* v = std::getenv(kFeishuBaseVariable);
    return v && *v ? std::string(v) : std::string(kavo_channel::feishu::kDefaultBaseUrl);
}

// What steps 4 to 15 build before anything waits.
struct Layers {
    kavo_core::events::EventBus bus;
    kavo_core::events::Receiver receiver;
    std::shared_ptr<kavo_core::traits::Brain> brain;
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<const kavo_memory::skills::SkillStore> skills;
    std::shared_ptr<kavo_channel::FeishuClient> feishu;
    std::shared_ptr<kavo_exec::Exec> exec;
    kavo_exec::Hub hub;
};

Result<Layers> build_layers(const Config& cfg, const asio::any_io_executor& ex) {
    // 4. The identity file gates the start; the loaded text is not kept.
    if (auto soul = kavo_soul::Soul::load(cfg.soul.path); !soul) return std::unexpected(soul.error());
    kavo_core::log::info(kTarget, "SOUL.md 校验通过, 七件套完整");

    // 5. The Feishu secret, read once as a check; only its length is ever logged.
    {
        auto secret = cfg.feishu.read_secret();
        if (!secret) return std::unexpected(secret.error());
        kavo_core::log::info(kTarget, "飞书凭据就绪(值不落日志)", {{"app_id", cfg.feishu.app_id}, {"len", secret->size()}});
    }

    // 6. The event bus.
    auto [bus, receiver] = kavo_core::events::EventBus::create();

    // 7. The brain.
    std::shared_ptr<kavo_core::traits::Brain> brain = std::make_shared<kavo_brain::Router>(cfg.brain.cloud);
    kavo_core::log::info(kTarget, "大脑层就绪: 主力→兜底降级链已装载");

    // 8. Memory.
    auto store = kavo_memory::store::Store::open(kDataDir);
    if (!store) return std::unexpected(store.error());
    auto memory = std::make_shared<kavo_memory::Memory>(std::move(*store));
    kavo_core::log::info(kTarget, "记忆层就绪: L1/L2/倒排索引已装载");

    // 9. Skills.
    auto skills = std::make_shared<const kavo_memory::skills::SkillStore>(kavo_memory::skills::SkillStore::open(kSkillsDir));

    // 10. The Feishu client.
    auto feishu = std::make_shared<kavo_channel::FeishuClient>(cfg.feishu, feishu_base_url());

    // 11.-15. The execution layer with its registry, the owner's rules and the MCP pool.
    auto registry = kavo_exec::registry::Registry::load(cfg.exec.commands_file);
    if (!registry) return std::unexpected(registry.error());
    // A permission file that exists but cannot be read is the owner's deny list lost: the
    // start ends rather than run what the owner forbade. A missing file is no rules.
    auto perms = kavo_exec::PermRules::load(cfg.exec.perm_file);
    if (!perms) return std::unexpected(perms.error());
    auto push_approval = make_push_approval(ex, cfg.feishu.allow_user_open_ids, feishu);
    auto exec = kavo_exec::Exec::create(std::move(*registry), std::move(*perms), kAuditPath, std::move(push_approval));
    auto hub = kavo_exec::Hub::load(cfg.exec.mcp_file);
    if (!hub) return std::unexpected(hub.error());
    std::vector<std::string> server_names;
    for (const auto& [name, server] : hub->servers) server_names.push_back(name);
    kavo_exec::warn_never_matching(exec->perms, server_names);
    return Layers{std::move(bus),    std::move(receiver), std::move(brain), std::move(memory), std::move(skills),
                  std::move(feishu), std::move(exec),     std::move(*hub)};
}

}  // namespace

// g++ 12 takes the coroutine frame's own allocator (aligned_alloc, freed by its matching
// delete) for a mismatch once both are inlined into this large frame; the pair is Asio's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> run_service(Config cfg) {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));

    auto built = build_layers(cfg, ex);
    if (!built) co_return std::unexpected(built.error());
    auto brain = std::move(built->brain);
    auto memory = std::move(built->memory);
    auto skills = std::move(built->skills);
    auto feishu = std::move(built->feishu);
    auto exec = std::move(built->exec);
    auto bus = std::move(built->bus);
    auto receiver = std::move(built->receiver);
    // Each MCP server, once started, is held through the two pipes to it.
    kavo_channel::http::Limits limits;
    limits.held_later = 2 * built->hub.servers.size();
    co_await exec->with_mcp(std::move(built->hub));

    // 16. The MCP warm-up runs on its own while the start goes on.
    kavo_exec::spawn_mcp_warmup(exec, io);

    // 17.
    kavo_core::log::info(kTarget, "执行层就绪: 注册表+三级权限+审计链+MCP池已装载", {{"cmds", exec->list().size()}});

    // 18.-19. The owner notification and the care engine that uses it.
    // A reminder is saved as sent when its own send starts: one still queued when the daemon is
    // killed is sent at the next start.
    const OwnerTexts owner_texts(ex, cfg.feishu.allow_user_open_ids, feishu);
    Notify notify_owners = [owner_texts](std::string text) { owner_texts.send(std::move(text)); };
    auto care = std::make_shared<kavo_soul::care::CareEngine>(
        kCaresPath, kavo_soul::care::QueuedNotify([owner_texts](std::string text, std::function<void()> sending) {
            owner_texts.send(std::move(text), std::move(sending));
        }));

    // The API's address is bound before the background work starts: the loop's first pass
    // marks due reminders and the day's reports as sent, and a start that then failed to bind
    // would end before sending them. Serving, and its start-up line, stay last.
    // The state takes the main body's own bus handle; the long connection gets one of its own.
    auto key = api_key(cfg.net.auth_key_env);
    auto long_connection_bus = bus;
    // Named first: g++ 12 mishandles temporaries inside co_await expressions.
    kavo_channel::http::AppState app{cfg.soul.path, key, std::move(bus), brain, memory, exec, care, skills};
    auto server = co_await kavo_channel::http::open_api(cfg.net.bind, std::move(app), limits);
    if (!server) co_return std::unexpected(server.error());

    // 20.-21. The autonomous loop, first pass at once.
    // Started through the queue: a task started right here would run its first pass (the
    // reports and their file work) inside this step and hold up the rest of the start.
    auto state = kavo_channel::autoloop::load_state(kAuditPath);
    asio::post(ex, [ex, brain, memory, care, notify_owners, state = std::move(state)]() mutable {
        asio::co_spawn(ex, run_autoloop(brain, memory, care, notify_owners, std::move(state)), asio::detached);
    });
    kavo_core::log::info(kTarget, "自主循环就绪: 惦记+汇报+闲聊预算已启动");

    // 22. The Feishu long connection; the stop cancels it.
    auto long_connection = co_await kavo_channel::ws::spawn_run(cfg.feishu, feishu, std::move(long_connection_bus),
                                                                brain, memory, exec, care, skills);

    // 23. The bus consumer; its end is awaited by the stop.
    auto drained = std::make_shared<kavo_core::Bell>(ex);
    asio::co_spawn(ex, drain_bus(std::move(receiver)),
                   [drained](std::exception_ptr) { drained->ring(); });

    // 24.-26. The API key, read above; serve until the interrupt.
    if (!key)
        kavo_core::log::warn(kTarget, "未设置 " + cfg.net.auth_key_env + " —— HTTP API 将拒绝所有请求(安全默认)");
    kavo_core::log::info(kTarget, "KAVO 启动完成: 灵魂✓ 凭据✓ 总线✓ 通道→" + cfg.net.bind);
    auto served = co_await kavo_channel::http::serve(std::move(*server), cfg.net.bind);
    if (!served) {
        // Its bus handle must not outlive the runtime that the bus consumer waits on.
        co_await long_connection.stop();
        co_return std::unexpected(served.error());
    }

    // 27. The stop: the server and its bus handle are gone; the long connection is dropped
    // and lets go of its handle (message tasks it started finish first); then every event
    // still queued is logged before the process ends.
    co_await long_connection.stop();
    // The owners' texts still queued go out, each within its own limits as a request in flight
    // is answered.
    co_await owner_texts.drain(kTextsAtStop);
    co_await drained->wait();
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace kavo
