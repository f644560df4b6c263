// The memory tokenizer over any bytes: tokens are never empty, always UTF-8, and invalid
// input reads exactly as its U+FFFD replacement does.
#include "fuzz/support.hpp"
#include "kavo_core/text.hpp"
#include "kavo_memory/tokenize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kavo_fuzz::as_text(data, size);
    const auto tokens = kavo_memory::store::tokenize(text);
    for (const auto& t : tokens) {
        if (t.empty()) kavo_fuzz::fault("an empty token");
        if (!kavo_core::text::is_valid_utf8(t)) kavo_fuzz::fault("a token that is not UTF-8");
    }
    if (kavo_memory::store::tokenize(kavo_core::text::lossy_utf8(text)) != tokens)
        kavo_fuzz::fault("invalid bytes do not read as U+FFFD");
    return 0;
}
