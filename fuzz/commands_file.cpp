// The commands file over any bytes. Relative program names are looked up in the scratch
// folder, which holds one file, so that the load also gets past its existence check.
#include <unistd.h>

#include "fuzz/support.hpp"
#include "kavo_exec/registry.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavo_fuzz::quiet();
    kavo_fuzz::put_file(kavo_fuzz::scratch() / "tool", "");
    if (::chdir(kavo_fuzz::scratch().c_str()) != 0) kavo_fuzz::fault("chdir failed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reg = kavo_exec::registry::Registry::from_text(kavo_fuzz::as_text(data, size));
    if (!reg) return 0;
    for (const auto& [key, spec] : reg->entries()) {
        if (key != spec.name) kavo_fuzz::fault("an entry is not filed under its name");
        if (spec.executable.starts_with("sh")) kavo_fuzz::fault("a shell passed the load");
        if (spec.program.empty() || spec.program.front() != '/') kavo_fuzz::fault("the program is not absolute");
        if (reg->get(key) != &spec) kavo_fuzz::fault("an entry is not found by its name");
    }
    return 0;
}
