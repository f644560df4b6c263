/*
 * Turns the text of config.toml into a Config. It parses the text into a TOML document, then reads
 * each top-level table through the toml_map helpers; each member writes straight into the one
 * Config the lambdas capture. The first failure from the parser or any member reader is returned
 * as it stands. The filled Config is returned only when every table was read.
 */
#include "src/config.hpp"

#include "kavo_core/fs.hpp"

namespace kavo {

namespace tm = kavo_core::toml_map;

std::string default_mcp_file() { return "mcp.toml"; }

Result<Config> parse_config(std::string_view text) {
    auto doc = tm::parse(text);
    if (!doc) return std::unexpected(doc.error());

    Config c;
    auto net = [&c](const toml::node& n) {
        return tm::read_struct(n, "NetCfg",
                               {tm::string_member("bind", c.net.bind), tm::string_member("auth_key_env", c.net.auth_key_env)});
    };
    auto soul = [&c](const toml::node& n) {
        return tm::read_struct(n, "SoulCfg", {tm::string_member("path", c.soul.path)});
    };
    auto feishu = [&c](const toml::node& n) { return kavo_channel::feishu::read_feishu_cfg(n, c.feishu); };
    auto brain = [&c](const toml::node& n) {
        return tm::read_struct(n, "BrainCfg", {tm::struct_member("cloud", [&c](const toml::node& v) {
                                                   return kavo_brain::router::read_router_cfg(v, c.brain.cloud);
                                               })});
    };
    auto exec = [&c](const toml::node& n) {
        return tm::read_struct(n, "ExecCfg",
                               {tm::string_member("commands_file", c.exec.commands_file),
                                tm::string_member("perm_file", c.exec.perm_file),
                                tm::with_default(tm::string_member("mcp_file", c.exec.mcp_file),
                                                 [&c] { c.exec.mcp_file = default_mcp_file(); })});
    };
    // The struct names given here, such as "ExecCfg", appear in the error texts, as in "expected
    // struct ExecCfg with 3 elements".
    auto r = tm::read_struct(*doc, "Config",
                             {tm::struct_member("net", net), tm::struct_member("soul", soul),
                              tm::struct_member("feishu", feishu), tm::struct_member("brain", brain),
                              tm::struct_member("exec", exec)});
    if (!r) return std::unexpected(r.error());
    return c;
}

Result<Config> load_config(const std::string& path) {
    auto text = kavo_core::fs::read_text(path);
    if (!text) return std::unexpected(text.error());
    return parse_config(*text);
}

}  // namespace kavo
