// The care extractor over any model answer, and the due-date reader over any text.
#include <string>

#include "fuzz/support.hpp"
#include "kavo_core/text.hpp"
#include "kavo_soul/care_extract.hpp"

namespace care = kavo_soul::care;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kavo_fuzz::as_text(data, size);
    (void)care::parse_extract(text);
    auto due = care::parse_due(text);
    // The date and the time may be parted by "T" or by a blank, to the same effect. Only the
    // first "T" or blank within the trimmed text parts them: a "T" after that is the time's own.
    if (!kavo_core::text::is_valid_utf8(text)) return 0;  // trimming needs UTF-8
    const std::string_view body = kavo_core::text::trim(text);
    if (const auto t = body.find_first_of("T "); t != std::string_view::npos && body[t] == 'T') {
        std::string spaced(text);
        spaced[static_cast<std::size_t>(body.data() - text.data()) + t] = ' ';
        auto other = care::parse_due(spaced);
        if (due && other && *due != *other) kavo_fuzz::fault("\"T\" and a blank read differently");
    }
    return 0;
}
