#pragma once
// The model endpoints of the [brain.cloud] table.
#include <optional>
#include <string>

#include "kavo_core/toml_map.hpp"

namespace kavo_brain {

using kavo_core::Result;

namespace provider {

struct EndpointCfg {
    std::string base_url;
    std::string model;
    std::string api_key_env;  // name of the variable holding the bearer key, never the key
};

Result<void> read_endpoint_cfg(const toml::node& n, EndpointCfg& out);

}  // namespace provider

namespace router {

struct RouterCfg {
    provider::EndpointCfg manager;
    provider::EndpointCfg fallback;
    std::optional<provider::EndpointCfg> worker;  // read and kept, used by nothing
};

Result<void> read_router_cfg(const toml::node& n, RouterCfg& out);

}  // namespace router

using provider::EndpointCfg;
using router::RouterCfg;

}  // namespace kavo_brain
