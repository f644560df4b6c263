#pragma once
// The hash-chained audit log ("data/audit.log"): one compact JSON object per line with the
// keys actor, cmd, h, ms, params, prev, result, ts (in that byte order). `h` is the line
// hash of the line's own compact form without `h`; `prev` is the `h` of the line before, or
// the chain start value on the first line. Changing, inserting or removing a line inside
// the log breaks the chain, which `Audit::verify` finds.
#include <cstdint>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"
#include "kavo_core/fs.hpp"

namespace kavo_exec::audit {

using kavo_core::Result;

// The head of an empty or unusable log and the `prev` of every log's first line.
inline constexpr std::string_view kChainStart = "GENESIS";

// The first 16 bytes of the SHA-256 digest of `text`, as 32 lowercase hexadecimal digits.
std::string line_hash(std::string_view text);

// The writer's state. Not thread-safe: the execution layer keeps it under its own lock.
class Audit {
public:
    std::string path;  // the log path as given to open()
    std::string last;  // the chain head: `h` of the last line, or kChainStart

    // Takes the chain head from the log's last record: records cut off at the end of the log
    // (by a crash or a full disk: a last line never ended or not JSON, a line ending in NUL
    // bytes, a record's beginning) are passed over, and the last line before them gives its `h` when it
    // parses as JSON and `h` is a string; kChainStart in every other case. Never creates the
    // file and never fails.
    static Audit open(std::string_view path);

    // Appends one line (one write on a file opened for appending, created 0666 when
    // missing; the folder is not created). The file stays open between lines while the path
    // names it (fs::Appender::keep_open). Anything but a regular file at the path (a pipe, a
    // device) fails the append with "不是普通文件: {}" and the path, and is never written to.
    // `params` is cut to its first 80 characters; every text is cleaned of invalid UTF-8 first. `last` moves only when the write
    // succeeded; an open or write error is returned.
    Result<void> record(std::string_view actor, std::string_view cmd, std::string_view params,
                        std::string_view result, std::uint64_t ms);

    // Checks a whole log: every line's hash, then its link to the line before. Gives the
    // number of lines, or the read error ("不是普通文件: {}" with the path for a pipe or a
    // device, which is not read), "第 {} 行不完整(写入被截断)" for a record cut off as
    // open() passes them over (a record was lost there), the JSON reader's error for another
    // line that is not JSON, "第 {} 行哈希不符(疑篡改)" (also for a line holding a NUL byte with
    // other bytes after it) or "第 {} 行链断裂" (1-based line number).
    static Result<std::uint64_t> verify(std::string_view path);

    struct Line {
        std::string h;     // the line hash
        std::string text;  // the compact JSON of all eight keys, without the line feed
    };
    // The line that record() writes for these values at wall-clock time `ts_ms`.
    static Line compose(std::string_view prev, std::string_view actor, std::string_view cmd, std::string_view params,
                        std::string_view result, std::uint64_t ms, std::uint64_t ts_ms);

private:
    kavo_core::fs::Appender log_;
};

}  // namespace kavo_exec::audit
