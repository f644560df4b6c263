/*
 * Checks tool_entry, tool_table and filter_tools against tables of elements, each with the entry
 * it must give. The long cases are built from a three-byte UTF-8 character, so they tell a cut by
 * characters from a cut by bytes.
 */
#include "kavo_exec/mcp_tools.hpp"

#include <gtest/gtest.h>

using kavo_exec::filter_tools;
using kavo_exec::tool_entry;
using kavo_exec::tool_table;
using kavo_exec::ToolEntry;
using Json = kavo_core::json::Json;

TEST(ToolEntry, IsBuiltFromEachToolElement) {
    auto han = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "工";
        return s;
    };
    const std::string hundred = han(100), eighty = han(80);
    Json wide = {{"name", "p"}, {"inputSchema", Json::object()}};
    // The summary is "z:string," (9 characters), then the 300-character key and ":" (310 in all),
    // then the 800-character type. The "z" byte sorts before the first byte of the wide key, so
    // "z" comes first. The cut to 1000 characters leaves 1000 - 310 = 690 characters of the type.
    wide["inputSchema"]["properties"][han(300)]["type"] = han(800);
    wide["inputSchema"]["properties"]["z"]["type"] = "string";
    struct Case {
        const char* what;
        Json element;
        ToolEntry want;
    };
    const Case cases[] = {
        {"required and typed properties in key order",
         Json::parse(R"({"name":"read","description":"Read a file","inputSchema":{"type":"object",
            "properties":{"path":{"type":"string"},"depth":{"type":"integer"}},"required":["path"]}})"),
         {"read", "Read a file", "depth:integer,path*:string"}},
        {"a property without a type, or with a list of types, shows string",
         Json::parse(R"({"name":"t","inputSchema":{"properties":{"b":{},"a":{"type":["string","null"]}}}})"),
         {"t", "", "a:string,b:string"}},
        {"keys in byte order, upper case first",
         Json::parse(R"({"name":"t","inputSchema":{"properties":{"b":{"type":"x"},"_":{"type":"y"},"B":{"type":"z"}}}})"),
         {"t", "", "B:z,_:y,b:x"}},
        {"required names that are no property add nothing",
         Json::parse(R"({"name":"t","inputSchema":{"properties":{"a":{"type":"string"}},"required":["zz",1,"a"]}})"),
         {"t", "", "a*:string"}},
        {"required that is no array marks nothing",
         Json::parse(R"({"name":"t","inputSchema":{"properties":{"a":{"type":"string"}},"required":"a"}})"),
         {"t", "", "a:string"}},
        {"properties that are no object", Json::parse(R"({"name":"t","inputSchema":{"properties":[1]}})"), {"t", "", ""}},
        {"no input schema", Json::parse(R"({"name":"t","description":"d"})"), {"t", "d", ""}},
        {"a name that is a number", Json::parse(R"({"name":5,"description":7})"), {"", "", ""}},
        {"an element that is no object", Json::parse(R"("read")"), {"", "", ""}},
        {"a long description is cut to 80 characters", Json{{"name", "c"}, {"description", hundred}}, {"c", eighty, ""}},
        {"keys and types are taken as they are",
         Json::parse(R"({"name":"t","inputSchema":{"properties":{"a,b":{"type":"x:y"}}}})"),
         {"t", "", "a,b:x:y"}},
        {"a long name is cut to 128 characters", Json{{"name", han(200)}}, {han(128), "", ""}},
        {"a long parameter summary is cut to 1000 characters, never inside a character", wide,
         {"p", "", "z:string," + han(300) + ":" + han(690)}},
    };
    // Each case's `what` is printed with any failure, so the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(tool_entry(c.element), c.want) << c.what;
    // cases[9] is the long-description case: 80 characters of three bytes each make 240 bytes, so
    // the cut counts characters, not bytes.
    EXPECT_EQ(tool_entry(cases[9].element).description.size(), 240u);
}

TEST(ToolEntry, TheTableFollowsTheToolsArrayOnly) {
    // The non-object element 3 still takes its place as an empty entry, and `nextCursor` is not
    // followed.
    auto two = tool_table(Json::parse(R"({"tools":[{"name":"b"},3,{"name":"a"}],"nextCursor":"page-2"})"));
    EXPECT_EQ(two, (std::vector<ToolEntry>{{"b", "", ""}, {"", "", ""}, {"a", "", ""}}));
    EXPECT_TRUE(tool_table(Json::parse(R"({"nextCursor":"x"})")).empty());
    // A `tools` member that is an object rather than an array gives no entries.
    EXPECT_TRUE(tool_table(Json::parse(R"({"tools":{"name":"a"}})")).empty());
    EXPECT_TRUE(tool_table(Json(nullptr)).empty());
}

TEST(ToolEntry, TheWhitelistKeepsTableOrderAndExactNames) {
    // The table holds two entries named "read" and one named "Read", so the whitelist's handling
    // of duplicates and of case shows.
    const std::vector<ToolEntry> table = {{"read", "", ""}, {"write", "", ""}, {"Read", "", ""}, {"read", "again", ""}};
    EXPECT_EQ(filter_tools(table, {}), table);
    EXPECT_EQ(filter_tools(table, {"missing", "read"}),
              (std::vector<ToolEntry>{{"read", "", ""}, {"read", "again", ""}}));
    EXPECT_EQ(filter_tools(table, {"READ"}), std::vector<ToolEntry>{});
}
