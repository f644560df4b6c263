#include "kavo_core/log.hpp"

#include <gtest/gtest.h>

namespace lg = kavo_core::log;

TEST(Log, CaptureSeesMessageTargetAndFieldsWhateverTheFilter) {
    lg::init("error");
    lg::Capture cap;
    lg::info("kavo_exec::audit", "审计写入失败(红线③)", {{"error", "disk full"}, {"n", 3}, {"ok", false}});
    auto recs = cap.find("审计写入失败(红线③)");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].target, "kavo_exec::audit");
    EXPECT_EQ(recs[0].level, lg::Level::info);
    ASSERT_NE(recs[0].field("n"), nullptr);
    EXPECT_EQ(*recs[0].field("n"), "3");
    EXPECT_EQ(*recs[0].field("ok"), "false");
    EXPECT_EQ(recs[0].field("missing"), nullptr);
    EXPECT_EQ(lg::format(recs[0]), "kavo_exec::audit: 审计写入失败(红线③) error=disk full n=3 ok=false");
}

TEST(Log, FilterDirectivesChooseTheLevelByTargetPrefix) {
    struct Case { const char* filter; lg::Level level; const char* target; bool on; };
    const Case cases[] = {
        {"info", lg::Level::info, "kavo", true},
        {"info", lg::Level::debug, "kavo", false},
        {"warn,kavo_exec=debug", lg::Level::debug, "kavo_exec::audit", true},
        {"warn,kavo_exec=debug", lg::Level::info, "kavo_execx", false},
        {"warn,kavo_exec=debug", lg::Level::info, "kavo", false},
        {"off", lg::Level::error, "kavo", false},
        {"not a filter=at all=", lg::Level::info, "kavo", true},  // unparsable: "info"
        {"not a filter=at all=", lg::Level::debug, "kavo", false},
        {"", lg::Level::info, "kavo", true},
    };
    for (const auto& c : cases) {
        lg::init(c.filter);
        EXPECT_EQ(lg::enabled(c.level, c.target), c.on) << c.filter << " " << c.target;
    }
    lg::init("info");
}
