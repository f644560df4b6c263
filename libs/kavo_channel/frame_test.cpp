/*
 * Tests the frame codec against byte strings written in hex. Chosen frames must encode to exact
 * bytes and decode back, inputs this encoder never writes (unknown, repeated, out-of-order fields
 * and groups) must decode, and the nesting depth limit must hold. It also checks the error text
 * each malformed input gives and Frame::get_header's lookup. The helpers hex and spaced_hex turn
 * test text into bytes and bytes back into uppercase spaced hex, so a failed comparison prints
 * readable bytes rather than raw binary.
 */
#include "kavo_channel/frame.hpp"

#include <gtest/gtest.h>

namespace {

using kavo_channel::ws::decode;
using kavo_channel::ws::encode;
using kavo_channel::ws::Frame;
using kavo_channel::ws::Header;

// "08 00 10" -> bytes; blanks are ignored.
std::string hex(std::string_view h) {
    std::string out;
    // Holds the first digit of a pair until its second arrives; -1 means no digit is pending, and
    // a lone trailing digit is never pushed.
    int hi = -1;
    for (char c : h) {
        if (c == ' ') continue;
        // Digits give 0 to 9; any other character has bit 0x20 set, which folds upper to lower
        // case, so 'A' and 'a' both give 10.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            // For the pair "2A": 2 * 16 + 10 = 42.
            out.push_back(static_cast<char>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string spaced_hex(std::string_view b) {
    static constexpr char d[] = "0123456789ABCDEF";
    std::string out;
    // Taking each byte as unsigned keeps bytes above 0x7F from going negative, so c >> 4 stays a
    // valid index into d.
    for (unsigned char c : b) {
        if (!out.empty()) out += ' ';
        // High digit first: the byte 0x7B gives d[7] then d[11], "7B".
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A frame with only a service and a single type=ping header, used to compare a service of 0 with a
// service of -1.
Frame ping(std::int32_t service) {
    Frame f;
    f.service = service;
    f.headers = {{"type", "ping"}};
    return f;
}

TEST(Frame, EncodesAndDecodesTheWireForms) {
    Frame full;
    full.seq_id = 7;
    full.log_id = 0xFFFFFFFFFFFFFFFFull;
    full.service = 3;
    full.method = 1;
    // The empty key with an empty value checks that an all-empty header is still written and read
    // back as a header.
    full.headers = {{"type", "event"}, {"", ""}};
    full.payload_encoding = "gzip";
    // Assigning an empty text makes the optional present, so it is written and must decode as
    // present and empty, not as absent.
    full.payload_type = "";
    full.payload = std::string("\xFF\x00{", 3);  // payload bytes need not be UTF-8
    full.log_id_new = "L";

    Frame present_empty;
    // The only field set is present but empty, which the "present and empty optional" case
    // compares with the empty frame's bytes.
    present_empty.payload_encoding = "";
    Frame key_only;
    key_only.headers = {{"k1", ""}};
    Frame svc300;
    svc300.service = 300;
    Frame negative_method;
    negative_method.method = -2;

    struct Case {
        const char* name;
        Frame frame;
        std::string bytes;
    };
    // Each case is checked both ways: encode must give exactly these bytes, and decoding them must
    // give back an equal frame. Even the empty frame encodes to eight bytes, so some fields are
    // written at their default.
    const Case cases[] = {
        {"empty frame", Frame{}, "08 00 10 00 18 00 20 00"},
        {"ping", ping(0), "08 00 10 00 18 00 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67"},
        {"ping with service -1", ping(-1),
         "08 00 10 00 18 FF FF FF FF FF FF FF FF FF 01 20 00 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67"},
        {"service 300", svc300, "08 00 10 00 18 AC 02 20 00"},
        {"negative method", negative_method, "08 00 10 00 18 00 20 FE FF FF FF FF FF FF FF FF 01"},
        {"present and empty optional", present_empty, "08 00 10 00 18 00 20 00 32 00"},
        {"header with an empty value", key_only, "08 00 10 00 18 00 20 00 2A 06 0A 02 6B 31 12 00"},
        {"every field", full,
         "08 07 10 FF FF FF FF FF FF FF FF FF 01 18 03 20 01 2A 0D 0A 04 74 79 70 65 12 05 65 76 65 6E 74 "
         "2A 04 0A 00 12 00 32 04 67 7A 69 70 3A 00 42 03 FF 00 7B 4A 01 4C"},
    };
    for (const auto& c : cases) {
        // Both sides are compared as spaced hex so a mismatch prints as readable bytes, with the
        // case name after it.
        EXPECT_EQ(spaced_hex(encode(c.frame)), spaced_hex(hex(c.bytes))) << c.name;
        auto d = decode(hex(c.bytes));
        // ASSERT ends the test on a decode failure, since *d below would have no value; the
        // message shows the error's top text.
        ASSERT_TRUE(d) << c.name << ": " << d.error().top();
        EXPECT_EQ(*d, c.frame) << c.name;
    }
    // A service of -1 costs nine bytes more than a service of 0: 31 against 22.
    EXPECT_EQ(encode(ping(0)).size(), 22u);
    EXPECT_EQ(encode(ping(-1)).size(), 31u);
}

TEST(Frame, DecodesWhatOtherWritersSend) {
    Frame seq2;
    seq2.seq_id = 2;
    Frame svc_minus1;
    svc_minus1.service = -1;
    Frame key_only;
    key_only.headers = {{"k1", ""}};
    Frame both;
    both.method = 1;
    both.headers = {{"type", "card"}};
    both.payload = "{}";
    Frame low32;
    low32.method = 5;

    struct Case {
        const char* name;
        std::string bytes;
        Frame frame;
        std::string reencoded;  // what encoding the decoded frame gives
    };
    const Case cases[] = {
        {"empty input", "", Frame{}, "08 00 10 00 18 00 20 00"},
        {"unknown field 10 is skipped", "08 00 10 00 18 00 20 00 50 05", Frame{}, "08 00 10 00 18 00 20 00"},
        {"a later occurrence replaces", "08 01 08 02", seq2, "08 02 10 00 18 00 20 00"},
        {"field 3 of 2^32-1 is -1", "18 FF FF FF FF 0F", svc_minus1, "08 00 10 00 18 FF FF FF FF FF FF FF FF FF 01 20 00"},
        {"int32 takes the low 32 bits", "20 85 80 80 80 10", low32, "08 00 10 00 18 00 20 05"},
        {"header without a value field", "2A 04 0A 02 6B 31", key_only, "08 00 10 00 18 00 20 00 2A 06 0A 02 6B 31 12 00"},
        {"fields out of order, unknown ones of every wire type and a group",
         "42 02 7B 7D 65 01 02 03 04 59 01 02 03 04 05 06 07 08 62 01 41 "
         "6B 08 01 73 70 02 74 6C 2A 0C 0A 04 74 79 70 65 12 04 63 61 72 64 18 00 20 01",
         both, "08 00 10 00 18 00 20 01 2A 0C 0A 04 74 79 70 65 12 04 63 61 72 64 42 02 7B 7D"},
    };
    // Decoding comes first here, and the re-encoding shows the normal form: unknown fields dropped
    // and known ones back in field order.
    for (const auto& c : cases) {
        auto d = decode(hex(c.bytes));
        ASSERT_TRUE(d) << c.name << ": " << d.error().top();
        EXPECT_EQ(*d, c.frame) << c.name;
        EXPECT_EQ(spaced_hex(encode(*d)), spaced_hex(hex(c.reencoded))) << c.name;
    }
}

// `n` nested groups of field 11 around `inner`.
std::string groups(int n, std::string_view inner) {
    std::string out;
    // Byte 0x5B is 11 << 3 | 3, a group start for field 11; byte 0x5C below is 11 << 3 | 4, its
    // end.
    for (int i = 0; i < n; ++i) out += '\x5B';
    out += inner;
    for (int i = 0; i < n; ++i) out += '\x5C';
    return out;
}

TEST(Frame, NestingIsLimitedToOneHundredLevels) {
    // Byte 0x50 is 10 << 3 | 0: a varint of field 10, which Frame does not know, placed at the
    // innermost level.
    const std::string field = hex("50 01");
    EXPECT_TRUE(decode(groups(99, field))) << "the innermost field sits at level 99";
    EXPECT_TRUE(decode(groups(100, ""))) << "an empty innermost group adds no field at level 100";
    auto deep = decode(groups(100, field));
    ASSERT_FALSE(deep);
    // The error names the message and the field the decoder was in when the depth ran out.
    EXPECT_EQ(deep.error().top(), "帧解码失败: Frame: 字段 11: 嵌套超过 100 层");

    // Inside a header the count starts one level down.
    auto in_header = [&](int n) {
        const std::string h = groups(n, field);
        // Byte 0x2A is the length-delimited key of the headers field, so the groups are decoded
        // inside a Header.
        std::string out = hex("2A");
        // Writes the length as a varint, seven bits per byte with the low bits first and the high
        // bit set on every byte but the last: 300 gives 0xAC (44 | 0x80), then 300 >> 7 = 2 gives
        // 0x02.
        for (std::size_t len = h.size();; len >>= 7) {
            out += static_cast<char>(len < 0x80 ? len : (len & 0x7F) | 0x80);
            if (len < 0x80) break;
        }
        return out + h;
    };
    // The Header message takes one level itself, so 98 groups inside it pass where 99 fail.
    EXPECT_TRUE(decode(in_header(98)));
    auto deep_header = decode(in_header(99));
    ASSERT_FALSE(deep_header);
    EXPECT_EQ(deep_header.error().top(), "帧解码失败: Frame.headers: Header: 字段 11: 嵌套超过 100 层");

    // A hostile depth far beyond the limit fails the same way, without deep recursion.
    EXPECT_FALSE(decode(groups(100000, field)));
}

// Each malformed input must fail with the fixed prefix followed by the path to where decoding
// stopped.
TEST(Frame, EveryDecodingErrorNamesWhereItStopped) {
    struct Case {
        const char* bytes;
        const char* error;
    };
    const Case cases[] = {
        {"08 80", "Frame.seq_id: varint 不完整"},
        {"80", "Frame: varint 不完整"},
        {"08 FF FF FF FF FF FF FF FF FF 02", "Frame.seq_id: varint 无效"},
        {"10 FF FF FF FF FF FF FF FF FF FF 01", "Frame.log_id: varint 无效"},
        {"80 80 80 80 10", "Frame: 字段键无效: 4294967296"},
        {"0E", "Frame: 无效的线类型 6"},
        {"0F", "Frame: 无效的线类型 7"},
        {"00", "Frame: 字段号 0 无效"},
        {"09 01 02 03 04 05 06 07 08", "Frame.seq_id: 线类型错误: 期望varint, 实为64 位定长"},
        {"1A 00", "Frame.service: 线类型错误: 期望varint, 实为定长分隔"},
        {"20", "Frame.method: varint 不完整"},
        {"28 01", "Frame.headers: 线类型错误: 期望定长分隔, 实为varint"},
        {"2A 05 0A 01", "Frame.headers: 长度超出输入"},
        {"2A 02 08 01", "Frame.headers: Header.key: 线类型错误: 期望定长分隔, 实为varint"},
        {"2A 05 0A 00 12 01 FF", "Frame.headers: Header.value: 文本不是有效的 UTF-8"},
        {"2A 03 0A 01 C3", "Frame.headers: Header.key: 文本不是有效的 UTF-8"},
        {"2A 02 18 80", "Frame.headers: Header: 字段 3: varint 不完整"},
        {"2A 01 07", "Frame.headers: Header: 无效的线类型 7"},
        {"32 01 FF", "Frame.payload_encoding: 文本不是有效的 UTF-8"},
        {"3A 02 C3 28", "Frame.payload_type: 文本不是有效的 UTF-8"},
        {"4A 01 80", "Frame.log_id_new: 文本不是有效的 UTF-8"},
        {"42 05 61", "Frame.payload: 长度超出输入"},
        {"42 FF FF FF FF FF FF FF FF FF 01", "Frame.payload: 长度超出输入"},
        {"45 00 00 00 00", "Frame.payload: 线类型错误: 期望定长分隔, 实为32 位定长"},
        {"54", "Frame: 字段 10: 意外的分组结束标记"},
        {"5B 64", "Frame: 字段 11: 分组结束标记不匹配"},
        {"5B 50 01", "Frame: 字段 11: varint 不完整"},
        {"51 01 02", "Frame: 字段 10: 输入不完整"},
        {"55 01", "Frame: 字段 10: 输入不完整"},
        {"52 03 01", "Frame: 字段 10: 长度超出输入"},
    };
    for (const auto& c : cases) {
        auto d = decode(hex(c.bytes));
        ASSERT_FALSE(d) << c.bytes;
        EXPECT_EQ(d.error().top(), std::string("帧解码失败: ") + c.error) << c.bytes;
        // The error is a single flat message, with no causes beneath its top text.
        EXPECT_TRUE(d.error().causes().empty());
    }
}

// get_header returns the value of the first header whose key matches exactly and case-sensitively,
// or an empty string when none does; an empty key is matched like any other.
TEST(Frame, GetHeaderFindsTheFirstExactKey) {
    Frame f;
    f.headers = {{"sum", "3"}, {"type", "event"}, {"type", "card"}, {"", "empty key"}};
    struct Case {
        const char* key;
        const char* value;
    };
    const Case cases[] = {{"type", "event"}, {"Type", ""}, {"sum", "3"}, {"seq", ""}, {"", "empty key"}};
    for (const auto& c : cases) EXPECT_EQ(f.get_header(c.key), c.value) << c.key;
    EXPECT_EQ(Frame{}.get_header("type"), "");
    EXPECT_EQ(Frame{}.get_header(""), "") << "no header at all, not even an empty key";
}

}  // namespace
