#pragma once
// What the administration commands share: plain output, the test seams, the one form of a
// folder's path, the clock, the digest, and the files and folders a command makes and holds
// (and the sweep of leftovers removes).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kavo_core/error.hpp"
#include "src/admin.hpp"

struct evp_md_ctx_st;

namespace kavo::admin_folders {

using kavo_core::Result;

// The commands talk to the owner with plain writes on standard output, not log lines.
void say(const std::string& s);

// Tells the test seam, if any, that the command has reached `at`.
void step(AdminStep at);

// Trades the names `a` and `b` in one step: 0, or the errno value.
int exchange_names(const std::string& a, const std::string& b);

// Renames `from` to `to` (a plain rename of a restore, see set_admin_rename): 0, or the errno
// value.
int rename_names(AdminRename which, const std::string& from, const std::string& to);

// The same, but never over anything already named `to`: gives EEXIST when the name is taken.
int rename_no_replace(AdminRename which, const std::string& from, const std::string& to);

// The system's error `err` under `message`.
std::unexpected<kavo_core::Error> os_fail(int err, std::string message);

// A folder's path in one form: without empty and "." components ("data/", "data/." and
// "./data//" all become "data"), so that a name derived from it (the aside name, the folder
// unpacked into) lies beside the folder, never inside it. ".." stays: a link on the way
// decides where it leads.
std::string folder_path(std::string_view p);

// The folder that holds the folder `p` (in the form above), as a path that can be opened.
std::filesystem::path folder_of(const std::string& p);

// The clock in Unix seconds; a clock before 1970 is an error.
Result<std::uint64_t> unix_seconds();

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits, most significant nibble first.
    std::string hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* c) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// An open descriptor, closed when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes something under the first free name of `stem`, `stem-1`, `stem-2`, ..., where `make`
// gives 0 or the errno value and EEXIST means the name is taken. Gives the name, or the name
// tried last with the error.
std::pair<std::string, int> first_free(const std::string& stem, const std::function<int(const std::string&)>& make);

// Whether the open `fd` is still the entry `name` of the folder `dirfd` (not removed, nor
// replaced by something else, since it was opened).
bool still_named(int fd, int dirfd, const std::string& name);

// A command's temporary file or folder, made under the first free name of `stem` by `create`
// (which gives the open descriptor, or -1 with errno set) and held under an exclusive lock for
// as long as the descriptor lives: the sweep of leftovers removes only what it can lock, so it
// never takes what a running command holds, whatever process that command runs in. Gives the
// name, or the system's error.
Result<std::pair<std::string, Fd>> make_held(const std::string& stem,
                                             const std::function<int(const std::string&)>& create);

// An entry of a folder with its own type (a link is a link).
struct Entry {
    std::string name;
    mode_t mode;
};

// The entries of the open folder `fd` but "." and "..": 0, or the errno value.
int list_entries(int fd, std::vector<Entry>& out);

// Removes the entry `e` of the open folder `dirfd`, a folder with everything in it, following
// no link: a link is removed as a link, whatever it points to. Gives 0 or the errno value of
// the first failure.
int remove_at(int dirfd, const Entry& e);

}  // namespace kavo::admin_folders
