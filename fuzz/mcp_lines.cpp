// What an MCP server writes, read as the daemon reads it: the line reader, the pick of a
// request's answer among the lines (JSON reading, id matching, errors and results), a tool
// call's answer made text and a "tools/list" answer made the tool table. No child process is
// started: one per input made this target slower than a hundred inputs a second. The pipes
// and the child's life (a server that exits, a failed handshake) are tested in mcp_test.cpp.
//
// The input is what a server writes after request 7 ("@ID@" stands for its id), arriving in
// reads whose size its first byte picks; the server then writes a line feed and a plain
// answer, unless that first byte is 1: its output then ends there. Every exchange must end:
// with the answer, an error, or the end of the output, and never lose the plain answer.
#include <string>

#include "fuzz/support.hpp"
#include "kavo_exec/mcp_tools.hpp"
#include "kavo_exec/mcp_wire.hpp"

namespace {

constexpr std::uint64_t kId = 7;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string out(kavo_fuzz::as_text(data + 1, size - 1));
    const std::string id = std::to_string(kId);
    for (auto p = out.find("@ID@"); p != std::string::npos; p = out.find("@ID@", p + id.size())) out.replace(p, 4, id);
    const bool ends = mode == 1;
    if (!ends) out += "\n{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n";
    const std::size_t piece = mode < 2 ? out.size() + 1 : 1 + mode % 97;

    kavo_exec::LineReader reader;
    std::size_t at = 0;
    bool ended = false;
    for (;;) {
        auto got = reader.next();
        if (!got) {
            if (ended) kavo_fuzz::fault("the reader waits for more after the end of the output");
            if (at < out.size()) {
                reader.put(std::string_view(out).substr(at, piece));
                at += piece;
            } else {
                reader.end();
                ended = true;
            }
            continue;
        }
        if (!*got) return 0;  // a line that cannot be read fails the request
        if (!**got) {
            if (!ends) kavo_fuzz::fault("the output ended without the answer that it holds");
            return 0;
        }
        auto answer = kavo_exec::answer_to(***got, kId, "fuzz");
        if (!answer) continue;
        if (*answer) {
            (void)kavo_exec::call_text(**answer, "fuzz", "tool");
            (void)kavo_exec::tool_table(**answer);
        }
        return 0;
    }
}
