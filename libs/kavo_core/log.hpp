#pragma once
// Structured logging: a level, a target (the module path, such as "kavo" or
// "kavo_exec::audit"), a short message and named fields written as key=value.
// Lines go to standard output through spdlog; tests capture records in memory.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kavo_core::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

struct Field {
    std::string key;
    std::string value;

    Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
    Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
    Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Field(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the named field, or nullptr.
    const std::string* field(std::string_view key) const;
};

// Installs the standard-output sink. `filter` is the filter expression: a level name
// ("error", "warn", "info", "debug", "trace", "off"), optionally with per-target
// directives ("info,kavo_exec=debug"). An expression that does not parse means "info".
void init(std::string_view filter);
// init() with the value of the environment variable KAVO_LOG (unset: "info").
void init_from_env();
inline constexpr const char* kFilterVariable = "KAVO_LOG";

// True when a record of this level and target would be written or captured.
bool enabled(Level level, std::string_view target);

// A line for which no memory can be had is dropped; nothing is thrown.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
inline void error(std::string_view t, std::string_view m, Fields f = {}) { write(Level::error, t, m, f); }
inline void warn(std::string_view t, std::string_view m, Fields f = {}) { write(Level::warn, t, m, f); }
inline void info(std::string_view t, std::string_view m, Fields f = {}) { write(Level::info, t, m, f); }
inline void debug(std::string_view t, std::string_view m, Fields f = {}) { write(Level::debug, t, m, f); }

// The formatted line body: "target: message key=value key=value", always one line of UTF-8:
// control characters (C0, DEL and C1) are written escaped, as \n, \r, \t or \u00XX, and so are
// the line and paragraph separators, the bidirectional controls and marks and the byte-order
// mark (\u2028, \u2029, \u202a–\u202e, \u2066–\u2069, \u200e, \u200f, \u061c, \ufeff); each
// byte that is not part of a valid UTF-8 character is written as \xNN. Everything else is
// written as it is.
std::string format(const Record& r);

// Collects every record written while it lives, whatever the filter, from any thread.
// Captures nest; each sees all records.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records whose message equals `message` exactly.
    std::vector<Record> find(std::string_view message) const;
    bool contains(std::string_view message) const { return !find(message).empty(); }
    void clear();
    // Called by the writer for each record.
    void add(const Record& r);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace kavo_core::log
