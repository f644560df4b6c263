// The care extractor over any model answer, and the due-date reader over any text.
#include <string>

#include "fuzz/support.hpp"
#include "kavo_soul/care_extract.hpp"

namespace care = kavo_soul::care;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kavo_fuzz::as_text(data, size);
    (void)care::parse_extract(text);
    auto due = care::parse_due(text);
    // The date and the time may be parted by "T" or by a blank, to the same effect.
    if (const auto t = text.find('T'); t != std::string_view::npos) {
        std::string spaced(text);
        spaced[t] = ' ';
        auto other = care::parse_due(spaced);
        if (due && other && *due != *other) kavo_fuzz::fault("\"T\" and a blank read differently");
    }
    return 0;
}
