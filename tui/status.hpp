#pragma once
// What the client learns about the daemon's installation without asking the daemon: the
// status snapshot, the manager model's context window, the data directory, the commands
// file and its tools, and the latest published version. Every reader here is silent: each
// failure falls back to a fixed value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/types.hpp"

namespace kavo_tui {

// The release-token file: a text file whose "RELEASE_URL=" line (or a line that starts with
// "http") names the update channel's base address. Read before "/etc/kavo/update_url".
inline constexpr const char* kReleaseTokenFile = "/etc/kavo/release_token";

// Where the client looks for the daemon's files. Production uses the defaults; tests point
// them into a temporary folder.
struct Places {
    std::vector<std::string> config_files{"/etc/kavo/config.toml", "/opt/kavo/config.toml", "/root/kavo/config.toml"};
    std::vector<std::string> data_dirs{"/var/lib/kavo/data", "/root/kavo/data"};
    std::string data_fallback = "./data";
    std::vector<std::string> command_files{"/etc/kavo/commands.toml", "/root/kavo/commands.toml", "./commands.toml"};
    std::string commands_fallback = "./commands.toml";
    std::vector<std::string> update_files{kReleaseTokenFile, "/etc/kavo/update_url"};
    std::vector<std::string> key_files{"/etc/kavo/http.key", "./http.key"};
    std::string hostname_file = "/proc/sys/kernel/hostname";
    std::string proc_dir = "/proc";
    std::string curl = "curl";  // found through the search path
    // How long the update check waits for curl at most; curl's own limit is 6 s, this one
    // only ends a curl that does not keep it.
    std::chrono::milliseconds curl_guard{10000};
};
const Places& default_places();

// An environment variable that is set and valid UTF-8 (an empty value counts).
std::optional<std::string> env_text(const char* name);
// The largest file the client reads. Its files are small (configuration, keys, the commands
// file, /proc entries); anything bigger, or a device that never ends, counts as unreadable.
inline constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;
// A whole file that reads as UTF-8 text and holds at most `limit` bytes.
std::optional<std::string> read_text_file(const std::string& path, std::size_t limit = kMaxTextFile);
// Lines split at line feed, a carriage return before the line feed removed.
std::vector<std::string_view> split_lines(std::string_view text);

Status collect_status(const std::string& api, const std::string& data);
Status collect_status(const std::string& api, const std::string& data, const Places& places);

// The value after the first "=" of the first line of the [brain.cloud.manager] section, in
// the first configuration file that has one, that starts with `key`.
std::optional<std::string> config_scan(const Places& places, std::string_view key);
std::string manager_model(const Places& places);  // "unknown" when not found
std::uint64_t manager_ctx_bytes();
std::uint64_t manager_ctx_bytes(const Places& places);
// The context window written as a configuration value ("131072", "128k", "1M").
std::uint64_t parse_ctx_window(std::string_view value);

std::string data_dir();
std::string data_dir(const Places& places);
std::string commands_path();
std::string commands_path(const Places& places);
std::vector<Tool> load_tools(const std::string& path);

// How deep a commands file may nest (table-header parts, dotted-key parts, inline tables and
// arrays together); a deeper one gives no tools. The daemon refuses such a file too.
inline constexpr std::size_t kMaxTomlDepth = 128;
// The deepest level a TOML text builds, counted as above; the count stops once it passes
// `stop`. Exact for valid documents; strings and comments are passed over.
std::size_t toml_depth(std::string_view text, std::size_t stop = SIZE_MAX);

bool probe_online(const std::string& api);
std::uint64_t count_cards(const std::string& data);
std::uint64_t count_skill_groups(const std::string& data);

// The update channel's base address, when one is configured.
std::optional<std::string> update_base(const Places& places);
// The update check: the latest published version, "未配置", "连不上" or "清单异常".
std::string cloud_version(const Places& places);
// The version named by the manifest's output, or "清单异常".
std::string manifest_version(std::string_view output);

}  // namespace kavo_tui
