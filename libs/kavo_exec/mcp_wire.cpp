/*
 * Cuts a server's output into lines, picks out the answer to one request, and turns a tool result
 * into text. LineReader keeps its bytes in `buf_`: put appends, end marks the end of the output,
 * and next hands out one line or asks for more. answer_to parses one such line and keeps it only
 * when its unsigned `id` equals the request's. call_text then joins the `content` texts of the
 * result that answer_to returned.
 */
#include "kavo_exec/mcp_wire.hpp"

#include "kavo_core/text.hpp"

namespace kavo_exec {

namespace json = kavo_core::json;
using kavo_core::fail;
using kavo_core::Result;
using json::Json;

namespace {
// Up to 64 KiB of buffer capacity is kept between lines; only more than that is handed back.
constexpr std::size_t kKeptRoom = 64 * 1024;
}  // namespace

// One long line, kept or dropped, must not keep its room for the life of the server.
void LineReader::keep_little_room() {
    // The shrink is asked for only when the capacity is over 64 KiB and the bytes still held fit
    // within it; shrink_to_fit is a request the library may ignore.
    if (buf_.capacity() > kKeptRoom && buf_.size() <= kKeptRoom) buf_.shrink_to_fit();
}

std::string LineReader::too_long() { return "行超过 " + std::to_string(kMcpMaxLine) + " 字节"; }

std::optional<Result<std::optional<std::string>>> LineReader::next() {
    // The rest of a too-long line is dropped through its line feed. If no line feed has come yet,
    // every buffered byte is dropped, so none of that line is held.
    if (discarding_) {
        const std::size_t lf = buf_.find('\n');
        if (lf != std::string::npos) {
            buf_.erase(0, lf + 1);
            discarding_ = false;
        } else {
            buf_.clear();
        }
        scanned_ = 0;
    }
    // The search starts past `scanned_`, so bytes already searched are not searched again after
    // each put.
    const std::size_t lf = discarding_ ? std::string::npos : buf_.find('\n', scanned_);
    std::optional<std::string> line;
    if (lf != std::string::npos) {
        // `lf` is the line's length without its line feed, so a line of exactly kMcpMaxLine bytes
        // is still taken.
        if (lf > kMcpMaxLine) {
            buf_.erase(0, lf + 1);
            scanned_ = 0;
            keep_little_room();
            return fail(too_long());
        }
        line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (line->ends_with('\r')) line->pop_back();
    } else if (eof_) {
        if (buf_.empty()) return Result<std::optional<std::string>>(std::optional<std::string>());
        line = std::move(buf_);
        buf_.clear();
        if (line->size() > kMcpMaxLine) return fail(too_long());
    } else if (buf_.size() > kMcpMaxLine) {
        buf_.clear();
        scanned_ = 0;
        discarding_ = true;
        keep_little_room();
        return fail(too_long());
    }
    if (line) {
        scanned_ = 0;
        keep_little_room();
        // The line is consumed before the check, so one bad line is reported and reading goes on
        // with the next.
        if (!kavo_core::text::is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
        return Result<std::optional<std::string>>(std::move(line));
    }
    // Outer nullopt: more bytes are needed first.
    scanned_ = buf_.size();
    return std::nullopt;
}

std::optional<Result<Json>> answer_to(std::string_view line, std::uint64_t id, std::string_view server) {
    const std::string name(server);
    auto v = json::parse(line);
    if (!v) {
        // JSON too deep or too large to be taken in is no junk when it carries this request's
        // id: the answer came and cannot be read.
        const auto o = json::outline(line, "id");
        // Only an unsigned id equal to `id` claims the unreadable line, wherever the id stands in
        // it. If the value count is over kMaxValues, that is the error named; any other unreadable
        // line gives the depth error.
        if (o.valid && o.member && o.member->is_number_unsigned() && o.member->get<std::uint64_t>() == id) {
            if (o.values > json::kMaxValues)
                return fail("MCP " + name + " 读失败: 应答超过 " + std::to_string(json::kMaxValues) + " 个值");
            return fail("MCP " + name + " 读失败: 应答嵌套超过 " + std::to_string(json::kMaxDepth) + " 层");
        }
        return std::nullopt;
    }
    const Json* got = json::member(*v, "id");
    // A string id such as "7" is not the request's id, so the line is read past.
    if (!got || !got->is_number_unsigned() || got->get<std::uint64_t>() != id) return std::nullopt;
    // An `error` member wins over any `result`; without a `message` it reads "未知".
    if (const Json* err = json::member(*v, "error")) {
        auto msg = json::string_member(*err, "message");
        return fail("MCP " + name + " 报错: " + (msg ? *msg : std::string("未知")));
    }
    // Moved out, not copied: a large result would otherwise be held twice.
    const auto result = v->find("result");
    return result != v->end() ? std::move(*result) : Json(nullptr);
}

Result<std::string> call_text(const Json& result, std::string_view server, std::string_view tool) {
    // Only a boolean true counts as failure; a missing or non-boolean `isError` does not.
    if (const Json* is_error = json::member(result, "isError"); is_error && is_error->is_boolean() && is_error->get<bool>())
        return fail("MCP " + std::string(server) + " 工具 " + std::string(tool) + " 执行失败");
    std::string out;
    bool first = true;
    if (const Json* content = json::member(result, "content"); content && content->is_array()) {
        for (const auto& el : *content) {
            auto text = json::string_member(el, "text");
            // Elements for which string_member gives no text are skipped and get no separator;
            // without a `content` array the text is empty.
            if (!text) continue;
            if (!first) out += "\n";
            first = false;
            out += *text;
        }
    }
    return out;
}

}  // namespace kavo_exec
