#pragma once
// Ending MCP children that the daemon no longer talks to.
#include <chrono>
#include <sys/types.h>

namespace kavo_exec {

// How long a released child is given, as clients of stdio MCP servers give one: after its
// input was closed it may finish on its own; then it is sent SIGTERM; after that SIGKILL.
struct EndGrace {
    std::chrono::milliseconds after_close{2000};
    std::chrono::milliseconds after_term{2000};
};

// Hands `pid`, a child of this process whose standard input the caller has already closed,
// to the one reaper thread: the child is left `grace.after_close` to end by itself, then
// sent SIGTERM, then after `grace.after_term` SIGKILL, and reaped whenever it ends. The
// thread is started on demand and ends once it has no child left to wait for. The pid must
// be reaped by nobody else from now on. Never throws; a pid of 0 or less is ignored.
void end_released_child(pid_t pid, EndGrace grace);

}  // namespace kavo_exec
