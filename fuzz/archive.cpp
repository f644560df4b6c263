// Backup archives over any bytes: the unpacker must never write outside the folder it is
// given, and must come to the same end whether the archive arrives whole or in pieces.
#include <filesystem>
#include <string>

#include "fuzz/support.hpp"
#include "kavo_guardian/archive.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& box() {
    static const fs::path b = kavo_fuzz::scratch() / "box";
    return b;
}

// An empty box; the unpacker writes into box/target.
fs::path fresh_target() {
    std::error_code ec;
    fs::remove_all(box(), ec);
    fs::create_directories(box());
    return box() / "target";
}

void nothing_outside(const fs::path& target) {
    for (const auto& e : fs::directory_iterator(box()))
        if (e.path() != target) kavo_fuzz::fault("unpack wrote outside its folder: " + e.path().string());
}

std::string outcome(const kavo_core::Result<std::size_t>& r) {
    return r ? "wrote " + std::to_string(*r) : "error " + r.error().chain();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view archive = kavo_fuzz::as_text(data, size);

    fs::path target = fresh_target();
    const auto whole = kavo_guardian::unpack(archive, target);
    nothing_outside(target);

    // The same bytes in pieces whose size the last byte picks.
    const std::size_t piece = 1 + (size ? data[size - 1] % 61 : 0);
    target = fresh_target();
    kavo_guardian::Unpacker u(archive.size(), target);
    for (std::size_t at = 0; at < archive.size(); at += piece)
        if (!u.feed(archive.substr(at, piece))) break;
    const auto pieces = u.finish();
    nothing_outside(target);
    if (outcome(whole) != outcome(pieces))
        kavo_fuzz::fault("whole: " + outcome(whole) + "; in pieces: " + outcome(pieces));
    return 0;
}
