/*
 * Reads endpoint and router settings from TOML nodes through toml_map's read_struct, which takes a
 * type name and a list of member readers. The router reuses the endpoint reader for each of its
 * three endpoints.
 */
#include "kavo_brain/config.hpp"

namespace kavo_brain {

namespace tm = kavo_core::toml_map;

Result<void> provider::read_endpoint_cfg(const toml::node& n, EndpointCfg& out) {
    return tm::read_struct(n, "EndpointCfg",
                           {tm::string_member("base_url", out.base_url), tm::string_member("model", out.model),
                            tm::string_member("api_key_env", out.api_key_env)});
}

Result<void> router::read_router_cfg(const toml::node& n, RouterCfg& out) {
    // Captures the field by reference, so each returned reader writes straight into that field of
    // out.
    auto endpoint = [](provider::EndpointCfg& e) {
        return [&e](const toml::node& v) { return provider::read_endpoint_cfg(v, e); };
    };
    // The worker is read into a local and moved in only on success, so a failed read leaves
    // out.worker as it was.
    auto worker = [&out](const toml::node& v) -> Result<void> {
        provider::EndpointCfg e;
        if (auto r = provider::read_endpoint_cfg(v, e); !r) return r;
        out.worker = std::move(e);
        return {};
    };
    // Member order: manager, fallback, worker. In the array form `worker` must be given.
    return tm::read_struct(n, "RouterCfg",
                           {tm::struct_member("manager", endpoint(out.manager)),
                            tm::struct_member("fallback", endpoint(out.fallback)),
                            tm::optional(tm::struct_member("worker", worker))});
}

}  // namespace kavo_brain
