/*
 * Reads the [feishu] settings out of a TOML node and reads the app secret from its file when
 * asked. read_feishu_cfg maps five named members onto a FeishuCfg. read_secret reads the file on
 * every call, trims it, and refuses a result that is empty.
 */
#include "kavo_channel/feishu_cfg.hpp"

#include "kavo_core/fs.hpp"
#include "kavo_core/text.hpp"

namespace kavo_channel::feishu {

namespace tm = kavo_core::toml_map;

Result<std::string> FeishuCfg::read_secret() const {
    auto content = kavo_core::fs::read_text(app_secret_file);
    if (!content)
        return kavo_core::fail("读取飞书密钥文件失败 " + app_secret_file + ": " + content.error().top());
    // Only the trimmed view is kept, so a file that holds nothing but white space counts as empty.
    const std::string_view secret = kavo_core::text::trim(*content);
    if (secret.empty()) return kavo_core::fail("飞书密钥文件为空");
    return std::string(secret);
}

Result<void> read_feishu_cfg(const toml::node& n, FeishuCfg& out) {
    return tm::read_struct(n, "FeishuCfg",
                           {tm::string_member("app_id", out.app_id),
                            tm::string_member("app_secret_file", out.app_secret_file),
                            tm::string_member("mode", out.mode), tm::bool_member("receive", out.receive),
                            tm::strings_member("allow_user_open_ids", out.allow_user_open_ids)});
}

}  // namespace kavo_channel::feishu
