#pragma once
// What the daemon reads from an MCP server, without the pipe it comes through: the output cut
// into lines, the answer to a request picked out of them, and a tool call's answer made text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kavo_core/error.hpp"
#include "kavo_core/json.hpp"

namespace kavo_exec {

// No answer comes near this; a child that writes more without a line feed is broken or
// hostile, and its line must not grow the daemon's memory without end.
inline constexpr std::size_t kMcpMaxLine = 16 * 1024 * 1024;

// A server's output cut into lines as it arrives. A line that is not UTF-8, or longer than
// kMcpMaxLine, is consumed and reported as an error; the part of an over-long line not yet
// read is dropped as it arrives, so it is never held.
class LineReader {
public:
    // The next line without its line end; nullopt inside at the end of the output; nullopt
    // outside when more bytes are needed first.
    std::optional<kavo_core::Result<std::optional<std::string>>> next();
    // Bytes as they were read.
    void put(std::string_view bytes) { buf_.append(bytes); }
    // The output has ended.
    void end() { eof_ = true; }

private:
    static std::string too_long();
    void keep_little_room();

    std::string buf_;           // bytes read but not yet handed out as lines
    std::size_t scanned_ = 0;   // bytes of `buf_` known to hold no line feed
    bool eof_ = false;
    bool discarding_ = false;   // the rest of an over-long line is dropped up to its line feed
};

// What one line of server `server`'s output is to the request numbered `id`: nullopt when it
// is not its answer (banners, log lines, notifications, the server's own requests and answers
// to older requests are read past), else the answer's `result` (null when it has none) or the
// error it carries.
std::optional<kavo_core::Result<kavo_core::json::Json>> answer_to(std::string_view line, std::uint64_t id,
                                                                  std::string_view server);

// The text of the `result` of server `server`'s answer to a call of `tool`: the texts of its
// `content` joined by "\n", or an error when it says the tool failed.
kavo_core::Result<std::string> call_text(const kavo_core::json::Json& result, std::string_view server,
                                         std::string_view tool);

}  // namespace kavo_exec
