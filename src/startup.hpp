#pragma once
// The daemon's start-up after config.toml: every layer built in a fixed order, the background
// work started, the HTTP API served until the interrupt, then the orderly stop.

#include "kavo_core/asio_fwd.hpp"
#include "kavo_core/error.hpp"
#include "src/config.hpp"

namespace kavo {

// Where the Feishu client finds the open platform instead of its production address.
inline constexpr const char* kFeishuBaseVariable = "KAVO_FEISHU_BASE_URL";

// Runs the service with a loaded configuration. A failure before the server serves is
// returned unchanged (the entry reports it); after the interrupt stop it returns success.
kavo_core::Awaitable<kavo_core::Result<void>> run_service(Config cfg);

}  // namespace kavo
