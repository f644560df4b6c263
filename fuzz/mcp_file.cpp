// The MCP server file over any bytes.
#include "fuzz/support.hpp"
#include "kavo_exec/mcp_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kavo_exec::parse_mcp_file(kavo_fuzz::as_text(data, size));
    return 0;
}
