#pragma once
// The body of a chat request as the HTTP API reads it, and the rules that decide whether a
// request body is JSON at all. A chat body is read in one pass, the way the common
// chat-completions clients send it: only `messages` matters, and of each message its `role`
// and `content`; every other member is skipped whatever it holds.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_channel::http {

struct Msg {
    std::string role;     // read, then ignored
    std::string content;  // the owner's text when this is the last message

    friend bool operator==(const Msg&, const Msg&) = default;
};

struct ChatReq {
    std::vector<Msg> messages;
};

// Why a body was refused: 400 (not JSON at all) or 422 (JSON of the wrong shape), with the
// whole answer text.
struct BodyRefusal {
    unsigned status = 400;
    std::string text;

    friend bool operator==(const BodyRefusal&, const BodyRefusal&) = default;
};

// Reads one chat body. Accepts the object form and the array forms (a one-element array
// holding the message array for the request, a two-element array of strings for a message).
// A key given twice, a missing key or a value of the wrong kind is a shape error (422) that
// names the path of the element ("messages[1].content") and the expected shape ("struct
// ChatReq", "struct Msg with 2 elements", "a sequence", ...); anything that is not exactly one
// JSON value, or that nests deeper than 128 levels, is a parse error (400).
std::expected<ChatReq, BodyRefusal> read_chat_req(std::string_view body);

// True when a Content-Type value names JSON: application/json or any application type whose
// subtype carries the suffix "+json", in any letter case, parameters allowed.
bool is_json_content_type(std::string_view value);

}  // namespace kavo_channel::http
