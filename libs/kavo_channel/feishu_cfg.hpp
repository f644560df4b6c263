#pragma once
// The [feishu] table: how the daemon acts as a Feishu bot application.
#include <string>
#include <vector>

#include "kavo_core/toml_map.hpp"

namespace kavo_channel::feishu {

using kavo_core::Result;

struct FeishuCfg {
    std::string app_id;
    std::string app_secret_file;  // path of the secret file; the secret never stands in the config
    std::string mode;
    bool receive = false;
    std::vector<std::string> allow_user_open_ids;

    // Reads the secret file anew, trimmed of Unicode white space at both ends. The secret
    // is never cached and never written to a log or an error.
    Result<std::string> read_secret() const;
};

Result<void> read_feishu_cfg(const toml::node& n, FeishuCfg& out);

}  // namespace kavo_channel::feishu

namespace kavo_channel {
using feishu::FeishuCfg;
}
