#pragma once
// The offline administration commands: `kavo admin backup|restore|verify-audit`.
#include <string>
#include <vector>

#include "kavo_core/error.hpp"

namespace kavo {

inline constexpr const char* kAdminUsage =
    "用法: kavo admin backup <口令文件> [库目录=backup目录]\n"
    "      kavo admin restore <口令文件> <包文件> [库目录]\n"
    "      kavo admin verify-audit [审计文件]";

// Runs one administration command on the whole argument list (program name first,
// "admin" second). Results go to standard output; failures come back as errors.
kavo_core::Result<void> admin(const std::vector<std::string>& args);

}  // namespace kavo
