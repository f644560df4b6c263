// Backup archives: the record reader over any bytes, and the unpacker, which must never write
// anything outside the folder it is given.
#include <filesystem>
#include <string>

#include "fuzz/support.hpp"
#include "kavo_guardian/archive.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive = kavo_fuzz::as_text(data, size);
    auto records = kavo_guardian::read_records(archive);

    const fs::path box = kavo_fuzz::scratch() / "box";
    const fs::path target = box / "target";
    std::error_code ec;
    fs::remove_all(box, ec);
    fs::create_directories(box);
    auto count = kavo_guardian::unpack(archive, target);
    if (count && !records) kavo_fuzz::fault("unpack took an archive that read_records refuses");
    if (count && *count != records->size()) kavo_fuzz::fault("unpack wrote a different number of records");
    for (const auto& e : fs::directory_iterator(box))
        if (e.path() != target) kavo_fuzz::fault("unpack wrote outside its folder: " + e.path().string());
    return 0;
}
