#pragma once
// Cares: dated things the assistant has promised to remember for its owner, kept in
// "data/cares.toml", confirmed or cancelled by the owner, and turned into early and due
// reminders that reach the owner through a callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_soul::care {

using kavo_core::Result;

// One care. Field order is also the key order of the care file.
struct Care {
    std::string id;
    std::string what;
    std::int64_t due = 0;     // Unix seconds (UTC)
    std::int64_t lead_s = 0;  // early warning in seconds; 0 or less: none
    std::string status;       // "active", "cancelled" or whatever the file held
    std::string source;
    bool confirmed = false;
    bool led = false;
    bool fired = false;

    friend bool operator==(const Care&, const Care&) = default;
};

// The top level of the care file.
struct File {
    std::vector<Care> care;
};

// Renders the care file: one [[care]] table per care with all nine keys in field order.
std::string render_file(const File& f);
// Reads a care file's text. A missing `care` key is an empty list; a value of the wrong
// kind or a missing required key (`id`, `what`, `due`, `status`) fails the whole document.
Result<File> parse_file(std::string_view text);

// A reminder that has come due: its text and its kind, "lead" or "due".
using Reminder = std::pair<std::string, std::string>;

// The in-memory list; it has no lock of its own (the engine's lock guards it).
struct CareList {
    std::filesystem::path path;
    std::vector<Care> cares;

    // Appends an active, unconfirmed care with a fresh id and returns the id. The new number
    // is the largest counted "CARE-<n>" plus the number of cares plus one; a number that
    // would pass 64 bits is refused rather than wrapped.
    Result<std::string> add(std::string_view what, std::int64_t due, std::int64_t lead_s, std::string_view source);
    // Writes the whole list to `path` through "<path without extension>.toml.tmp" and a rename.
    Result<void> save() const;
    // Sets the status of the first care with this id; false when there is none.
    bool settle(std::string_view id, std::string_view status);
    // Marks the reminders due at `now` (Unix seconds) as produced and returns them in list order.
    std::vector<Reminder> due_now(std::int64_t now);

    // A reminder due, not yet marked: the care's place in the list, its kind and its text.
    struct Due {
        std::size_t index = 0;
        std::string kind;
        std::string text;
    };
    // The reminders due at `now`, in list order, without marking them.
    std::vector<Due> due_at(std::int64_t now) const;
    // Marks one of them as produced ("lead": `led`, "due": `fired`).
    void mark(const Due& due);
};

// The temporary file that `CareList::save` writes before the rename.
std::filesystem::path temp_path(const std::filesystem::path& path);

// One care extracted from the owner's words: what, due (Unix seconds) and lead_s (>= 0).
struct Item {
    std::string what;
    std::int64_t due = 0;
    std::int64_t lead_s = 0;

    friend bool operator==(const Item&, const Item&) = default;
};

// The owner-notification callback: one text per reminder; callable from any thread.
using Notify = std::function<void(std::string)>;
// A notification callback that queues its texts: it calls `about_to_send` right before the
// text's send starts, or never when the text is dropped unsent.
using QueuedNotify = std::function<void(std::string text, std::function<void()> about_to_send)>;
// Whole seconds since the Unix epoch; tests substitute their own clock.
using Clock = std::function<std::int64_t()>;
// The system clock, fractions dropped, a clock before the epoch read as 0.
std::int64_t system_now_secs();

inline constexpr std::string_view kEmptyListText = "我心里还没有惦记的事。";

class CareEngine {
public:
    // Loads the care file once. A missing file is an empty list. A file that exists but cannot
    // be read or parsed is moved aside as "<path>.bad-<unix seconds>" (with a WARN) so that the
    // next save cannot overwrite it, and the engine starts empty. Never fails.
    CareEngine(std::filesystem::path path, Notify notify, Clock clock = system_now_secs);
    // The same with a queueing callback: a reminder is saved as sent only when its own send is
    // about to start, so one that never went out (the daemon killed with texts queued) is due
    // again at the next start. Until then the engine does not hand it out a second time.
    CareEngine(std::filesystem::path path, QueuedNotify notify, Clock clock = system_now_secs);
    CareEngine(const CareEngine&) = delete;
    CareEngine& operator=(const CareEngine&) = delete;

    // Adds each item as an active, unconfirmed care from `source`, saves (also with no items)
    // and returns the new ids in item order.
    std::vector<std::string> add_extracted(const std::vector<Item>& items, std::string_view source);
    // Confirms the newest unconfirmed active care and saves; nothing when there is none.
    std::optional<std::string> confirm_latest();
    // Cancels the newest unconfirmed active care and saves; nothing when there is none.
    std::optional<std::string> reject_latest();
    // One line "{id} [{label}] {what}" per care, or kEmptyListText.
    std::string list_text();
    // Produces the reminders due now, saves when there are any, then (outside the lock) hands
    // each text to the callback. Returns the number of reminders. With a queueing callback,
    // each is marked and saved when its send is about to start instead.
    std::size_t scan_tick();

private:
    struct Shared;
    CareEngine(std::filesystem::path path, Notify notify, QueuedNotify queued, Clock clock);

    Notify notify_;
    QueuedNotify queued_;
    Clock clock_;
    // Shared with the reminders a queueing callback still holds.
    std::shared_ptr<Shared> s_;
};

}  // namespace kavo_soul::care
