/*
 * Starts the kavo binary as a child process in a copy of the sample directory, with its
 * environment and config.toml adjusted for the test, and then watches it through its output files
 * and /proc. The constructor copies the sample and points the bind line at a free port. The use_
 * and edit_config methods change config.toml or the env_ overrides, which take effect only at
 * launch. launch builds the child's environment and argument list and posix_spawns it with its
 * output redirected to files. running reaps the child with waitpid and stores its status in
 * status_, which later calls check before signalling the pid.
 */
#include "kavo_testing/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "kavo_testing/raw_http.hpp"

extern char** environ;

namespace kavo_testing {

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Matches the key only at the start of the text or of a line and returns the quoted value, or an
// empty string when no such line exists.
std::string config_value(const std::string& config, const std::string& key) {
    std::smatch m;
    const std::regex re("(^|\\n)" + key + " = \"([^\"]*)\"");
    return std::regex_search(config, m, re) ? m[2].str() : std::string();
}

}  // namespace

Daemon::Daemon(std::filesystem::path kavo_bin, const std::filesystem::path& sample_dir)
    : bin_(std::move(kavo_bin)), port_(free_port()) {
    std::filesystem::copy(sample_dir, dir_.path(), std::filesystem::copy_options::recursive);
    edit_config([this](std::string c) {
        // The (^|\n) group, written back as $1, keeps the preceding newline, so only a line that
        // begins with bind is replaced and not a longer key that merely ends in it.
        return std::regex_replace(c, std::regex("(^|\\n)bind = \"[^\"]*\""),
                                  "$1bind = \"127.0.0.1:" + std::to_string(port_) + "\"");
    });
    // The model endpoints need keys to be asked at all; the fakes accept any.
    const std::string config = dir_.read("config.toml");
    std::smatch m;
    const std::regex re("api_key_env = \"([^\"]+)\"");
    // Every api_key_env variable named anywhere in the config gets a placeholder value in env_;
    // each search resumes at the previous match's suffix, so all of them are found.
    for (auto it = config.cbegin(); std::regex_search(it, config.cend(), m, re); it = m.suffix().first)
        env_[m[1].str()] = "model-key";
}

Daemon::~Daemon() {
    // A child that was already reaped (status_ set) is not killed, because its pid may belong to
    // another process by then.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void Daemon::edit_config(const std::function<std::string(std::string)>& edit) {
    dir_.write("config.toml", edit(dir_.read("config.toml")));
}

void Daemon::use_model(const std::string& base_url) {
    edit_config([&](std::string c) {
        return std::regex_replace(c, std::regex("(^|\\n)base_url = \"[^\"]*\""), "$1base_url = \"" + base_url + "\"");
    });
}

void Daemon::use_feishu(const std::string& base_url) { env_["KAVO_FEISHU_BASE_URL"] = base_url; }

void Daemon::use_owners(const std::vector<std::string>& open_ids) {
    std::string list = "[";
    // Builds a TOML string array: {"a", "b"} gives ["a", "b"], and an empty vector gives [].
    for (std::size_t i = 0; i < open_ids.size(); ++i) list += (i ? ", \"" : "\"") + open_ids[i] + "\"";
    list += "]";
    edit_config([&](std::string c) {
        return std::regex_replace(c, std::regex("(^|\\n)allow_user_open_ids = \\[[^\\]]*\\]"),
                                  "$1allow_user_open_ids = " + list);
    });
}

void Daemon::launch() {
    // A previous run must have been reaped through running() or wait_exit before a relaunch;
    // status_ is then cleared for the new run.
    if (pid_ > 0 && !status_) throw std::logic_error("daemon already started");
    status_.reset();
    const std::string config = dir_.read("config.toml");
    const std::string key_var = config_value(config, "auth_key_env");

    // The test's own environment, less whatever would make the run depend on it.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // These variables are removed from the inherited environment, so only the settings below and
    // env_ can give them values.
    for (const char* drop : {"KAVO_LOG", "KAVO_FEISHU_BASE_URL", "KAVO_BODY"}) env.erase(drop);
    // The daemon dials Feishu as soon as it starts: without a fake it meets a closed port of
    // this machine rather than the real platform.
    env["KAVO_FEISHU_BASE_URL"] = "http://127.0.0.1:1/open-apis";
    // The auth key variable's name comes from config.toml: the inherited value is dropped and
    // replaced by key_, so use_key(nullopt) leaves the variable unset.
    if (!key_var.empty()) {
        env.erase(key_var);
        if (key_) env[key_var] = *key_;
    }
    // env_ is applied last, so set_env, use_feishu and the constructor's model keys override
    // everything above, including the Feishu default.
    for (const auto& [k, v] : env_) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into the strings of flat, which must stay alive and unchanged until posix_spawn
    // returns.
    for (auto& s : flat) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The paths in the addopen actions below are relative, so they resolve in this working
    // directory; out.txt and err.txt are truncated at every launch.
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The child starts with an empty signal mask and these signals at their default action,
    // whatever the test process has blocked or ignored; with SIGXFSZ at its default, an oversized
    // write ends the process.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string bin = bin_.string();
    std::vector<std::string> args{bin};
    std::string limits;
    if (descriptors_) {
        limits += "ulimit -S -n " + std::to_string(descriptors_->first) + " && ulimit -H -n " +
                  std::to_string(descriptors_->second) + " && ";
    }
    // In blocks of 512 bytes, as POSIX counts them (a shell in POSIX mode does).
    if (file_size_) limits += "ulimit -f " + std::to_string(*file_size_ / 512) + " && ";
    // ulimit -v counts in units of 1024 bytes: 1073741824 bytes gives ulimit -v 1048576.
    if (address_space_) limits += "ulimit -v " + std::to_string(*address_space_ / 1024) + " && ";
    std::string as_user;
    if (processes_) {
        const auto [n, uid] = *processes_;
        // Before the user switch, each entry under the working directory and then the directory
        // itself are given to uid, so the daemon can write there; lchown changes symbolic links
        // rather than their targets.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
            if (::lchown(e.path().c_str(), uid, uid) != 0) throw std::runtime_error("cannot hand over " + e.path().string());
        if (::chown(dir_.path().c_str(), uid, uid) != 0) throw std::runtime_error("cannot hand over the working directory");
        // Both tools go on with exec, so the daemon keeps the process (and its id).
        as_user = "prlimit --nproc=" + std::to_string(n) + ":" + std::to_string(n) + " -- setpriv --reuid=" +
                  std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups -- ";
    }
    // The binary path is passed as $0 instead of being spliced into the script, so it needs no
    // quoting; with only a descriptor limit of 64 and 128, the script is ulimit -S -n 64 && ulimit
    // -H -n 128 && exec "$0".
    if (!limits.empty() || !as_user.empty()) {
        // The shell sets the limits and becomes the daemon (same process): nothing of the test
        // process has to change its own limits for it.
        args = {"/bin/sh", "-c", limits + "exec " + as_user + "\"$0\"", bin};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn, unlike posix_spawnp, uses argv[0] as a path without searching PATH; on success
    // it writes the child's id into pid_.
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn reports failure as a returned error number; resetting pid_ makes running() and
    // the destructor treat the daemon as never started.
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + bin + ": error " + std::to_string(rc));
    }
}

bool Daemon::start(std::chrono::milliseconds limit) {
    launch();
    return wait_for_output("通道层 HTTP 已监听", limit);
}

bool Daemon::running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        // A death by signal is encoded as 128 plus the signal number, so SIGKILL (9) gives 137,
        // the way a shell's $? shows it.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

bool Daemon::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (out().find(text) != std::string::npos) return true;
        // Once the process has ended, the output is read one more time, so a line written just
        // before exit still counts.
        if (!running()) return out().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Daemon::out() const { return read_all(dir_ / "out.txt"); }
std::string Daemon::err() const { return read_all(dir_ / "err.txt"); }

std::vector<std::string> Daemon::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out());
    std::string line;
    while (std::getline(in, line)) {
        // "2026-03-07T08:00:00.123456Z  info kavo: message k=v"
        auto p = line.find(' ');
        if (p == std::string::npos) continue;
        p = line.find_first_not_of(' ', p);
        if (p == std::string::npos) continue;
        // Skips the timestamp, the spaces padding the level and the level itself, then keeps the
        // rest: "T  info kavo: x" yields "kavo: x". Lines with fewer fields are dropped.
        p = line.find(' ', p);
        if (p == std::string::npos) continue;
        lines.push_back(line.substr(p + 1));
    }
    return lines;
}

std::size_t Daemon::held_connections() const {
    if (pid_ <= 0) return 0;
    // The inodes of the process's sockets ...
    std::set<std::string> inodes;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A socket link reads like socket:[12345]; substr drops the 8-character prefix and the
        // closing bracket, which leaves the inode 12345.
        if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    // ... that are connections on its port: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode".
    // The kernel lists the table in pieces, so while other sockets come and go a reading can
    // show a line twice or miss one: distinct inodes are counted, over three readings.
    char port_hex[8];
    // Local addresses in the tables end with the port as four uppercase hex digits: port 4711
    // gives :1267.
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port_);
    std::set<std::string> held;
    for (int reading = 0; reading < 3; ++reading) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::istringstream in(read_all(table));
            std::string line;
            std::getline(in, line);  // the column names
            while (std::getline(in, line)) {
                std::istringstream f(line);
                std::string sl, local, remote, state, skip, inode;
                f >> sl >> local >> remote >> state >> skip >> skip >> skip >> skip >> skip >> inode;
                // State 0A is LISTEN, so the listening socket itself is not counted. The inode
                // check keeps only sockets the process holds descriptors for, which leaves out
                // connections still in its accept queue.
                if (local.ends_with(port_hex) && state != "0A" && inodes.contains(inode)) held.insert(inode);
            }
        }
    }
    return held.size();
}

std::string Daemon::descriptor_limit() const {
    std::istringstream in(read_all("/proc/" + std::to_string(pid_) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        // The line reads like "Max open files  1024  4096  files", and the first two fields after
        // the label are the soft and hard limits. An empty result means no such line was read, as
        // when the process is gone.
        if (!line.starts_with("Max open files")) continue;
        std::istringstream f(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        f >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

void Daemon::interrupt() {
    // running() reaps the child first, so a process that has already ended is not signalled
    // through its old pid.
    if (pid_ > 0 && running()) ::kill(pid_, SIGINT);
}

void Daemon::terminate() {
    if (pid_ > 0 && running()) ::kill(pid_, SIGTERM);
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // status_ was set by running() when it reaped the child; it stays empty when the daemon was
    // never launched.
    return status_;
}

}  // namespace kavo_testing
