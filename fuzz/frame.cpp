// The long connection's frame decoder over any bytes: an input either fails or gives a frame
// whose encoding decodes to the same frame, with every text field valid UTF-8.
#include "fuzz/support.hpp"
#include "kavo_channel/frame.hpp"
#include "kavo_core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto frame = kavo_channel::ws::decode(kavo_fuzz::as_text(data, size));
    if (!frame) {
        if (frame.error().top().rfind("帧解码失败: ", 0) != 0) kavo_fuzz::fault("a decoding error without its prefix");
        return 0;
    }
    for (const auto& h : frame->headers)
        if (!kavo_core::text::is_valid_utf8(h.key) || !kavo_core::text::is_valid_utf8(h.value))
            kavo_fuzz::fault("a header that is not UTF-8");
    for (const auto* o : {&frame->payload_encoding, &frame->payload_type, &frame->log_id_new})
        if (*o && !kavo_core::text::is_valid_utf8(**o)) kavo_fuzz::fault("a text field that is not UTF-8");
    (void)frame->get_header("type");
    const std::string wire = kavo_channel::ws::encode(*frame);
    const auto again = kavo_channel::ws::decode(wire);
    if (!again) kavo_fuzz::fault("an encoded frame does not decode");
    if (*again != *frame) kavo_fuzz::fault("a frame changes through encode and decode");
    if (kavo_channel::ws::encode(*again) != wire) kavo_fuzz::fault("encoding is not stable");
    return 0;
}
