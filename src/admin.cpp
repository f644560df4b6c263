#include "src/admin.hpp"

namespace kavo {

kavo_core::Result<void> admin(const std::vector<std::string>& args) {
    (void)args;
    // The commands themselves are not built yet: every call answers with the usage text.
    return kavo_core::fail(kAdminUsage);
}

}  // namespace kavo
