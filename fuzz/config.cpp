// config.toml over any bytes.
#include "fuzz/support.hpp"
#include "src/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kavo::parse_config(kavo_fuzz::as_text(data, size));
    return 0;
}
