// The permission file over any bytes, and the matching of what it gives.
#include "fuzz/support.hpp"
#include "kavo_exec/perm_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rules = kavo_exec::PermRules::parse(kavo_fuzz::as_text(data, size));
    if (!rules) return 0;
    for (const auto* list : {&rules->deny, &rules->ask, &rules->allow}) {
        for (const auto& p : *list) {
            // A pattern always matches the key that is its own text.
            if (!kavo_exec::pattern_matches(p, p)) kavo_fuzz::fault("a pattern does not match itself");
            (void)kavo_exec::list_matches(*list, kavo_exec::command_key(p));
        }
    }
    return 0;
}
