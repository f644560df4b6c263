#pragma once
// The offline administration commands: `kavo admin backup|restore|verify-audit`.
#include <functional>
#include <optional>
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

// Test seams; empty functions restore the real behaviour.
// The points of a backup and a restore that a test can watch, to stop or kill a command there.
enum class AdminStep {
    BackupListed,     // the data folder is listed, none of its files read yet
    BackupWritten,    // the temporary package is whole
    BackupLockBusy,   // another backup holds the folder's lock; this one is about to wait for it
    BackupPlaced,     // the package is in place, its sidecar not yet
    BackupReported,   // the result is printed, the lock still held
    RestoreUnpacked,  // the new folder is whole and checked, not yet flushed
    RestoreSwap,      // under the aside name, it is about to trade places with the data folder in one step
    RestoreSetAside,  // where that cannot be done: the old data folder has its aside name, the new one
                      // is about to take its place
    RestoreSwapped,   // it has
};
void set_admin_step_observer(std::function<void(AdminStep step)> observer);
// Stands in for the one-step exchange of two names (renameat2 with RENAME_EXCHANGE), in the
// restore's probe of the file system as in its swap; gives 0 or the errno value, so that a
// test can play a file system that refuses the exchange.
void set_admin_exchange(std::function<int(const std::string& a, const std::string& b)> exchange);
// The plain renames of a restore.
enum class AdminRename {
    Aside,    // a folder to the aside name: the data folder, or the restored one before it swaps
    Place,    // the restored folder to the data folder's name
    PutBack,  // the data folder back from its aside name when the restored one cannot take its place
};
// Stands in for the plain renames of a restore: gives the errno value a rename is to fail with,
// or none to make it, so that a test can play a rename the file system refuses.
void set_admin_rename(std::function<std::optional<int>(AdminRename which)> rename);

}  // namespace kavo
