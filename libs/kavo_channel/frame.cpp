/*
 * Encodes a Frame into protobuf wire bytes and decodes them back by hand, without generated code.
 * Encoding first adds up the exact output size with the same helpers the writers mirror, reserves
 * once, then writes the tagged fields in field-number order. Decoding walks the input with a
 * Reader that holds two pointers into the caller's buffer. decode and decode_header dispatch on
 * each field key, and Reader::skip_field passes over unknown fields and groups, up to kMaxDepth
 * levels. Each failing step leaves a text in a shared error string, and callers prefix it with the
 * message and field name on the way out.
 */
#include "kavo_channel/frame.hpp"

#include "kavo_core/text.hpp"

namespace kavo_channel::ws {

namespace {

// Wire types.
constexpr unsigned kVarint = 0;
constexpr unsigned kFixed64 = 1;
constexpr unsigned kLen = 2;
constexpr unsigned kStartGroup = 3;
constexpr unsigned kEndGroup = 4;
constexpr unsigned kFixed32 = 5;

// Counts the bytes put_varint will write for v, one per started group of 7 bits: 300 needs 2, and
// 2^64-1 needs 10.
std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes base-128 with the least significant group first and the high bit set on every byte but
// the last, so 300 gives 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Writes a length-delimited field as the one-byte tag, the length as a varint, then the bytes.
// Every tag used fits one byte because field numbers stay below 16.
void put_bytes(std::string& out, char tag, std::string_view bytes) {
    out.push_back(tag);
    put_varint(out, bytes.size());
    out.append(bytes);
}

// Matches what put_bytes writes, which encode_into relies on to reserve the exact size.
std::size_t bytes_size(std::string_view bytes) { return 1 + varint_size(bytes.size()) + bytes.size(); }

// Gives the body size of an encoded Header, which is also the length prefix of its field-5 entry;
// {"type","ping"} gives 6 + 6 = 12.
std::size_t header_size(const Header& h) { return bytes_size(h.key) + bytes_size(h.value); }

// Negative numbers travel as their 64-bit two's complement, ten bytes long.
std::uint64_t sign_extended(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }

// Names a wire type for error texts. Only values 0 to 5 reach it, because key rejects the rest,
// and the default covers 5.
const char* wire_name(unsigned wt) {
    switch (wt) {
        case kVarint: return "varint";
        case kFixed64: return "64 位定长";
        case kLen: return "定长分隔";
        case kStartGroup: return "分组开始";
        case kEndGroup: return "分组结束";
        default: return "32 位定长";
    }
}

// Reads one message's worth of bytes; every failure is a text that the caller prefixes with
// the message and field it was reading.
class Reader {
public:
    // Holds only pointers, so the input must outlive the reader and every view that bytes() hands
    // out.
    explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

    bool done() const { return p_ == end_; }

    // On success p_ moves past the varint. On failure the caller drops the reader, since p_ may be
    // left in the middle of a number.
    bool varint(std::uint64_t& v, std::string& err) {
        // Keys, lengths and most numbers fit one byte.
        if (p_ != end_ && static_cast<unsigned char>(*p_) < 0x80) {
            v = static_cast<unsigned char>(*p_++);
            return true;
        }
        // On the slow path, up to ten 7-bit groups are read with the low group first; 0xAC 0x02
        // adds 44, then 2 << 7, for 300.
        v = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) {
                err = "varint 不完整";
                return false;
            }
            const auto b = static_cast<unsigned char>(*p_++);
            // The tenth byte may carry only the top bit of a 64-bit value.
            if (i == 9 && b > 1) {
                err = "varint 无效";
                return false;
            }
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) return true;
        }
        err = "varint 无效";
        return false;
    }

    bool bytes(std::string_view& out, std::string& err) {
        std::uint64_t len = 0;
        if (!varint(len, err)) return false;
        // The length is checked against the remaining bytes while it is still 64-bit, so a huge
        // prefix fails here instead of wrapping when cast to size_t.
        if (len > static_cast<std::uint64_t>(end_ - p_)) {
            err = "长度超出输入";
            return false;
        }
        // The view points into the input; nothing is copied.
        out = std::string_view(p_, static_cast<std::size_t>(len));
        p_ += len;
        return true;
    }

    // Serves the fixed 4-byte and 8-byte wire types.
    bool skip(std::size_t n, std::string& err) {
        if (n > static_cast<std::size_t>(end_ - p_)) {
            err = "输入不完整";
            return false;
        }
        p_ += n;
        return true;
    }

    // A field key: field number and wire type.
    bool key(std::uint32_t& field, unsigned& wt, std::string& err) {
        std::uint64_t k = 0;
        if (!varint(k, err)) return false;
        // Keys wider than 32 bits are refused so that the field number fits uint32 after the
        // shift.
        if (k > 0xFFFFFFFFu) {
            err = "字段键无效: " + std::to_string(k);
            return false;
        }
        // The low three bits are the wire type and the rest is the field number, so 0x2A gives
        // field 5, type 2.
        wt = static_cast<unsigned>(k & 7);
        field = static_cast<std::uint32_t>(k >> 3);
        // Wire types 6 and 7 are refused here, so later switches see only 0 to 5.
        if (wt > kFixed32) {
            err = "无效的线类型 " + std::to_string(wt);
            return false;
        }
        if (field == 0) {
            err = "字段号 0 无效";
            return false;
        }
        return true;
    }

    // Skips one field of another number; `level` is how deep the field sits (0 at the top).
    bool skip_field(std::uint32_t field, unsigned wt, int level, std::string& err) {
        // Checked on entry, so groups nested one inside another fail once they reach kMaxDepth
        // instead of recursing without bound.
        if (level >= kMaxDepth) {
            err = "嵌套超过 " + std::to_string(kMaxDepth) + " 层";
            return false;
        }
        std::uint64_t ignored = 0;
        std::string_view ignored_bytes;
        switch (wt) {
            case kVarint: return varint(ignored, err);
            case kFixed64: return skip(8, err);
            case kLen: return bytes(ignored_bytes, err);
            case kFixed32: return skip(4, err);
            case kEndGroup: err = "意外的分组结束标记"; return false;
            default: break;
        }
        // For a start group, inner fields are read and skipped until an end marker with the same
        // field number closes it. Inner groups recurse one level deeper.
        for (;;) {
            std::uint32_t inner = 0;
            unsigned inner_wt = 0;
            if (!key(inner, inner_wt, err)) return false;
            if (inner_wt == kEndGroup) {
                if (inner != field) {
                    err = "分组结束标记不匹配";
                    return false;
                }
                return true;
            }
            if (!skip_field(inner, inner_wt, level + 1, err)) return false;
        }
    }

private:
    const char* p_;
    const char* end_;
};

bool expect_wire(unsigned got, unsigned want, std::string& err) {
    if (got == want) return true;
    err = std::string("线类型错误: 期望") + wire_name(want) + ", 实为" + wire_name(got);
    return false;
}

// Assigns out only when the bytes are valid UTF-8, so a failed field leaves its target untouched.
bool utf8_text(std::string_view bytes, std::string& out, std::string& err) {
    if (!kavo_core::text::is_valid_utf8(bytes)) {
        err = "文本不是有效的 UTF-8";
        return false;
    }
    out.assign(bytes);
    return true;
}

// Decodes one Header body. A repeated field overwrites the earlier value, and a missing one stays
// empty. Unknown fields are skipped starting at level 1, since a header already sits one level
// down.
bool decode_header(std::string_view bytes, Header& h, std::string& err) {
    Reader r(bytes);
    while (!r.done()) {
        std::uint32_t field = 0;
        unsigned wt = 0;
        if (!r.key(field, wt, err)) {
            err = "Header: " + err;
            return false;
        }
        std::string_view text;
        if (field == 1 || field == 2) {
            const char* name = field == 1 ? "Header.key: " : "Header.value: ";
            if (!expect_wire(wt, kLen, err) || !r.bytes(text, err) ||
                !utf8_text(text, field == 1 ? h.key : h.value, err)) {
                err = name + err;
                return false;
            }
        } else if (!r.skip_field(field, wt, 1, err)) {
            err = "Header: 字段 " + std::to_string(field) + ": " + err;
            return false;
        }
    }
    return true;
}

// Gives a name for error texts, indexed by field number. Index 0 and numbers past 9 give an empty
// name.
const char* frame_field_name(std::uint32_t field) {
    static constexpr const char* names[] = {"",        "seq_id",           "log_id",       "service",
                                            "method",  "headers",          "payload_encoding", "payload_type",
                                            "payload", "log_id_new"};
    return field < std::size(names) ? names[field] : "";
}

}  // namespace

// Scans in wire order, so the first of duplicate keys wins. An absent key and an empty value both
// give an empty view.
std::string_view Frame::get_header(std::string_view key) const {
    for (const auto& h : headers)
        if (h.key == key) return h.value;
    return {};
}

void encode_into(const Frame& f, std::string& out) {
    // The 4 counts the one-byte tags of fields 1 to 4, which are always written.
    std::size_t size = 4 + varint_size(f.seq_id) + varint_size(f.log_id) + varint_size(sign_extended(f.service)) +
                       varint_size(sign_extended(f.method));
    for (const auto& h : f.headers) {
        const std::size_t n = header_size(h);
        // Each header adds its tag, its length varint and its body: 1 + 1 + 12 = 14 for
        // {"type","ping"}.
        size += 1 + varint_size(n) + n;
    }
    // Optional fields count only when present. A present but empty field still costs a tag and a
    // zero length.
    for (const auto* o : {&f.payload_encoding, &f.payload_type, &f.payload, &f.log_id_new})
        if (*o) size += bytes_size(**o);
    out.reserve(out.size() + size);

    // Each tag is (field << 3) | wire type: 0x08, 0x10, 0x18 and 0x20 for varint fields 1 to 4,
    // then 0x2A to 0x4A for length-delimited fields 5 to 9.
    out.push_back(0x08);
    put_varint(out, f.seq_id);
    out.push_back(0x10);
    put_varint(out, f.log_id);
    out.push_back(0x18);
    // service and method are written sign-extended, so -1 takes ten bytes, as a proto int32 does.
    put_varint(out, sign_extended(f.service));
    out.push_back(0x20);
    put_varint(out, sign_extended(f.method));
    // Each header is a nested message: its length, then the key as field 1 (0x0A) and the value as
    // field 2 (0x12). Both are always written.
    for (const auto& h : f.headers) {
        out.push_back(0x2A);
        put_varint(out, header_size(h));
        put_bytes(out, 0x0A, h.key);
        put_bytes(out, 0x12, h.value);
    }
    if (f.payload_encoding) put_bytes(out, 0x32, *f.payload_encoding);
    if (f.payload_type) put_bytes(out, 0x3A, *f.payload_type);
    if (f.payload) put_bytes(out, 0x42, *f.payload);
    if (f.log_id_new) put_bytes(out, 0x4A, *f.log_id_new);
}

std::string encode(const Frame& frame) {
    std::string out;
    encode_into(frame, out);
    return out;
}

kavo_core::Result<Frame> decode(std::string_view bytes) {
    Frame f;
    Reader r(bytes);
    std::string err;
    // Both lambdas read err by reference, so the text left by the failing step is appended after
    // the location.
    auto failed = [&](std::string where) { return kavo_core::fail("帧解码失败: " + where + err); };
    // Built only on failure: decoding is on the path of every frame.
    auto field_failed = [&](std::uint32_t field) { return failed(std::string("Frame.") + frame_field_name(field) + ": "); };
    while (!r.done()) {
        std::uint32_t field = 0;
        unsigned wt = 0;
        if (!r.key(field, wt, err)) return failed("Frame: ");
        std::uint64_t v = 0;
        std::string_view body;
        switch (field) {
            case 1:
            case 2:
                if (!expect_wire(wt, kVarint, err) || !r.varint(v, err)) return field_failed(field);
                (field == 1 ? f.seq_id : f.log_id) = v;
                break;
            case 3:
            case 4:
                if (!expect_wire(wt, kVarint, err) || !r.varint(v, err)) return field_failed(field);
                // proto's int32: the low 32 bits, as a signed number.
                (field == 3 ? f.service : f.method) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
                break;
            case 5: {
                Header h;
                if (!expect_wire(wt, kLen, err) || !r.bytes(body, err) || !decode_header(body, h, err))
                    return field_failed(field);
                // Reserves once, on the first header only.
                if (f.headers.empty()) f.headers.reserve(8);
                // Headers are appended, which keeps wire order.
                f.headers.push_back(std::move(h));
                break;
            }
            case 6:
            case 7:
            case 9: {
                std::string text;
                if (!expect_wire(wt, kLen, err) || !r.bytes(body, err) || !utf8_text(body, text, err))
                    return field_failed(field);
                (field == 6 ? f.payload_encoding : field == 7 ? f.payload_type : f.log_id_new) = std::move(text);
                break;
            }
            case 8:
                if (!expect_wire(wt, kLen, err) || !r.bytes(body, err)) return field_failed(field);
                // The payload is copied out of the input as raw bytes, with no UTF-8 check.
                f.payload.emplace(body);
                break;
            default:
                // Unknown top-level fields are skipped starting at level 0.
                if (!r.skip_field(field, wt, 0, err)) return failed("Frame: 字段 " + std::to_string(field) + ": ");
                break;
        }
    }
    // Reached only when the input ends exactly at a field boundary; an empty input gives a default
    // frame.
    return f;
}

}  // namespace kavo_channel::ws
