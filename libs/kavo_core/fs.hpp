#pragma once
// File access shaped the way every layer needs it: whole reads, rewrite-by-rename, and
// appends that are one write(2) each so concurrent lines never interleave.
//
// Every function here refuses a path that holds NUL: the system would read only the part
// before it and reach another file than the one named.
#include <sys/stat.h>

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

namespace kavo_core::fs {

// "file name contained an unexpected NUL byte" for a path holding NUL, else success.
Result<void> check_path(const std::filesystem::path& p);

// Whole file as bytes. Error text is the system's ("No such file or directory (os error 2)").
Result<std::string> read_file(const std::filesystem::path& p);

// Whole file as UTF-8 text; invalid UTF-8 gives "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& p);

// Opens a file of the daemon's own data (`flags` as for open(2), O_CLOEXEC added, mode 0666
// with O_CREAT) so that nothing there can hold the caller: the open never waits (a pipe with
// nobody at its other end, a device), and the descriptor is given only for a regular file,
// which then reads and writes as usual; its status goes to `st` when given. A directory gives
// the system's "Is a directory (os error 21)"; anything else that is not a regular file (a
// pipe, a device, a socket, also behind a link) gives "不是普通文件: {}" with the path, and is
// neither read nor written. The caller closes the descriptor.
Result<int> open_regular(const std::filesystem::path& p, int flags, struct stat* st = nullptr);

// read_file and read_text for a file of the daemon's own data, opened by open_regular.
Result<std::string> read_regular(const std::filesystem::path& p);
Result<std::string> read_regular_text(const std::filesystem::path& p);

struct ReplaceOptions {
    // Where the text is written first; empty means "<p>.tmp" beside `p`.
    std::filesystem::path temp;
    // A temporary whose rename failed is removed unless this is set.
    bool keep_temp_on_failure = false;
};

// Rewrites `p` so that it is always either the old file or the whole new one, also after a
// power cut: writes `bytes` to the temporary (mode 0666 before the umask, opened by
// open_regular, so a pipe in the temporary's place fails the rewrite), flushes it to the
// disk, renames it over `p` in one step and then flushes the folder, so that the rename
// itself is on the disk before success is reported.
Result<void> write_replace(const std::filesystem::path& p, std::string_view bytes, const ReplaceOptions& opts = {});

// The end of a rewrite whose temporary the caller has written through `fd` (which this
// closes, whatever happens): flushes it, renames it over `p` and flushes the folder, as
// write_replace does. For files too large to hold in memory at once.
Result<void> finish_replace(int fd, const std::filesystem::path& temp, const std::filesystem::path& p);

// Like write_replace, but never replaces anything: gives false, and leaves every file as it
// was, when `temp` or `p` already exists (the temporary is created exclusively, and moved
// into place only under a name still free).
Result<bool> write_new(const std::filesystem::path& p, std::string_view bytes, const std::filesystem::path& temp);

// The writer of a log that is only ever appended to (the index log, an episode file, the audit
// log): each append is one write on the file opened O_APPEND|O_CREAT (mode 0666) by
// open_regular, so lines of concurrent writers never interleave, and a pipe or a device put in
// the log's place fails the append instead of taking (or holding up) its lines.
//
// An append that fails or writes short (a full disk) takes the file back to its length before
// the append, so that no part of its record stays to be ended by the next one: a record cut off
// and then ended by the next record's line feed would read as whole (an index line cut after
// "CARD-1234" of CARD-12345 names another card). When that roll-back fails too, no later
// append through this writer goes into that file until it is back at that length (this writer
// takes it back first, or finds it so). The roll-back relies on this writer being the file's
// only one in the process (appends through one writer are taken one at a time, from any
// thread): it never cuts off another's line.
//
// A crash can still leave the file ending inside a line; the next append then starts with a
// line feed, so that its record is a whole line of its own and never glued onto the cut one.
// The file's last byte is read for that only when this writer's own last append did not leave
// the file as it is now (another file, another length).
class Appender {
public:
    Appender() = default;
    // Takes what the other writer knows of its files, and the descriptor it keeps; neither may
    // be in use meanwhile.
    Appender(Appender&& other) noexcept
        : tail_(other.tail_),
          cut_(std::move(other.cut_)),
          keep_(other.keep_),
          held_(std::exchange(other.held_, -1)),
          held_path_(std::move(other.held_path_)) {}
    Appender& operator=(Appender&& other) noexcept;
    ~Appender();

    // From now on the descriptor of the file appended to stays open between appends, so that
    // an append to the same file needs no new descriptor. The file at the path is still the
    // one written to: when the path names another file (removed, replaced), that one is opened
    // instead, the old descriptor closed first; when it names no regular file (a pipe put in
    // the log's place), the append fails and nothing is held until a regular file is back.
    void keep_open() { keep_ = true; }

    // Appends `bytes` (whole lines) to the file at `p`. On failure the file is as it was; or,
    // when it could not be taken back, refused until it is.
    Result<void> append(const std::filesystem::path& p, std::string_view bytes);

private:
    // The file as this writer's last append left it, and whether that append ended a line.
    struct Tail {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::int64_t size = 0;
        bool ends_line = true;
    };
    // A file that a failed append left longer than `size`, its length before that append.
    struct Cut {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
        std::int64_t size = 0;
    };
    std::mutex mu_;
    std::optional<Tail> tail_;
    std::vector<Cut> cut_;
    bool keep_ = false;
    int held_ = -1;  // kept open for `held_path_`
    std::filesystem::path held_path_;
};

// Test seam: stands in for the system's write(2) and ftruncate(2) in every append (an empty
// function: the system's), with the path of the file appended to, so that a test can cut an
// append short and make its roll-back fail. Empty calls: the system's again.
struct AppendCalls {
    std::function<long(const std::filesystem::path& p, int fd, std::string_view bytes)> write;
    std::function<int(const std::filesystem::path& p, int fd, std::int64_t length)> truncate;
};
void set_append_calls(AppendCalls calls);

// Whether a line of a log of JSON records written through an Appender (its line feed, and a
// carriage return before it, removed) is what a crash or a full disk left of a record rather
// than a record: the file's last line, never ended (`ended` false), or a line that holds NUL
// bytes, which no JSON record does (the file grew, but the bytes written never reached the
// disk; the next append's leading line feed ends such a line). Readers pass such lines over;
// what else a reader takes for a cut depends on its records (a record's beginning).
bool cut_off_line(std::string_view line, bool ended);

// Writes all of `bytes` to an open descriptor, resuming after short writes and EINTR.
Result<void> write_all(int fd, std::string_view bytes);

// Creates the folder and its parents (mode 0777 before the umask); an existing folder is fine.
Result<void> create_dirs(const std::filesystem::path& p);

// Flushes the file or folder `p` itself to the disk (a folder: the names in it), as the
// rewrites above flush theirs. A folder that its file system cannot flush is no error.
Result<void> sync_path(const std::filesystem::path& p);

// Flushes everything written to the file system that holds `p` (one syncfs): a batch of new
// files and folders reaches the disk for the price of one flush instead of one each.
Result<void> sync_file_system(const std::filesystem::path& p);

// Test seam: called after every flush to the disk that the functions above make, with
// the path flushed (the temporary file, then its folder). Empty: nothing is called.
void set_sync_observer(std::function<void(const std::filesystem::path&)> observer);

}  // namespace kavo_core::fs
