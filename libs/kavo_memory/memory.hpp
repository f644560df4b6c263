#pragma once
// The daemon's one shared memory object: the card store behind one mutex, the episode log
// (one JSON line per exchange in "episodes/YYYY-MM-DD.jsonl") and the count of logged turns.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "kavo_core/traits.hpp"
#include "kavo_memory/store.hpp"

namespace kavo_memory {

class Memory final : public kavo_core::traits::MemoryStore {
public:
    // How many cards a recall for the prompt brings at most.
    static constexpr std::size_t kRecallLimit = 12;

    explicit Memory(store::Store s);
    ~Memory() override;
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Appends one episode line to today's file, off the calling thread, and gives its
    // reference "episodes/{date}.jsonl#evt-{ms}". The store's lock is held only to copy
    // the root and the clock.
    kavo_core::Awaitable<kavo_core::Result<std::string>> append_episode(std::string channel, std::string actor,
                                                                           std::string text, std::string reply);

    // At most 12 cards as "[{id}] {body}", best first; never an error.
    kavo_core::traits::Task<std::vector<std::string>> recall(std::string query) override;

    std::vector<store::CardEntry> list_cards();
    std::vector<std::string> read_recent(std::size_t n);
    kavo_core::Result<std::string> add_card(std::string_view domain, std::string_view salience,
                                            const std::vector<std::string>& triggers, std::string_view body,
                                            std::string_view source);
    std::filesystem::path root_path();

    // Episodes appended by the conversation pipeline since start; never stored.
    std::atomic<std::uint64_t> turn_count{0};
    // Adds one logged turn and gives the new count. It stops at the largest value instead
    // of wrapping to 0, so a count is never seen twice.
    std::uint64_t count_turn();

private:
    struct Blocking;
    std::mutex mu_;
    store::Store store_;
    std::unique_ptr<Blocking> blocking_;
};

// The bytes of one episode line, line feed included.
std::string episode_line(std::string_view id, std::uint64_t ts, std::string_view channel, std::string_view actor,
                         std::string_view text, std::string_view reply);

}  // namespace kavo_memory
