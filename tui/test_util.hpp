#pragma once
// Helpers shared by the client's tests: frame dumps for golden files, a terminal backend
// in memory, a scripted key source and environment guards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kavo_testing/temp_dir.hpp"
#include "tui/keys.hpp"
#include "tui/palette.hpp"
#include "tui/status.hpp"
#include "tui/term.hpp"
#include "tui/text.hpp"

namespace kavo_tui::testing {

inline char colour_code(const std::optional<Rgb>& c) {
    if (!c) return '.';
    struct Named {
        Rgb rgb;
        char code;
    };
    static const Named names[] = {{GOLD, 'g'}, {AMBER, 'a'}, {BRONZE, 'b'},     {GREY, 'y'},     {GREEN_NAME, 'n'},
                                  {CREAM, 'c'}, {OK_GREEN, 'o'}, {ALERT_RED, 'r'}, {NIGHT_BLUE, 'k'}};
    for (const auto& n : names)
        if (n.rgb == *c) return n.code;
    return '?';
}

// Row y as the terminal shows it: each cell's character with its zero-width characters,
// wide ones once (their continuation cells add nothing).
inline std::string row_text(const Buffer& b, std::uint16_t y) {
    std::string t;
    for (std::uint32_t x = b.area().x; x < b.area().right(); ++x) {
        const Cell& c = b.at(static_cast<std::uint16_t>(x), y);
        if (c.ch != kContinuation) text::append_utf8(t, c.ch);
        t += c.marks;
    }
    return t;
}

// The buffer as text (row_text), then as styles: one letter per cell for the foreground colour
// (g GOLD, a AMBER, b BRONZE, y GREY, n GREEN_NAME, c CREAM, o OK_GREEN, r ALERT_RED,
// k NIGHT_BLUE, . none), upper case when bold; then the rows that have a background.
// Trailing blanks are left out.
inline std::string dump(const Buffer& b) {
    const Rect a = b.area();
    std::ostringstream text, styles, backs;
    for (std::uint32_t y = a.y; y < a.bottom(); ++y) {
        std::string t = row_text(b, static_cast<std::uint16_t>(y)), s, bg;
        bool any_bg = false;
        for (std::uint32_t x = a.x; x < a.right(); ++x) {
            const Cell& c = b.at(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
            char code = colour_code(c.style.fg);
            if (c.style.bold) code = static_cast<char>(std::toupper(static_cast<unsigned char>(code)));
            s += code;
            bg += colour_code(c.style.bg);
            any_bg = any_bg || c.style.bg.has_value();
        }
        while (!t.empty() && t.back() == ' ') t.pop_back();
        while (!s.empty() && s.back() == '.') s.pop_back();
        text << t << "\n";
        styles << s << "\n";
        if (any_bg) {
            while (!bg.empty() && bg.back() == '.') bg.pop_back();
            backs << "row " << y << ": " << bg << "\n";
        }
    }
    std::string out = text.str() + "--- styles\n" + styles.str();
    if (!backs.str().empty()) out += "--- backgrounds\n" + backs.str();
    return out;
}

// Compares with a golden file under testdata/; KAVO_TUI_BLESS=1 writes the file instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(KAVO_TUI_TESTDATA) + "/" + name;
    if (const char* b = std::getenv("KAVO_TUI_BLESS"); b && std::string(b) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(actual, ss.str()) << "frame differs from " << path;
}

class MemoryBackend : public Backend {
public:
    explicit MemoryBackend(Size s) : size_(s) {}
    Result<Size> size() override {
        if (fail_size) return fail("size query failed");
        return size_;
    }
    Result<void> write(std::string_view bytes) override {
        if (fail_write) return fail("write failed");
        written += bytes;
        ++writes;
        return {};
    }
    Result<void> flush() override { return {}; }
    void set_size(Size s) { size_ = s; }

    std::string written;
    int writes = 0;
    bool fail_size = false, fail_write = false;

private:
    Size size_;
};

// Events in the order of the script; std::nullopt in the script is a wait that ends without
// an event. Events with no std::nullopt between them have all arrived at once: a look that
// does not wait finds the next one ready, but neither a std::nullopt (which is the next
// wait's) nor the end of the script. Waiting past the end of the script is an error, so a
// loop that should have ended fails.
class ScriptedEvents : public EventSource {
public:
    ScriptedEvents() = default;
    void key(Key k) { script_.push_back(Event::of(k)); }
    void idle() { script_.push_back(std::nullopt); }
    void other() { script_.push_back(Event{}); }
    void type(std::string_view s) {
        const std::string v(s);
        for (char32_t c : text::to_chars(v)) key(Key::character(c));
    }
    bool empty() const { return script_.empty(); }

    Result<bool> poll(std::chrono::milliseconds limit) override {
        if (fail_poll) return fail("poll failed");
        if (limit.count() == 0) return !script_.empty() && script_.front().has_value();
        // A loop still running after its script would wait forever: end it instead.
        if (script_.empty()) return fail("script used up");
        if (!script_.front()) {
            script_.pop_front();
            return false;
        }
        return true;
    }
    Result<Event> read() override {
        if (fail_read) return fail("read failed");
        Event e = *script_.front();
        script_.pop_front();
        return e;
    }
    bool fail_poll = false, fail_read = false;

private:
    std::deque<std::optional<Event>> script_;
};

// Sets (or unsets, with nullptr) an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Places that all point into a temporary folder, so that nothing of the machine's own
// installation leaks into a test.
inline Places places_in(const kavo_testing::TempDir& d) {
    const auto p = [&](const char* rel) { return (d / rel).string(); };
    Places pl;
    pl.config_files = {p("etc/config.toml"), p("opt/config.toml"), p("root/config.toml")};
    pl.data_dirs = {p("var/data"), p("root/data")};
    pl.data_fallback = p("data");
    pl.command_files = {p("etc/commands.toml"), p("root/commands.toml"), p("commands.toml")};
    pl.commands_fallback = p("commands.toml");
    pl.update_files = {p("etc/release_token"), p("etc/update_url")};
    pl.key_files = {p("etc/http.key"), p("http.key")};
    pl.hostname_file = p("hostname");
    pl.proc_dir = p("proc");
    return pl;
}

}  // namespace kavo_tui::testing
