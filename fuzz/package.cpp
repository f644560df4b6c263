// Backup packages over any bytes, with a fixed key (the key derivation is deliberately slow
// and has nothing to read): a package that opens must seal back to the very same bytes, and
// anything sealed must open to what went in.
#include <algorithm>
#include <string>

#include "fuzz/support.hpp"
#include "kavo_crypto/package.hpp"

namespace {

const kavo_crypto::Key kKey = [] {
    kavo_crypto::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 11 + 7);
    return k;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kavo_fuzz::as_text(data, size);
    if (auto plain = kavo_crypto::open_with_key(bytes, kKey)) {
        kavo_crypto::Salt salt{};
        kavo_crypto::Nonce nonce{};
        std::copy_n(bytes.begin() + 4, salt.size(), salt.begin());
        std::copy_n(bytes.begin() + 4 + salt.size(), nonce.size(), nonce.begin());
        auto again = kavo_crypto::seal_with_key(*plain, kKey, salt, nonce);
        if (!again || *again != bytes) kavo_fuzz::fault("an opened package does not seal back to itself");
    }
    kavo_crypto::Salt salt{};
    kavo_crypto::Nonce nonce{};
    auto sealed = kavo_crypto::seal_with_key(bytes, kKey, salt, nonce);
    if (!sealed) kavo_fuzz::fault("sealing failed");
    auto opened = kavo_crypto::open_with_key(*sealed, kKey);
    if (!opened || *opened != bytes) kavo_fuzz::fault("a sealed package does not open to its plaintext");
    return 0;
}
