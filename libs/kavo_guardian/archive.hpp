#pragma once
// The backup archive: every file of a folder as (relative path, content) records laid end to
// end after the magic "KAVOPAK1". Lengths are 32-bit little-endian; there is no index, no
// checksum and no trailer (the sealed package around it carries the integrity).
//
// Archives are produced and consumed as streams in pieces of at most `kChunk` bytes, with
// files read and written in chunks, so a folder of any size passes in a fixed amount of memory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_guardian {

inline constexpr std::string_view kMagic = "KAVOPAK1";
inline constexpr std::size_t kChunk = std::size_t{1} << 20;
// Longest stored path `Unpacker` accepts: far beyond any name the file system can create,
// small enough to hold in memory.
inline constexpr std::size_t kMaxStoredPath = std::size_t{64} << 10;

// A file the walk found: its path relative to the walked root (bytes as the file system gave
// them, "/"-separated) and its size when it was found. A folder of many files keeps one of
// these per file for the whole backup, so it holds nothing more.
struct Entry {
    std::string path;
    std::uint64_t size = 0;
    // Listed as a link (to a file): only such an entry is read through a link.
    bool link = false;
};

// Told of every entry left out of the archive because it is neither a file nor a folder (a
// pipe, a socket, a device, or a file that became a link since it was listed): its path, the
// walked folder joined with its name.
using LeftOut = std::function<void(const std::string& path)>;

// Takes the archive's bytes as they are produced, in order.
using Sink = std::function<kavo_core::Result<void>(std::string_view)>;

// Walks `dir` (following links to folders) and appends every file found below it, with its
// path relative to `root` (component-wise), to `list`. The first call passes the same
// path as `root` and `dir`. A cycle of folder links ends the walk with an error. An entry
// renamed or removed between the listing of its folder and its turn is passed over; one that
// is neither a file nor a folder (found through links) has no content to keep and is put in
// `left_out` (its path) instead; any other failure (a link to nothing included) ends the walk.
kavo_core::Result<void> collect(const std::filesystem::path& root, const std::filesystem::path& dir,
                                std::vector<Entry>& list, std::vector<std::string>& left_out);

// An open file descriptor, closed when it goes.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    ~OpenFile();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The archive of a folder, planned before any byte of it is produced: `plan` walks the folder,
// sorts the files by path and makes every refusal (link cycles, names that become the same
// text in UTF-8, names or files too long for the 32-bit fields).
//
// Nothing of the folder is opened in a way that could wait: a pipe without a writer, a socket
// or a device is never read (reading one would hang the backup or fail it), but left out of
// the archive and told to `left_out`, by the plan as the walk finds it and by `write` when a
// file listed has become one since.
class Packer {
public:
    // `logs` are paths below `dir` of files that are only ever appended to, a line at a time,
    // whose lines name files of the folder put in place before the line was appended (the
    // memory's index log and its cards). Each is opened and measured before the walk lists any
    // folder, and stored as it was then, up to its last line feed: so every line in the archive
    // names a file that was in place before the walk, and is in the archive unless it was
    // removed or renamed since. A log that is not there then is not in the archive.
    // A log that is no file is no log: it is taken like any other entry.
    static kavo_core::Result<Packer> plan(const std::filesystem::path& dir, const std::vector<std::string>& logs = {},
                                          LeftOut left_out = {});

    std::size_t files() const { return files_.size(); }
    // The archive's length if no file changes size before it is read.
    std::uint64_t planned_size() const { return planned_size_; }

    // Produces the archive into `sink` in pieces of at most `kChunk` bytes and gives its
    // length. Each file is read in chunks when its turn comes: a file renamed or removed since
    // the plan is passed over (the archive is of the folder as it was listed), a file that
    // shrinks while it is read ends the run with an error, one that grows is taken at the size
    // it had when its reading began.
    kavo_core::Result<std::uint64_t> write(const Sink& sink) const;

private:
    // A file to store: where it is below the root, and its stored name when that differs
    // (a name that is not UTF-8, stored with replacement characters).
    struct File {
        Entry entry;
        std::string converted;
        std::optional<std::size_t> log;  // one of `logs_`: stored from the file opened then
        std::string_view name() const { return converted.empty() ? std::string_view(entry.path) : converted; }
    };

    // A log opened before the walk, and its length up to its last line feed then.
    struct Log {
        std::string path;
        OpenFile file;
        std::uint64_t length = 0;
    };

    std::filesystem::path root_;
    LeftOut left_out_;
    std::vector<Log> logs_;
    std::vector<File> files_;
    std::uint64_t planned_size_ = 0;
};

// The whole archive of `dir` in memory (entries left out are told to `left_out`, see Packer).
kavo_core::Result<std::string> pack(const std::filesystem::path& dir, const LeftOut& left_out = {});

// Writes the files of an archive that arrives in pieces below a target folder (folders
// created as needed, existing files replaced). The archive's whole length is given first, so
// every record's lengths are checked against it before anything of the record is written;
// each record's path is checked (UTF-8, no way out of the target) before its file is opened.
//
// A write error names the file it could not write ("无法写入 {}"), under `shown` (the folder
// the owner knows the files by, when they are written elsewhere first) or else under `target`.
class Unpacker {
public:
    Unpacker(std::uint64_t archive_size, std::filesystem::path target, std::filesystem::path shown = {});
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;
    ~Unpacker();

    // Takes the archive's next bytes. A malformed archive fails here, at the first bad byte,
    // and the rest is refused. A write error does not: it stops the writing (the files of the
    // records before it stay written) while the rest of the archive is still read and checked.
    kavo_core::Result<void> feed(std::string_view bytes);

    // The number of records written, or the first error: a malformed archive before a write
    // error, as every record is checked.
    kavo_core::Result<std::size_t> finish();

private:
    enum class State { Magic, PathLen, Path, ContentLen, Content, End };

    kavo_core::Result<void> begin_record();
    kavo_core::Result<void> path_done();
    kavo_core::Result<void> content_len_done();
    kavo_core::Result<void> content_done();
    kavo_core::Result<void> malformed(std::string message);
    kavo_core::Result<void> truncated();
    // Keeps the first write error, naming the current record's file.
    void write_failed(kavo_core::Error e);
    void close_file();

    std::uint64_t size_;
    std::filesystem::path target_;
    std::filesystem::path shown_;
    std::uint64_t off_ = 0;     // bytes taken so far
    std::uint64_t start_ = 0;   // where the current record began
    State state_ = State::Magic;
    std::string field_;         // the magic, a length field or the path as it fills
    std::string path_;          // the current record's path, once whole
    std::size_t want_ = 0;      // bytes the current field or content still needs
    std::uint64_t left_ = 0;    // content bytes still to come
    int fd_ = -1;
    std::size_t count_ = 0;
    std::filesystem::path made_;  // the last folder made, so a run of files in one folder makes it once
    std::optional<kavo_core::Error> malformed_, write_error_;
};

// Writes every file of a whole in-memory archive below `target` (see `Unpacker`) and gives
// the number of records written.
kavo_core::Result<std::size_t> unpack(std::string_view archive, const std::filesystem::path& target);

// Path order of the archive: component by component, each compared as bytes; a path whose
// components are a leading part of the other's comes first.
bool path_less(std::string_view a, std::string_view b);

}  // namespace kavo_guardian
