#pragma once
// config.toml: one table per layer. Secrets never stand here, only the names of the
// variables or files that hold them.
#include <string>
#include <string_view>

#include "kavo_brain/config.hpp"
#include "kavo_channel/feishu_cfg.hpp"
#include "kavo_core/error.hpp"

namespace kavo {

using kavo_core::Result;

struct NetCfg {
    std::string bind;
    std::string auth_key_env;
};

struct SoulCfg {
    std::string path;
};

struct BrainCfg {
    kavo_brain::RouterCfg cloud;
};

std::string default_mcp_file();

struct ExecCfg {
    std::string commands_file;
    std::string perm_file;
    std::string mcp_file = default_mcp_file();
};

struct Config {
    NetCfg net;
    SoulCfg soul;
    kavo_channel::FeishuCfg feishu;
    BrainCfg brain;
    ExecCfg exec;
};

// Parses the text of config.toml. Only the first problem is reported; a broken file never
// gives a partial configuration.
Result<Config> parse_config(std::string_view text);

// Reads and parses a configuration file; a read failure is the system's error text alone.
Result<Config> load_config(const std::string& path);

}  // namespace kavo
