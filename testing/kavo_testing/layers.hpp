#pragma once
// The layers the channels stand on, built for real on a temporary working directory, for
// tests of kavo_channel and of the daemon: memory ("data"), skills ("data/skills"), the care
// engine ("data/cares.toml"), the execution layer (commands file, permission rules,
// "data/audit.log") and a FakeBrain. Header only: it needs the layer libraries, which only
// those test binaries link.
//
// The process works in the temporary folder while the object lives (the pipeline names
// "data/audit.log" relative to it), so tests using it must not run in parallel threads.
//
//     kavo_testing::Layers L;
//     L.dir.write("data/skills/x/SKILL.md", "...");      // before open()
//     L.open(R"([[command]] ...)");                        // builds every layer
//     auto reply = L.run(mem_answer("api", "你好", L.brain, L.memory, L.care, L.exec, L.skills));
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "kavo_exec/exec.hpp"
#include "kavo_exec/mcp.hpp"
#include "kavo_memory/memory.hpp"
#include "kavo_memory/skills.hpp"
#include "kavo_soul/care.hpp"
#include "kavo_testing/async.hpp"
#include "kavo_testing/fake_brain.hpp"
#include "kavo_testing/temp_dir.hpp"

namespace kavo_testing {

class Layers {
    mutable std::mutex mu_;
    std::vector<std::string> notices_;
    std::vector<kavo_exec::Approval> approvals_;

public:
    TempDir dir;

private:
    ChangeDir cd_;

public:
    // One context, run by the calling thread, for everything the test awaits: the MCP
    // children stay bound to it between runs. Declared before the layers, so that it
    // outlives them.
    boost::asio::io_context io;

    std::shared_ptr<FakeBrain> brain = std::make_shared<FakeBrain>();
    std::shared_ptr<kavo_memory::Memory> memory;
    std::shared_ptr<const kavo_memory::skills::SkillStore> skills;
    std::shared_ptr<kavo_soul::care::CareEngine> care;
    std::shared_ptr<kavo_exec::Exec> exec;

    Layers() : cd_(dir.path()) {}

    // Builds the layers. `commands` is the text of the commands file ("{child}" may stand
    // for a program path the test passes as `child`); `perms` that of the permission file.
    void open(std::string commands = "", std::string_view perms = "", std::string_view child = "") {
        for (std::size_t p; (p = commands.find("{child}")) != std::string::npos;) commands.replace(p, 7, child);
        auto store = kavo_memory::store::Store::open(dir / "data");
        if (!store) throw std::runtime_error(store.error().chain());
        memory = std::make_shared<kavo_memory::Memory>(std::move(*store));
        skills = std::make_shared<const kavo_memory::skills::SkillStore>(
            kavo_memory::skills::SkillStore::open(dir / "data/skills"));
        care = std::make_shared<kavo_soul::care::CareEngine>(dir / "data/cares.toml", [this](std::string t) {
            std::lock_guard lock(mu_);
            notices_.push_back(std::move(t));
        });
        auto registry = kavo_exec::Registry::load((dir.write("commands.toml", commands)).string());
        if (!registry) throw std::runtime_error(registry.error().chain());
        auto rules = kavo_exec::PermRules::load(dir.write("permissions.toml", perms).string());
        if (!rules) throw std::runtime_error(rules.error().chain());
        exec = kavo_exec::Exec::create(std::move(*registry), std::move(*rules), (dir / "data/audit.log").string(),
                                       [this](kavo_exec::Approval a) {
                                           std::lock_guard lock(mu_);
                                           approvals_.push_back(std::move(a));
                                       });
    }

    // Installs an MCP pool from the text of an mcp file and warms it (tool caches filled).
    void install_mcp(std::string_view mcp_toml) {
        auto hub = kavo_exec::Hub::load(dir.write("mcp.toml", mcp_toml));
        if (!hub) throw std::runtime_error(hub.error().chain());
        run(exec->with_mcp(std::move(*hub)));
        run(exec->warm_mcp());
    }

    template <class T>
    T run(boost::asio::awaitable<T> aw) {
        return run_on(io, std::move(aw));
    }
    void run(boost::asio::awaitable<void> aw) { run_on(io, std::move(aw)); }

    // What the care engine and the execution layer handed to their callbacks so far.
    std::vector<std::string> notices() const {
        std::lock_guard lock(mu_);
        return notices_;
    }
    std::vector<kavo_exec::Approval> approvals() const {
        std::lock_guard lock(mu_);
        return approvals_;
    }

    // Today's episode file (by the memory store's clock, the system clock unless a test set one).
    std::filesystem::path episode_file() const {
        return dir / "data/episodes" / (kavo_memory::store::chrono_lite_today() + ".jsonl");
    }
};

}  // namespace kavo_testing
