// The care file over any bytes: what reads must be written back by the care writer so that it
// reads again as the very same list.
#include "fuzz/support.hpp"
#include "kavo_soul/care.hpp"

namespace care = kavo_soul::care;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = care::parse_file(kavo_fuzz::as_text(data, size));
    if (!file) return 0;
    const std::string written = care::render_file(*file);
    auto again = care::parse_file(written);
    if (!again) kavo_fuzz::fault("the care writer wrote what the reader refuses: " + again.error().chain());
    if (again->care != file->care) kavo_fuzz::fault("the care list changed through a write and a read");
    return 0;
}
