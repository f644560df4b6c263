#include <cstdio>
#include <cstdlib>

#include "tui/app.hpp"

int main() {
    const int status = kavo_tui::main();
    // Background threads are abandoned, not joined: leave without running destructors that
    // they might still depend on.
    std::fflush(nullptr);
    std::_Exit(status);
}
