/*
 * Tests FIFO delivery, ending once all producer handles are gone, failure after the receiver goes,
 * per-producer order across threads and races at the last release, and checks the debug text of
 * each event kind.
 */
#include "kavo_core/events.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kavo_testing/async.hpp"

using kavo_core::events::Event;
using kavo_core::events::EventBus;
using kavo_core::events::Receiver;

namespace {

// std::get throws if the event is not an InMsg; every test using this emits only InMsg.
std::string text_of(const Event& e) { return std::get<Event::InMsg>(e.v).text; }

// Takes the receiver by value so the coroutine owns it; the loop stops when next returns nullopt,
// which needs every producer handle released.
boost::asio::awaitable<std::vector<std::string>> drain(Receiver rx) {
    std::vector<std::string> seen;
    while (auto e = co_await rx.next()) seen.push_back(text_of(*e));
    co_return seen;
}

}  // namespace

TEST(EventBus, DeliversEventsQueuedBeforeTheConsumerThenEndsWhenAllHandlesAreGone) {
    auto [tx, rx] = EventBus::create();
    ASSERT_TRUE(tx.emit(Event::InMsg{"http", "api", "1"}));
    {
        // The copy raises the producer count to two, so its destruction at the end of this block
        // leaves the queue open.
        EventBus copy = tx;
        ASSERT_TRUE(copy.emit(Event::InMsg{"http", "api", "2"}));
    }
    // The copy is gone but the original keeps the queue open.
    EXPECT_FALSE(rx.ended());
    ASSERT_TRUE(tx.emit(Event::InMsg{"http", "api", "3"}));
    { EventBus drop = std::move(tx); }
    auto seen = kavo_testing::run_async(drain(std::move(rx)));
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(EventBus, EmitFailsOnlyAfterTheReceiverIsGone) {
    auto [tx, rx] = EventBus::create();
    { Receiver gone = std::move(rx); }
    auto r = tx.emit(Event::Alert{"critical", "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top(), "channel closed");
}

TEST(EventBus, ManyProducersOnThreadsKeepPerProducerOrder) {
    auto [tx, rx] = EventBus::create();
    constexpr int kProducers = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread captures its own copy of tx, so the queue ends only after the original is
        // dropped and every thread's copy is destroyed.
        threads.emplace_back([h = tx, p] {
            for (int i = 0; i < kEach; ++i) (void)h.emit(Event::InMsg{"t", std::to_string(p), std::to_string(i)});
        });
    }
    { EventBus drop = std::move(tx); }
    auto consume = [](Receiver r) -> boost::asio::awaitable<std::vector<int>> {
        // next[p] is the index expected next from producer p; any event whose text differs counts
        // as out of order.
        std::vector<int> next(kProducers, 0);
        int bad = 0;
        while (auto e = co_await r.next()) {
            auto& m = std::get<Event::InMsg>(e->v);
            const int p = std::stoi(m.actor);
            if (std::stoi(m.text) != next[p]) ++bad;
            ++next[p];
        }
        // The mismatch count rides as an extra last element, after the kProducers counts.
        next.push_back(bad);
        co_return next;
    };
    auto counts = kavo_testing::run_async(consume(std::move(rx)), 2);
    // Joined only after consumption has ended, which already required every thread's handle to be
    // released.
    for (auto& t : threads) t.join();
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(counts[p], kEach);
    EXPECT_EQ(counts.back(), 0) << "events of one producer arrived out of order";
}

TEST(EventBus, ConsumerWaitsForLateEvents) {
    auto [tx, rx] = EventBus::create();
    // The only handle moves into the thread, so the consumer must first wait for the late event
    // and then for that handle's release before drain returns.
    std::thread late([h = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)h.emit(Event::InMsg{"feishu", "ou_1", "late"});
    });
    auto seen = kavo_testing::run_async(drain(std::move(rx)));
    late.join();
    EXPECT_EQ(seen, std::vector<std::string>{"late"});
}

TEST(EventBus, LastHandleReleasedOnAnotherThreadWhileTheConsumerEnds) {
    // The producer lets go of the last handle just as the consumer, woken by that release,
    // ends and its context is destroyed: nothing of the release may touch that context
    // afterwards (the sanitizers report it when it does). Many rounds, as the window is
    // narrow.
    for (int round = 0; round < 1000; ++round) {
        auto [tx, rx] = EventBus::create();
        // Written from the coroutine and read by the producer thread, hence atomic.
        std::atomic<bool> taken = false;
        std::thread producer([h = std::move(tx), &taken]() mutable {
            (void)h.emit(Event::InMsg{"feishu", "ou_1", "x"});
            // Released once the consumer has the event, so that it is waiting or about to.
            while (!taken) std::this_thread::yield();
            EventBus last = std::move(h);
        });
        auto consume = [&taken](Receiver r) -> boost::asio::awaitable<int> {
            int n = 0;
            while (co_await r.next()) {
                ++n;
                taken = true;
            }
            co_return n;
        };
        // Exactly one event was emitted, so the consumer must see it once and then end.
        EXPECT_EQ(kavo_testing::run_async(consume(std::move(rx))), 1);
        producer.join();
    }
}

TEST(EventDebugForm, ListsMembersInDeclarationOrder) {
    using kavo_core::events::debug_string;
    EXPECT_EQ(debug_string(Event::ApprovalResult{"APPR-1", "ou_x", "feishu_card", true}),
              "ApprovalResult { request_id: \"APPR-1\", who: \"ou_x\", channel: \"feishu_card\", approved: true }");
    // Quotes and line feeds in a text must come out escaped, while other characters pass through
    // as they are.
    EXPECT_EQ(debug_string(Event::InMsg{"http", "api", "说\"hi\"\n"}),
              "InMsg { channel: \"http\", actor: \"api\", text: \"说\\\"hi\\\"\\n\" }");
    EXPECT_EQ(debug_string(Event::Approval{"A", {"feishu", "http"}, 60}),
              "Approval { request_id: \"A\", channels: [\"feishu\", \"http\"], deadline_s: 60 }");
    // An empty list prints as [] with no separators.
    EXPECT_EQ(debug_string(Event::CardInject{{}}), "CardInject { cards: [] }");
    EXPECT_EQ(debug_string(Event::ExecRequest{"ls", "{}", "read"}),
              "ExecRequest { cmd: \"ls\", params: \"{}\", level: \"read\" }");
    EXPECT_EQ(debug_string(Event::Decision{"p", "r"}), "Decision { plan: \"p\", route: \"r\" }");
    EXPECT_EQ(debug_string(Event::EpisodeAppended{"evt-1"}), "EpisodeAppended { evt_ref: \"evt-1\" }");
    EXPECT_EQ(debug_string(Event::DistillRequest{"s"}), "DistillRequest { segment_ref: \"s\" }");
    EXPECT_EQ(debug_string(Event::CareDue{"CARE-001"}), "CareDue { care_id: \"CARE-001\" }");
    EXPECT_EQ(debug_string(Event::Alert{"critical", "🚨"}), "Alert { level: \"critical\", msg: \"🚨\" }");
    EXPECT_EQ(debug_string(Event::DailyReport{""}), "DailyReport { payload: \"\" }");
}
