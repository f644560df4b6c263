#pragma once
// Long-term memory cards: small Markdown files with front matter under cards/{hot,warm,cold},
// an append-only index log ("index.log") and the inverted index rebuilt from it at start.
// A Store has no lock of its own: every call needs exclusive access (Memory gives it).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kavo_core/error.hpp"
#include "kavo_core/fs.hpp"
#include "kavo_memory/clock.hpp"
#include "kavo_memory/recent_lines.hpp"
#include "kavo_memory/tokenize.hpp"

namespace kavo_memory::store {

// Lets the hash maps be searched with a string_view, without building a string first.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct CardMeta {
    std::string id;
    std::string domain;
    std::string salience;
    std::string tier;
    std::vector<std::string> triggers;
    std::string source;
    std::string status;
    std::string created;
    std::uint32_t recalled = 0;

    friend bool operator==(const CardMeta&, const CardMeta&) = default;
};

struct Card {
    CardMeta meta;
    std::string body;

    friend bool operator==(const Card&, const Card&) = default;
};

// (id, "{tier}/{domain}", salience) of one card file.
using CardEntry = std::tuple<std::string, std::string, std::string>;

// The tier folders under "cards", in the order a card is looked for.
inline constexpr std::string_view kTiers[3] = {"hot", "warm", "cold"};

// Reads a card file's text the way recall does: front matter split at the first
// "\n---\n", keys and values trimmed, body trimmed.
Card parse_card(std::string_view text);

// Replaces CR, LF and TAB by a blank so a value cannot break a front-matter or index line.
std::string one_line(std::string_view value);

class Store {
public:
    // Creates "episodes" and "cards" under `root`, replays "index.log" and makes sure no
    // number of a card file already present is handed out again. A log line that a crash or a
    // full disk cut off is skipped with a warning that names the file and the line; a last line
    // without its line feed is then cut off the file (flushed), so that no later append can end
    // it into a record. Other lines that are not records are ignored. An error is the system's own.
    static kavo_core::Result<Store> open(std::filesystem::path root);

    // Files a new card in the warm tier and returns its id ("CARD-0001"). A number is used up
    // even when writing fails, and an existing card file is never replaced. The card's index
    // line goes into the log whole or not at all: a part that a full disk let through is taken
    // back off at once, before any other card's line could end it.
    kavo_core::Result<std::string> add_card(std::string_view domain, std::string_view salience,
                                            const std::vector<std::string>& triggers, std::string_view body,
                                            std::string_view source);

    // Up to `limit` cards ranked by how many query tokens hit their triggers, best first.
    // A card that cannot be loaded is dropped, not replaced by the next one.
    std::vector<Card> recall(std::string_view query, std::size_t limit) const;

    // Every file of the three tier folders as (id, "tier/domain", salience), sorted.
    std::vector<CardEntry> list_cards() const;

    // The last `n` whole lines of today's episode file, oldest first, read from its end; a line
    // cut off or not valid UTF-8 is left out. None when the file cannot be read.
    std::vector<std::string> read_recent(std::size_t n) const;

    // Finds the card file in "hot", then "warm", then "cold".
    kavo_core::Result<Card> load_card(std::string_view id) const;

    std::filesystem::path root_path() const { return root_; }

    // The number the next card gets; above 4294967295 when the numbers are used up.
    std::uint64_t next_card() const { return next_card_; }

    // Time source for card dates and episode file names.
    void set_clock(Clock clock) { clock_ = std::move(clock); }
    const Clock& clock() const { return clock_; }

    // The card ids indexed under `token`, in the order they were added.
    std::vector<std::string> ids_for(std::string_view token) const;

private:
    explicit Store(std::filesystem::path root);

    kavo_core::Result<void> load_index();
    void scan_card_files();
    void raise_counter(std::string_view number);
    void index(std::string token, std::uint32_t slot);
    std::uint32_t slot_of(std::string_view id);

    std::filesystem::path root_;
    // Token to the slots (positions in ids_) of the cards indexed under it, one per
    // occurrence. Card ids are kept once each so that large indexes stay small.
    TextMap<std::vector<std::uint32_t>> token_index_;
    std::vector<std::string> ids_;
    TextMap<std::uint32_t> slot_by_id_;
    // 64 bits so that "one more than the largest number" never wraps.
    std::uint64_t next_card_ = 1;
    Clock clock_;
    kavo_core::fs::Appender index_log_;
};

}  // namespace kavo_memory::store
