#include "kavo_brain/config.hpp"

#include <gtest/gtest.h>

namespace {

using kavo_brain::RouterCfg;

kavo_core::Result<RouterCfg> read(std::string_view text) {
    auto doc = kavo_core::toml_map::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const toml::node* cloud = doc->at_path("brain.cloud").node();
    if (!cloud) return kavo_core::fail("no [brain.cloud]");
    RouterCfg cfg;
    if (auto r = kavo_brain::router::read_router_cfg(*cloud, cfg); !r) return std::unexpected(r.error());
    return cfg;
}

constexpr std::string_view kBoth = R"(
[brain.cloud.manager]
base_url = "https://api.one/v1/"
model = "m-1"
api_key_env = "KEY_ONE"
ctx_window = 128000

[brain.cloud.fallback]
base_url = "https://api.two/v1"
model = "m-2"
api_key_env = "KEY_TWO"
)";

TEST(RouterCfg, ReadsBothTiersAndIgnoresOtherKeys) {
    auto cfg = read(kBoth);
    ASSERT_TRUE(cfg) << cfg.error().chain();
    EXPECT_EQ(cfg->manager.base_url, "https://api.one/v1/");
    EXPECT_EQ(cfg->manager.model, "m-1");
    EXPECT_EQ(cfg->manager.api_key_env, "KEY_ONE");
    EXPECT_EQ(cfg->fallback.model, "m-2");
    EXPECT_FALSE(cfg->worker.has_value());

    auto with_worker = read(std::string(kBoth) + R"(
[brain.cloud.worker]
base_url = "http://w"
model = "w-1"
api_key_env = "KEY_W"
)");
    ASSERT_TRUE(with_worker) << with_worker.error().chain();
    ASSERT_TRUE(with_worker->worker.has_value());
    EXPECT_EQ(with_worker->worker->model, "w-1");
}

TEST(RouterCfg, ErrorsNameTheKey) {
    const std::pair<std::string, std::string> cases[] = {
        // An unused worker must still be complete.
        {std::string(kBoth) + "[brain.cloud.worker]\nbase_url = \"http://w\"\nmodel = \"w\"\n", "missing field `api_key_env`"},
        {"[brain.cloud.fallback]\nbase_url = \"a\"\nmodel = \"b\"\napi_key_env = \"c\"\n", "missing field `manager`"},
        {"[brain.cloud.manager]\nbase_url = \"a\"\nmodel = \"b\"\napi_key_env = \"c\"\n", "missing field `fallback`"},
        {"[brain.cloud.manager]\n[brain.cloud.fallback]\n", "missing field `base_url`"},
        {"[brain.cloud.manager]\nmodel = \"b\"\n[brain.cloud.fallback]\n", "missing field `base_url`"},
        {"[brain.cloud]\nmanager = \"text\"\n", "invalid type"},
        {"[brain.cloud.manager]\nbase_url = 5\nmodel = \"b\"\napi_key_env = \"c\"\n", "invalid type"},
    };
    for (const auto& [text, want] : cases) {
        auto cfg = read(text);
        ASSERT_FALSE(cfg) << text;
        EXPECT_NE(cfg.error().chain().find(want), std::string::npos) << text << "\n=> " << cfg.error().chain();
    }
}

}  // namespace
