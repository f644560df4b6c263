#pragma once
// Cares: dated things the assistant has promised to remember for its owner, kept in
// "data/cares.toml", confirmed or cancelled by the owner, and turned into early and due
// reminders that reach the owner through a callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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
    // each text to the callback. Returns the number of reminders.
    std::size_t scan_tick();

private:
    // The newest care that still awaits the owner's answer (lock held).
    Care* awaiting();
    // Saves unless the file on disk could not be moved aside (lock held); errors are dropped.
    void save_quietly();

    Notify notify_;
    Clock clock_;
    std::mutex mu_;
    CareList list_;
    // True when an unreadable care file could not be moved aside: it must not be replaced.
    bool file_held_ = false;
};

}  // namespace kavo_soul::care
