/*
 * Gathers what the client's status view shows: whether the API accepts a TCP connection, how many
 * cards and skill groups lie under the data directory, the manager's model and context window from
 * the config files, and the newest release version fetched with curl, along with where the data
 * and command files are. Places supplies the candidate paths, the curl program and its time guard,
 * and each public function with a Places overload also has one that uses default_places(). Files
 * are read whole, size-capped and dropped unless they are valid UTF-8. The config is scanned line
 * by line, while the commands file gets a full TOML parse, but only after toml_depth has bounded
 * its nesting. A failure gives a default or a placeholder text, never an error.
 */
#include "tui/status.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <toml++/toml.h>

#include "tui/net.hpp"
#include "tui/text.hpp"

// Passed to posix_spawnp so that curl inherits the client's environment.
extern char** environ;

namespace kavo_tui {

namespace fs = std::filesystem;

// Built once, on the first call, from Places' default member values, and shared by every overload
// without a Places.
const Places& default_places() {
    static const Places p;
    return p;
}

// Only an unset variable or one that is not valid UTF-8 gives none; a variable set to the empty
// text gives "", which callers such as data_dir return as it is.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Reads in 8 KiB chunks, retrying reads cut short by a signal. The size check is written as a
// subtraction so that it cannot overflow, since s.size() never exceeds limit. For example, with a
// limit of 10000 and 8192 bytes already held, a second full read of 8192 exceeds the 1808 left, so
// the file is refused rather than cut.
std::optional<std::string> read_text_file(const std::string& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string s;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > limit - s.size()) return std::nullopt;
        s.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return s;
}

// Splits at each '\n' and drops one '\r' before it, while a last line without a newline keeps its
// '\r'. A final newline adds no empty line, and "a\n\nb" gives "a", "", "b". The views point into
// t, so t must outlive them.
std::vector<std::string_view> split_lines(std::string_view t) {
    std::vector<std::string_view> out;
    while (!t.empty()) {
        const auto nl = t.find('\n');
        std::string_view line = t.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        t.remove_prefix(nl + 1);
    }
    return out;
}

namespace {

// True when the status of the path can be read, whatever kind of file it is; an error of any kind
// counts as missing.
bool exists(const std::string& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// Strips every leading and every trailing double quote, not just a matched pair: ""x" gives x.
std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The value in lower case as far as a number with its unit can tell: ASCII letters, and the
// Kelvin sign, the one character beyond ASCII whose lower case is an ASCII letter ("k").
std::string unit_lower(std::string_view v) {
    std::string out = text::ascii_lower(v);
    // One 'k' for the sign's three bytes, given as a character: replacing with the text "k"
    // draws a false -Wrestrict warning from g++ 12 in an optimized build.
    for (std::size_t p; (p = out.find("\u212A")) != std::string::npos;) out.replace(p, 3, 1, 'k');
    return out;
}

// A product clamped at UINT64_MAX instead of wrapping. f must not be zero; the callers pass 1024
// and 1048576.
std::uint64_t times_saturating(std::uint64_t v, std::uint64_t f) {
    return v > UINT64_MAX / f ? UINT64_MAX : v * f;
}

}  // namespace

// Returns the text after the first '=' of the first line in the manager's section that begins with
// key, searching the files in order; unreadable files are skipped. The match is on the line's
// start, so a longer key that begins the same way also matches. A header that begins with the
// section's text, such as one of its subtables, also counts as inside it.
std::optional<std::string> config_scan(const Places& places, std::string_view key) {
    constexpr std::string_view header = "[brain.cloud.manager]";
    for (const auto& file : places.config_files) {
        const auto content = read_text_file(file);
        if (!content) continue;
        bool in = false;
        for (std::string_view raw : split_lines(*content)) {
            const std::string_view line = text::trim(raw);
            if (line.empty()) continue;
            // Each header line decides afresh whether the lines after it are in the section.
            if (line.starts_with('[')) {
                in = line.starts_with(header);
                continue;
            }
            if (!in || !line.starts_with(key)) continue;
            const auto eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            // Returned untrimmed, with any quotes and trailing comment, which the callers remove.
            return std::string(line.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// Returns "unknown" when no file sets the key; otherwise the value is trimmed and stripped of its
// quotes.
std::string manager_model(const Places& places) {
    const auto v = config_scan(places, "model");
    if (!v) return "unknown";
    return std::string(trim_quotes(text::trim(*v)));
}

// A plain number is taken as it is. Otherwise trailing k or m letters (any case, the Kelvin sign
// too) scale it: "128k" gives 128 × 1024 = 131072, and "2M" gives 2 × 1048576 = 2097152. Anything
// else gives the same 262144 that a missing key gives.
std::uint64_t parse_ctx_window(std::string_view value) {
    std::string_view v = trim_quotes(text::trim(value));
    v = v.substr(0, v.find('#'));
    v = text::trim(v);
    if (const auto n = text::parse_u64(v)) return *n;
    const std::string lower = unit_lower(v);
    const auto stripped = [&](char c) {
        std::string_view s = lower;
        while (!s.empty() && s.back() == c) s.remove_suffix(1);
        return s;
    };
    if (const auto n = text::parse_u64(stripped('k'))) return times_saturating(*n, 1024);
    if (const auto n = text::parse_u64(stripped('m'))) return times_saturating(*n, 1048576);
    return 262144;
}

std::uint64_t manager_ctx_bytes() { return manager_ctx_bytes(default_places()); }

std::uint64_t manager_ctx_bytes(const Places& places) {
    const auto v = config_scan(places, "ctx_window");
    return v ? parse_ctx_window(*v) : 262144;
}

std::string data_dir() { return data_dir(default_places()); }

// The order is KAVO_DATA (even when empty), then the first of data_dirs that exists, then the
// fallback, which is returned whether or not it exists.
std::string data_dir(const Places& places) {
    if (auto v = env_text("KAVO_DATA")) return *v;
    for (const auto& d : places.data_dirs)
        if (exists(d)) return d;
    return places.data_fallback;
}

std::string commands_path() { return commands_path(default_places()); }

// The order is the same as for data_dir: KAVO_COMMANDS, then the first existing command file, then
// the fallback.
std::string commands_path(const Places& places) {
    if (auto v = env_text("KAVO_COMMANDS")) return *v;
    for (const auto& f : places.command_files)
        if (exists(f)) return f;
    return places.commands_fallback;
}

// Returns the deepest nesting it finds, counted as key parts: a header's parts set the base, a key
// adds its parts to the base or to the depth of its inline container, and an array adds one for
// its elements. For "[a.b]" then "c.d = [[1]]" it gives 2 + 2 = 4 for the key, then 5 and 6 for
// the two arrays. Strings and comments are skipped so that brackets inside them never count.
std::size_t toml_depth(std::string_view s, std::size_t stop) {
    // The TOML reader builds a dotted key or a table header by recursion, one level per part,
    // and runs out of stack on some ten thousand parts: the client would end without giving
    // the terminal back. This scan runs first, without recursion.
    enum class Want { key, value, none };
    struct Open {
        bool array;
        std::size_t depth;  // where the container itself sits
    };
    std::vector<Open> open;
    std::size_t i = 0, base = 0, most = 0, value_depth = 0;
    Want want = Want::key;
    // Gives '\0' past the end, so lookahead needs no bounds checks.
    const auto peek = [&](std::size_t k = 0) { return i + k < s.size() ? s[i + k] : '\0'; };
    const auto bare = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    const auto skip_blank = [&] {
        while (peek() == ' ' || peek() == '\t') ++i;
    };
    // Skips a basic or literal string, single-line or triple-quoted. A backslash escapes the next
    // byte only in double-quoted strings.
    const auto skip_string = [&] {
        const char q = peek();
        const auto triple = [&] { return peek() == q && peek(1) == q && peek(2) == q; };
        if (triple()) {
            i += 3;
            while (i < s.size()) {
                if (q == '"' && peek() == '\\') {
                    i += 2;
                } else if (triple()) {
                    i += 3;
                    for (int k = 0; k < 2 && peek() == q; ++k) ++i;  // quotes of the content before the closing three
                    return;
                } else {
                    ++i;
                }
            }
            return;
        }
        ++i;
        // A single-line string ends at its quote or just before a newline, so an unclosed quote
        // cannot swallow the rest of the file.
        while (i < s.size() && peek() != '\n') {
            const char c = s[i++];
            if (c == q) return;
            if (q == '"' && c == '\\' && peek() != '\n') ++i;
        }
    };
    // Bare and quoted parts joined by dots: the number of parts.
    const auto read_key = [&] {
        std::size_t parts = 0;
        for (;;) {
            skip_blank();
            const char c = peek();
            if (c == '"' || c == '\'') skip_string();
            else if (bare(c)) while (bare(peek())) ++i;
            else return parts;
            ++parts;
            skip_blank();
            if (peek() != '.') return parts;
            ++i;
        }
    };
    // The scan stops as soon as the depth passes stop, since the caller only needs to know that it
    // did.
    while (i < s.size() && most <= stop) {
        const char c = peek();
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
        } else if (c == '#') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '\n') {
            ++i;
            // A newline ends a key's line only outside inline containers; inside an array or an
            // inline table it is only a blank.
            if (open.empty()) want = Want::key;
        } else if (want == Want::key && open.empty() && c == '[') {
            // [a.b] opens a table at the depth of its parts; the tables of [[a.b]] sit one below.
            ++i;
            const bool tables = peek() == '[';
            if (tables) ++i;
            base = read_key() + (tables ? 1 : 0);
            most = std::max(most, base);
            want = Want::none;
        } else if (want == Want::key && (bare(c) || c == '"' || c == '\'')) {
            const std::size_t d = (open.empty() ? base : open.back().depth) + read_key();
            most = std::max(most, d);
            skip_blank();
            want = Want::none;
            if (peek() == '=') {
                ++i;
                want = Want::value;
                value_depth = d;
            }
        } else if (want == Want::value && c != ']' && c != '}' && c != ',') {
            most = std::max(most, value_depth);
            if (c == '[') {
                ++i;
                open.push_back({true, value_depth});
                value_depth += 1;  // its elements
            } else if (c == '{') {
                ++i;
                open.push_back({false, value_depth});
                want = Want::key;
            } else if (c == '"' || c == '\'') {
                skip_string();
                want = Want::none;
            } else {
                while (i < s.size() && std::string_view(" \t\r\n#,]}").find(s[i]) == std::string_view::npos) ++i;
                want = Want::none;
            }
        } else if (c == ',' && !open.empty()) {
            ++i;
            want = open.back().array ? Want::value : Want::key;
            value_depth = open.back().depth + 1;
        } else if ((c == ']' || c == '}') && !open.empty() && open.back().array == (c == ']')) {
            ++i;
            open.pop_back();
            want = Want::none;
            if (!open.empty() && open.back().array) value_depth = open.back().depth + 1;
        } else if (c == '"' || c == '\'') {
            skip_string();
        } else {
            ++i;
        }
    }
    return most;
}

// Returns no tools when the file is unreadable, too deep, fails to parse or has no command array.
// Each element that is a table with string name and level becomes a Tool, and any other element is
// skipped. The description is empty when it is absent or not a string.
std::vector<Tool> load_tools(const std::string& path) {
    const auto content = read_text_file(path);
    if (!content) return {};
    // Must run before toml::parse; anything nested deeper than kMaxTomlDepth yields no tools.
    if (toml_depth(*content, kMaxTomlDepth) > kMaxTomlDepth) return {};
    toml::table doc;
    try {
        doc = toml::parse(*content);
    } catch (const toml::parse_error&) {
        return {};
    }
    const toml::array* list = doc["command"].as_array();
    if (!list) return {};
    std::vector<Tool> tools;
    for (const toml::node& el : *list) {
        const toml::table* t = el.as_table();
        if (!t) continue;
        const auto name = (*t)["name"].value<std::string>();
        const auto level = (*t)["level"].value<std::string>();
        // The is_string checks keep only nodes that are strings themselves, whatever
        // value<std::string>() accepts.
        if (!name || !level || !(*t)["name"].is_string() || !(*t)["level"].is_string()) continue;
        const toml::node* d = t->get("description");
        tools.push_back(Tool{*name, *level, d && d->is_string() ? *d->value<std::string>() : std::string()});
    }
    return tools;
}

// Online means connect_tcp returned a descriptor; nothing is sent over it before it is handed to
// closer.
bool probe_online(const std::string& api) {
    auto fd = connect_tcp(api);
    if (!fd) return false;
    Fd closer(*fd);
    return true;
}

// Counts the entries, of any type, in each subdirectory of cards/. An entry that cannot be opened
// as a directory is skipped, and an iteration error ends that level with what has been counted.
// The result is 0 when cards/ itself cannot be read.
std::uint64_t count_cards(const std::string& data) {
    std::error_code ec;
    fs::directory_iterator it(data + "/cards", ec);
    if (ec) return 0;
    std::uint64_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        fs::directory_iterator inner(it->path(), ec2);
        if (ec2) continue;
        for (; inner != fs::directory_iterator(); inner.increment(ec2)) {
            if (ec2) break;
            ++n;
        }
    }
    return n;
}

// Counts only the entries of skills/ that are directories (symbolic links followed); plain files
// are ignored.
std::uint64_t count_skill_groups(const std::string& data) {
    std::error_code ec;
    fs::directory_iterator it(data + "/skills", ec);
    if (ec) return 0;
    std::uint64_t n = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code ec2;
        if (fs::is_directory(it->path(), ec2)) ++n;
    }
    return n;
}

// A nonempty UPDATE_URL wins. Otherwise the first line in the update files that is RELEASE_URL=…
// or begins with http decides, and if its trimmed value is empty the result is none, with no
// further lines or files read.
std::optional<std::string> update_base(const Places& places) {
    if (auto v = env_text("UPDATE_URL"); v && !v->empty()) return *v;
    for (const auto& file : places.update_files) {
        const auto content = read_text_file(file);
        if (!content) continue;
        for (std::string_view line : split_lines(*content)) {
            std::string_view value;
            if (line.starts_with("RELEASE_URL=")) value = line.substr(12);
            else if (line.starts_with("http")) value = line;
            else continue;
            const std::string_view v = text::trim(value);
            if (v.empty()) return std::nullopt;
            return std::string(v);
        }
    }
    return std::nullopt;
}

// Takes the text between the first and second '|' of the first line, trimmed: "x|1.2.3|y" gives
// "1.2.3", and without a second bar it is the rest of the line. Empty output, or a line with no
// bar, gives a fixed error text.
std::string manifest_version(std::string_view output) {
    const std::string decoded = text::lossy_utf8(output);
    const auto lines = split_lines(decoded);
    if (lines.empty()) return "清单异常";
    const std::string_view first = lines.front();
    const auto bar = first.find('|');
    if (bar == std::string_view::npos) return "清单异常";
    std::string_view rest = first.substr(bar + 1);
    rest = rest.substr(0, rest.find('|'));
    return std::string(text::trim(rest));
}

namespace {

// ok holds only when curl exited with status 0 and was not killed; out holds at most the first 64
// KiB of standard output.
struct CurlRun {
    bool ok = false;
    std::string out;
};

// Runs curl with the four arguments, no shell, standard input empty, standard output and
// error captured. Only the start of the output is kept; the rest is read and dropped so
// that curl never blocks on a full pipe.
CurlRun run_curl(const Places& places, const std::string& url) {
    constexpr std::size_t kKeep = 64 * 1024;
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child except as the descriptors 1 and 2 that dup2
    // makes, which lose that flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no signals blocked and every signal at its default action, whatever
    // the client has set for itself.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // -f makes an HTTP error a nonzero exit, -sS hides progress but keeps error messages, and
    // --max-time bounds curl's own run, while curl_guard bounds the wait for it. The copies exist
    // because argv needs mutable char pointers.
    std::string a0 = places.curl, a1 = "-fsS", a2 = "--max-time", a3 = "6", a4 = url;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, places.curl.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return {};
    // The parent's write ends are closed so that the reads see end of file once curl exits;
    // otherwise the loop would run until the deadline.
    out_w = Fd();
    err_w = Fd();

    CurlRun run;
    const auto deadline = std::chrono::steady_clock::now() + places.curl_guard;
    bool out_open = true, err_open = true, killed = false;
    while (out_open || err_open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A negative descriptor makes poll ignore its entry, so a stream that has ended drops out
        // of the wait.
        pollfd p[2] = {{out_open ? out_r.get() : -1, POLLIN, 0}, {err_open ? err_r.get() : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // End of file or a read error ends that stream. Standard error is read only to keep
            // its pipe drained.
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            if (i == 0 && run.out.size() < kKeep)
                run.out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kKeep - run.out.size()));
        }
    }
    int status = 0;
    // curl is always reaped, even after SIGKILL; a killed run is then failed by the killed flag,
    // whatever its status.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.ok = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace

std::string cloud_version(const Places& places) {
    auto base = update_base(places);
    if (!base) return "未配置";
    std::string url = *base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/latest.txt";
    const CurlRun run = run_curl(places, url);
    if (!run.ok) return "连不上";
    return manifest_version(run.out);
}

Status collect_status(const std::string& api, const std::string& data) {
    return collect_status(api, data, default_places());
}

// The probes run one after another, so the call can block on the TCP connect and on curl for up to
// curl_guard.
Status collect_status(const std::string& api, const std::string& data, const Places& places) {
    Status s;
    s.version = kVersion;
    s.online = probe_online(api);
    s.cards = count_cards(data);
    s.skills = count_skill_groups(data);
    s.cloud = cloud_version(places);
    s.manager = manager_model(places);
    return s;
}

}  // namespace kavo_tui
