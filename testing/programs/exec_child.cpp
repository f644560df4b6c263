// A child program for the execution layer's tests. Modes:
//   streams OUT ERR CODE   writes OUT to standard output, ERR to standard error, exits CODE
//   raise ERR SIGNAL       writes ERR to standard error, raises the signal (by number); if it
//                          survives (the signal is ignored), prints "survived" and exits 0
//   fds                    prints how many descriptors above 2 it holds open
//   meet DIR N             leaves a file in DIR and waits (up to 10 s) until DIR holds N
//                          files: prints "met" and exits 0, else exits 1
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int count_files(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
    ::closedir(d);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "streams" && argc == 5) {
        std::fputs(argv[2], stdout);
        std::fputs(argv[3], stderr);
        return std::atoi(argv[4]);
    }
    if (mode == "raise" && argc == 4) {
        std::fputs(argv[2], stderr);
        std::fflush(stderr);
        ::raise(std::atoi(argv[3]));
        std::puts("survived");
        return 0;
    }
    if (mode == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 2;
        const int own = ::dirfd(d);
        int n = 0;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own) ++n;
        }
        ::closedir(d);
        std::printf("%d\n", n);
        return 0;
    }
    if (mode == "meet" && argc == 4) {
        const std::string mine = std::string(argv[2]) + "/" + std::to_string(::getpid());
        const int fd = ::open(mine.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0) return 2;
        ::close(fd);
        const int want = std::atoi(argv[3]);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (count_files(argv[2]) >= want) {
                std::puts("met");
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 1;
    }
    std::fputs("usage: exec_child streams|raise|fds|meet ...\n", stderr);
    return 64;
}
