// A model endpoint's answer body, whatever it holds.
#include "fuzz/support.hpp"
#include "kavo_brain/provider.hpp"
#include "kavo_core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kavo_core::http::Response res;
    // Only the body varies; the status is fixed at 200, the success case.
    res.status = 200;
    res.body = std::string(kavo_fuzz::as_text(data, size));
    auto answer = kavo_brain::provider::read_response(res);
    // Only a successful read is checked: its text must equal its own trim.
    if (answer && kavo_core::text::trim(answer->text) != answer->text) kavo_fuzz::fault("the answer is not trimmed");
    return 0;
}
