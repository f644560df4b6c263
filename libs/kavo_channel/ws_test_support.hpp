#pragma once
// Pieces shared by the long connection's tests: a recording write half, the configuration
// and the links on a temporary folder with a fake open platform.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kavo_channel/feishu_client.hpp"
#include "kavo_channel/ws.hpp"
#include "kavo_core/events.hpp"
#include "kavo_exec/exec.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_channel::ws::testing {

// A write half that keeps what it is given; optionally every send fails.
class RecordingSink final : public FrameSink {
public:
    boost::asio::awaitable<Result<void>> send(std::string bytes) override {
        std::lock_guard lock(mu_);
        if (fail_) co_return kavo_core::fail("WS 发送失败");
        sent_.push_back(std::move(bytes));
        co_return Result<void>{};
    }
    void fail_sends() {
        std::lock_guard lock(mu_);
        fail_ = true;
    }
    std::vector<Frame> frames() const {
        std::lock_guard lock(mu_);
        std::vector<Frame> out;
        for (const auto& b : sent_) out.push_back(decode(b).value());
        return out;
    }
    std::vector<std::string> bytes() const {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    mutable std::mutex mu_;
    bool fail_ = false;
    std::vector<std::string> sent_;
};

inline Frame data_frame(std::uint64_t seq, std::string payload, std::vector<Header> extra = {},
                        std::string type = "event") {
    Frame f;
    f.seq_id = seq;
    f.service = 1;
    f.method = kMethodData;
    if (!type.empty()) f.headers.push_back({"type", std::move(type)});
    for (auto& h : extra) f.headers.push_back(std::move(h));
    f.payload = std::move(payload);
    return f;
}

// A click on an approval card, as the platform sends it.
inline std::string card_event(const std::string& value_json, const std::string& operator_json) {
    return R"({"header":{"event_type":"card.action.trigger"},"event":{"action":{"value":)" + value_json + "}," +
           operator_json + "}}";
}

inline std::string message_event(const std::string& open_id, const std::string& content_json) {
    return R"({"header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_id":{"open_id":")" + open_id +
           R"("}},"message":{"content":)" + content_json + "}}}";
}

// The configuration, the Feishu client on a fake platform, the bus and an execution layer
// with no commands; the other shares are left empty for tests that never reach them.
struct Env {
    kavo_testing::TempDir dir;
    kavo_testing::FakeOpenPlatform feishu;
    std::pair<kavo_core::events::EventBus, kavo_core::events::Receiver> bus = kavo_core::events::EventBus::create();
    std::mutex approvals_mu;
    std::vector<kavo_exec::Approval> approvals;
    std::shared_ptr<kavo_exec::Exec> exec;

    explicit Env(feishu::ClientSeams client_seams = {}) : seams_(std::move(client_seams)) {
        dir.write("feishu.secret", "s3cret\n");
        exec = kavo_exec::Exec::create(kavo_exec::Registry{}, kavo_exec::PermRules{}, (dir / "audit.log").string(),
                                       [this](kavo_exec::Approval a) {
                                           std::lock_guard lock(approvals_mu);
                                           approvals.push_back(std::move(a));
                                       });
    }

    FeishuCfg cfg(std::vector<std::string> allow = {"ou_owner"}) const {
        FeishuCfg c;
        c.app_id = "cli_test";
        c.app_secret_file = (dir / "feishu.secret").string();
        c.mode = "ws";
        c.receive = true;
        c.allow_user_open_ids = std::move(allow);
        return c;
    }

    std::shared_ptr<FeishuClient> client() const {
        return std::make_shared<FeishuClient>(cfg(), feishu.base_url(), seams_);
    }

    Links links(std::vector<std::string> allow = {"ou_owner"}) const {
        return Links{cfg(std::move(allow)), client(), bus.first, nullptr, nullptr, exec, nullptr, nullptr};
    }

    std::vector<kavo_core::events::Event> events() {
        std::vector<kavo_core::events::Event> out;
        while (auto e = bus.second.try_next()) out.push_back(std::move(*e));
        return out;
    }

private:
    feishu::ClientSeams seams_;
};

}  // namespace kavo_channel::ws::testing
