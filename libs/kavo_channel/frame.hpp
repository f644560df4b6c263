#pragma once
// The Feishu long connection's wire record: one Protocol Buffers message `Frame` (proto2
// rules, a repeated nested `Header`) per binary WebSocket message, in both directions.
// Encoded and decoded by hand: fields 1 to 4 are always written (negative numbers
// sign-extended to ten bytes), optional fields are written whenever present, also empty;
// unknown fields and groups are skipped on reading and never written back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo_channel::ws {

struct Header {
    std::string key;    // field 1
    std::string value;  // field 2

    friend bool operator==(const Header&, const Header&) = default;
};

struct Frame {
    std::uint64_t seq_id = 0;  // field 1
    std::uint64_t log_id = 0;  // field 2
    std::int32_t service = 0;  // field 3
    std::int32_t method = 0;   // field 4: 0 control, 1 data
    std::vector<Header> headers;                  // field 5, in wire order
    std::optional<std::string> payload_encoding;  // field 6 (UTF-8)
    std::optional<std::string> payload_type;      // field 7 (UTF-8)
    std::optional<std::string> payload;           // field 8 (any bytes)
    std::optional<std::string> log_id_new;        // field 9 (UTF-8)

    // The value of the first header whose key equals `key` byte for byte; empty when none
    // does. The view lives as long as the frame's headers.
    std::string_view get_header(std::string_view key) const;

    friend bool operator==(const Frame&, const Frame&) = default;
};

inline constexpr std::int32_t kMethodControl = 0;
inline constexpr std::int32_t kMethodData = 1;
// Deepest nesting the decoder follows (each header and each skipped group is one level).
inline constexpr int kMaxDepth = 100;

std::string encode(const Frame& frame);
// Appends the wire form to `out` (lets a caller reuse one buffer).
void encode_into(const Frame& frame, std::string& out);

// The whole input as one frame, or an error that names the message and field where decoding
// stopped ("帧解码失败: Frame.headers: Header.value: 文本不是有效的 UTF-8"). Never a part.
kavo_core::Result<Frame> decode(std::string_view bytes);

}  // namespace kavo_channel::ws
