#pragma once
// The offline administration commands: `kavo admin backup|restore|verify-audit`.
#include <string>
#include <string_view>
#include <tuple>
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

// The pass phrase read from the file named by argument 3 (trimmed), then argument 4 and
// argument 5, each replaced by its default only when it is missing (an empty one counts).
kavo_core::Result<std::tuple<std::string, std::string, std::string>> parse3(const std::vector<std::string>& args,
                                                                             std::string_view default4,
                                                                             std::string_view default5);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha2_hex(std::string_view bytes);

}  // namespace kavo
