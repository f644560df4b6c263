// The HTTP API's chat body reader over any bytes. Every body ends in one of two ways: a
// refusal (400 with the parse prefix, or 422 with the shape prefix, its text valid UTF-8 so
// that it can be sent as it is), or a request whose texts are valid UTF-8. The reader's
// verdict is checked against nlohmann's own acceptor and the layer's JSON reader, which keeps
// the same depth limit: a body that is one JSON value no deeper than the limit is never a parse
// error, anything else is never accepted, and a body read once reads the same when written
// back in the plain object form.
#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "kavo_channel/chat_req.hpp"
#include "kavo_core/json.hpp"
#include "kavo_core/text.hpp"

namespace http = kavo_channel::http;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kParsePrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kShapePrefix = "Failed to deserialize the JSON body into the target type: ";

std::string plain_form(const http::ChatReq& req) {
    Json messages = Json::array();
    for (const auto& m : req.messages) messages.push_back(Json{{"content", m.content}, {"role", m.role}});
    return Json{{"messages", std::move(messages)}}.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = kavo_fuzz::as_text(data, size);
    const auto read = http::read_chat_req(body);
    // nlohmann's acceptor keeps its own stack, so any depth is safe to ask about.
    // (It takes a NUL byte outside a string for the end of the input; JSON text never holds one.)
    const bool is_json = body.find('\0') == std::string_view::npos && Json::accept(body);
    // The layer's own reader refuses documents nested deeper than the limit the chat reader
    // keeps too.
    const bool too_deep = is_json && !kavo_core::json::parse(body);

    if (!read) {
        const auto& r = read.error();
        if (r.status == 400) {
            if (!r.text.starts_with(kParsePrefix)) kavo_fuzz::fault("a 400 without the parse prefix");
            if (is_json && !too_deep) kavo_fuzz::fault("one JSON value within the depth limit refused as not JSON");
        } else if (r.status == 422) {
            // The shape is checked as the body is read, so a body that goes wrong later may
            // still get a 422 for an earlier element.
            if (!r.text.starts_with(kShapePrefix) || r.text.size() == kShapePrefix.size())
                kavo_fuzz::fault("a 422 without the shape prefix or a reason");
        } else {
            kavo_fuzz::fault("a refusal other than 400 or 422");
        }
        if (!kavo_core::text::is_valid_utf8(r.text)) kavo_fuzz::fault("a refusal text that is not UTF-8");
        return 0;
    }

    if (!is_json) kavo_fuzz::fault("a body that is not one JSON value was accepted");
    if (too_deep) kavo_fuzz::fault("a body nested deeper than the limit was accepted");
    for (const auto& m : read->messages)
        if (!kavo_core::text::is_valid_utf8(m.role) || !kavo_core::text::is_valid_utf8(m.content))
            kavo_fuzz::fault("a message text that is not UTF-8");

    const auto again = http::read_chat_req(plain_form(*read));
    if (!again) kavo_fuzz::fault("the plain form of an accepted body was refused: " + again.error().text);
    if (again->messages != read->messages) kavo_fuzz::fault("the plain form of an accepted body reads differently");
    return 0;
}
