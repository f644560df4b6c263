// The card store opened over any index log: it opens (a line that is not a record is skipped),
// recalls, and the next card it writes keeps a number that the next start will not hand out
// again.
#include <filesystem>

#include "fuzz/support.hpp"
#include "kavo_memory/store.hpp"

namespace fs = std::filesystem;
using kavo_memory::store::Store;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view log = kavo_fuzz::as_text(data, size);
    const fs::path root = kavo_fuzz::scratch() / "data";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    kavo_fuzz::put_file(root / "index.log", log);
    auto s = Store::open(root);
    if (!s) kavo_fuzz::fault("the store does not open over an index log: " + s.error().chain());
    (void)s->recall(log.substr(0, 64), 12);
    if (s->next_card() > 0xFFFFFFFFull) return 0;
    auto id = s->add_card("d", "s", {std::string(log.substr(0, 16))}, "b", "src");
    if (!id) return 0;
    auto again = Store::open(root);
    if (!again) kavo_fuzz::fault("the store does not open after writing a card: " + again.error().chain());
    // The largest number has no successor; its file alone keeps it from being used again.
    const auto number = std::stoull(id->substr(5));
    if (number < 0xFFFFFFFFull && again->next_card() <= number)
        kavo_fuzz::fault("a restart would hand out " + *id + " again");
    return 0;
}
