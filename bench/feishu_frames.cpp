// The long connection's hot path: decoding and encoding a 4 KiB data frame (next to a plain
// memcpy of the same bytes, the floor), and one event from its arrival over a loopback
// WebSocket to its acknowledgement read back by the server, p50 and p99.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kavo_channel/frame.hpp"
#include "kavo_channel/ws.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_open_platform.hpp"
#include "kavo_testing/fake_ws_server.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace {

using kavo_channel::ws::Frame;

Frame data_frame(std::size_t payload_bytes) {
    Frame f;
    f.seq_id = 123456789;
    f.log_id = 987654321;
    f.service = 33;
    f.method = kavo_channel::ws::kMethodData;
    f.headers = {{"type", "event"}, {"message_id", "0f6f1a2b3c4d5e6f"}, {"sum", "1"}, {"seq", "0"},
                 {"trace_id", "a1b2c3d4e5f6"}, {"biz_rt", "12"}};
    std::string payload = R"({"header":{"event_type":"im.chat.updated_v1"},"event":{"pad":")";
    payload += std::string(payload_bytes - payload.size() - 3, 'x');
    payload += "\"}}";
    f.payload = std::move(payload);
    return f;
}

const std::string kWire = kavo_channel::ws::encode(data_frame(4096));

void BM_Memcpy4KiB(benchmark::State& state) {
    std::vector<char> dst(kWire.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), kWire.data(), kWire.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWire.size()));
}
BENCHMARK(BM_Memcpy4KiB);

void BM_Decode4KiB(benchmark::State& state) {
    for (auto _ : state) {
        auto f = kavo_channel::ws::decode(kWire);
        benchmark::DoNotOptimize(f);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWire.size()));
}
BENCHMARK(BM_Decode4KiB);

void BM_Encode4KiB(benchmark::State& state) {
    const Frame f = *kavo_channel::ws::decode(kWire);
    std::string out;
    for (auto _ : state) {
        out.clear();
        kavo_channel::ws::encode_into(f, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWire.size()));
}
BENCHMARK(BM_Encode4KiB);

// What the connection does per frame: decode the arrival, encode its acknowledgement.
void BM_DecodeAndEncodeAck4KiB(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        auto f = kavo_channel::ws::decode(kWire);
        out.clear();
        kavo_channel::ws::encode_into(kavo_channel::ws::ack_frame(*f), out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DecodeAndEncodeAck4KiB);

// A frame arriving over a loopback WebSocket until its acknowledgement is back at the
// sender: the fake server writes a 4 KiB data frame and awaits the answer, one at a time;
// the long connection (connect_once, on a thread of its own) decodes, acknowledges and
// routes the event (a type that is only logged at DEBUG). The time includes the fake's own
// hand-offs to its thread and back.
void BM_ArrivalToAck(benchmark::State& state) {
    kavo_testing::TempDir dir;
    dir.write("secret", "s");
    kavo_testing::FakeOpenPlatform feishu;
    kavo_testing::FakeWsServer server;
    feishu.set_ws_endpoint(server.url("service_id=1"), 3600);

    kavo_channel::FeishuCfg cfg{"cli", (dir / "secret").string(), "ws", true, {"ou"}};
    auto bus = kavo_core::events::EventBus::create();
    const kavo_channel::ws::Links links{cfg,     std::make_shared<kavo_channel::FeishuClient>(cfg, feishu.base_url()),
                                        bus.first, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto client = std::async(std::launch::async, [&] { return kavo_testing::run_async(kavo_channel::ws::connect_once(links)); });

    if (!server.wait_for_connections(1)) {
        state.SkipWithError("the long connection did not connect");
        client.wait();
        return;
    }
    std::vector<double> us;
    us.reserve(100000);
    std::size_t acks = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        server.send_binary(kWire);
        if (!server.wait_for_received(++acks)) {
            state.SkipWithError("no acknowledgement");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    server.close();
    client.wait();
    if (us.empty()) return;

    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_ArrivalToAck)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
