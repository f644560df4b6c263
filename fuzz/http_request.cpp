// The HTTP API's request reader over any bytes, read as a connection reads them: heads,
// transfer codings, chunked bodies with extensions and trailers, requests one after another.
// The first byte of the input picks the sizes of the reads that bring the rest. Whatever the
// bytes, the reader holds no more than its bounds and always has room for the next read; and
// it reads the same requests, bodies and refusals when the bytes come in larger pieces, since
// every bound is one of the request, not of the reads. (Only a bad head may be refused as soon
// as its bytes come, or once the whole head is there: Beast's parser waits for the end of a
// head it did not take at the first try. So a head refused in one reading may still be
// unfinished in the other when the input ends.) A body only read past (`discard_body`, as
// after an answer that needs none of it) ends where the same body read whole ends, with the
// same refusals, and none of it is kept.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/support.hpp"
#include "kavo_channel/http_reader.hpp"

namespace {

using kavo_channel::http::RequestReader;
using Step = RequestReader::Step;

// Smaller than the server's (64 KiB and 2 MiB), so that inputs of up to 64 KiB pass them.
kavo_channel::http::Limits limits() {
    kavo_channel::http::Limits l;
    l.head_bytes = 2048;
    l.body_bytes = 8192;
    return l;
}

enum class Bodies { shown, left_out, dropped };

// What the reader makes of `bytes`, request by request, the reads `piece(i)` bytes long. Bodies
// are read whole and shown or left out, or only read past (and left out).
template <class Piece>
std::string transcript(std::string_view bytes, Piece piece, Bodies bodies = Bodies::shown) {
    const bool drop = bodies == Bodies::dropped;
    const auto lim = limits();
    RequestReader rd(lim);
    std::string out;
    bool in_head = true;
    for (std::size_t read = 0;;) {
        const Step step = rd.parse();
        if (step == Step::more) {
            if (rd.buffered() >= (in_head ? lim.head_bytes : RequestReader::kChunkFramingBytes))
                kavo_fuzz::fault("more bytes held than a head or a chunk's framing may have");
            if (bytes.empty()) return out + (in_head ? "|bad or unfinished head" : "|more");
            if (drop && !rd.body().empty()) kavo_fuzz::fault("a dropped body kept");
            const auto space = rd.space();
            if (space.empty()) kavo_fuzz::fault("no room for the next read");
            const std::size_t n = std::min({piece(read++), bytes.size(), space.size()});
            std::memcpy(space.data(), bytes.data(), n);
            rd.received(n);
            bytes.remove_prefix(n);
            continue;
        }
        if (step == Step::refused) {
            const auto& a = rd.refusal();
            // A head both malformed and too long may be refused as either.
            if (in_head && (a.status == 400 || a.status == 431)) return out + "|bad or unfinished head";
            return out + "|refused " + std::to_string(a.status) + " " + a.body;
        }
        if (step == Step::head) {
            in_head = false;
            const auto len = rd.content_length();
            const auto te = rd.field("Transfer-Encoding");
            if (te && rd.version() != 11) kavo_fuzz::fault("a transfer coding passed in HTTP/1.0");
            out += "|head " + std::string(rd.method()) + " " + std::string(rd.target()) + " " +
                   std::to_string(rd.version()) + (rd.keep_alive() ? " keep" : " close") +
                   (len ? " length " + std::to_string(*len) : "") + (te ? " coding " + std::string(*te) : "") +
                   (rd.expects_continue() ? " continue" : "");
            if (drop) rd.discard_body();
            continue;
        }
        if (rd.body().size() > lim.body_bytes) kavo_fuzz::fault("a body past the limit");
        if (drop && !rd.body().empty()) kavo_fuzz::fault("a dropped body kept");
        out += bodies == Bodies::shown ? "|done " + rd.body() : std::string("|done");
        rd.next();
        in_head = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned seed = data[0];
    const std::string_view bytes = kavo_fuzz::as_text(data + 1, size - 1);
    const auto pieces = [seed](std::size_t i) -> std::size_t {
        return 1 + (seed * 2654435761u + i * 40503u) % (seed % 4 == 0 ? 7 : 601);
    };
    const auto whole = [](std::size_t) { return std::string_view::npos; };
    const std::string in_pieces = transcript(bytes, pieces);
    const std::string large = transcript(bytes, whole);
    if (in_pieces != large) kavo_fuzz::fault("the reading depends on how the bytes arrive:\n  in pieces: " + in_pieces + "\n  larger:    " + large);
    const std::string dropped = transcript(bytes, pieces, Bodies::dropped);
    const std::string read = transcript(bytes, whole, Bodies::left_out);
    if (dropped != read) kavo_fuzz::fault("a body read past ends elsewhere:\n  dropped: " + dropped + "\n  read:    " + read);
    return 0;
}
