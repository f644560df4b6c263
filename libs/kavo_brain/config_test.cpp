/*
 * Tests how read_router_cfg turns the [brain.cloud] table of a TOML text into a RouterCfg: which
 * endpoint tables it takes, which keys it passes over, and which error it reports first. Every
 * case goes through read, so parse errors, a missing table and read errors all come back in one
 * Result.
 */
#include "kavo_brain/config.hpp"

#include <gtest/gtest.h>

namespace {

namespace tm = kavo_core::toml_map;

// Stops at the first failing step. A text that does not parse returns the parser's error, and a
// text without [brain.cloud] fails before read_router_cfg is called.
kavo_core::Result<kavo_brain::RouterCfg> read(const std::string& text) {
    auto doc = tm::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const toml::node* cloud = doc->at_path("brain.cloud").node();
    if (!cloud) return kavo_core::fail("no [brain.cloud]");
    kavo_brain::RouterCfg cfg;
    if (auto r = kavo_brain::router::read_router_cfg(*cloud, cfg); !r) return std::unexpected(r.error());
    return cfg;
}

const std::string kManager = "[brain.cloud.manager]\nbase_url = \"https://m/v1\"\nmodel = \"m-1\"\napi_key_env = \"M\"\n";
// The fallback base_url ends in "/", and the first test shows it is kept as written.
const std::string kFallback = "[brain.cloud.fallback]\nbase_url = \"https://f/v1/\"\nmodel = \"f-1\"\napi_key_env = \"F\"\n";

TEST(RouterCfg, ReadsTheEndpointTablesAndIgnoresOtherKeys) {
    // Keys beside the endpoint tables, such as ctx_window and an unknown [brain.cloud.other], must
    // not fail the read. With no worker table, the optional stays empty.
    auto c = read(kManager + "ctx_window = 128000\n" + kFallback + "[brain.cloud.other]\nx = 1\n");
    ASSERT_TRUE(c) << c.error().top();
    EXPECT_EQ(c->manager.base_url, "https://m/v1");
    EXPECT_EQ(c->manager.model, "m-1");
    EXPECT_EQ(c->manager.api_key_env, "M");
    EXPECT_EQ(c->fallback.base_url, "https://f/v1/");
    EXPECT_FALSE(c->worker.has_value());

    auto w = read(kManager + kFallback + "[brain.cloud.worker]\nbase_url = \"u\"\nmodel = \"w\"\napi_key_env = \"W\"\n");
    ASSERT_TRUE(w) << w.error().top();
    ASSERT_TRUE(w->worker.has_value());
    EXPECT_EQ(w->worker->model, "w");
}

TEST(RouterCfg, RequiredKeysAreReportedInTheirOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::string expect;
    };
    // Each text fails on exactly one key, matched as a substring of the top message. The cases
    // show manager is read before fallback, and within one endpoint base_url comes before model,
    // and model before api_key_env.
    const Case cases[] = {
        {"both tiers missing", "[brain.cloud]\n", "missing field `manager`"},
        {"fallback missing", kManager, "missing field `fallback`"},
        {"manager empty, fallback missing", "[brain.cloud.manager]\n", "missing field `base_url`"},
        {"model and key missing", "[brain.cloud.manager]\nbase_url = \"u\"\n" + kFallback, "missing field `model`"},
        {"key missing", "[brain.cloud.manager]\nbase_url = \"u\"\nmodel = \"m\"\n" + kFallback,
         "missing field `api_key_env`"},
        {"worker without a key", kManager + kFallback + "[brain.cloud.worker]\nbase_url = \"u\"\nmodel = \"w\"\n",
         "missing field `api_key_env`"},
        {"a text where a table belongs", "[brain.cloud]\nmanager = \"x\"\n" + kFallback,
         "invalid type: string \"x\", expected struct EndpointCfg"},
        {"model as a number", "[brain.cloud.manager]\nbase_url = \"u\"\nmodel = 5\napi_key_env = \"M\"\n" + kFallback,
         "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().top().find(c.expect), std::string::npos) << c.name << ": got " << r.error().top();
    }
}

}  // namespace
