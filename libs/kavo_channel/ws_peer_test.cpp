// The long connection against a server built on the npm "ws" package and protobufjs
// (installed by scripts/prepare-tests.sh into testing/npm), not only against our own fake.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kavo_channel/ws.hpp"
#include "kavo_channel/ws_test_support.hpp"
#include "kavo_core/log.hpp"
#include "kavo_exec/spawn.hpp"
#include "kavo_testing/async.hpp"

// Handed to spawn_program so that the node child gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kavo_channel::ws::testing::card_event;
using kavo_channel::ws::testing::Env;

// The npm directory is fixed when the build is configured.
const std::filesystem::path kNpm = KAVO_NPM_DIR;

// Lines of a child's standard output, read as they come.
class LineReader {
public:
    // Takes ownership of the descriptor, which is closed with the reader.
    explicit LineReader(int fd) : fd_(fd) {}
    // Returns one line without its newline. Once read reports end of file or an error, it returns
    // whatever partial text is left, and then empty strings. A child that exits early therefore
    // yields "" instead of blocking.
    std::string next() {
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            char chunk[512];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0) return std::exchange(buf_, {});
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    kavo_exec::UniqueFd fd_;
    std::string buf_;
};

// The child prints "PORT n" once it listens. The test points the endpoint at that port and runs
// one connection. The child then sends its data frame and closes, and finally prints "RESULT ok".
TEST(WsPeer, TheLongConnectionWorksWithAnotherWebSocketImplementation) {
    ASSERT_TRUE(std::filesystem::path(KAVO_NODE).is_absolute()) << "node was not found when the build was configured";
    ASSERT_TRUE(std::filesystem::exists(kNpm / "node_modules" / "ws" / "index.js"))
        << "ws is missing: run scripts/prepare-tests.sh";
    Env env;
    kavo_core::log::Capture cap;
    const auto payload = env.dir.write(
        "event.json",
        card_event(R"({"kavo":"confirm","id":"A","approved":true})", R"("operator":{"open_id":"ou_stranger"})"));

    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe out of other children. The parent closes its write end right after
    // spawning, so reads see end of file once the child exits.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    kavo_exec::UniqueFd write_end(pipe_fds[1]);
    LineReader out(pipe_fds[0]);
    auto pid = kavo_exec::spawn_program(KAVO_NODE, {(kNpm / "ws_peer.js").string(), "9", payload.string()}, environ,
                                        -1, write_end.get(), -1);
    ASSERT_TRUE(pid) << pid.error();
    ::close(write_end.release());
    // Kills and reaps the child on every exit from the test, including a failed ASSERT.
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{*pid};

    const std::string first = out.next();
    // rfind with position 0 matches only a prefix. substr(5) then drops "PORT " and leaves the
    // port number.
    ASSERT_EQ(first.rfind("PORT ", 0), 0u) << first;
    env.feishu.set_ws_endpoint("ws://127.0.0.1:" + first.substr(5) + "/?service_id=9", 20);
    kavo_channel::ws::Seams seams;
    seams.second = 5ms;  // a ping frame every 100 ms
    const auto links = env.links({"ou_owner"});
    const auto err = kavo_testing::run_async(kavo_channel::ws::connect_once(links, seams), 2);

    EXPECT_EQ(out.next(), "RESULT ok");
    // The run ends through the read loop's close-frame branch, so the peer's close frame was read
    // as a close.
    EXPECT_EQ(err.top(), "WS 已关闭");
    // The card was clicked by ou_stranger, who is not in the list {"ou_owner"}. Its single refusal
    // shows that the frame was decoded, acknowledged and routed.
    const auto refused = cap.find("非白名单用户点审批按钮, 已忽略");
    ASSERT_EQ(refused.size(), 1u) << "the peer's data frame reached the routing";
    EXPECT_EQ(*refused[0].field("open_id"), "ou_stranger");
}

}  // namespace
