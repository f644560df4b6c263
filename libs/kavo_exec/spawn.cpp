/*
 * Starts a program with posix_spawn after building file actions (redirections, then closing all
 * higher descriptors) and attributes (default signals, empty mask). It stops at the first failing
 * step and always destroys both objects once initialised.
 */
#include "kavo_exec/spawn.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace kavo_exec {

std::expected<pid_t, int> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                        char* const* envp, int stdin_fd, int stdout_fd, int stderr_fd) {
    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions)) return std::unexpected(rc);
    posix_spawnattr_t attr;
    // On failure here the already initialised actions must still be destroyed.
    if (int rc = ::posix_spawnattr_init(&attr)) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(rc);
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    int rc = 0;
    if (stdin_fd >= 0) rc = ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    if (!rc) rc = ::posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (!rc) {
        rc = stderr_fd >= 0 ? ::posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO)
                            : ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Runs after the dup2 actions, so descriptors 0 to 2 keep their new targets and nothing above
    // them is inherited.
    if (!rc) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!rc) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (!rc) rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (!rc) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (!rc) {
        std::vector<char*> argv;
        argv.reserve(args.size() + 2);
        // argv[0] is the program text; with the terminating null that makes the two extra slots
        // reserved.
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp);
    }
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    // These calls return error numbers rather than setting errno, so rc is passed on directly.
    if (rc) return std::unexpected(rc);
    return pid;
}

}  // namespace kavo_exec
