/*
 * Checks that each with_context becomes the new top, that chain joins every message with colons,
 * and that a single message has no causes.
 */
#include "kavo_core/error.hpp"

#include <gtest/gtest.h>

TEST(Error, ContextBecomesTheOutermostMessage) {
    kavo_core::Error e("connection refused");
    e.with_context("请求失败").with_context("模型报错");
    EXPECT_EQ(e.top(), "模型报错");
    EXPECT_EQ(e.chain(), "模型报错: 请求失败: connection refused");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"请求失败", "connection refused"}));
    EXPECT_TRUE(kavo_core::Error("x").causes().empty());
}
