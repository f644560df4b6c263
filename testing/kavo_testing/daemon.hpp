#pragma once
// The real daemon in a test: the `kavo` binary started in a temporary working directory made
// from sample/, listening on a free port of 127.0.0.1, its model endpoints and the Feishu
// open platform pointed at fakes of the test, and stopped with SIGINT.
//
//     kavo_testing::FakeHttpServer model;           // answers the model calls
//     kavo_testing::FakeOpenPlatform feishu;        // answers the Feishu calls
//     kavo_testing::Daemon d(KAVO_BIN, KAVO_SOURCE_DIR "/sample");
//     d.use_model(model.base_url() + "/v1");
//     d.use_feishu(feishu.base_url());
//     ASSERT_TRUE(d.start());                       // waits for "通道层 HTTP 已监听"
//     auto r = kavo_testing::chat_exchange(d.port(), d.key(), "你好");
//     d.interrupt();
//     EXPECT_EQ(d.wait_exit(), 0);
//
// Standard output and error go to "out.txt" and "err.txt" in the working directory.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavo_testing/temp_dir.hpp"

namespace kavo_testing {

class Daemon {
public:
    // Copies `sample_dir` into a fresh temporary working directory and writes its config.toml
    // with `net.bind` on a free port of 127.0.0.1. Nothing is started yet.
    Daemon(std::filesystem::path kavo_bin, const std::filesystem::path& sample_dir);
    // Kills the process (SIGKILL) if it still runs.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    const TempDir& dir() const { return dir_; }
    std::uint16_t port() const { return port_; }
    // The API key the daemon is given (its `net.auth_key_env` variable); "test-key" unless changed.
    const std::optional<std::string>& key() const { return key_; }

    // Before start(): the base address of both model endpoints ("http://127.0.0.1:P/v1").
    void use_model(const std::string& base_url);
    // Before start(): the Feishu open platform's base address (KAVO_FEISHU_BASE_URL); without
    // it the daemon is pointed at a closed port of 127.0.0.1.
    void use_feishu(const std::string& base_url);
    // Before start(): the owners' open_ids (`feishu.allow_user_open_ids`).
    void use_owners(const std::vector<std::string>& open_ids);
    // Before start(): the API key variable's value; nothing leaves it unset.
    void use_key(std::optional<std::string> key) { key_ = std::move(key); }
    // Before start(): any other environment variable (an empty optional unsets it).
    void set_env(const std::string& name, std::optional<std::string> value) { env_[name] = std::move(value); }
    // Before start(): rewrites config.toml (the bind line already holds the free port).
    void edit_config(const std::function<std::string(std::string)>& edit);
    // Before start(): the soft and hard limits on open descriptors the process starts with.
    void use_descriptor_limit(std::uint64_t soft, std::uint64_t hard) { descriptors_ = {soft, hard}; }
    // Before start(): the largest file the process may write, in bytes (a multiple of 512, as
    // a shell's `ulimit -f` counts it), with SIGXFSZ at its default as a service manager leaves
    // it; nothing: no limit.
    void use_file_size_limit(std::optional<std::uint64_t> bytes) { file_size_ = bytes; }
    // Before start(): the most address space the process may map, in bytes (a multiple of
    // 1024, as a shell's `ulimit -v` counts it); nothing: no limit.
    void use_address_space_limit(std::optional<std::uint64_t> bytes) { address_space_ = bytes; }
    // Before start(): the daemon runs as the user and group `uid`, whose processes and threads
    // may number `n` at most (RLIMIT_NPROC, which binds no process of root); its working
    // directory is handed to that user. Only a test run by root can do this.
    void use_process_limit(std::uint64_t n, uid_t uid) { processes_ = {n, uid}; }

    // Starts the daemon and waits until the last start-up line ("通道层 HTTP 已监听") is logged.
    // False when it ends or `limit` passes first (the process then keeps running, if it does).
    // Once a run has ended, the next start runs in the same working directory (standard
    // output and error start afresh).
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Starts the daemon without waiting.
    void launch();
    bool running();
    pid_t pid() const { return pid_; }

    // Waits until standard output holds `text`; false when the process ends or `limit` passes first.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string out() const;
    std::string err() const;
    // The logged lines of standard output without their time and level, such as
    // "kavo: KAVO 启动完成: 灵魂✓ 凭据✓ 总线✓ 通道→127.0.0.1:4711", in order.
    std::vector<std::string> log_lines() const;

    // The TCP connections on its port that the process holds open (accepted, not yet closed
    // by it); connections still waiting in its listen queue are not among them.
    std::size_t held_connections() const;
    // "soft hard" as the process's "Max open files" line in /proc/PID/limits shows them.
    std::string descriptor_limit() const;

    void interrupt();  // SIGINT
    void terminate();  // SIGTERM
    // The exit status (a signal that ended it as 128 + its number), or nothing after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    std::filesystem::path bin_;
    TempDir dir_;
    std::uint16_t port_;
    std::optional<std::string> key_ = "test-key";
    std::map<std::string, std::optional<std::string>> env_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> descriptors_;
    std::optional<std::uint64_t> file_size_;
    std::optional<std::uint64_t> address_space_;
    std::optional<std::pair<std::uint64_t, uid_t>> processes_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace kavo_testing
