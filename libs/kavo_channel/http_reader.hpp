#pragma once
// The HTTP API's request reader: a connection's bytes go in, one request after another comes
// out, and every byte it holds has a bound. It knows no socket: the connection reads into
// `space()` and calls `parse()`, and the fuzz target feeds it bytes the same way.
//
// Bounds: a head of at most `Limits::head_bytes` (else 431); a body of at most
// `Limits::body_bytes` (else 413); a chunk-size line with its extensions, and the trailer
// section, of at most `kChunkFramingBytes` each (else 400); all of a body's chunk framing
// together no longer than the body limit (else 413). A request's framing follows RFC 9112: a
// transfer coding list whose final coding is not "chunked", or any in an HTTP/1.0 request, is
// a 400, and a coding before "chunked" is a 501 (none is implemented); conflicting lengths are
// a 400. After a refusal the connection is to end: where the next request would begin is then
// unknown.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavo_channel/http.hpp"

namespace kavo_channel::http {

class RequestReader {
public:
    static constexpr std::size_t kChunkFramingBytes = 4096;

    explicit RequestReader(const Limits& limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    enum class Step {
        more,     // the bytes so far end inside the head or the body
        head,     // the head is whole (once per request); the body, if any, comes next
        done,     // the whole request is read
        refused,  // see `refusal()`
    };

    // Starts the next request; bytes already received after the previous one are its start.
    void next();

    // From now on this request's body is read only to find where it ends, and its bytes are
    // dropped as they are read (its answer needs none of it); its bounds hold all the same.
    void discard_body();

    // Whether any byte of the current request has come (taken or still buffered).
    bool begun() const;

    // Where the next bytes from the peer go, once `parse()` has said `more`; then `received`
    // with the number that came. Never empty then.
    std::span<char> space();
    void received(std::size_t n);

    // Reads what has come: up to the end of the head, then (called again) up to the end of
    // the body.
    Step parse();

    // After `refused`: the answer. A refused head gets the status only (no body, the request
    // unknown); a refused body the text answer of the API's table.
    const Answer& refusal() const;

    // The request, from `head` on.
    std::string_view method() const;
    std::string_view target() const;
    unsigned version() const;  // 10 or 11
    bool keep_alive() const;
    // The first field of that name (compared without regard to case).
    std::optional<std::string_view> field(std::string_view name) const;
    std::optional<std::uint64_t> content_length() const;
    bool expects_continue() const;
    bool done() const;
    std::string& body();

    // Bytes received and not yet read as part of a request.
    std::size_t buffered() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kavo_channel::http
